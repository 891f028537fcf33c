// The track and energy packs over real sessions pulled from the local archive: the 2025 Mexico
// City Qualifying (car and position data: the qualifying branch, with parts and reach) and the
// 2025 Miami Sprint (no car data). `run --write --save` writes the nine tables DuckDB reads;
// the energy columns against DuckDB's own count from laps.parquet and telemetry.parquet; the
// corner table as the track map reads it; the node cache across runs; the same tables from
// pools of 1 and 8 threads; and the pack's timings beside DuckDB's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "archive/archive_server.h"
#include "base/pool.h"
#include "cli/cli_run.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "graph/catalog.h"
#include "graph/run.h"
#include "graph/tables.h"
#include "numerics/json.h"
#include "numerics/py.h"
#include "packs/track.h"
#include "tables/pulled_sessions.h"
#include "testing/testing.h"
#include "views/trackmap.h"

namespace kvt::packs {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

constexpr const char* MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
constexpr const char* MIAMI_S = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";

const testing::PulledSessions& pulled() {
  static testing::PulledSessions p({MEXICO_Q, MIAMI_S});
  return p;
}

// The nodes of the two packs, the six cached ones first.
const Names CACHED = {"track", "minisectors", "quali_parts", "corner_signature", "straight_time", "driving"};
const Names PACKS = {"track",        "minisectors",  "quali_parts",   "corner_signature",  "straight_time",
                     "driving",      "straight_time.cols", "session.track", "track.cols", "rows.minisector",
                     "rows.corner",  "rows.straight", "rows.driver_corner", "rows.driver_straight", "energy.cols",
                     "lap.energy"};

const std::vector<std::string> TABLES = {"session.parquet",  "drivers.parquet",  "stints.parquet",
                                         "laps.parquet",     "minisectors.parquet", "corners.parquet",
                                         "straights.parquet", "driver_corners.parquet", "driver_straights.parquet"};

std::string node_script(const char* name, const std::vector<std::string>& args, int* code) {
  std::string cmd = "node " + cli::testing::shell_quoted((testing::source_dir() / "tests/packs" / name).string());
  for (const auto& a : args) cmd += " " + cli::testing::shell_quoted(a);
  return testing::run(cmd, {}, code);
}

// DuckDB's reading of the nine tables of one session.
struct Read {
  std::map<std::string, Names> columns;                   // file -> "name:TYPE" in order
  std::map<std::string, int64_t> rows;                    // file -> rows
  std::map<std::string, int64_t> filled;                  // "file:column" -> non-null cells
  std::map<std::string, json::Value> session;             // column -> value
};

Read duck(const std::string& path) {
  Read out;
  int code = 0;
  std::vector<std::string> args = {(cache::out_dir(path, pulled().root()) / "metrics").string()};
  args.insert(args.end(), TABLES.begin(), TABLES.end());
  const std::string text = node_script("tables_check.mjs", args, &code);
  EXPECT_EQ(code, 0) << text;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what, file;
    words >> what >> file;
    if (what == "column") {
      std::string name, type;
      words >> name;
      std::getline(words, type);
      out.columns[file].push_back(name + ":" + type.substr(1));
    } else if (what == "rows") {
      words >> out.rows[file];
    } else if (what == "filled") {
      std::string name;
      words >> name;
      words >> out.filled[file + ":" + name];
    } else if (what == "row" && file == "session.parquet") {
      auto v = json::parse(line.substr(line.find('{')));
      EXPECT_TRUE(v);
      if (v)
        for (const auto& [k, m] : v->as_obj()) out.session[k] = m;
    }
  }
  return out;
}

std::string duckdb_type(std::string_view dtype) {
  if (dtype == "int") return "INTEGER";
  if (dtype == "float") return "DOUBLE";
  if (dtype == "str") return "VARCHAR";
  if (dtype == "bool") return "BOOLEAN";
  return "TIMESTAMP WITH TIME ZONE";
}

