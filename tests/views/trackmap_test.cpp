#include "views/trackmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "feed/pq.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"
#include "views/outlines.h"
#include "views/view_tables.h"

namespace kvt::views {
namespace {

using testing::Fix;
using testing::LapRow;
using testing::straight_lap;

// A data root whose sessions get hand-made tables; each outline's driver names its session.
struct Root {
  testing::TempDir dir;
  Where where;
  Root() {
    where.root = dir.path();
    where.recordings = dir / "recordings";
    where.list_recordings = [](const Path&) -> Result<json::Value> { return json::Value(json::Array{}); };
  }
  void tables(const std::string& session, const std::string& driver, std::vector<LapRow> laps = {}) {
    Path d = dir / session;
    std::filesystem::create_directories(d);
    if (laps.empty()) laps = {{.driver = driver}};
    ASSERT_TRUE(testing::laps_table(laps).write((d / "laps.parquet").string()));
    ASSERT_TRUE(testing::telemetry_table(straight_lap(driver, 1, 270)).write((d / "telemetry.parquet").string()));
  }
  void folder(const std::string& session) { std::filesystem::create_directories(dir / session); }
};

// A download side whose calls are counted and whose answers the test gives, one at a time:
// each call waits until the test releases it, so what a client sees meanwhile is certain.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  int circuit_calls = 0, earlier_calls = 0, released = 0;
  Result<std::optional<std::string>> circuit = std::optional<std::string>();
  Result<std::optional<std::string>> earlier = std::optional<std::string>();
  std::atomic<bool> pulling{false};
  bool done = false;  // the last released call has returned

  Puller puller() {
    return Puller{[this](std::string_view) {
                    std::unique_lock lock(mu);
                    int me = ++circuit_calls;
                    cv.notify_all();
                    cv.wait(lock, [&] { return released >= me; });
                    return circuit;
                  },
                  [this](std::string_view, std::optional<int64_t>) {
                    std::lock_guard lock(mu);
                    ++earlier_calls;
                    auto r = earlier;
                    done = true;
                    cv.notify_all();
                    return r;
                  },
                  [this](std::string_view) { return pulling.load(); }};
  }
  bool wait_calls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return circuit_calls >= n; });
  }
  // Lets the waiting call go on and waits until the thread has made its answer known.
  bool release() {
    std::unique_lock lock(mu);
    done = false;
    ++released;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
  }
};

// Calls `track` until its code is `code`, within a generous bound: the download thread's last
// step lands a moment after its call returns.
std::optional<Refusal> until(const std::function<Answer()>& call, int64_t code) {
  for (int i = 0; i < 4000; ++i) {
    auto a = call();
    if (!a && a.error().code == code) return a.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string text(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_ASCII); }

Puller no_download() {
  return Puller{[](std::string_view) -> Result<std::optional<std::string>> { ADD_FAILURE() << "download asked"; return std::nullopt; },
                [](std::string_view, std::optional<int64_t>) -> Result<std::optional<std::string>> { return std::nullopt; },
                [](std::string_view) { return false; }};
}

TEST(Track, OwnSessionThenTheWeekendQualifyingFirst) {
  Root r;
  const std::string m = "2025/2025-10-26_X_Grand_Prix";
  r.tables(m + "/2025-10-26_Race", "1", {{.driver = "1", .position = 2, .t_start = 500}, {.driver = "9", .position = 1, .t_start = 400}});
  auto own = track(r.where, no_download(), m + "/2025-10-26_Race", std::nullopt);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->find("source")->as_str(), m + "/2025-10-26_Race");
  EXPECT_EQ(own->find("points")->as_arr().size(), 270u);
  EXPECT_EQ(text(*own->find("laps")), "[[1,400]]");  // the best-placed car's start
  EXPECT_EQ(text(*own->find("parts")), "[]");
  std::vector<std::string> keys;
  for (const auto& [k, v] : own->as_obj()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "source", "driver", "tla", "lap", "lap_time", "points", "corners",
                                            "laps", "parts"}));

  // A session without tables draws from its weekend: qualifying kinds first, then by text.
  r.tables(m + "/2025-10-25_Sprint_Qualifying", "2");
  r.tables(m + "/2025-10-25_Qualifying", "3");
  r.folder(m + "/2025-10-24_Practice_1");
  auto weekend = track(r.where, no_download(), m + "/2025-10-24_Practice_1", std::nullopt);
  ASSERT_TRUE(weekend);
  EXPECT_EQ(weekend->find("path")->as_str(), m + "/2025-10-24_Practice_1");
  EXPECT_EQ(weekend->find("source")->as_str(), m + "/2025-10-25_Qualifying");
  EXPECT_EQ(text(*weekend->find("laps")), "[]");
}

