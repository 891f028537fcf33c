// The core, pace and traffic packs over real sessions pulled from the local archive and the synthetic
// race: `run --write --save` writes tables DuckDB reads with the catalogue's names and types;
// best laps, lap counts and the sprint classifications against the official results; the live
// graph against the batch run on every node; and the node cache across runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/cli_run.h"
#include "cli/replay_cmd.h"
#include "feed/cache.h"
#include "graph/catalog.h"
#include "graph/run.h"
#include "graph/tables.h"
#include "models/model.h"
#include "packs/core.h"
#include "numerics/json.h"
#include "numerics/py.h"
#include "tables/events.h"
#include "tables/laps.h"
#include "tables/pulled_sessions.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::packs {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

constexpr const char* MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
constexpr const char* MIAMI_S = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";
constexpr const char* BAKU_S = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";

// Every session with timing, pulled once for the program, and the synthetic race beside them.
const testing::PulledSessions& pulled() {
  static testing::PulledSessions p(testing::timing_sessions());
  static const bool synthetic = [] {
    auto w = testing::write_session(testing::simulate({.seed = 11}), p.root());
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    return true;
  }();
  (void)synthetic;
  return p;
}

fs::path ergast(const std::string& rel) { return testing::data_dir() / "fastf1-test-data/jolpica/ergast/f1" / rel; }

json::Value read_json(const fs::path& p) {
  auto v = json::parse(testing::read_file(p));
  EXPECT_TRUE(v) << p;
  return v ? *v : json::Value();
}

const json::Value& race_of(const json::Value& doc) { return doc.find("MRData")->find("RaceTable")->find("Races")->as_arr()[0]; }

std::optional<double> lap_text(const json::Value* v) {
  if (!v || !v->is_str()) return std::nullopt;
  return laps::parse_time(*v);
}

