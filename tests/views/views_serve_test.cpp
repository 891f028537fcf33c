// The session views on the real 2025 Mexico City Qualifying through `kvt-engine serve`: lap
// traces of four cars, the track map of the qualifying and of that weekend's partial race, the
// outline catalogue command, traces built from a rehearsed recording of the session, and the
// download path through the application service against the local archive.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/secret.h"
#include "app/tokenstore.h"
#include "archive/archive_server.h"
#include "feed/archive.h"
#include "feed/cache.h"
#include "feed/cache_pull.h"
#include "feed/recorder.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "service/engine_process.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "testing/testing.h"
#include "views/outline.h"
#include "views/served.h"
#include "views/traces.h"

namespace kvt::views {
namespace {

namespace st = service::testing;
using testing::Served;

const std::string MEETING = "2025/2025-10-26_Mexico_City_Grand_Prix";
const std::string QUALI = MEETING + "/2025-10-25_Qualifying";
const std::string RACE = MEETING + "/2025-10-26_Race";
const std::string SINGAPORE = "2025/2025-10-05_Singapore_Grand_Prix/2025-10-05_Race";

// The pulled qualifying with its laps, telemetry and metric tables, and the pulled partial race.
struct Pulled {
  testing::TempDir root;
  Pulled() {
    testing::ArchiveServer server{{.root = std::getenv("KVT_TEST_ARCHIVE")}};
    ::setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
    archive::Archive archive(std::nullopt, 60);
    for (const std::string& s : {QUALI, RACE}) {
      auto pulled = cache::pull(archive, s, {.root = root.path()}, [](const cache::TopicResult&) {});
      EXPECT_TRUE(pulled) << (pulled ? "" : pulled.error().message());
    }
    ::unsetenv("KVT_FEED_URL");
    auto laps = laps::write(QUALI, root.path());
    EXPECT_TRUE(laps) << (laps ? "" : laps.error().message());
    if (laps) {
      EXPECT_TRUE(telemetry::write(QUALI, root.path(), *laps));
    }
    // The metric tables too (metrics/corners.parquet among them), as the catalogue is made.
    int code = -1;
    std::string out = testing::run("KVT_DATA=" + root.path().string() + " " + std::getenv("KVT_ENGINE") + " run " +
                                       QUALI + " --save 2>&1",
                                   {}, &code);
    EXPECT_EQ(code, 0) << out;
  }
  static Pulled& get() {
    static Pulled p;
    return p;
  }
  Path dir() const { return root / QUALI; }
};

// The four cars with the fastest clean laps, fastest first.
std::vector<std::string> four_cars(const Path& dir) {
  auto t = pq::Table::read((dir / "laps.parquet").string());
  EXPECT_TRUE(t);
  auto d = t->strs("driver");
  auto lt = t->f64s("lap_time");
  auto pi = t->bools("pit_in");
  auto po = t->bools("pit_out");
  std::map<std::string, double> best;
  for (size_t i = 0; i < t->height(); ++i)
    if ((*d)[i] && (*lt)[i] && *(*lt)[i] > 0 && (*pi)[i] == false && (*po)[i] == false) {
      auto [it, fresh] = best.try_emplace(*(*d)[i], *(*lt)[i]);
      if (!fresh) it->second = std::min(it->second, *(*lt)[i]);
    }
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [car, time] : best) order.emplace_back(time, car);
  std::sort(order.begin(), order.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < order.size() && i < 4; ++i) out.push_back(order[i].second);
  return out;
}

std::string drivers_json(const std::vector<std::string>& cars) {
  std::string s = "[";
  for (size_t i = 0; i < cars.size(); ++i) s += (i ? ",\"" : "\"") + cars[i] + "\"";
  return s + "]";
}

std::string text(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_ASCII); }