TEST(Track, EarlierSeasonsNewestFirstOnlyYearsBefore) {
  Root r;
  const std::string p = "2026/2026-03-08_Y_Grand_Prix/2026-03-07_Qualifying";
  r.folder(p);
  r.tables("2025/2025-03-09_Y_Grand_Prix/2025-03-09_Race", "25");
  r.tables("2025/2025-03-09_Y_Grand_Prix/2025-03-08_Qualifying_x", "26");
  r.tables("2024/2024-03-10_Y_Grand_Prix/2024-03-09_Qualifying", "24");
  r.tables("2027/2027-03-07_Y_Grand_Prix/2027-03-06_Qualifying", "27");
  r.tables("misc/2020-03-07_Y_Grand_Prix/2020-03-06_Qualifying", "99");
  r.tables("2025/2025-04-09_Z_Grand_Prix/2025-04-08_Qualifying", "98");
  EXPECT_EQ(earlier_seasons(r.where, p),
            (std::vector<std::string>{"2025/2025-03-09_Y_Grand_Prix/2025-03-08_Qualifying_x",
                                      "2025/2025-03-09_Y_Grand_Prix/2025-03-09_Race",
                                      "2024/2024-03-10_Y_Grand_Prix/2024-03-09_Qualifying"}));
  auto a = track(r.where, no_download(), p, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->find("source")->as_str(), "2025/2025-03-09_Y_Grand_Prix/2025-03-08_Qualifying_x");
  // A path without "/" has no weekend and no earlier seasons.
  EXPECT_TRUE(earlier_seasons(r.where, "lonely").empty());
  EXPECT_TRUE(earlier_seasons(r.where, "2026/lonely").empty());
}

TEST(Track, CatalogueEntryWithTheSessionsMarksAfterItsKeys) {
  ASSERT_TRUE(outlines().find("65"));
  Root r;
  for (const char* p : {"2026/2026-10-25_Mexico_City_Grand_Prix/2026-10-24_Qualifying", "lonely"}) {
    auto a = track(r.where, no_download(), p, 65);
    ASSERT_TRUE(a) << a.error().message;
    std::vector<std::string> keys;
    for (const auto& [k, v] : a->as_obj()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "driver", "tla", "lap", "lap_time", "points", "corners", "path",
                                              "laps", "parts"}));
    EXPECT_EQ(a->find("path")->as_str(), p);
    EXPECT_EQ(*a->find("points"), *outlines().find("65")->find("points"));
  }
}