grid::engine::Run batch(const std::string& path, Names targets, bool write = false) {
  grid::engine::RunOptions o;
  o.root = pulled().root();
  o.targets = std::move(targets);
  o.write = write;
  auto r = grid::engine::run(path, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : grid::engine::Run{};
}

// Cell of a row by column.
const pq::Cell& cell(const grid::Row& r, const std::string& name) {
  static const pq::Cell none;
  const pq::Cell* c = r.get(name);
  return c ? *c : none;
}

// ---- the demonstration runs ----

std::string duckdb_type(std::string_view dtype) {
  if (dtype == "int") return "INTEGER";
  if (dtype == "float") return "DOUBLE";
  if (dtype == "str") return "VARCHAR";
  if (dtype == "bool") return "BOOLEAN";
  return "TIMESTAMP WITH TIME ZONE";
}

TEST(CoreSessions, RunWritesTablesDuckDbReads) {
  const std::string root = pulled().root().string();
  const Names paths = {MEXICO_Q, MIAMI_S, BAKU_S, std::string(testing::SYNTHETIC_RACE)};
  std::vector<std::string> words = {"run"};
  words.insert(words.end(), paths.begin(), paths.end());
  for (const char* w : {"--write", "--save", "-v"}) words.push_back(w);
  auto o = cli::testing::run_binary(words, "", {"KVT_DATA=" + root});
  ASSERT_EQ(o.code, 0) << o.err;
  for (const auto& p : paths) EXPECT_NE(o.err.find(p + ": 0 hit, 55 run, 0 error in "), std::string::npos) << o.err;

  // DuckDB's reading of each session's four core tables: the catalogue's columns and types.
  std::map<std::string, std::map<std::string, json::Value>> session_row;  // path -> column -> value
  std::map<std::string, std::map<std::string, int64_t>> rows;  // path -> file -> row count
  std::map<std::string, std::map<std::string, int64_t>> filled;  // path -> file:column -> non-null cells
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    int code = 0;
    const fs::path dir = cache::out_dir(p, pulled().root()) / "metrics";
    std::string out = testing::run("node '" + (testing::source_dir() / "tests/packs/tables_check.mjs").string() + "' '" +
                                       dir.string() + "'",
                                   {}, &code);
    ASSERT_EQ(code, 0) << out;
    std::map<std::string, Names> columns;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string what, file;
      words >> what >> file;
      if (what == "column") {
        std::string name, type;
        words >> name;
        std::getline(words, type);
        columns[file].push_back(name + ":" + type.substr(1));
      } else if (what == "rows") {
        words >> rows[p][file];
      } else if (what == "filled") {
        std::string name;
        words >> name;
        words >> filled[p][file + ":" + name];
      } else if (what == "row" && file == "session.parquet") {
        auto v = json::parse(line.substr(line.find('{')));
        ASSERT_TRUE(v);
        for (const auto& [k, m] : v->as_obj()) session_row[p][k] = m;
      }
    }
    for (const auto& level : grid::catalog::levels()) {
      if (!columns.contains(std::string(level.file))) continue;
      Names want;
      for (const auto* c : grid::tables::columns_of(level.name))
        want.push_back(std::string(c->name) + ":" + duckdb_type(c->dtype));
      EXPECT_EQ(columns[std::string(level.file)], want) << level.file;
    }
    EXPECT_EQ(columns.size(), 4u);
    EXPECT_EQ(rows[p]["session.parquet"], 1);
    EXPECT_EQ(json::Value(rows[p]["drivers.parquet"]), session_row[p]["drivers"]);
  }
  EXPECT_EQ(rows[MEXICO_Q]["laps.parquet"], 307);
  auto& mx = session_row[MEXICO_Q];
  EXPECT_EQ(mx["meeting"], json::Value("Mexico City Grand Prix"));
  EXPECT_EQ(mx["session_type"], json::Value("Qualifying"));
  // StartDate 15:00 at GmtOffset -06:00:00: 21:00 UTC.
  EXPECT_EQ(mx["start_utc"], json::Value(int64_t{1761426000000}));
  EXPECT_EQ(mx["fuel_s_per_lap"], json::Value(0.03));
  EXPECT_EQ(mx["fuel_s_per_lap_sd"], json::Value(0.01));
  EXPECT_TRUE(mx["fuel_kg_per_lap"].is_null());
  EXPECT_TRUE(mx["model_laps"].is_null());
  EXPECT_TRUE(mx["track_evolution_s_per_lap"].is_null());
  // Miami: the sprint's share of the race fuel over the final TotalLaps of 18 (LapCount said 19
  // first): 70 kg / 305 km x 18 laps of 5.412 km, 1.242 kg a lap.
  auto& mi = session_row[MIAMI_S];
  EXPECT_EQ(mi["session_type"], json::Value("Race"));
  EXPECT_EQ(mi["fuel_kg_per_lap"], json::Value(1.242));
  EXPECT_EQ(mi["laps"], json::Value(18));
  EXPECT_TRUE(mi["model_laps"].is_number());
  EXPECT_TRUE(mi["model_sigma_s"].is_number());
  auto& syn = session_row[std::string(testing::SYNTHETIC_RACE)];
  EXPECT_EQ(syn["meeting"], json::Value("Synthetic Grand Prix"));
  EXPECT_EQ(syn["laps"], json::Value(57));
  EXPECT_EQ(syn["drivers"], json::Value(20));
  EXPECT_EQ(syn["neutral_laps"], json::Value(4));
  EXPECT_EQ(syn["fuel_kg_per_lap"], json::Value(1.228));
  EXPECT_TRUE(syn["model_laps"].is_number());

  // The pace and traffic columns of the races: every lap has its band and (when timed) its
  // fuel-corrected time; most drivers a Consistency and a True Pace; fitted stints a slope;
  // the session both field-wide taxes, the synthetic race's near its simulated 0.40 s.
  for (const auto& p : {std::string(MIAMI_S), std::string(BAKU_S), std::string(testing::SYNTHETIC_RACE)}) {
    SCOPED_TRACE(p);
    auto& f = filled[p];
    const int64_t drivers = rows[p]["drivers.parquet"], laps = rows[p]["laps.parquet"];
    EXPECT_EQ(f["laps.parquet:air"], laps);
    EXPECT_EQ(f["laps.parquet:fuel_corrected_s"], f["laps.parquet:lap_time"]);
    EXPECT_GT(f["laps.parquet:residual_s"], laps / 2);
    EXPECT_GT(f["laps.parquet:field_effect_s"], laps / 2);
    EXPECT_GT(f["laps.parquet:delta_pace_s"], laps / 2);
    EXPECT_GE(f["drivers.parquet:consistency_s"], drivers / 2);
    EXPECT_EQ(f["drivers.parquet:consistency_se"], f["drivers.parquet:consistency_s"]);
    EXPECT_GE(f["drivers.parquet:true_pace_s"], drivers / 2);
    EXPECT_EQ(f["drivers.parquet:true_pace_gap_se"], f["drivers.parquet:true_pace_s"]);
    EXPECT_EQ(f["drivers.parquet:dirty_air_laps"], drivers);
    EXPECT_EQ(f["drivers.parquet:dirty_air_tax_se"], f["drivers.parquet:dirty_air_tax_s"]);
    EXPECT_EQ(f["stints.parquet:median_s"] > 0, true);
    EXPECT_GT(f["stints.parquet:deg_s_per_lap"], 0);
    EXPECT_EQ(f["stints.parquet:deg_abs_se"], f["stints.parquet:deg_s_per_lap"]);
    EXPECT_TRUE(session_row[p]["dirty_air_tax_s"].is_number());
    EXPECT_TRUE(session_row[p]["dirty_air_tax_1_2_se"].is_number());
  }
  EXPECT_GT(filled[std::string(testing::SYNTHETIC_RACE)]["drivers.parquet:dirty_air_tax_s"], 0);
  const double tax = *py::float_of(syn["dirty_air_tax_s"]), se = *py::float_of(syn["dirty_air_tax_se"]);
  EXPECT_LE(std::fabs(tax - 0.40), 2 * se + 0.0005) << tax << " ± " << se;
  // The racecraft and strategy columns. The synthetic race, with its pit-stop events: catch and
  // undercut rows on laps; race pressure, regret totals and strikes on drivers; stint regrets
  // and pit-cycle nets; the session's pit loss and churn. The sprints have no pit-stop events:
  // no regret anywhere, and a pit loss over no stops.
  {
    const std::string p(testing::SYNTHETIC_RACE);
    auto& f = filled[p];
    for (const char* c : {"laps.parquet:catch_laps", "laps.parquet:catch_lo", "laps.parquet:catch_hi",
                          "laps.parquet:catch_p", "laps.parquet:catch_tax_s", "laps.parquet:catch_net_s",
                          "laps.parquet:catch_target", "laps.parquet:undercut_p", "laps.parquet:undercut_gap_s",
                          "laps.parquet:undercut_after_s", "laps.parquet:undercut_target",
                          "drivers.parquet:race_pressure_pct", "drivers.parquet:race_pressure_ahead_pct",
                          "drivers.parquet:race_pressure_behind_pct", "drivers.parquet:race_pressure_laps",
                          "drivers.parquet:regret_total_s", "drivers.parquet:regret_total_se",
                          "drivers.parquet:regret_stops", "stints.parquet:regret_s", "stints.parquet:regret_se",
                          "stints.parquet:regret_in_lap", "stints.parquet:regret_best_lap",
                          "stints.parquet:regret_at_edge", "stints.parquet:pit_cycle_net"})
      EXPECT_GT(f[c], 0) << c;
    EXPECT_EQ(f["laps.parquet:catch_p"], f["laps.parquet:catch_target"]);
    EXPECT_EQ(f["drivers.parquet:race_pressure_pct"], rows[p]["drivers.parquet"]);
    EXPECT_EQ(f["drivers.parquet:track_limit_strikes"], rows[p]["drivers.parquet"]);  // an events table: 0s
    EXPECT_EQ(f["stints.parquet:regret_se"], f["stints.parquet:regret_s"]);
    EXPECT_TRUE(syn["pit_loss_s"].is_number());
    EXPECT_GT(*py::int_of(syn["pit_loss_n"]), 0);
    EXPECT_TRUE(syn["pit_churn_windows"].is_number());
  }
  for (const char* p : {MIAMI_S, BAKU_S}) {
    SCOPED_TRACE(p);
    auto& f = filled[p];
    EXPECT_GT(f["laps.parquet:catch_p"], 0);
    // Every driver with a counted lap (Baku's lap-1 retirement has none).
    EXPECT_GE(f["drivers.parquet:race_pressure_pct"], rows[p]["drivers.parquet"] - 1);
    EXPECT_EQ(f["drivers.parquet:regret_total_s"], 0);
    EXPECT_EQ(f["stints.parquet:regret_s"], 0);
    EXPECT_TRUE(session_row[p]["pit_loss_s"].is_null());
    EXPECT_EQ(session_row[p]["pit_loss_n"], json::Value(0));
    EXPECT_TRUE(session_row[p]["pit_churn_windows"].is_number());
  }
  EXPECT_EQ(filled[MIAMI_S]["laps.parquet:undercut_p"], 0);
  EXPECT_EQ(filled[BAKU_S]["laps.parquet:undercut_p"], 146);
  // Qualifying: no race, no strategy or racecraft values; strikes count wherever race control spoke.
  EXPECT_EQ(filled[MEXICO_Q]["laps.parquet:catch_p"], 0);
  EXPECT_EQ(filled[MEXICO_Q]["stints.parquet:pit_cycle_net"], 0);
  EXPECT_TRUE(session_row[MEXICO_Q]["pit_loss_n"].is_null());
  EXPECT_TRUE(session_row[MEXICO_Q]["pit_churn_windows"].is_null());
  // Qualifying: no race prior, and the columns are there for DuckDB all the same.
  EXPECT_EQ(filled[MEXICO_Q]["laps.parquet:air"], rows[MEXICO_Q]["laps.parquet"]);
}

