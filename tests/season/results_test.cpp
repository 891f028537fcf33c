// The results API client against the fake results server: paging by the page's `total`, the
// joining of races cut by a page boundary (real results), the kept copies and their ages (set
// with utimensat), the fallbacks, bad answers, and two threads storing one table.
#include "season/results.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "archive/results_server.h"
#include "net/http.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::results {
namespace {

using namespace std::chrono_literals;
using testing::ResultsServer;

// A wall clock the test sets, and a record of the pauses asked for: a pause moves the clock on
// at once instead of waiting.
struct FakeClock {
  std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
  std::vector<std::chrono::milliseconds> sleeps;
  Clock clock() {
    return Clock{[this] { return at; }, [this](std::chrono::milliseconds d) {
                   sleeps.push_back(d);
                   at += d;
                 }};
  }
};

std::string text(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

std::string page(std::string_view table, int offset) {
  return "/ergast/f1/" + std::string(table) + ".json?limit=100&offset=" + std::to_string(offset);
}

class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ResultsServer>(ResultsServer::real_answers());
    // The stand-in's burst limit counts on the reader's clock.
    server_->set_clock([this] { return clock_.at; });
    setenv("KVT_RESULTS_URL", server_->origin().c_str(), 1);
  }
  // Each call is a reader of its own, a burst window after the one before.
  Result<json::Value> get(std::string_view table, std::chrono::nanoseconds age = 0s, bool offline = false) {
    clock_.at += 1s;
    Clock c = clock_.clock();
    return fetch(root_.path(), table, age, offline, c);
  }
  // A port where nothing listens: the network is down.
  void network_down() {
    server_.reset();
    setenv("KVT_RESULTS_URL", "http://127.0.0.1:1", 1);
  }
  const json::Array& races(const json::Value& v) { return v.find("RaceTable")->find("Races")->as_arr(); }

  testing::TempDir root_;
  FakeClock clock_;
  std::unique_ptr<ResultsServer> server_;
};

// The page's total decides the requests: anything that is not unsigned decimal text is 0.
TEST_F(Results, TotalsDecideThePages) {
  struct Case {
    const char* what;
    std::optional<json::Value> total;
    int requests;
  };
  const Case cases[] = {
      {"text 0", json::Value("0"), 1},       {"missing", std::nullopt, 1},
      {"numeric", json::Value(500), 1},      {"text 100", json::Value("100"), 1},
      {"text 101", json::Value("101"), 2},   {"+100", json::Value("+100"), 1},
      {"+101", json::Value("+101"), 2},      {"-1", json::Value("-1"), 1},
      {"1e2", json::Value("1e2"), 1},        {"empty", json::Value(""), 1},
      {"beyond 64 bits", json::Value("99999999999999999999999"), 1},
      {"text 250: the second page is empty", json::Value("250"), 2},
      {"a total of 10^18: the second page is empty", json::Value("1000000000000000000"), 2},
  };
  for (const auto& c : cases) {
    server_->set_total("2024", c.total);
    server_->clear_requests();
    clock_.sleeps.clear();
    auto v = get("2024");
    ASSERT_TRUE(v) << c.what << ": " << v.error().message();
    std::vector<std::string> want;
    for (int i = 0; i < c.requests; ++i) want.push_back(page("2024", 100 * i));
    EXPECT_EQ(server_->targets(), want) << c.what;
    EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(c.requests - 1, 300ms)) << c.what;
    EXPECT_EQ(races(*v).size(), 24u) << c.what << ": the first page's races, later (empty) pages add none";
    EXPECT_EQ(text(*v->find("limit")), "\"100\"") << c.what << ": the first page's envelope";
  }
  // The User-Agent of every request.
  EXPECT_EQ(server_->server().requests().front().header("User-Agent"), "Trelvane");
}