// A session with no outline of its own (no car positions) and none in its weekend is drawn by the
// circuit its SessionInfo names: the catalogue's outline where it has one, else the official
// layout's; a key the caller gives wins. Its own laps still give the lap starts.
TEST(Track, SessionsOwnCircuitKeyFindsTheCatalogueThenTheLayout) {
  Root r;
  auto named = [&](const std::string& p, const std::string& key) {
    r.folder(p + "/keyframes");
    testing::write_file(r.dir / p / "keyframes/SessionInfo.json", R"({"Meeting":{"Circuit":{"Key":)" + key + "}}}");
  };
  const std::string baku = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint";
  const std::string mexico = "2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying";
  named(baku, "144");
  ASSERT_TRUE(testing::laps_table({{.driver = "1", .position = 1, .t_start = 700}}).write((r.dir / baku / "laps.parquet").string()));
  named(mexico, "65");
  struct Case {
    std::string path;
    std::optional<int64_t> given;
    const json::Value* entry;
    std::string laps;
  } cases[] = {
      {baku, std::nullopt, layouts().find("144"), "[[1,700]]"},
      {mexico, std::nullopt, outlines().find("65"), "[]"},
      {mexico, 144, layouts().find("144"), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(c.entry);
    auto a = track(r.where, no_download(), c.path, c.given);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->find("path")->as_str(), c.path);
    EXPECT_EQ(*a->find("source"), *c.entry->find("source"));
    EXPECT_EQ(*a->find("points"), *c.entry->find("points"));
    EXPECT_EQ(*a->find("corners"), *c.entry->find("corners"));
    EXPECT_EQ(text(*a->find("laps")), c.laps);
  }
  EXPECT_EQ(layouts().find("144")->find("source")->as_str(), "Baku, 2022 layout");
}

TEST(Track, ScriptedDownloadFindsNothing) {
  Root r;
  const std::string p = "2026/2026-05-01_N_Grand_Prix/2026-05-01_Race";
  Script s;
  auto first = track(r.where, s.puller(), p, 999);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (Refusal{p + "'s circuit is being downloaded: ask again shortly", DOWNLOADING}));
  ASSERT_TRUE(s.wait_calls(1));
  // While the thread still chooses, a second call answers the same and starts no thread.
  EXPECT_EQ(track(r.where, s.puller(), p, 999).error().code, DOWNLOADING);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.release());
  auto later = until([&] { return track(r.where, s.puller(), p, 999); }, NOT_THERE);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->message, "no lap with position data for " + p +
                                " or its weekend yet: it comes from the session's recording after a lap, or the "
                                "weekend's qualifying once it's downloaded");
  // P stays asked: later calls start no thread.
  EXPECT_EQ(track(r.where, s.puller(), p, 999).error().code, NOT_THERE);
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.circuit_calls, 1);
  EXPECT_EQ(s.earlier_calls, 1);
}

// Clients asking at once for a session without a source: one thread, and every answer -32010
// (none may see the session asked for while its download is not yet being chosen).
TEST(Track, ConcurrentFirstCallsAllSeeTheDownload) {
  Root r;
  const std::string p = "2026/2026-05-04_K_Grand_Prix/2026-05-04_Race";
  Script s;
  std::vector<std::thread> clients;
  std::vector<int64_t> codes(8);
  for (size_t i = 0; i < codes.size(); ++i)
    clients.emplace_back([&, i] { codes[i] = track(r.where, s.puller(), p, std::nullopt).error().code; });
  for (auto& t : clients) t.join();
  for (int64_t c : codes) EXPECT_EQ(c, DOWNLOADING);
  ASSERT_TRUE(s.wait_calls(1));
  ASSERT_TRUE(s.release());
  EXPECT_TRUE(until([&] { return track(r.where, s.puller(), p, std::nullopt); }, NOT_THERE));
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.circuit_calls, 1);
}

TEST(Track, ScriptedDownloadFailsSoTheNextCallAsksAgain) {
  Root r;
  const std::string p = "2026/2026-05-02_F_Grand_Prix/2026-05-02_Race";
  Script s;
  s.earlier = fail("2023/Index.json: 404");
  EXPECT_EQ(track(r.where, s.puller(), p, std::nullopt).error().code, DOWNLOADING);
  ASSERT_TRUE(s.wait_calls(1));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.release());
  // Once the thread has given P up, the next call starts a new one and answers -32010 again.
  bool again = false;
  for (int i = 0; i < 4000 && !again; ++i) {
    EXPECT_NE(track(r.where, s.puller(), p, std::nullopt).error().code, FAILED);
    std::unique_lock lock(s.mu);
    again = s.cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return s.circuit_calls >= 2; });
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[track] " + p + ": no session to draw its circuit from (2023/Index.json: 404)\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(track(r.where, s.puller(), p, std::nullopt).error().code, DOWNLOADING);
  s.earlier = std::optional<std::string>();
  ASSERT_TRUE(s.release());
}

