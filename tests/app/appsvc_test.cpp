// The application service's download queue without the network: queue_first's rules, the
// worker's outcomes and the backfill log line, the token failure that pauses the queue,
// cache.pull's refusals, cache.clear (its refusals, what it removes, and that it waits for the
// lock a worker holds), cache.usage and du, iso, and the session-path form of index paths.
#include "app/appsvc.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <future>
#include <limits>

#include "appsvc_fixture.h"
#include "testing/detached_main.h"
#include "testing/testing.h"

namespace kvt::appsvc {
namespace {

using testing::at;
using testing::dump;
using testing::Gate;
using testing::Harness;
using testing::todo;

std::string P(const std::string& s) { return "2026/2026-03-08_Test_Grand_Prix/" + s + "/"; }
std::string T(const std::string& s) { return "2026/2026-03-08_Test_Grand_Prix/" + s; }

// Nothing in these tests may reach the real archive.
struct NoNetwork : ::testing::Environment {
  void SetUp() override { ::setenv("KVT_FEED_URL", "http://127.0.0.1:9", 1); }
};
const auto* const no_network = ::testing::AddGlobalTestEnvironment(new NoNetwork);

TEST(Iso, UtcTextTruncatedTowardZeroAndNullOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    std::optional<double> s;
    const char* want;  // nullptr: null
  } rows[] = {
      {"epoch", 0.0, "1970-01-01T00:00:00Z"},
      {"fraction dropped", 1700000000.9, "2023-11-14T22:13:20Z"},
      {"negative fraction toward zero", -0.5, "1970-01-01T00:00:00Z"},
      {"one second before the epoch", -1.0, "1969-12-31T23:59:59Z"},
      {"last second of 9999", 253402300799.0, "9999-12-31T23:59:59Z"},
      {"first second of 10000", 253402300800.0, nullptr},
      {"first second of year 1", -62135596800.0, "0001-01-01T00:00:00Z"},
      {"before year 1", -62135596801.0, nullptr},
      {"absent", std::nullopt, nullptr},
      {"NaN", std::nan(""), nullptr},
      {"infinity", inf, nullptr},
  };
  for (const auto& r : rows) {
    json::Value got = iso(r.s);
    if (r.want) EXPECT_EQ(dump(got), std::string("\"") + r.want + "\"") << r.name;
    else EXPECT_TRUE(got.is_null()) << r.name << ": " << dump(got);
  }
}

TEST(SessionPathForm, OnlyYearMeetingSessionInsideTheRoot) {
  struct Row {
    const char* path;
    bool ok;
  } rows[] = {
      {"2023/2023-03-05_Bahrain_Grand_Prix/2023-03-05_Race/", true},
      {"2023/2023-03-05_Bahrain_Grand_Prix/2023-03-05_Race", true},
      {"/2023/m/s/", false},
      {"2023/../s/", false},
      {"2023/m/..", false},
      {"2023/./s", false},
      {"../../etc/passwd", false},
      {"2023/m/s/extra/", false},
      {"2023/m", false},
      {"2023//s/", false},
      {"abcd/m/s/", false},
      {"2023/m\\x/s/", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(session_path_form(r.path), r.ok) << r.path;
}

// A started harness whose worker holds the first session it takes until `gate` opens.
struct Busy {
  Harness h;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  explicit Busy(const std::string& first) {
    h.script->run = [g = gate](Outcome&, const OnTopic&) -> Result<void> {
      g->pass();
      return {};
    };
    h.start();
    h.app->queue_first(todo(first), 2026);
    EXPECT_TRUE(gate->reached(1));
  }
  ~Busy() {
    h.app->cache_pause(true);
    gate->open();
  }
};

TEST(QueueFirst, WhatIsQueuedAndWhatIsDropped) {
  struct Row {
    const char* name;
    std::function<void(Busy&)> before;
    std::string queue;  // the path then queued
    bool publishes;
    std::string want;  // the status JSON returned
  } rows[] = {
      {"the active session", [](Busy&) {}, P("a"), false,
       R"({"year":2026,"total":1,"done":0,"queued":0,"paused":false,"queue":[],"first":")" + T("a") +
           R"(","error":null,"failed":[],"waiting":[],"active":{"path":")" + T("a") +
           R"(","meeting":"Test Grand Prix","session":"Race","stage":"pull","topics":0,"of":0,"bytes":0}})"},
      {"a queued session keeps its place",
       [](Busy& b) {
         b.h.app->queue_first(todo(P("b")), 2026);
         b.h.app->queue_first(todo(P("c")), 2026);
       },
       P("b"), false,
       R"({"year":2026,"total":3,"done":0,"queued":2,"paused":false,"queue":[")" + T("c") + R"(",")" + T("b") +
           R"("],"first":")" + T("c") + R"(","error":null,"failed":[],"waiting":[],"active":{"path":")" + T("a") +
           R"(","meeting":"Test Grand Prix","session":"Race","stage":"pull","topics":0,"of":0,"bytes":0}})"},
      {"a processed session", [](Busy& b) { b.h.script->processed.insert(P("p")); }, P("p"), false,
       R"({"year":2026,"total":1,"done":0,"queued":0,"paused":false,"queue":[],"first":")" + T("a") +
           R"(","error":null,"failed":[],"waiting":[],"active":{"path":")" + T("a") +
           R"(","meeting":"Test Grand Prix","session":"Race","stage":"pull","topics":0,"of":0,"bytes":0}})"},
      {"a new one goes in front while busy", [](Busy& b) { b.h.app->queue_first(todo(P("b")), 2025); }, P("c"),
       true,
       R"({"year":2026,"total":3,"done":0,"queued":2,"paused":false,"queue":[")" + T("c") + R"(",")" + T("b") +
           R"("],"first":")" + T("c") + R"(","error":null,"failed":[],"waiting":[],"active":{"path":")" + T("a") +
           R"(","meeting":"Test Grand Prix","session":"Race","stage":"pull","topics":0,"of":0,"bytes":0}})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Busy b(P("a"));
    r.before(b);
    size_t events = b.h.downloads();
    json::Value got = b.h.app->queue_first(todo(r.queue), 2026);
    EXPECT_EQ(dump(got), r.want);
    EXPECT_EQ(b.h.downloads(), events + (r.publishes ? 1 : 0));
    EXPECT_TRUE(b.h.app->pulling(T("a")) && b.h.app->pulling(P("a")));
    EXPECT_FALSE(b.h.app->pulling(T("zz")));
  }
}