// The demonstration: both sessions written and saved in one run, read back by DuckDB.
class TrackSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string root = pulled().root().string();
    auto o = cli::testing::run_binary({"run", MEXICO_Q, MIAMI_S, "--write", "--save", "-v"}, "", {"KVT_DATA=" + root});
    ASSERT_EQ(o.code, 0) << o.err;
    err_ = new std::string(o.err);
    mexico_ = new Read(duck(MEXICO_Q));
    miami_ = new Read(duck(MIAMI_S));
  }
  static inline std::string* err_ = nullptr;
  static inline Read* mexico_ = nullptr;
  static inline Read* miami_ = nullptr;
};

TEST_F(TrackSessions, NineTablesWithTheCatalogueColumns) {
  ASSERT_TRUE(mexico_ && miami_);
  for (const auto& [path, read] : {std::pair{MEXICO_Q, mexico_}, std::pair{MIAMI_S, miami_}}) {
    SCOPED_TRACE(path);
    // The session's summary line: nothing served from the cache, no node failed.
    std::string summary;
    std::istringstream lines(*err_);
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with(std::string(path) + ": 0 hit, ")) summary = l;
    EXPECT_NE(summary.find(", 0 error in "), std::string::npos) << *err_;
    for (const auto& level : grid::catalog::levels()) {
      Names want;
      for (const auto* c : grid::tables::columns_of(level.name))
        want.push_back(std::string(c->name) + ":" + duckdb_type(c->dtype));
      EXPECT_EQ(read->columns[std::string(level.file)], want) << level.file;
    }
  }
}

TEST_F(TrackSessions, MexicoCityQualifying) {
  ASSERT_TRUE(mexico_);
  auto& s = mexico_->session;
  EXPECT_EQ(s["minisectors"], json::Value(25));
  EXPECT_EQ(s["position_feed_ok"], json::Value(true));
  EXPECT_EQ(s["circuit_key"], json::Value(65));
  ASSERT_TRUE(s["corners"].is_number() && s["bends"].is_number());
  const double length = *py::float_of(s["line_length_m"]);
  EXPECT_LE(std::fabs(length - 4304.0), 0.02 * 4304.0) << length;
  // The corner table holds every corner and bend the session row counts.
  const int64_t records = *py::int_of(s["corners"]) + *py::int_of(s["bends"]);
  EXPECT_EQ(mexico_->rows["corners.parquet"], records);
  EXPECT_GT(mexico_->rows["straights.parquet"], 0);
  const int64_t drivers = mexico_->rows["drivers.parquet"];
  EXPECT_GT(mexico_->rows["minisectors.parquet"], 25 * (drivers / 2));
  EXPECT_GT(mexico_->rows["driver_corners.parquet"], records * (drivers / 2));
  EXPECT_GT(mexico_->rows["driver_straights.parquet"], 0);
  // Every driver with a mini-sector row has a summary; qualifying's score rows carry the reach.
  EXPECT_GT(mexico_->filled["drivers.parquet:minisectors_fastest"], drivers / 2);
  EXPECT_EQ(mexico_->filled["drivers.parquet:minisectors_contested"],
            mexico_->filled["drivers.parquet:minisectors_fastest"]);
  EXPECT_GT(mexico_->filled["drivers.parquet:corner_reach"], drivers / 2);
  // Class scores and the team-mate gaps of qualifying's evolution fit reach the driver columns.
  for (const char* c : {"corner_low_kmh", "corner_medium_kmh", "corner_high_kmh", "straight_kmh",
                        "corner_low_mate_kmh", "corner_medium_mate_kmh", "corner_high_mate_kmh"})
    EXPECT_GT(mexico_->filled[std::string("drivers.parquet:") + c], 0) << c;
  EXPECT_GT(mexico_->filled["drivers.parquet:straight_time_s"], 0);
  EXPECT_EQ(mexico_->filled["drivers.parquet:straight_time_laps"], mexico_->filled["drivers.parquet:straight_time_s"]);
  EXPECT_EQ(mexico_->filled["corners.parquet:speed_class"], mexico_->filled["corners.parquet:min_kmh"]);

  // The reach: at most 15 drivers got to part 2, at most 10 to part 3.
  int code = 0;
  const std::string out = node_script(
      "duck_query.mjs",
      {"SELECT count(*) FILTER (WHERE corner_reach >= 2), count(*) FILTER (WHERE corner_reach >= 3), "
       "max(corner_reach) FROM read_parquet('" +
       (cache::out_dir(MEXICO_Q, pulled().root()) / "metrics/drivers.parquet").string() + "')"},
      &code);
  ASSERT_EQ(code, 0) << out;
  std::istringstream in(out);
  int64_t two = 0, three = 0, top = 0;
  in >> two >> three >> top;
  EXPECT_LE(two, 15);
  EXPECT_LE(three, 10);
  EXPECT_GT(three, 0);
  EXPECT_EQ(top, 3);
}