TEST(Track, DownloadUnderWayThenItsSessionServes) {
  Root r;
  const std::string p = "2026/2026-05-03_D_Grand_Prix/2026-05-03_Race";
  const std::string chosen = "2025/2025-05-04_D_Grand_Prix/2025-05-03_Qualifying";
  Script s;
  s.circuit = std::optional<std::string>(chosen);
  EXPECT_EQ(track(r.where, s.puller(), p, std::nullopt).error().code, DOWNLOADING);  // being chosen
  ASSERT_TRUE(s.wait_calls(1));
    {
    std::lock_guard lock(s.mu);
    ++s.released;
    s.cv.notify_all();
  }
  // Chosen and no longer queued: -32004; queued or running: -32010.
  EXPECT_TRUE(until([&] { return track(r.where, s.puller(), p, std::nullopt); }, NOT_THERE));
  s.pulling = true;
  EXPECT_EQ(track(r.where, s.puller(), p, std::nullopt).error().code, DOWNLOADING);
  s.pulling = false;
  r.tables(chosen, "7");
  auto a = track(r.where, s.puller(), p, std::nullopt);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->find("source")->as_str(), chosen);
  EXPECT_EQ(a->find("path")->as_str(), p);
}

TEST(Track, CorruptCandidateFailsThoughALaterOneWouldServe) {
  Root r;
  const std::string m = "2025/2025-06-01_C_Grand_Prix";
  r.folder(m + "/2025-06-01_Race");
  r.tables(m + "/2025-05-31_Qualifying", "1");
  r.tables(m + "/2025-05-31_Sprint", "2");
  testing::write_file(r.dir / (m + "/2025-05-31_Qualifying/laps.parquet"), "PAR1 broken");
  auto a = track(r.where, no_download(), m + "/2025-06-01_Race", std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, FAILED);
  // P's own laps.parquet, unreadable: the marks fail the request too.
  testing::write_file(r.dir / (m + "/2025-06-01_Race/laps.parquet"), "PAR1 broken");
  EXPECT_EQ(session_marks(r.where, m + "/2025-06-01_Race").error().code, FAILED);
}

TEST(Track, LapStartsOfTheBestPlacedCar) {
  Root r;
  const std::string p = "2025/2025-07-01_L_Grand_Prix/2025-07-01_Race";
  r.tables(p, "1",
           {{.driver = "1", .lap = 2, .position = 3, .t_start = 2000},
            {.driver = "2", .lap = 2, .position = 1, .t_start = 2100},
            {.driver = "3", .lap = 2, .position = 1, .t_start = 2200},  // a tie: the first row read
            {.driver = "1", .lap = 1, .position = std::nullopt, .t_start = 1000},
            {.driver = "2", .lap = 1, .position = 2, .t_start = 1100},
            {.driver = "3", .lap = 3, .position = 1, .t_start = std::nullopt}});
  auto marks = session_marks(r.where, p);
  ASSERT_TRUE(marks);
  EXPECT_EQ(text(marks->first), "[[1,1100],[2,2100]]");
}