TEST(ViewsServe, TracesAndTrackOfThePulledWeekend) {
  Pulled& p = Pulled::get();
  testing::TempDir rec;
  Served s({.args = {"--root", p.root.path().string()}, .env = {"KVT_RECORDINGS=" + rec.path().string()}});

  // Four cars' fastest clean laps.
  const std::vector<std::string> cars = four_cars(p.dir());
  ASSERT_EQ(cars.size(), 4u);
  json::Value tel = s.call("telemetry", R"({"path":")" + QUALI + R"(","drivers":)" + drivers_json(cars) + "}");
  ASSERT_TRUE(tel.find("laps")) << text(tel);
  EXPECT_EQ(tel.find("step")->as_f64(), 5.0);
  ASSERT_EQ(tel.find("laps")->as_arr().size(), 4u);
  for (const json::Value& lap : tel.find("laps")->as_arr()) {
    const size_t n = lap.find("t")->as_arr().size();
    EXPECT_GT(n, 800u);
    for (const char* k : {"speed", "throttle", "rpm", "gear", "brake"}) EXPECT_EQ(lap.find(k)->as_arr().size(), n) << k;
    EXPECT_NEAR(lap.find("length_m")->number(), 4304.0, 4304.0 * 0.02) << text(*lap.find("driver")) << " lap " << lap.find("lap")->number() << " " << lap.find("lap_time")->number();
    EXPECT_LE(lap.find("t")->as_arr().back().number(), lap.find("lap_time")->number());
  }

  // The qualifying's own map: one point per valid fix of the reference lap, three parts.
  json::Value q = s.call("track", R"({"path":")" + QUALI + R"("})");
  ASSERT_TRUE(q.find("points")) << text(q);
  EXPECT_EQ(q.find("source")->as_str(), q.find("path")->as_str());
  auto tt = pq::Table::read((p.dir() / "telemetry.parquet").string());
  ASSERT_TRUE(tt);
  auto drv = tt->strs("driver");
  auto lp = tt->i64s("lap");
  auto x = tt->f64s("x"), y = tt->f64s("y"), z = tt->f64s("z"), f = tt->f64s("lap_frac");
  size_t valid = 0;
  for (size_t i = 0; i < tt->height(); ++i)
    valid += (*drv)[i] == q.find("driver")->as_str() && (*lp)[i] == static_cast<int64_t>(q.find("lap")->number()) &&
             (*x)[i] && (*y)[i] && (*z)[i] && (*f)[i] && !(*(*x)[i] == 0 && *(*y)[i] == 0 && *(*z)[i] == 0);
  EXPECT_EQ(q.find("points")->as_arr().size(), valid);
  EXPECT_GT(q.find("laps")->as_arr().size(), 10u);
  // Each part starts where the session clock starts running: at or just before the first
  // ExtrapolatedClock message of the part that says it is running.
  auto clock = cache::read_messages(QUALI, "ExtrapolatedClock", p.root.path());
  ASSERT_TRUE(clock);
  const json::Array& parts = q.find("parts")->as_arr();
  ASSERT_EQ(parts.size(), 3u);
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(parts[j].as_arr()[0].number(), static_cast<double>(j + 1));
    const double start = parts[j].as_arr()[1].number();
    std::optional<double> running;
    for (const auto& [t, m] : *clock) {
      const json::Value* e = m.find("Extrapolating");
      if (e && e->is_bool() && e->as_bool() && t >= start - 60000 && (!running || t < *running)) running = t;
    }
    ASSERT_TRUE(running) << j;
    EXPECT_LE(start, *running);
    EXPECT_GT(start, *running - 60000);
  }

  // The race has no tables of its own: its map is the qualifying's, its marks its own (none).
  json::Value r = s.call("track", R"({"path":")" + RACE + R"("})");
  ASSERT_TRUE(r.find("points")) << text(r);
  EXPECT_EQ(r.find("path")->as_str(), RACE);
  EXPECT_EQ(r.find("source")->as_str(), QUALI);
  EXPECT_EQ(*r.find("points"), *q.find("points"));
  EXPECT_EQ(text(*r.find("laps")), "[]");
  EXPECT_EQ(text(*r.find("parts")), "[]");

  // The catalogue command over the same root: its line, its entry "65" the track answer
  // re-rounded, and the committed catalogue the same but for the date.
  testing::TempDir out;
  int code = -1;
  std::string line = testing::run(std::string(std::getenv("KVT_ENGINE")) + " outlines --root " +
                                      p.root.path().string() + " --out " + (out / "c.json").string(),
                                  {}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(line, "1 circuits → " + (out / "c.json").string() +
                      "; none for [10, 49, 46, 151, 23, 22, 15, 19, 2, 7, 4, 55, 39, 153, 144, 12, 61, 9, 14, 152, "
                      "150, 70]\n");
  std::string written = testing::read_file(out / "c.json");
  auto cat = json::parse(written);
  ASSERT_TRUE(cat);
  const json::Value& e = *cat->find("circuits")->find("65");
  EXPECT_EQ(e.find("source")->as_str(), QUALI);
  for (const char* k : {"driver", "tla", "lap", "lap_time", "corners"}) EXPECT_EQ(*e.find(k), *q.find(k)) << k;
  const json::Array& ep = e.find("points")->as_arr();
  const json::Array& qp = q.find("points")->as_arr();
  ASSERT_EQ(ep.size(), qp.size());
  for (size_t i = 0; i < ep.size(); ++i)
    for (size_t k = 0; k < 5; ++k) {
      const json::Value& a = qp[i].as_arr()[k];
      json::Value want = a.is_number() ? json::Value(py::round(a.number(), k == 3 ? 0 : k == 4 ? 4 : 1)) : json::Value();
      ASSERT_EQ(ep[i].as_arr()[k], want) << i << " " << k;
    }
  std::string committed = testing::read_file(testing::source_dir() / "engine/data/circuit_outlines.json");
  auto undated = [](std::string s) { return s.substr(0, s.rfind(" on ")); };
  EXPECT_EQ(undated(committed), undated(written)) << "regenerate: kvt-engine outlines --root <root>";
}