// Miami's fit keeps its dirty-air terms; the fall-back to none is not needed there.
TEST(CoreSessions, SprintModelsKeepTheirDirtyAirTerms) {
  for (const char* path : {MIAMI_S, BAKU_S}) {
    auto r = batch(path, {"stint_model"});
    auto fit = r.get<std::optional<model::Fit>>("stint_model");
    ASSERT_TRUE(fit && *fit) << path;
    EXPECT_TRUE((*fit)->coef.contains("tax<1")) << path;
    EXPECT_TRUE((*fit)->coef.contains("tax1-2")) << path;
  }
}

// ---- the official results ----

// Each qualifying's best lap against the best of the driver's official Q1-Q3 times. The
// exceptions, by kind: a lap whose LastLapTime came before its lap count rose has no time, so
// the best is slower than the official one; an out-lap after a red flag carries a partial time
// (from the pit exit), faster than any real lap, and the lap time counts as the feed gives it.
enum class Why { TimeBeforeCount, PartialOutLap };

TEST(CoreSessions, QualifyingBestLapsAreTheOfficialBest) {
  struct Case {
    const char* path;
    const char* results;
    std::map<std::string, Why> exceptions;
  } cases[] = {
      {"2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying/", "2019/14/qualifying.json",
       {{"26", Why::TimeBeforeCount}, {"77", Why::TimeBeforeCount}}},
      {"2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/", "2021/18/qualifying.json",
       {{"10", Why::TimeBeforeCount}, {"4", Why::TimeBeforeCount}}},
      {"2022/2022-03-27_Saudi_Arabian_Grand_Prix/2022-03-26_Qualifying/", "2022/2/qualifying.json",
       {{"1", Why::PartialOutLap}, {"55", Why::PartialOutLap}}},
      {"2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-28_Qualifying/", "2023/4/qualifying.json", {}},
      {"2024/2024-06-23_Spanish_Grand_Prix/2024-06-22_Qualifying/", "2024/10/qualifying.json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = batch(c.path, {"rows.driver", "laps"});
    auto rows = r.get<grid::Rows>("rows.driver");
    auto lf = r.get<laps::Laps>("laps");
    ASSERT_TRUE(rows && lf);
    std::map<std::string, std::optional<double>> ours;
    for (const auto& row : *rows) {
      const auto& b = cell(row, "best_lap_s");
      ours[std::get<std::string>(cell(row, "driver").value())] =
          b.is_null() ? std::nullopt : std::optional<double>(std::get<double>(b.value()));
    }
    std::map<std::string, std::string> found;
    const json::Value doc = read_json(ergast(c.results));
    size_t checked = 0;
    for (const auto& q : race_of(doc).find("QualifyingResults")->as_arr()) {
      const std::string car = q.find("number")->as_str();
      std::optional<double> best;
      for (const char* k : {"Q1", "Q2", "Q3"})
        if (auto t = lap_text(q.find(k)); t && (!best || *t < *best)) best = t;
      auto it = ours.find(car);
      const std::optional<double> got = it == ours.end() ? std::nullopt : it->second;
      ++checked;
      if (got == best) continue;
      found[car] = (got ? std::to_string(*got) : "none") + " vs " + (best ? std::to_string(*best) : "none");
      auto why = c.exceptions.find(car);
      if (why == c.exceptions.end() || !got || !best) continue;
      if (why->second == Why::TimeBeforeCount) {
        EXPECT_GT(*got, *best) << car;
        EXPECT_TRUE(std::any_of(lf->begin(), lf->end(), [&](const laps::Lap& l) {
          return l.driver == car && !l.lap_time && !l.pit_in && !l.pit_out;
        })) << car;
      } else {
        EXPECT_LT(*got, *best - 10.0) << car;
      }
    }
    EXPECT_GE(checked, 19u);
    std::set<std::string> want, have;
    for (const auto& [d, why] : c.exceptions) want.insert(d);
    for (const auto& [d, what] : found) have.insert(d);
    EXPECT_EQ(have, want) << [&] {
      std::string s;
      for (const auto& [d, what] : found) s += d + ": " + what + "\n";
      return s;
    }();
  }
}

// The drivers table's position is the classification: every car of every session here with an
// official classification (qualifying and sprint; the races here have no timing) has the
// official position, but for the penalties given after the session, which the feed never shows.
TEST(CoreSessions, DriverPositionsAreTheClassification) {
  struct Case {
    const char* path;
    const char* results;
    const char* list;
    std::map<std::string, int64_t> after_the_session;  // car -> the feed's final position
  } cases[] = {
      {"2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying/", "2019/14/qualifying.json", "QualifyingResults", {}},
      {"2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/", "2021/18/qualifying.json", "QualifyingResults",
       {}},
      {"2022/2022-03-27_Saudi_Arabian_Grand_Prix/2022-03-26_Qualifying/", "2022/2/qualifying.json", "QualifyingResults",
       {}},
      {"2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-28_Qualifying/", "2023/4/qualifying.json", "QualifyingResults", {}},
      {"2024/2024-06-23_Spanish_Grand_Prix/2024-06-22_Qualifying/", "2024/10/qualifying.json", "QualifyingResults", {}},
      {BAKU_S, "2023/4/sprint.json", "SprintResults", {}},
      // 23, 30 and 87 were given 5 s after the sprint (officially P11, P13 and P14): the feed
      // ends with them ahead, and the eight cars they fell behind one to three places higher.
      {MIAMI_S, "2025/6/sprint.json", "SprintResults",
       {{"23", 4}, {"63", 5}, {"18", 6}, {"30", 7}, {"87", 8}, {"22", 9}, {"12", 10}, {"10", 11}, {"27", 12},
        {"6", 13}, {"31", 14}}},
  };
  std::string table = "session                                                          cars  equal  differ\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = batch(c.path, {"rows.driver"});
    auto rows = r.get<grid::Rows>("rows.driver");
    ASSERT_TRUE(rows);
    std::map<std::string, pq::Cell> ours;
    for (const auto& row : *rows) ours[std::get<std::string>(cell(row, "driver").value())] = cell(row, "position");
    const json::Value doc = read_json(ergast(c.results));
    size_t cars = 0, equal = 0;
    std::set<int64_t> seen;
    for (const auto& o : race_of(doc).find(c.list)->as_arr()) {
      const std::string car = o.find("number")->as_str();
      auto it = ours.find(car);
      if (it == ours.end()) continue;  // no lap in the feed: no row
      ++cars;
      const int64_t official = *py::int_str(o.find("position")->as_str());
      auto late = c.after_the_session.find(car);
      const pq::Cell want(late == c.after_the_session.end() ? official : late->second);
      EXPECT_EQ(it->second, want) << car << " officially P" << official;
      equal += it->second == pq::Cell(official);
      if (!it->second.is_null()) {
        EXPECT_TRUE(seen.insert(std::get<int64_t>(it->second.value())).second) << car << " shares a place";
      }
    }
    EXPECT_GE(cars, 18u);
    table += fmt::format("{:64} {:4}  {:5}  {:6}\n", c.path, cars, equal, cars - equal);
  }
  std::cout << table;
}