TEST(Track, ClockStartsFromRemainingTexts) {
  auto msg = [](int64_t t, const char* data) { return std::pair<int64_t, json::Value>{t, *json::parse(data)}; };
  struct Case {
    std::vector<std::pair<int64_t, json::Value>> clock;
    int64_t start;
    int64_t second = 200000;
  } cases[] = {
      {{}, 100000},
      // Paused at 18:00, then running from 17:58 at 100 s: it started 2 s before that message.
      {{msg(50000, R"({"Remaining":"0:18:00","Extrapolating":false})"),
        msg(100000, R"({"Remaining":"0:17:58","Extrapolating":true})")},
       98000},
      // No paused text before it: the running message's own time.
      {{msg(101000, R"({"Remaining":"0:17:58","Extrapolating":true})")}, 101000},
      // Remaining texts that do not parse: not three integer fields.
      {{msg(50000, R"({"Remaining":"18:00"})"), msg(101000, R"({"Remaining":"0:17:58","Extrapolating":true})")}, 101000},
      {{msg(50000, R"({"Remaining":"0:18:00"})"), msg(101000, R"({"Remaining":"0:17:x","Extrapolating":true})")}, 101000},
      {{msg(50000, R"({"Remaining":"0:18:00:00"})"), msg(101000, R"({"Remaining":"0:17:58","Extrapolating":true})")},
       101000},
      {{msg(50000, R"({"Remaining":7})"), msg(101000, R"({"Remaining":"0:17:58","Extrapolating":true})")}, 101000},
      // Counting up never moves the start later.
      {{msg(50000, R"({"Remaining":"0:17:00"})"), msg(101000, R"({"Remaining":"0:17:58","Extrapolating":true})")},
       101000},
      // Outside the window: more than 60 s before the change, or after the next change.
      {{msg(39999, R"({"Remaining":"0:18:00"})"), msg(101000, R"({"Remaining":"0:17:58","Extrapolating":true})")},
       101000},
      {{msg(300000, R"({"Remaining":"0:17:58","Extrapolating":true})")}, 100000, 300000},
      // Extrapolating must be the value true, and at or after the change.
      {{msg(101000, R"({"Remaining":"0:17:58","Extrapolating":1})")}, 100000},
      {{msg(99000, R"({"Remaining":"0:17:58","Extrapolating":true})")}, 100000},
  };
  for (const Case& c : cases) {
    json::Value starts = clock_starts({{100000, 1}, {200000, 2}}, c.clock);
    EXPECT_EQ(text(starts), "[[1," + std::to_string(c.start) + "],[2," + std::to_string(c.second) + "]]");
  }
}

TEST(Track, CornersOfAHandMadeTable) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "metrics");
  auto c = corners_of(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(text(*c), "[]");
  using pq::Dtype;
  pq::Table t = pq::Table::with_schema({{"corner", Dtype::I64},
                                        {"kind", Dtype::Str},
                                        {"label", Dtype::Str},
                                        {"turns", Dtype::Str},
                                        {"name", Dtype::Str},
                                        {"apex_frac", Dtype::F64},
                                        {"min_kmh", Dtype::F64},
                                        {"speed_class", Dtype::Str}});
  t.push_row({1, "corner", "C1", "1", "Espiritu", 0.123456, 98.76, "low"});
  t.push_row({2, "bend", "B1", pq::Cell(), pq::Cell(), pq::Cell(), 250.04, pq::Cell()});
  ASSERT_TRUE(t.write((dir / "metrics/corners.parquet").string()));
  c = corners_of(dir.path());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(text(*c),
            R"([{"label":"C1","kind":"corner","turns":"1","name":"Espiritu","apex_frac":0.1235,"min_kmh":98.8,)"
            R"("speed_class":"low"},{"label":"B1","kind":"bend","turns":null,"name":null,"apex_frac":null,)"
            R"("min_kmh":250.0,"speed_class":null}])");
  t.names[7] = "class";
  ASSERT_TRUE(t.write((dir / "metrics/corners.parquet").string()));
  c = corners_of(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, FAILED);
  EXPECT_NE(c.error().message.find("no column speed_class"), std::string::npos) << c.error().message;
}

}  // namespace
}  // namespace kvt::views