// Races cut by a page boundary come out whole: the joined table equals the table the server
// holds. Built from real results (2026 round 2 has 22 rows, the 2025 rounds 20 each).
TEST_F(Results, PagesJoinIntoWholeRaces) {
  auto real = [&](const char* t) { return races(*server_->table(t)).front(); };
  auto table_of = [&](std::vector<const char*> parts) {
    json::Value m = *server_->table("2026/2/results");
    json::Array rs;
    for (auto* p : parts) rs.push_back(real(p));
    m.obj_mut().find("RaceTable")->obj_mut().set("Races", json::Value(std::move(rs)));
    return m;
  };
  struct Case {
    const char* what;
    json::Value table;
    int requests;
  };
  const Case cases[] = {
      {"the last race straddles rows 100/101", testing::straddling_results(*server_), 2},
      {"a page-two race of another round is appended",
       table_of({"2025/1/results", "2025/4/results", "2025/12/results", "2025/16/results", "2024/12/results",
                 "2026/2/results"}),
       2},
      {"one race over three pages",
       [&] {
         json::Value m = testing::straddling_results(*server_);
         json::Array& rs = m.obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut();
         json::Array& rows = rs.back().obj_mut().find("Results")->arr_mut();
         json::Array more = rows;
         for (int i = 0; i < 6; ++i) rows.insert(rows.end(), more.begin(), more.end());
         return m;
       }(),
       3},
  };
  ASSERT_EQ(races(*server_->table("2024/12/results")).front().find("Results")->as_arr().size(), 20u);
  for (const auto& c : cases) {
    server_->put("2030/results", c.table);
    server_->clear_requests();
    auto v = get("2030/results");
    ASSERT_TRUE(v) << c.what << ": " << v.error().message();
    EXPECT_EQ(server_->targets().size(), static_cast<size_t>(c.requests)) << c.what;
    EXPECT_EQ(text(*v->find("RaceTable")->find("Races")), text(*c.table.find("RaceTable")->find("Races"))) << c.what;
  }
  // The straddling case by hand: five races, the last with its 20 rows in order.
  server_->put("2030/results", testing::straddling_results(*server_));
  auto v = get("2030/results").value();
  ASSERT_EQ(races(v).size(), 5u);
  EXPECT_EQ(text(*v.find("total")), "\"102\"");
  EXPECT_EQ(text(*races(v).back().find("Results")), text(*real("2025/16/results").find("Results")));
}

// Standings pages after the first are asked for and dropped.
TEST_F(Results, StandingsBeyondOnePageKeepTheFirst) {
  struct Case {
    const char* table;
    const char* rows;
    const char* total;
  };
  for (auto [table, rows, total] : {Case{"2025/driverstandings", "DriverStandings", "\"130\""},
                                    Case{"2025/constructorstandings", "ConstructorStandings", "\"101\""}}) {
    clock_.sleeps.clear();
    server_->clear_requests();
    auto v = get(table);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(server_->targets(), (std::vector{page(table, 0), page(table, 100)}));
    EXPECT_EQ(clock_.sleeps, std::vector{300ms});
    const auto& kept = v->find("StandingsTable")->find("StandingsLists")->as_arr().front().find(rows)->as_arr();
    ASSERT_EQ(kept.size(), 100u) << table;
    EXPECT_EQ(kept.back().find("position")->as_str(), "100");
    EXPECT_EQ(text(*v->find("total")), total);
  }
}

// Circuit histories gathered from the real results: winners in season order.
TEST_F(Results, CircuitHistories) {
  auto v = get(circuit_table("bahrain", "results/1"), 604800s);
  ASSERT_TRUE(v) << v.error().message();
  std::vector<std::string> seasons;
  for (const auto& r : races(*v)) {
    seasons.push_back(r.find("season")->as_str());
    EXPECT_EQ(r.find("Results")->as_arr().size(), 1u);
    EXPECT_EQ(r.find("Results")->as_arr().front().find("position")->as_str(), "1");
  }
  EXPECT_FALSE(seasons.empty());
  EXPECT_TRUE(std::is_sorted(seasons.begin(), seasons.end()));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "jolpica" / "circuits_bahrain_results_1.json"));
  EXPECT_TRUE(get(circuit_table("bahrain", "fastest/1/results"), 604800s));
}