TEST_F(TrackSessions, MiamiSprintWithoutCarData) {
  ASSERT_TRUE(miami_);
  auto& s = miami_->session;
  EXPECT_EQ(s["circuit_key"], json::Value(151));
  for (const char* c : {"minisectors", "position_feed_ok", "corners", "bends", "line_length_m"})
    EXPECT_TRUE(s[c].is_null()) << c;
  const int64_t drivers = miami_->rows["drivers.parquet"];
  EXPECT_GT(drivers, 0);
  int track_cols = 0;
  for (const auto& c : grid::tables::columns_of("driver")) {
    if (c->node != "track.cols" && c->node != "straight_time.cols" && c->node != "energy.cols") continue;
    track_cols += c->node == "track.cols";
    EXPECT_EQ(miami_->filled["drivers.parquet:" + std::string(c->name)], 0) << c->name;
  }
  EXPECT_EQ(track_cols, 17);
  for (const char* f : {"minisectors.parquet", "corners.parquet", "straights.parquet", "driver_corners.parquet",
                        "driver_straights.parquet"})
    EXPECT_EQ(miami_->rows[f], 0) << f;
  EXPECT_EQ(miami_->filled["laps.parquet:energy_clip_s"], 0);
  EXPECT_EQ(miami_->filled["laps.parquet:lift_coast_s"], 0);
}

// Energy against DuckDB's own count: the driver means are null exactly under five clean laps
// with telemetry; every lap of the telemetry has both lap cells (0.0 where it could neither
// clip nor coast), and its Lift & Coast seconds are the rule's summed time steps.
TEST_F(TrackSessions, EnergyAgainstDuckDb) {
  int code = 0;
  const std::string out = node_script("energy_check.mjs", {cache::out_dir(MEXICO_Q, pulled().root()).string()}, &code);
  ASSERT_EQ(code, 0) << out;
  std::istringstream in(out);
  int64_t laps = 0, zero = 0, drivers = 0, nulls = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string what;
    w >> what;
    if (what == "lap") {
      std::string driver, could, clip, coast;
      int64_t lap = 0;
      double ref = 0;
      w >> driver >> lap >> ref >> could >> clip >> coast;
      SCOPED_TRACE(driver + " lap " + std::to_string(lap));
      ++laps;
      ASSERT_NE(clip, "null");
      ASSERT_NE(coast, "null");
      EXPECT_NEAR(std::stod(coast), ref, 0.0015);
      if (could == "false" && ref == 0.0) {
        ++zero;
        EXPECT_EQ(std::stod(clip), 0.0);
        EXPECT_EQ(std::stod(coast), 0.0);
      }
    } else if (what == "driver") {
      std::string driver, clip_null, coast_null;
      int64_t n = 0;
      w >> driver >> n >> clip_null >> coast_null;
      ++drivers;
      EXPECT_EQ(clip_null, n < 5 ? "true" : "false") << driver << " " << n;
      EXPECT_EQ(coast_null, clip_null) << driver;
      nulls += n < 5;
    }
  }
  EXPECT_GT(laps, 250);
  EXPECT_GT(zero, 0);
  EXPECT_EQ(drivers, mexico_->rows["drivers.parquet"]);
  EXPECT_LT(nulls, drivers);
}

// The session view's corner list (the `track` request's "corners").
Result<json::Array> corners_of(const fs::path& session_out) {
  auto list = views::corners_of(session_out);
  if (!list) return fail(list.error().message);
  return list->as_arr();
}