TEST(ViewsServe, CatalogueWithoutTablesAsksForNoDownload) {
  testing::TempDir root, rec;
  Served s({.args = {"--root", root.path().string()}, .env = {"KVT_RECORDINGS=" + rec.path().string()}});
  json::Value a = s.call("track", R"({"path":")" + QUALI + R"(","circuit":65})");
  ASSERT_TRUE(a.find("points")) << text(a);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.as_obj()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "driver", "tla", "lap", "lap_time", "points", "corners", "path",
                                            "laps", "parts"}));
  json::Value status = s.call("cache.status", "{}");
  EXPECT_EQ(status.find("queued")->number(), 0) << text(status);
  EXPECT_TRUE(status.find("active")->is_null()) << text(status);
}

TEST(ViewsServe, DownloadOfAnEarlierSeasonsQualifyingThatTheArchiveFails) {
  testing::TempDir root, rec, state;
  testing::ArchiveServer server{{.root = std::getenv("KVT_TEST_ARCHIVE")}};
  auto store = secret::files(state / "trelvane" / "secrets", [](std::string_view) {});
  ASSERT_TRUE(store->save(tokenstore::SERVICE, tokenstore::ACCOUNT, tokenstore::LABEL, "e30.e30.c2ln").has_value());
  Served s({.args = {"--root", root.path().string()},
            .env = {"KVT_RECORDINGS=" + rec.path().string(), "KVT_FEED_URL=" + server.base_url(), "KVT_SECRETS=file",
                    "XDG_STATE_HOME=" + state.path().string()},
            .stderr_file = state / "stderr.txt"});
  // With its circuit's key the built-in layout answers at once, and no download starts.
  json::Value keyed = s.call("track", R"({"path":")" + SINGAPORE + R"(","circuit":61})");
  ASSERT_TRUE(keyed.find("source")) << text(keyed);
  EXPECT_EQ(keyed.find("source")->as_str(), "Singapore, 2023 layout");
  // Without it (and no SessionInfo of its own in the root) a download is asked for.
  json::Value first = s.call("track", R"({"path":")" + SINGAPORE + R"("})");
  ASSERT_TRUE(first.find("code")) << text(first);
  EXPECT_EQ(first.find("code")->number(), -32010) << text(first);
  EXPECT_EQ(first.find("message")->as_str(), SINGAPORE + "'s circuit is being downloaded: ask again shortly");
  // The thread queues the 2023 qualifying the real 2023 index lists; the local archive has
  // none of its streams, so the download fails, and then the answer is -32004 for good.
  std::optional<json::Value> last;
  for (int i = 0; i < 600; ++i) {
    json::Value a = s.call("track", R"({"path":")" + SINGAPORE + R"("})");
    if (a.find("code") && a.find("code")->number() == -32004) {
      last = a;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(last) << "the download never ended";
  EXPECT_EQ(s.call("track", R"({"path":")" + SINGAPORE + R"("})").find("code")->number(), -32004);
  s.engine.reset();
  std::string err = testing::read_file(state / "stderr.txt");
  const std::string chosen = "[track] " + SINGAPORE + ": downloading 2023/2023-09-17_Singapore_Grand_Prix/2023-09-16_Qualifying for its circuit";
  EXPECT_NE(err.find(chosen), std::string::npos) << err;
  EXPECT_EQ(err.find("[track]"), err.rfind("[track]")) << "one download thread only:\n" << err;
}

// A rehearsal of the pulled session written as a recording, on a fake clock.
Path rehearsed(const Path& dir) {
  Pulled& p = Pulled::get();
  double now = 0;
  recorder::RehearseOptions o;
  o.session = QUALI;
  o.out = dir / "rehearsal.jsonl";
  o.root = p.root.path();
  o.speed = 1000;
  o.timer = recorder::Timer{[&] { return now; }, [&](double s) { now += s; }};
  o.utc_now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)); };
  auto r = recorder::rehearse(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return o.out;
}