TEST(QueueFirst, EmptyAndIdleStartsTheCountsAgainAndForgetsThePathsFailure) {
  Harness h;
  h.script->run = [](Outcome& o, const OnTopic&) -> Result<void> {
    if (o.path == P("x")) return fail("x broke");
    return {};
  };
  h.start();
  h.app->queue_first(todo(P("ok")), 2026);
  ASSERT_FALSE(h.status_when([](const json::Value& v) { return at(v, "done") == json::Value(1); }).is_null());
  ASSERT_TRUE(h.time->asleep(3));  // the worker in its pause after a session, the requeue, the recap watcher
  h.time->advance(2);
  h.app->queue_first(todo(P("x")), 2026);
  json::Value failed = h.status_when([](const json::Value& v) { return at(v, "failed").as_arr().size() == 1; });
  EXPECT_EQ(dump(at(failed, "failed")), R"([{"path":")" + T("x") + R"(","error":"x broke"}])");
  // x was queued while the queue was empty and idle: the counts started again.
  EXPECT_EQ(at(failed, "total"), json::Value(1));
  EXPECT_EQ(at(failed, "done"), json::Value(0));
  ASSERT_TRUE(h.time->asleep(3));  // the worker's pause, the requeue's 600 s and the recap watcher's 300 s
  json::Value again = h.app->queue_first(todo(P("x")), 2024);
  EXPECT_EQ(dump(again), R"({"year":2024,"total":1,"done":0,"queued":1,"paused":false,"queue":[")" + T("x") +
                             R"("],"first":")" + T("x") +
                             R"(","error":null,"failed":[],"waiting":[],"active":null})");
}

// One session through the worker, with the scripted outcome; returns the final status.
struct Outcomes : ::testing::Test {
  kvt::testing::TempDir dir;
};