// Each sprint's laps per car against the official laps; the final order in Azerbaijan; and in
// Miami the final gaps with the race-control penalties and the three 5 s penalties given after
// the sprint, which give the official times and order of every classified car.
TEST(CoreSessions, SprintLapsOrderAndTimesAreTheOfficialOnes) {
  struct Case {
    const char* path;
    const char* results;
    std::set<std::string> without_laps;
  } cases[] = {{MIAMI_S, "2025/6/sprint.json", {"16"}}, {BAKU_S, "2023/4/sprint.json", {"2"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = batch(c.path, {"rows.driver", "laps", "events"}, true);
    auto rows = r.get<grid::Rows>("rows.driver");
    ASSERT_TRUE(rows);
    std::map<std::string, const grid::Row*> ours;
    for (const auto& row : *rows) ours[std::get<std::string>(cell(row, "driver").value())] = &row;
    const json::Value doc = read_json(ergast(c.results));
    std::set<std::string> missing;
    for (const auto& s : race_of(doc).find("SprintResults")->as_arr()) {
      const std::string car = s.find("number")->as_str();
      auto it = ours.find(car);
      if (it == ours.end()) {
        missing.insert(car);
        continue;
      }
      EXPECT_EQ(cell(*it->second, "laps"), pq::Cell(*py::int_str(s.find("laps")->as_str()))) << car;
      if (std::string(c.path) == BAKU_S) {
        EXPECT_EQ(cell(*it->second, "position"), pq::Cell(*py::int_str(s.find("position")->as_str()))) << car;
      }
    }
    EXPECT_EQ(missing, c.without_laps);
    EXPECT_EQ(ours.size() + missing.size(), race_of(doc).find("SprintResults")->as_arr().size());
  }

  // Miami's times: the winner's official time plus each car's final gap and its penalties.
  auto r = batch(MIAMI_S, {"laps", "events"}, true);
  auto lf = r.get<laps::Laps>("laps");
  auto ev = r.get<std::optional<events::Events>>("events");
  ASSERT_TRUE(lf && ev && *ev);
  std::map<std::string, int64_t> penalty_ms = {{"23", 5000}, {"30", 5000}, {"87", 5000}};  // after the sprint
  for (const auto& e : **ev)
    if (e.kind == "penalty" && e.driver && e.detail) {
      auto n = py::int_str(e.detail->substr(0, e.detail->find(' ')));
      if (n && e.detail->find("SECOND TIME PENALTY") != std::string::npos) penalty_ms[*e.driver] += *n * 1000;
    }
  EXPECT_EQ(penalty_ms["1"], 10000);
  std::map<std::string, const laps::Lap*> last;
  for (const auto& l : *lf)
    if (!last.contains(l.driver) || l.lap > last[l.driver]->lap) last[l.driver] = &l;
  const json::Value doc = read_json(ergast("2025/6/sprint.json"));
  const auto& results = race_of(doc).find("SprintResults")->as_arr();
  const int64_t winner = *py::int_str(results[0].find("Time")->find("millis")->as_str());
  std::vector<std::pair<int64_t, std::string>> ours, official;
  for (const auto& s : results) {
    const json::Value* time = s.find("Time");
    if (!time) continue;
    const std::string car = s.find("number")->as_str();
    const laps::Lap& l = *last.at(car);
    ASSERT_EQ(l.lap, 18) << car;
    const int64_t gap = l.gap_leader_s ? py::round_int(*l.gap_leader_s * 1000.0) : 0;
    ours.emplace_back(winner + gap + penalty_ms[car], car);
    official.emplace_back(*py::int_str(time->find("millis")->as_str()), car);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, official);
}

// ---- live against batch ----

TEST(CoreSessions, LiveEqualsBatchOnEveryNode) {
  for (const char* path : {MEXICO_Q, BAKU_S}) {
    SCOPED_TRACE(path);
    replay_cmd::ReplayOptions opts{.target = path, .fast = true, .grid = true, .check = true, .root = pulled().root()};
    for (const auto& n : grid::engine::registry().nodes()) opts.only.push_back(n.name);
    std::ostringstream out, err;
    auto status = replay_cmd::run(opts, out, err, replay_cmd::Env{});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 0) << out.str();
    const std::string n = std::to_string(grid::engine::registry().nodes().size());
    EXPECT_TRUE(err.str().ends_with(n + " of " + n + " nodes equal, 0 equal up to row order, 0 differ\n")) << out.str();
  }
}

// The synthetic race's recording against its cached session: the same state, every node equal.
TEST(CoreSessions, SyntheticRecordingLiveEqualsItsSession) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::write_recording(testing::simulate({.seed = 11}), dir / "race.jsonl"));
  replay_cmd::ReplayOptions opts{.target = (dir / "race.jsonl").string(), .fast = true, .grid = true, .check = true,
                                 .keyframes = std::string(testing::SYNTHETIC_RACE), .root = pulled().root()};
  for (const auto& n : grid::engine::registry().nodes()) opts.only.push_back(n.name);
  std::ostringstream out, err;
  auto status = replay_cmd::run(opts, out, err, replay_cmd::Env{});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << out.str() << err.str();
  const std::string n = std::to_string(grid::engine::registry().nodes().size());
  EXPECT_TRUE(err.str().ends_with(n + " of " + n + " nodes equal, 0 equal up to row order, 0 differ\n")) << out.str();
}