// A real first page of a longer table (30 of 440 rows): the next page is asked for, and as it
// comes back empty the paging ends there.
TEST_F(Results, RealFirstPageKeepsItsTotal) {
  auto v = get("2022/results");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(server_->targets().size(), 2u);
  EXPECT_EQ(server_->targets().back(), page("2022/results", 100));
  EXPECT_EQ(clock_.sleeps.size(), 1u);
  size_t rows = 0;
  for (const auto& r : races(*v)) rows += r.find("Results")->as_arr().size();
  EXPECT_EQ(rows, 30u);
}

// Kept copies: fresh ones, offline reads, the network down, ages in the future.
TEST_F(Results, KeptCopies) {
  const auto file = cache_file(root_.path(), "2026/2/results");
  EXPECT_EQ(file, root_.path() / "jolpica" / "2026_2_results.json");
  auto first = get("2026/2/results", 15min);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testing::read_file(file), text(*first)) << "the copy is the compact MRData";
  ASSERT_EQ(server_->targets().size(), 1u);

  server_->clear_requests();
  set_mtime(file, clock_.at - 10min);
  auto fresh = get("2026/2/results", 15min);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, *first);
  EXPECT_TRUE(server_->targets().empty()) << "10 minutes old with 15 allowed";

  set_mtime(file, clock_.at - 24h * 365);
  auto offline = get("2026/2/results", 15min, true);
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, *first);
  EXPECT_TRUE(server_->targets().empty()) << "offline makes no request";

  set_mtime(file, clock_.at + 1h);
  ASSERT_TRUE(get("2026/2/results", 24h * 365));
  EXPECT_EQ(server_->targets().size(), 1u) << "a modification time in the future is not fresh";

  EXPECT_EQ(get("2026/results", 1h, true).error().message(), "2026/results isn't kept yet");
  testing::write_file(cache_file(root_.path(), "2026/sprint"), "{");
  EXPECT_EQ(get("2026/sprint", 1h, true).error().message(), "2026/sprint isn't kept yet");

  // The network down: the copy of any age is the answer, its file untouched.
  const auto old = clock_.at - 24h * 400;
  set_mtime(file, old);
  network_down();
  auto down = get("2026/2/results", 1s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(*down, *first);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count());
  EXPECT_EQ(testing::read_file(file), text(*first));
  auto none = get("2026/results", 1s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("2026/results: ")) << none.error().message();
  EXPECT_GT(none.error().message().size(), std::string("2026/results: ").size());
}