TEST_F(Outcomes, OkWaitingCutErrorAndTheirLogLines) {
  std::string long_error = "boom: ";
  for (int i = 0; i < 600; ++i) long_error += "\xC3\xA9";  // é, two bytes each
  std::string cut = "boom: ";
  for (int i = 0; i < 494; ++i) cut += "\xC3\xA9";
  struct Row {
    const char* name;
    std::function<Result<void>(Outcome&, const OnTopic&)> run;
    std::string status_tail;  // the status JSON from "failed" on, once the worker is idle
    std::string total_done;
    std::string line;
  } rows[] = {
      {"ok",
       [](Outcome& o, const OnTopic&) -> Result<void> {
         o.stage = "metrics";
         o.drivers = 20;
         o.laps = 1000;
         o.model_laps = 900;
         o.telemetry = true;
         o.topics_fetched = 3;
         return {};
       },
       R"("failed":[],"waiting":[],"active":null})", R"("total":1,"done":1)",
       R"({"path": ")" + P("a") + R"(", "meeting": "S\u00e3o Paulo Grand Prix", "session": "Qualifying", "status": "ok", "stage": "metrics", "seconds": 12.3, "topics_fetched": 3, "topics_missing": 0, "topics_failed": 0, "drivers": 20, "laps": 1000, "model_laps": 900, "telemetry": true, "error": null, "at": "2023-11-14T22:13:20Z"})"},
      {"archive not complete yet",
       [](Outcome& o, const OnTopic&) -> Result<void> {
         o.stage = "pull";
         return std::unexpected(archive::error(Error::Kind::ArchiveNotReady,
                                               o.path + ": F1's archive of this session isn't complete yet (Generating)"));
       },
       R"("failed":[],"waiting":[")" + T("a") + R"("],"active":null})", R"("total":0,"done":0)",
       R"({"path": ")" + P("a") + R"(", "meeting": "S\u00e3o Paulo Grand Prix", "session": "Qualifying", "status": "waiting", "stage": "pull", "seconds": 12.3, "topics_fetched": 0, "topics_missing": 0, "topics_failed": 0, "drivers": null, "laps": null, "model_laps": null, "telemetry": null, "error": ")" +
           P("a") + R"x(: F1's archive of this session isn't complete yet (Generating)", "at": "2023-11-14T22:13:20Z"})x"},
      {"an error cut to 500 characters",
       [long_error](Outcome&, const OnTopic&) -> Result<void> { return fail(long_error); },
       R"("failed":[{"path":")" + T("a") + R"(","error":")" + cut + R"("}],"waiting":[],"active":null})",
       R"("total":1,"done":0)", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kvt::testing::TempDir root;
    ::unsetenv("KVT_OUT");
    Harness h(root.path());
    h.script->run = [run = r.run, t = h.time](Outcome& o, const OnTopic& cb) {
      t->advance(12.34);
      return run(o, cb);
    };
    h.start();
    h.app->queue_first(todo(P("a"), "Qualifying", "S\xC3\xA3o Paulo Grand Prix"), 2026);
    json::Value end = h.status_when([&](const json::Value& v) {
      return at(v, "queued") == json::Value(0) && at(v, "active").is_null();
    });
    ASSERT_FALSE(end.is_null()) << dump(h.app->cache_status());
    EXPECT_NE(dump(end).find(r.status_tail), std::string::npos) << dump(end);
    EXPECT_NE(dump(end).find(r.total_done), std::string::npos) << dump(end);
    std::string log = kvt::testing::read_file(root / "backfill.jsonl");
    if (!r.line.empty()) { EXPECT_EQ(log, r.line + "\n"); }
    if (r.line.empty()) {
      auto parsed = json::parse(log);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(dump(at(*parsed, "status")), "\"error\"");
      EXPECT_EQ(at(*parsed, "error").as_str(), cut);
    }
    EXPECT_TRUE(h.time->asleep(3));
    auto sleeps = h.time->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2u), 1) << "the pause after a session";
  }
}

TEST_F(Outcomes, AWaitingSessionReturnsAtTheNextRequeueAndCountsAgain) {
  Harness h(dir.path());
  auto calls = std::make_shared<std::atomic<int>>(0);
  h.script->run = [calls](Outcome& o, const OnTopic&) -> Result<void> {
    if (calls->fetch_add(1) == 0)
      return std::unexpected(archive::error(Error::Kind::ArchiveNotReady, o.path + ": not complete"));
    return {};
  };
  h.start();
  h.app->queue_first(todo(P("w")), 2026);
  ASSERT_FALSE(h.status_when([](const json::Value& v) { return at(v, "waiting").as_arr().size() == 1; }).is_null());
  ASSERT_TRUE(h.time->asleep(3));
  h.time->advance(599);
  EXPECT_EQ(dump(at(h.app->cache_status(), "waiting")), R"([")" + T("w") + R"("])") << "not before 600 s";
  h.time->advance(1);
  json::Value back = h.status_when([](const json::Value& v) { return at(v, "done") == json::Value(1); });
  ASSERT_FALSE(back.is_null());
  EXPECT_EQ(at(back, "total"), json::Value(1));
  EXPECT_EQ(dump(at(back, "waiting")), "[]");
  EXPECT_EQ(calls->load(), 2);
}