// The track map now gets the session's corners: every corner and bend, in lap order, each with
// its class when it has a field minimum speed. Miami's table has no rows: no corners.
TEST_F(TrackSessions, TheTrackMapGetsTheCorners) {
  auto list = corners_of(cache::out_dir(MEXICO_Q, pulled().root()));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), static_cast<size_t>(*py::int_of(mexico_->session["corners"]) +
                                               *py::int_of(mexico_->session["bends"])));
  double last = -1.0;
  size_t corners = 0, numbered = 0;
  std::set<int64_t> turns;
  for (const auto& c : *list) {
    SCOPED_TRACE(py::str_of(c));
    const std::string& kind = c.find("kind")->as_str();
    EXPECT_EQ(c.find("label")->as_str().front(), kind == "corner" ? 'C' : 'B');
    const double apex = c.find("apex_frac")->as_f64();
    EXPECT_GE(apex, last);
    last = apex;
    EXPECT_EQ(c.find("min_kmh")->is_null(), c.find("speed_class")->is_null());
    // The catalogue's Mexico City (key 65) has official turns 1-17 and no names.
    EXPECT_TRUE(c.find("name")->is_null());
    if (kind != "corner") continue;
    ++corners;
    const json::Value& t = *c.find("turns");
    if (t.is_null()) continue;
    ++numbered;
    const std::string& text = t.as_str();
    const size_t dash = text.find('-');
    const int64_t lo = std::stoll(text.substr(0, dash));
    const int64_t hi = dash == std::string::npos ? lo : std::stoll(text.substr(dash + 1));
    EXPECT_GE(lo, 1);
    EXPECT_LE(hi, 17);
    for (int64_t n = lo; n <= hi; ++n) turns.insert(n);
  }
  EXPECT_GE(numbered * 10, corners * 8) << "most corners carry an official turn number";
  EXPECT_GE(turns.size(), 12u);
  auto miami = corners_of(cache::out_dir(MIAMI_S, pulled().root()));
  ASSERT_TRUE(miami);
  EXPECT_TRUE(miami->empty());
}

// Two runs without writing over an unchanged session: the second serves the six cached nodes
// and computes none of them. A writing run rewrites telemetry.parquet (its keys were taken
// before), so the next writing run recomputes the five nodes downstream of "telemetry" once and
// serves "quali_parts", whose TimingData did not change. (The write flag is part of every key,
// so a run that does not write never serves what a writing run stored.)
TEST(TrackCache, CachedNodesAcrossRuns) {
  testing::TempDir root;
  fs::create_directories(root / "2025/2025-10-26_Mexico_City_Grand_Prix");
  fs::copy(cache::session_dir(MEXICO_Q, pulled().root()), cache::session_dir(MEXICO_Q, root.path()),
           fs::copy_options::recursive);
  fs::remove_all(cache::session_dir(MEXICO_Q, root.path()) / "grid");
  fs::remove_all(cache::session_dir(MEXICO_Q, root.path()) / "metrics");
  // An hour old: the writing run's own telemetry.parquet differs from it on any clock.
  const fs::path tel = cache::out_dir(MEXICO_Q, root.path()) / "telemetry.parquet";
  ASSERT_TRUE(fs::exists(tel));
  fs::last_write_time(tel, fs::last_write_time(tel) - std::chrono::hours(1));
  auto has = [](const Names& l, const std::string& n) { return std::find(l.begin(), l.end(), n) != l.end(); };
  auto go = [&](bool write) {
    grid::engine::RunOptions o{.root = root.path(), .targets = PACKS, .write = write};
    auto r = grid::engine::run(MEXICO_Q, o);
    EXPECT_TRUE(r);
    EXPECT_TRUE(!r || r->errors.empty()) << (r && !r->errors.empty() ? r->errors.begin()->second : "");
    return r ? std::move(*r) : grid::engine::Run{};
  };
  const auto first = go(false), second = go(false);
  // A normal qualifying: parts 1, 2 and 3, in stream order.
  auto parts = first.get<corners::Parts>("quali_parts");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*parts)[i].second, static_cast<int64_t>(i + 1));
  EXPECT_TRUE((*parts)[0].first < (*parts)[1].first && (*parts)[1].first < (*parts)[2].first);
  for (const auto& n : CACHED) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(has(first.computed, n));
    EXPECT_TRUE(has(second.hits, n));
    EXPECT_FALSE(has(second.computed, n));
  }
  const auto writing = go(true), after = go(true);
  for (const auto& n : CACHED) {
    SCOPED_TRACE(n);
    const bool downstream = n != "quali_parts";
    EXPECT_TRUE(has(writing.computed, n));
    EXPECT_EQ(std::count(after.computed.begin(), after.computed.end(), n), downstream ? 1 : 0);
    EXPECT_EQ(has(after.hits, n), !downstream);
  }
  EXPECT_TRUE(*first.get<std::optional<corners::Segment>>("track") == *after.get<std::optional<corners::Segment>>("track"));
}