TEST(ViewsServe, TracesFromTheRehearsedRecordingMatchThePulledTables) {
  Pulled& p = Pulled::get();
  testing::TempDir root, rec;
  const Path recording = rehearsed(rec.path());
  const std::vector<std::string> cars = four_cars(p.dir());
  const std::string ask = R"({"path":")" + QUALI + R"(","drivers":)" + drivers_json(cars) + "}";
  Served s({.args = {"--root", root.path().string()}, .env = {"KVT_RECORDINGS=" + rec.path().string()}});
  json::Value first = s.call("telemetry", ask);
  EXPECT_EQ(text(first), R"({"code":-32004,"message":"no telemetry cached for )" + QUALI + R"( yet"})");
  json::Value built;
  for (int i = 0; i < 1200 && !built.find("laps"); ++i) {
    built = s.call("telemetry", ask);
    if (!built.find("laps")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(built.find("laps")) << text(built);
  std::vector<Asked> asked;
  for (const std::string& c : cars) asked.push_back({c, std::nullopt});
  auto own = traces(p.dir(), QUALI, asked);
  ASSERT_TRUE(own);
  EXPECT_EQ(text(built), text(*own));
  // The tables are those the session's topic tables, as written, give the long way.
  testing::TempDir again;
  const Path topics = cache::session_dir(QUALI, rec / ".traces");
  std::filesystem::create_directories(cache::session_dir(QUALI, again.path()));
  for (const auto& e : std::filesystem::directory_iterator(topics))
    if (e.path().filename() != "laps.parquet" && e.path().filename() != "telemetry.parquet")
      std::filesystem::copy_file(e.path(), cache::session_dir(QUALI, again.path()) / e.path().filename());
  auto laps = laps::write(QUALI, again.path());
  ASSERT_TRUE(laps) << laps.error().message();
  ASSERT_TRUE(telemetry::write(QUALI, again.path(), *laps));
  for (const char* table : {"laps.parquet", "telemetry.parquet"})
    EXPECT_EQ(testing::read_file(topics / table), testing::read_file(cache::session_dir(QUALI, again.path()) / table))
        << table;
  // Built once: one session folder and its lock beside it, nothing temporary left.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(rec / ".traces")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"2025", ".2025_2025-10-26_Mexico_City_Grand_Prix_2025-10-25_Qualifying.lock"}));
}

TEST(ViewsServe, TwoSessionsBuiltAtOnceBothEndWithAllTheirTables) {
  testing::TempDir rec;
  const Path recording = rehearsed(rec.path());
  const Path live = rec / ".traces";
  // Whatever KVT_OUT says, the build keeps its tables inside the traces cache.
  testing::TempDir elsewhere;
  ::setenv("KVT_OUT", elsewhere.path().c_str(), 1);
  std::thread a([&] { build_traces(live, "2025/a/one", recording); });
  std::thread b([&] { build_traces(live, "2025/b/two", recording); });
  a.join();
  b.join();
  ::unsetenv("KVT_OUT");
  for (const char* s : {"2025/a/one", "2025/b/two"})
    for (const char* f : {"laps.parquet", "telemetry.parquet", "CarData.parquet", "Position.parquet", "TimingData.parquet",
                          "SessionInfo.parquet"})
      EXPECT_TRUE(std::filesystem::exists(live / s / f)) << s << " " << f;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  for (const auto& e : std::filesystem::directory_iterator(live))
    EXPECT_FALSE(e.path().filename().string().starts_with(".build-") || e.path().filename().string().starts_with(".old-"))
        << e.path();
  // A second build of one of them replaces it whole.
  build_traces(live, "2025/a/one", recording);
  EXPECT_TRUE(std::filesystem::exists(live / "2025/a/one/telemetry.parquet"));
}

}  // namespace
}  // namespace kvt::views