TEST_F(Outcomes, ATokenFailurePausesTheQueueWithTheMessage) {
  Harness h(dir.path());
  auto asked = std::make_shared<std::atomic<int>>(0);
  *h.token = [asked]() -> Result<std::string> {
    asked->fetch_add(1);
    return fail("No F1 TV token in the login keyring. Run `kvt-engine login` first.", Error::Kind::TokenNotSignedIn);
  };
  h.start();
  // The recap watcher's first pass asks for the token too (for the calendar): let it end first,
  // so only the download worker's asks are counted.
  ASSERT_TRUE(h.time->asleep(2));
  asked->store(0);
  h.app->queue_first(todo(P("a")), 2026);
  std::string paused = R"({"year":2026,"total":1,"done":0,"queued":1,"paused":true,"queue":[")" + T("a") +
                       R"("],"first":")" + T("a") +
                       R"(","error":"No F1 TV token in the login keyring. Run `kvt-engine login` first.","failed":[],"waiting":[],"active":null})";
  EXPECT_EQ(dump(h.status_when([](const json::Value& v) { return at(v, "paused") == json::Value(true); })), paused);
  // Resuming keeps the error and fails the same way.
  h.app->cache_pause(false);
  for (int i = 0; i < 1000 && asked->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(asked->load(), 2);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dump(h.app->cache_status()) != paused && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(dump(h.app->cache_status()), paused);
  for (uint64_t s : h.time->sleeps()) EXPECT_NE(s, 2u) << "no pause after a session that never ran";
  EXPECT_FALSE(std::filesystem::exists(dir / "backfill.jsonl"));
}

TEST(CachePull, RefusesWhatIsNoSessionOfTheCalendar) {
  Harness h;
  h.script->indexes[2026] = std::vector<Entry>{{"2026-03-08T15:00:00", todo(P("race"))}};
  h.script->indexes[2019] = Result<std::vector<Entry>>(std::unexpected(Error("2019/Index.json: HTTP 500")));
  struct Row {
    const char* path;
    const char* want;
  } rows[] = {
      {"abcd/x", "abcd/x isn't a session path"},
      {"20", "20 isn't a session path"},
      {"2026/2026-03-08_Test_Grand_Prix/quali/", "2026/2026-03-08_Test_Grand_Prix/quali/ isn't in the 2026 archive"},
      {"2019/a/b", "2019/Index.json: HTTP 500"},
  };
  for (const auto& r : rows) {
    auto got = h.app->cache_pull(r.path);
    ASSERT_FALSE(got.has_value()) << r.path;
    EXPECT_EQ(got.error().message(), r.want);
  }
  auto ok = h.app->cache_pull(T("race") + "//");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(dump(at(*ok, "queue")), R"([")" + T("race") + R"("])");
}

// A tree of known sizes: what cache.usage counts, and that links are not followed.
TEST(CacheUsage, CountsYearFoldersWithoutFollowingLinks) {
  kvt::testing::TempDir dir;
  auto root = dir / "root";
  std::filesystem::create_directories(root / "2023" / "m1" / "s1");
  std::filesystem::create_directories(root / "2023" / "m1" / "s2");
  std::filesystem::create_directories(root / "2023" / "m2");
  kvt::testing::write_file(root / "2023" / "m1" / "s1" / "a.parquet", std::string(100, 'x'));
  kvt::testing::write_file(root / "2023" / "note.txt", "12345");
  kvt::testing::write_file(dir / "big.bin", std::string(50000, 'x'));
  // A link to a big file outside counts its own size: the length of the target text.
  std::string target = (dir / "big.bin").string();
  std::filesystem::create_symlink(target, root / "2023" / "m2" / "link");
  std::filesystem::create_directories(root / "2024");
  kvt::testing::write_file(root / "2024" / "only-a-file", std::string(7, 'y'));
  std::filesystem::create_directories(root / "recaps");
  std::filesystem::create_directories(root / "20x3");
  kvt::testing::write_file(root / "2025", "a file, not a folder");

  Harness h(root);
  std::string want = R"({"root":")" + std::filesystem::canonical(root).string() +
                     R"(","years":[{"year":2023,"bytes":)" + std::to_string(100 + 5 + target.size()) +
                     R"(,"sessions":3},{"year":2024,"bytes":7,"sessions":0}]})";
  EXPECT_EQ(dump(h.app->cache_usage()), want);
  EXPECT_EQ(du(root / "2023" / "m2" / "link"), target.size());
  EXPECT_EQ(du(dir / "missing"), 0u);

  Harness missing(dir / "nowhere");
  EXPECT_EQ(dump(missing.app->cache_usage()), R"({"root":")" + (dir / "nowhere").string() + R"(","years":[]})");
}