// The same output tables from pools of 1 and 8 threads, every node computed.
TEST(TrackThreads, SameTablesWithOneOrEightThreads) {
  auto tables = [&](int threads) {
    auto out = pool::map(std::vector<int>{0}, [&](int) -> Result<std::string> {
      grid::engine::RunOptions o{.root = pulled().root(), .cache = false};
      auto r = grid::engine::run(MEXICO_Q, o);
      if (!r) return std::unexpected(r.error());
      EXPECT_TRUE(r->errors.empty()) << (r->errors.empty() ? "" : r->errors.begin()->first);
      auto t = r->get<grid::tables::Tables>("tables");
      EXPECT_TRUE(t);
      EXPECT_GT(t ? t->get("corner")->height() : 0u, 0u);
      return t ? grid::codec::encode(*t) : std::string();
    }, {.threads = threads});
    EXPECT_TRUE(out);
    return out ? (*out)[0] : std::string();
  };
  const std::string one = tables(1);
  EXPECT_FALSE(one.empty());
  EXPECT_TRUE(one == tables(8));
}

// Timings, printed for the record (the machine's load decides them, so they are not asserted):
// the cold run's seconds per pack node; the warm run against DuckDB reading the session's
// telemetry.parquet; "driving" against DuckDB's sum of the Lift & Coast rule's time steps.
TEST(TrackTimings, ColdWarmAndDriving) {
  testing::TempDir root;
  fs::create_directories(root / "2025/2025-10-26_Mexico_City_Grand_Prix");
  fs::copy(cache::session_dir(MEXICO_Q, pulled().root()), cache::session_dir(MEXICO_Q, root.path()),
           fs::copy_options::recursive);
  fs::remove_all(cache::session_dir(MEXICO_Q, root.path()) / "grid");
  grid::engine::RunOptions w{.root = root.path(), .targets = Names{"telemetry"}, .write = true};
  ASSERT_TRUE(grid::engine::run(MEXICO_Q, w));
  grid::engine::RunOptions o{.root = root.path(), .targets = PACKS};
  auto cold = grid::engine::run(MEXICO_Q, o);
  ASSERT_TRUE(cold && cold->errors.empty());
  const auto t0 = std::chrono::steady_clock::now();
  auto warm = grid::engine::run(MEXICO_Q, o);
  const double warm_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(warm && warm->errors.empty());
  EXPECT_EQ(warm->hits.size(), CACHED.size() + 1);  // and "laps"
  int code = 0;
  const std::string duck = node_script("energy_check.mjs", {cache::out_dir(MEXICO_Q, root.path()).string()}, &code);
  double read_ms = 0, coast_ms = 0;
  std::istringstream in(duck);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("ms read ")) read_ms = std::stod(l.substr(8));
    if (l.starts_with("ms coast ")) coast_ms = std::stod(l.substr(9));
  }
  std::ostringstream rep;
  rep << "[timings] cold:";
  for (const auto& n : PACKS) rep << " " << n << " " << cold->seconds[n] << " s";
  rep << "\n[timings] warm run " << warm_s << " s (telemetry " << warm->seconds["telemetry"]
      << " s); DuckDB reading telemetry.parquet " << read_ms / 1000.0 << " s\n[timings] driving " << cold->seconds["driving"]
      << " s; DuckDB's Lift & Coast sum " << coast_ms / 1000.0 << " s\n";
  std::cerr << rep.str();
  RecordProperty("timings", rep.str());
  EXPECT_GT(read_ms, 0.0);
}

}  // namespace
}  // namespace kvt::packs