// Every session with timing: the core and pace nodes run without error, and the row sets agree
// with the lap facts and with each other.
TEST(CoreSessions, EverySessionsRowsAgree) {
  for (const auto& path : testing::timing_sessions()) {
    SCOPED_TRACE(path);
    auto r = batch(path, {"tables", "fuel_corrected", "is_race"});
    EXPECT_TRUE(r.errors.empty()) << r.errors.begin()->first << ": " << r.errors.begin()->second;
    auto lf = r.get<laps::Laps>("laps");
    auto drivers = r.get<grid::Rows>("rows.driver");
    auto stints = r.get<grid::Rows>("rows.stint");
    auto lap_rows = r.get<grid::Rows>("rows.lap");
    auto session = r.get<grid::Rows>("rows.session");
    auto race = r.get<bool>("is_race");
    ASSERT_TRUE(lf && drivers && stints && lap_rows && session && race);
    EXPECT_EQ(lap_rows->size(), lf->size());
    int64_t laps = 0, stint_laps = 0, max_lap = 0;
    for (const auto& row : *drivers) laps += std::get<int64_t>(cell(row, "laps").value());
    for (const auto& row : *stints) stint_laps += std::get<int64_t>(cell(row, "laps").value());
    for (const auto& l : *lf) max_lap = std::max(max_lap, l.lap);
    EXPECT_EQ(laps, static_cast<int64_t>(lf->size()));
    EXPECT_EQ(stint_laps, static_cast<int64_t>(lf->size()));  // every built lap fact has a stint
    ASSERT_EQ(session->size(), 1u);
    EXPECT_EQ(cell((*session)[0], "laps"), pq::Cell(max_lap));
    EXPECT_EQ(cell((*session)[0], "drivers"), pq::Cell(static_cast<int64_t>(drivers->size())));
    EXPECT_EQ(*race, path.find("Sprint/") != std::string::npos);
    ASSERT_TRUE(r.get<std::optional<model::Fit>>("stint_model"));
    auto tables = r.get<grid::tables::Tables>("tables");
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->get("lap")->height(), lf->size());
  }
}