// Nested table paths map to one flat file; a circuit id from outside is percent-encoded.
TEST_F(Results, TablePathsAndFiles) {
  EXPECT_EQ(cache_file(root_.path(), "circuits/monza/fastest/1/results"),
            root_.path() / "jolpica" / "circuits_monza_fastest_1_results.json");
  EXPECT_EQ(circuit_table("monza", "fastest/1/results"), "circuits/monza/fastest/1/results");
  EXPECT_EQ(circuit_table("../../x?y=1#", "results/1"), "circuits/%2E%2E%2F%2E%2E%2Fx%3Fy%3D1%23/results/1");

  json::Value history = *server_->table("2024/12/results");
  server_->put("circuits/silverstone/fastest/1/results", history);
  auto v = get(circuit_table("silverstone", "fastest/1/results"));
  ASSERT_TRUE(v) << v.error().message();
  for (const auto& e : std::filesystem::directory_iterator(root_.path() / "jolpica"))
    EXPECT_TRUE(e.is_regular_file()) << e.path() << ": the cache folder is never nested";
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "jolpica" / "circuits_silverstone_fastest_1_results.json"));

  // An odd id reaches the server as one encoded segment, never as further path.
  server_->clear_requests();
  auto odd = get(circuit_table("a/../../b", "results/1"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(server_->targets(), std::vector{page("circuits/a%2F%2E%2E%2F%2E%2E%2Fb/results/1", 0)});
  for (const char* bad : {"2026/../x", "2026//results", "/2026", "2026?x=1", ""}) {
    auto r = get(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string(bad) + ": not a table path");
  }
}

// Bad answers fail with their text, or fall back to a kept copy; none crashes.
TEST_F(Results, BadAnswers) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string many = R"({"MRData":{"total":"1","RaceTable":{"Races":[)";
  for (int i = 0; i < 1000000; ++i) many += i ? ",{}" : "{}";
  many += "]}}}";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"not JSON", 200, "<html>busy</html>", "invalid JSON at byte 0"},
      {"too deep", 200, deep, "nesting deeper than 128 levels"},
      {"MRData a number", 200, R"({"MRData":5})", "2030/results: no MRData"},
      {"MRData an array", 200, R"({"MRData":[]})", "2030/results: no MRData"},
      {"no MRData", 200, R"({"mrdata":{}})", "2030/results: no MRData"},
      {"an array", 200, "[1]", "2030/results: no MRData"},
      {"a server error", 503, "down", "2030/results: HTTP 503"},
      {"a million races", 200, many, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    server_->set_raw("2030/results", c.status, c.body);
    Clock clk = clock_.clock();
    auto v = fetch(root.path(), "2030/results", 0s, false, clk);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.what << ": " << v.error().message();
      EXPECT_EQ(races(*v).size(), 1000000u);
      continue;
    }
    ASSERT_FALSE(v) << c.what;
    std::filesystem::create_directories(root.path() / "jolpica");
    EXPECT_NE(v.error().message().find(c.error), std::string::npos) << c.what << ": " << v.error().message();
    testing::write_file(root.path() / "jolpica" / "2030_results.json", R"({"kept":true})");
    auto kept = fetch(root.path(), "2030/results", 0s, false, clk);
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(text(*kept), R"({"kept":true})") << c.what;
  }
  // A failure on page two drops the pages already read, and the copy serves.
  server_->put("2030/results", testing::straddling_results(*server_));
  testing::TempDir root;
  std::filesystem::create_directories(root.path() / "jolpica");
  testing::write_file(root.path() / "jolpica" / "2030_results.json", R"({"kept":2})");
  setenv("KVT_RESULTS_URL", "ftp://127.0.0.1:1", 1);
  Clock clk = clock_.clock();
  EXPECT_EQ(text(fetch(root.path(), "2030/results", 0s, false, clk).value()), R"({"kept":2})");
  EXPECT_EQ(pull("2030/results", clk).error().message(),
            "KVT_RESULTS_URL is an https origin (http only on loopback): ftp://127.0.0.1:1");
  setenv("KVT_RESULTS_URL", "http://example.com", 1);
  EXPECT_FALSE(pull("2030/results", clk));
}