TEST(CacheClear, RefusesTheSeasonBeingDownloadedAndDeletesNothing) {
  kvt::testing::TempDir root;
  std::filesystem::create_directories(root / "2026" / "m" / "s");
  Harness rooted(root.path());
  auto gate = std::make_shared<Gate>();
  rooted.script->run = [gate](Outcome&, const OnTopic&) -> Result<void> {
    gate->pass();
    return {};
  };
  rooted.start();
  rooted.app->queue_first(todo(P("a")), 2026);
  ASSERT_TRUE(gate->reached(1));
  auto got = rooted.app->cache_clear(2026);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "2026 is downloading: pause it first");
  EXPECT_TRUE(std::filesystem::exists(root / "2026" / "m" / "s"));
  EXPECT_TRUE(rooted.app->pulling(P("a")));
  rooted.app->cache_pause(true);
  gate->open();
}

TEST(CacheClear, ResetsItsSeasonKeepsPausedAndDropsQueuedSessionsOfThatYear) {
  kvt::testing::TempDir root;
  std::filesystem::create_directories(root / "2024" / "m" / "s");
  std::filesystem::create_directories(root / "recaps" / "2024" / "m" / "s");
  std::filesystem::create_directories(root / "2023" / "m" / "s");
  Harness h(root.path());
  h.app->queue_first(todo("2024/m/s/"), 2024);
  h.app->queue_first(todo("2023/m/s/"), 2023);
  h.app->cache_pause(true);
  // The queue works on 2023; a 2024 session waits in it and must not outlive its folder.
  auto got = h.app->cache_clear(2024);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(dump(h.app->cache_status()),
            R"({"year":2023,"total":2,"done":0,"queued":1,"paused":true,"queue":["2023/m/s"],"first":"2023/m/s","error":null,"failed":[],"waiting":[],"active":null})");
  EXPECT_FALSE(std::filesystem::exists(root / "2024"));
  EXPECT_FALSE(std::filesystem::exists(root / "recaps" / "2024"));
  EXPECT_TRUE(std::filesystem::exists(root / "recaps"));
  EXPECT_NE(dump(*got).find(R"("years":[{"year":2023,)"), std::string::npos) << dump(*got);
  // Clearing the queue's own season resets the whole state but keeps "paused".
  ASSERT_TRUE(h.app->cache_clear(2023).has_value());
  EXPECT_EQ(dump(h.app->cache_status()),
            R"({"year":null,"total":0,"done":0,"queued":0,"paused":true,"queue":[],"first":null,"error":null,"failed":[],"waiting":[],"active":null})");
}