// A writing run builds the telemetry from the car feeds and writes it; a reading run then takes
// the same table and report from the file.
TEST(CoreSessions, TelemetryWrittenThenRead) {
  auto w = batch(MEXICO_Q, {"telemetry"}, true);
  auto written = w.get<packs::core::TelValue>("telemetry");
  ASSERT_TRUE(written && written->tel);
  EXPECT_EQ(written->reported, true);
  EXPECT_TRUE(written->feed_ok);
  EXPECT_EQ((*written->tel)->len(), 347120u);
  auto r = batch(MEXICO_Q, {"telemetry"});
  auto read = r.get<packs::core::TelValue>("telemetry");
  ASSERT_TRUE(read && read->tel);
  EXPECT_EQ(read->reported, true);
  EXPECT_TRUE(**read->tel == **written->tel);
}

// ---- the node cache ----

TEST(CoreSessions, CachedNodesAcrossRuns) {
  testing::TempDir root;
  fs::create_directories(root / "2023/2023-04-30_Azerbaijan_Grand_Prix");
  fs::copy(cache::session_dir(BAKU_S, pulled().root()), cache::session_dir(BAKU_S, root.path()),
           fs::copy_options::recursive);
  fs::remove_all(cache::session_dir(BAKU_S, root.path()) / "grid");
  grid::engine::RunOptions o;
  o.root = root.path();
  auto first = grid::engine::run(BAKU_S, o);
  auto second = grid::engine::run(BAKU_S, o);
  ASSERT_TRUE(first && second);
  auto has = [](const Names& l, const char* n) { return std::find(l.begin(), l.end(), n) != l.end(); };
  // "dirty_air_driver" is served too: no second refit on an unchanged session.
  for (const char* n : {"laps", "stint_model", "dirty_air_driver"}) {
    EXPECT_TRUE(has(first->computed, n)) << n;
    EXPECT_TRUE(has(second->hits, n)) << n;
    EXPECT_FALSE(has(second->computed, n)) << n;
  }
  EXPECT_TRUE(second->errors.empty());
  // Touching TimingData.parquet: "laps" and everything downstream get new keys and run again.
  fs::path td = cache::session_dir(BAKU_S, root.path()) / "TimingData.parquet";
  fs::last_write_time(td, fs::last_write_time(td) + std::chrono::seconds(3));
  auto third = grid::engine::run(BAKU_S, o);
  ASSERT_TRUE(third);
  Names changed;
  for (const auto& [n, k] : third->keys)
    if (second->keys.at(n) != k) changed.push_back(n);
  std::sort(changed.begin(), changed.end());
  // The run's nodes built on the lap facts, all but the two keyframe sources and the race flag;
  // "quali_parts" and "classification" read TimingData themselves.
  EXPECT_EQ(changed,
            (Names{"churn",          "classification",     "consistency",        "consistency.cols",   "corner_signature",
                   "deg",            "dirty_air.cols",     "dirty_air_driver",   "driving",
                   "energy.cols",    "events",             "fuel",               "fuel_corrected",
                   "lap.air",        "lap.energy",         "lap.pace",           "laps",
                   "minisectors",    "pit_net",            "quali_parts",        "rows.corner",
                   "rows.driver",    "rows.driver_corner", "rows.driver_straight", "rows.lap",
                   "rows.minisector", "rows.session",      "rows.stint",         "rows.straight",
                   "session.dirty_air", "session.fuel",    "session.model",      "session.track",
                   "stint_model",    "straight_time",      "straight_time.cols", "strategy.catch",
                   "strategy.driver_cols", "strategy.hindsight", "strategy.pressure", "strategy.regret",
                   "strategy.session", "strategy.snapshots", "strategy.stint_cols", "strategy.stops",
                   "strategy.undercut", "strikes",         "tables",             "telemetry",
                   "track",          "track.cols",         "true_pace"}));
  EXPECT_TRUE(third->hits.empty());
  EXPECT_TRUE(has(third->computed, "laps") && has(third->computed, "stint_model"));
}

}  // namespace
}  // namespace kvt::packs