// Two threads storing one table at once: the copy is always one whole answer and neither
// call fails (a shared temporary file mixed them).
TEST_F(Results, ConcurrentStoresKeepOneWholeCopy) {
  server_->put("2030/results", testing::straddling_results(*server_));
  server_->stamp_answers(true);
  // Each thread runs on a clock of its own: the stand-in takes the requests as spaced, one
  // burst window apart, since this case is about the stores.
  auto spaced = std::make_shared<std::atomic<int64_t>>(0);
  server_->set_clock([spaced] { return std::chrono::system_clock::time_point(std::chrono::seconds(spaced->fetch_add(1))); });
  std::atomic<int> failures{0};
  std::vector<std::string> seen[2];
  auto run = [&](int k) {
    FakeClock fc;
    Clock c = fc.clock();
    for (int i = 0; i < 40; ++i) {
      auto v = fetch(root_.path(), "2030/results", 0s, false, c);
      if (!v) ++failures;
      else seen[k].push_back(text(*v));
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string kept = testing::read_file(cache_file(root_.path(), "2030/results"));
  ASSERT_TRUE(json::parse(kept));
  bool one_of_them = false;
  for (const auto& s : seen)
    for (const auto& t : s) one_of_them = one_of_them || t == kept;
  EXPECT_TRUE(one_of_them);
  for (const auto& e : std::filesystem::directory_iterator(root_.path() / "jolpica"))
    EXPECT_EQ(e.path().extension(), ".json") << e.path() << ": no temporary file is left behind";
}

// The service's burst limit: the requests of one reader start 300 ms apart, so a season's
// tables read one after another are never refused; a 429 is asked again after its Retry-After,
// a few times at most; a table falling back to its copy says so once and is named stale.
TEST_F(Results, BurstLimitAndRetries) {
  Shared shared(clock_.clock());
  // Six tables, eight requests (the standings have two pages each).
  const std::vector<std::string> tables = {"2024",           "2026/2/results", "2025/driverstandings",
                                           "2025/constructorstandings", "2024/12/results", "2025/1/results"};
  for (const std::string& t : tables) {
    auto v = fetch(root_.path(), t, 0s, false, clock_.clock(), &shared);
    ASSERT_TRUE(v) << t << ": " << v.error().message();
  }
  EXPECT_EQ(server_->refused(), 0);
  EXPECT_GE(server_->targets().size(), tables.size());
  EXPECT_TRUE(shared.stale.empty());

  // Readers that do not share a pacer (two at once) meet the limit: the refused request waits
  // for its Retry-After and is asked again.
  server_->clear_requests();
  clock_.sleeps.clear();
  clock_.at += 1s;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pull("2024", clock_.clock()));
  auto again = pull("2024", clock_.clock());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(server_->refused(), 1);
  EXPECT_EQ(server_->targets().size(), 6u);
  EXPECT_EQ(clock_.sleeps, std::vector{1000ms}) << "Retry-After: 1";

  // Refused every time: TRIES requests, then the 429 is the error; with a copy kept the copy
  // answers, stderr says so once, and the shared list names the table.
  server_->set_raw("2030/results", 429, "Too Many Requests");
  server_->clear_requests();
  auto refused = pull("2030/results", clock_.clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "2030/results: HTTP 429");
  EXPECT_EQ(server_->targets().size(), static_cast<size_t>(TRIES));
  std::filesystem::create_directories(root_.path() / "jolpica");
  testing::write_file(cache_file(root_.path(), "2030/results"), R"({"kept":1})");
  Shared later(clock_.clock());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    auto v = fetch(root_.path(), "2030/results", 0s, false, clock_.clock(), &later);
    ASSERT_TRUE(v);
    EXPECT_EQ(text(*v), R"({"kept":1})");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[season] 2030/results: HTTP 429; answering the kept copy\n");
  EXPECT_EQ(later.stale, (std::vector<std::string>{"2030/results", "2030/results"}));
}

// A Retry-After is a number of seconds or an HTTP date; anything else is none.
TEST(RetryAfter, SecondsOrDate) {
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 4 / 10) + 12h;
  EXPECT_EQ(http::retry_after("1", now), 1s);
  EXPECT_EQ(http::retry_after(" 120 ", now), 120s);
  EXPECT_EQ(http::retry_after("Fri, 10 Apr 2026 12:00:30 GMT", now), 30s);
  EXPECT_EQ(http::retry_after("Fri, 10 Apr 2026 11:00:00 GMT", now), 0s);
  for (const char* bad : {"", "-1", "1.5", "soon", "99999999999999999999", "Fri, 10 Apr 2026 12:00:30"})
    EXPECT_FALSE(http::retry_after(bad, now)) << bad;
}

// Paging ends whatever `total` says: at the first empty page, and at the offset bound for a
// table whose pages never run dry.
TEST_F(Results, PagingIsBounded) {
  server_->put("2025/driverstandings", testing::synthetic_standings(2025, "driverstandings", 20000));
  server_->set_total("2025/driverstandings", json::Value("99999999999"));
  auto v = get("2025/driverstandings");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(server_->targets().size(), MAX_OFFSET / PAGE);
  EXPECT_EQ(server_->targets().back(), page("2025/driverstandings", MAX_OFFSET - PAGE));
  EXPECT_EQ(server_->refused(), 0);
}

// A page past its cap fails as it arrives, and nothing is stored.
TEST_F(Results, PagesAreCapped) {
  std::string big = R"({"MRData":{"total":"1","RaceTable":{"Races":[)";
  while (big.size() <= PAGE_MAX_BYTES) big += R"({"raceName":"x"},)";
  big += "{}]}}}";
  server_->set_raw("2030/results", 200, big);
  auto v = get("2030/results");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "2030/results: the answer is larger than 4 MiB");
  EXPECT_FALSE(std::filesystem::exists(cache_file(root_.path(), "2030/results")));
}

}  // namespace
}  // namespace kvt::results