TEST(CacheClear, WaitsForTheDownloadLockBeforeDeleting) {
  kvt::testing::TempDir root;
  std::filesystem::create_directories(root / "2024" / "m" / "s");
  Harness h(root.path());
  // Another engine's worker holds the lock while it writes.
  int fd = ::open((root / ".download.lock").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto cleared = std::async(std::launch::async, [&] { return h.app->cache_clear(2024); });
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(std::filesystem::exists(root / "2024" / "m" / "s"));
  ::close(fd);
  ASSERT_EQ(cleared.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(cleared.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(root / "2024"));
}

TEST(CacheClear, GivesUpOnALockHeldTooLongAndAnswersAtOnceForAnEmptySeason) {
  kvt::testing::TempDir root;
  std::filesystem::create_directories(root / "2024" / "m" / "s");
  std::filesystem::create_directories(root / "recaps" / "2022" / "m" / "s");
  Harness h(root.path(), false, [](Options& o) { o.clear_lock_wait = std::chrono::milliseconds(300); });
  h.app->queue_first(todo("2024/m/s/"), 2024);
  h.app->cache_pause(true);
  int fd = ::open((root / ".download.lock").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  struct Row {
    const char* name;
    int32_t year;
    bool cleared;
  };
  const Row rows[] = {
      {"a season on disk waits, then gives up", 2024, false},
      {"only its recaps on disk", 2022, false},
      {"nothing on disk: no wait", 2021, true},
  };
  for (const auto& r : rows) {
    const auto begin = std::chrono::steady_clock::now();
    auto got = h.app->cache_clear(r.year);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(got.has_value(), r.cleared) << r.name;
    if (r.cleared) {
      EXPECT_LT(took, std::chrono::milliseconds(200)) << r.name;
    } else {
      EXPECT_EQ(got.error().message(), "the cache is being changed by another process") << r.name;
      EXPECT_GE(took, std::chrono::milliseconds(300)) << r.name;
      EXPECT_LT(took, std::chrono::seconds(3)) << r.name;
    }
  }
  // What was refused changed nothing: the season's folder and its queued session stay.
  EXPECT_TRUE(std::filesystem::exists(root / "2024" / "m" / "s"));
  EXPECT_TRUE(std::filesystem::exists(root / "recaps" / "2022" / "m" / "s"));
  EXPECT_TRUE(h.app->pulling("2024/m/s"));
  ::close(fd);
  EXPECT_TRUE(h.app->cache_clear(2024).has_value());
  EXPECT_FALSE(std::filesystem::exists(root / "2024"));
  EXPECT_FALSE(h.app->pulling("2024/m/s"));
}

}  // namespace
}  // namespace kvt::appsvc

namespace kvt::appsvc {
namespace {

TEST(Start, LoopsRunAtOnceThenOnTheirClock) {
  Harness h(std::nullopt, true);
  // Oldest first, as the cached sessions come; one of them processed already.
  h.script->in_root = {todo(P("p1"), "Practice 1"), todo(P("q"), "Qualifying"), todo(P("race"))};
  h.script->processed.insert(P("q"));
  auto gate = std::make_shared<Gate>();
  h.script->run = [gate](Outcome&, const OnTopic&) -> Result<void> {
    gate->pass();
    return {};
  };
  h.app->publish("download", json::Value("before start"));
  h.start();
  // The requeue's first pass comes at once: unprocessed sessions, newest first.
  json::Value first = h.status_when([](const json::Value&) { return true; });
  EXPECT_EQ(dump(first), R"({"year":2026,"total":2,"done":0,"queued":2,"paused":false,"queue":[")" + T("race") +
                             R"(",")" + T("p1") +
                             R"("],"first":null,"error":null,"failed":[],"waiting":[],"active":null})");
  ASSERT_TRUE(gate->reached(1));
  ASSERT_TRUE(h.time->asleep(3));  // the renewer, the requeue and the recap watcher
  EXPECT_EQ(h.renewals->load(), 1) << "the renewer's first pass at once";
  h.time->advance(1799);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.renewals->load(), 1);
  h.time->advance(1);
  for (int i = 0; i < 1000 && h.renewals->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(h.renewals->load(), 2) << "then every 1800 s";
  ASSERT_TRUE(h.time->asleep(3));
  auto sleeps = h.time->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1800u), 2);
  // The clock jumped 1799 s at once: one requeue pass, its next sleep counted from its end.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 600u), 2);
  for (const auto& [t, v] : h.changes->all()) EXPECT_NE(dump(v), "\"before start\"") << "dropped before start";
  h.app->cache_pause(true);
  gate->open();
}

TEST(Progress, OneChangePerTopicResultAndTheMetricsStage) {
  Harness h;
  h.script->run = [](Outcome&, const OnTopic& cb) -> Result<void> {
    cb(cache::TopicResult{.topic = "TimingData", .status = "ok", .bytes = 10});
    cb(cache::TopicResult{.topic = "CarData.z", .status = "ok", .bytes = 20});
    cb(cache::TopicResult{.topic = "", .status = "metrics"});
    return {};
  };
  h.start();
  h.app->queue_first(todo(P("a")), 2026);
  ASSERT_FALSE(h.status_when([](const json::Value& v) { return at(v, "done") == json::Value(1); }).is_null());
  std::vector<std::string> actives;
  for (const auto& [t, v] : h.changes->all())
    if (!at(v, "active").is_null()) actives.push_back(dump(at(v, "active")));
  std::string head = R"({"path":")" + T("a") + R"(","meeting":"Test Grand Prix","session":"Race",)";
  // The session index cannot be read here, so "of" follows "topics".
  EXPECT_EQ(actives, (std::vector<std::string>{head + R"("stage":"pull","topics":0,"of":0,"bytes":0})",
                                               head + R"("stage":"pull","topics":1,"of":1,"bytes":10})",
                                               head + R"("stage":"pull","topics":2,"of":2,"bytes":30})",
                                               head + R"("stage":"metrics","topics":2,"of":2,"bytes":30})"}));
}

}  // namespace
}  // namespace kvt::appsvc
