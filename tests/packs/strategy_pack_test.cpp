// The strategy pack: the hindsight's bytes, the edge cases of every node (outside a race, too
// few laps, a chaser already within 1 s, a fuel sd of 0, no events, stop losses, rounded
// regrets, the drivers' columns), failures and their order through the model seams, and the
// synthetic race as a session: the columns `run --write --save` adds, and the nine tables
// byte-identical from pools of 1, 2 and 8 threads and under random task delays.
#include "packs/strategy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/pool.h"
#include "cli/analysis_cmds.h"
#include "feed/cache.h"
#include "graph/run.h"
#include "graph/tables.h"
#include "models/fuel.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::packs::strategy {
namespace {

namespace fs = std::filesystem;
namespace st = kvt::strategy;
using grid::K;
using grid::Row;
using grid::engine::Value;
using pq::Cell;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

const Cell& at(const Row& r, const std::string& name) {
  static const Cell none;
  const Cell* c = r.get(name);
  return c ? *c : none;
}

std::vector<std::string> names_of(const Row& r) {
  std::vector<std::string> out;
  for (const auto& [n, c] : r.entries()) out.push_back(n);
  return out;
}

// The synthetic race: 20 cars, 57 laps, 1-3 stops each with their pit-stop events, a safety car.
const testing::RaceTruth& race() {
  static const testing::RaceTruth r = testing::simulate({.seed = 6, .sigma_s = 0.1});
  return r;
}
const laps::Laps& race_laps() {
  static const laps::Laps l = testing::lap_facts(race());
  return l;
}

// A run of the strategy and racecraft nodes over given inputs (no session files are read).
struct Given {
  laps::Laps laps;
  bool is_race = true;
  std::optional<events::Events> events;
  fuel::Calibration fuel{.s_per_lap = 0.0454, .sd = 0.008, .source = "prior"};
  std::optional<int64_t> total_laps = 57;
};

grid::engine::Run run_given(const Given& g, const std::vector<std::string>& targets) {
  grid::engine::RunOptions o;
  o.targets = targets;
  o.given["laps"] = Value::of<laps::Laps>(g.laps);
  o.given["is_race"] = Value::of<bool>(g.is_race);
  o.given["events"] = Value::of<std::optional<events::Events>>(g.events);
  o.given["fuel"] = Value::of<fuel::Calibration>(g.fuel);
  o.given["total_laps"] = Value::of<std::optional<int64_t>>(g.total_laps);
  testing::TempDir root;
  o.root = root.path();
  auto r = grid::engine::run("2030/given/Race", o);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : grid::engine::Run{};
}

// Swaps the process-wide models for the test's scope; restored even when an assertion returns early.
struct Swapped {
  Models saved = models();
  ~Swapped() { models() = saved; }
};

const std::vector<std::string> ALL = {"strategy.snapshots",  "strategy.stops",     "strategy.hindsight",
                                      "strategy.pressure",   "strategy.catch",     "strategy.undercut",
                                      "strategy.regret",     "strategy.driver_cols", "strategy.stint_cols",
                                      "strategy.session"};

// ---- bytes ----

TEST(StrategyCodec, HindsightGoldenBytesAndDecoding) {
  st::Snapshot s;
  s.lap = 7;
  s.f = 0.5;
  s.sigma = 0.25;
  s.sd["1"] = 2.0;
  const std::string snap = unhex(
      "0700000000000000"                  // lap
      "000000000000e03f"                  // f 0.5
      "000000000000d03f"                  // sigma 0.25
      "0000000000000000" "0000000000000000"  // tax1, tax2
      "0000000000000000"                  // stints: none
      "0100000000000000" "0100000000000000" "31" "0000000000000040"  // sd: "1" -> 2.0
      "0000000000000000"                  // resid: none
      "00");                              // cov: none
  EXPECT_EQ(grid::codec::encode(s), snap);
  const std::string golden = "\x01" "\x01" + snap + std::string("\x00", 1) + "\x01" + snap;
  std::optional<Hindsight> h = Hindsight{s, std::nullopt, s};
  EXPECT_EQ(grid::codec::encode(h), golden);
  auto back = grid::codec::decode<std::optional<Hindsight>>(golden);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(grid::codec::encode(*back), golden);
  EXPECT_FALSE((*back)->lo);
  EXPECT_EQ(grid::codec::encode(std::optional<Hindsight>()), std::string("\x00", 1));
  EXPECT_EQ(grid::codec::encode(std::optional<Hindsight>(Hindsight{})), std::string("\x01\x00\x00\x00", 4));
  // A tag byte of 2 in any of the four places, or an entry that ends early, does not decode.
  for (size_t pos : {size_t{0}, size_t{1}, 2 + snap.size(), 3 + snap.size()}) {
    std::string bad = golden;
    bad[pos] = '\x02';
    EXPECT_FALSE(grid::codec::decode<std::optional<Hindsight>>(bad)) << pos;
  }
  EXPECT_FALSE(grid::codec::decode<std::optional<Hindsight>>(golden.substr(0, golden.size() - 1)));
  EXPECT_FALSE(grid::codec::decode<std::optional<Hindsight>>(std::string("\x01\x01", 2)));

  // The regret is encoded for the digest only: stints, drivers, session in that order.
  Regret r;
  r.session.append("pit_loss_n", Cell(int64_t{0}));
  const auto def = nodes()[6];
  ASSERT_EQ(def.name, "strategy.regret");
  EXPECT_FALSE(def.cached);
  EXPECT_EQ(def.bytes(Value::of<Regret>(r)), grid::codec::encode(grid::Owned{}) + grid::codec::encode(grid::Owned{}) +
                                                   grid::codec::encode(r.session));
}

// ---- edge cases ----

// Outside a race every strategy row set is empty and there is no session row, while the stops
// are still listed; without an events table there are no stops.
TEST(StrategyNodes, OutsideARaceAndWithoutEvents) {
  struct Case {
    const char* name;
    bool is_race;
    bool events;
  } cases[] = {{"practice with events", false, true}, {"a race without an events table", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Given g{.laps = race_laps(), .is_race = c.is_race};
    if (c.events) g.events = testing::pit_events(race());
    auto r = run_given(g, ALL);
    EXPECT_TRUE(r.errors.empty()) << r.errors.begin()->first << ": " << r.errors.begin()->second;
    auto stops = r.get<Stops>("strategy.stops");
    ASSERT_TRUE(stops);
    EXPECT_EQ(stops->empty(), !c.events);
    if (c.events) { EXPECT_EQ(*stops, st::stops(race_laps(), g.events)); }
    if (c.is_race) continue;
    EXPECT_TRUE(r.get<Snapshots>("strategy.snapshots")->empty());
    EXPECT_FALSE(*r.get<std::optional<Hindsight>>("strategy.hindsight"));
    EXPECT_EQ(*r.get<Regret>("strategy.regret"), Regret{});
    for (const char* n : {"strategy.pressure", "strategy.catch", "strategy.undercut", "strategy.driver_cols",
                          "strategy.stint_cols", "strategy.session"})
      EXPECT_TRUE(r.get<grid::Owned>(n)->empty()) << n;
  }
}

// Laps 1-4 done: no snapshot yet, so no catch or undercut rows; the pressure is counted.
TEST(StrategyNodes, NoSnapshotBeforeLapFive) {
  auto r = run_given(Given{.laps = st::upto(race_laps(), 4)},
                     {"strategy.snapshots", "strategy.catch", "strategy.undercut", "strategy.pressure"});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.get<Snapshots>("strategy.snapshots")->empty());
  EXPECT_TRUE(r.get<grid::Owned>("strategy.catch")->empty());
  EXPECT_TRUE(r.get<grid::Owned>("strategy.undercut")->empty());
  EXPECT_EQ(r.get<grid::Owned>("strategy.pressure")->size(), race().drivers.size());
}

TEST(StrategyRegret, StopLossesRoundedRegretsAndTotals) {
  laps::Laps lf;
  for (int64_t n : {10, 30}) {
    laps::Lap l;
    l.driver = "4";
    l.lap = n;
    l.stint = n == 10 ? 1 : 2;
    lf.push_back(l);
  }
  std::vector<double> draws_a(400, 0.5), draws_b(400, 0.3);
  for (size_t i = 0; i < 400; i += 2) draws_a[i] = 0.3;  // a's draws alternate 0.3, 0.5; b's are flat
  std::vector<st::RegretOut> results = {{"4", 10, 12, 0.4004, 0.1234, true, draws_a},
                                        {"4", 30, 30, 0.4004, 0.0005, false, draws_b}};
  struct Case {
    const char* name;
    std::vector<double> losses;
    Cell pit_loss_s;
    int64_t n;
  } cases[] = {
      {"four losses: the mean of the middle two", {30.1, 21.2, 23.5, 22.0}, Cell(22.75), 4},
      {"three losses", {21.2, 22.0, 30.1}, Cell(22.0), 3},
      {"none with a cost", {}, Cell(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Regret r = regret_of(lf, results, c.losses);
    EXPECT_EQ(names_of(r.session), (std::vector<std::string>{"pit_loss_s", "pit_loss_n"}));
    EXPECT_EQ(at(r.session, "pit_loss_s"), c.pit_loss_s);
    EXPECT_EQ(at(r.session, "pit_loss_n"), Cell(c.n));
    ASSERT_EQ(r.stints.size(), 2u);
    const Row* first = r.stints.get({K::of(std::string("4")), K::of(1)});
    const Row* second = r.stints.get({K::of(std::string("4")), K::of(2)});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(names_of(*first),
              (std::vector<std::string>{"regret_s", "regret_se", "regret_in_lap", "regret_best_lap", "regret_at_edge"}));
    EXPECT_EQ(at(*first, "regret_s"), Cell(0.4));
    EXPECT_EQ(at(*second, "regret_s"), Cell(0.4));
    EXPECT_EQ(at(*first, "regret_se"), Cell(0.123));
    EXPECT_EQ(at(*second, "regret_se"), Cell(0.001));  // 0.0005 is just above the half
    EXPECT_EQ(at(*first, "regret_best_lap"), Cell(int64_t{12}));
    EXPECT_EQ(at(*first, "regret_at_edge"), Cell(true));
    ASSERT_EQ(r.drivers.size(), 1u);
    const Row& d = r.drivers.entries()[0].second;
    EXPECT_EQ(at(d, "regret_total_s"), Cell(0.801));  // summed unrounded: 0.8008
    // The summed draws alternate 0.6 and 0.8: a population SD of 0.1.
    EXPECT_EQ(at(d, "regret_total_se"), Cell(0.1));
    EXPECT_EQ(at(d, "regret_stops"), Cell(int64_t{2}));
  }
}

// The drivers' columns: the pressure rows in their order, a regret appended to its driver's
// row, a driver with only a regret after every pressure row, one with only pressure unchanged.
TEST(StrategyRegret, DriverColumnsJoinPressureAndRegret) {
  Given g{.laps = race_laps()};
  auto r = run_given(g, {"strategy.pressure"});
  const grid::Owned pressure = *r.get<grid::Owned>("strategy.pressure");
  ASSERT_GE(pressure.size(), 2u);
  const std::string first = std::get<std::string>(pressure.entries()[0].first[0].value);
  Regret reg;
  Row cols;
  cols.append("regret_total_s", Cell(0.5));
  cols.append("regret_total_se", Cell(0.1));
  cols.append("regret_stops", Cell(int64_t{1}));
  reg.drivers.append({K::of(std::string("99"))}, cols);
  reg.drivers.append({K::of(first)}, cols);
  const grid::Owned out = driver_cols(pressure, reg);
  ASSERT_EQ(out.size(), pressure.size() + 1);
  const std::vector<std::string> four = {"race_pressure_pct", "race_pressure_ahead_pct", "race_pressure_behind_pct",
                                         "race_pressure_laps"};
  std::vector<std::string> seven = four;
  for (const char* n : {"regret_total_s", "regret_total_se", "regret_stops"}) seven.push_back(n);
  for (size_t i = 0; i < pressure.size(); ++i) {
    EXPECT_EQ(out.entries()[i].first, pressure.entries()[i].first);
    EXPECT_EQ(names_of(out.entries()[i].second), i == 0 ? seven : four) << i;
  }
  EXPECT_EQ(out.entries().back().first, grid::Key{K::of(std::string("99"))});
  EXPECT_EQ(names_of(out.entries().back().second),
            (std::vector<std::string>{"regret_total_s", "regret_total_se", "regret_stops"}));
  // A driver's pressure columns are the model's, unchanged.
  const auto p = st::pressure(race_laps());
  const Row& row = out.entries()[0].second;
  EXPECT_EQ(at(row, "race_pressure_pct"), Cell(p[0].second.pct));
  EXPECT_EQ(at(row, "race_pressure_laps"), Cell(p[0].second.laps));
}

// ---- the seams: failures and their order ----

// Failures on laps 8 and 12, lap 8's task held until lap 12's has failed: lap 8's error.
TEST(StrategySeams, EarliestLapsErrorWhateverFinishesFirst) {
  Snapshots snaps;
  for (int64_t n = 5; n <= 20; ++n) snaps[n].lap = n;
  std::mutex m;
  std::condition_variable cv;
  bool twelve_done = false, hold = false;
  std::vector<int64_t> finished;
  const PerLapFn f = [&](const laps::Laps&, int64_t n, const st::Snapshot&) -> Result<LapRows> {
    if (n == 8 && hold) {
      std::unique_lock lock(m);
      // Bounded: when one worker holds both laps, lap 12 cannot run before lap 8 returns.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return twelve_done; });
    }
    std::lock_guard lock(m);
    finished.push_back(n);
    if (n == 12) {
      twelve_done = true;
      cv.notify_all();
    }
    if (n == 8 || n == 12) return fail("lap " + std::to_string(n) + " failed");
    return LapRows{{"1", Row{}}};
  };
  for (int threads : {1, 8}) {
    finished.clear();
    twelve_done = false;
    hold = threads > 1;
    auto out = pool::map(std::vector<int>{0}, [&](int) { return per_lap(race_laps(), snaps, f); }, {.threads = threads});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "lap 8 failed") << threads << " threads";
  }
  // Without failures: every lap's rows under (driver, lap) in ascending lap order.
  auto ok = per_lap(race_laps(), snaps, [](const laps::Laps& x, int64_t n, const st::Snapshot&) -> Result<LapRows> {
    int64_t last = 0;
    for (const auto& l : x) last = std::max(last, l.lap);
    EXPECT_EQ(last, n);  // the lap facts as they stood at the end of lap n
    return LapRows{{"2", Row{{"n", Cell(n)}}}, {"10", Row{}}};
  });
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 32u);
  EXPECT_EQ(ok->entries()[0].first, (grid::Key{K::of(std::string("2")), K::of(5)}));
  EXPECT_EQ(ok->entries()[1].first, (grid::Key{K::of(std::string("10")), K::of(5)}));
  EXPECT_EQ(ok->entries()[31].first, (grid::Key{K::of(std::string("10")), K::of(20)}));
}

// Every combination of failing hindsight fits gives the first failure in the order snap, lo, hi;
// the fits are made at f, f - sd and f + sd, the first alone with the covariance.
TEST(StrategySeams, HindsightFailuresInEveryCombination) {
  const double f = 0.05, sd = 0.01;
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    Models m = Models::real();
    std::mutex mu;
    std::vector<std::pair<double, bool>> calls;
    m.snapshot = [&](const laps::Laps& x, double fe, int64_t lap, bool cov) -> Result<std::optional<st::Snapshot>> {
      {
        std::lock_guard lock(mu);
        calls.emplace_back(fe, cov);
      }
      const int which = cov ? 0 : fe < f ? 1 : 2;
      if (mask & (1 << which)) return fail(std::string(which == 0 ? "snap" : which == 1 ? "lo" : "hi") + " failed");
      st::Snapshot s;
      s.lap = lap;
      s.f = fe;
      EXPECT_EQ(&x, &race_laps());
      return std::optional<st::Snapshot>(s);
    };
    auto h = hindsight(race_laps(), f, sd, m);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::pair<double, bool>>{{f - sd, false}, {f, true}, {f + sd, false}}));
    if (mask == 0) {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->snap->f, f);
      EXPECT_EQ(h->lo->f, f - sd);
      EXPECT_EQ(h->hi->f, f + sd);
      EXPECT_EQ(h->snap->lap, 57);
      continue;
    }
    ASSERT_FALSE(h);
    const char* want = (mask & 1) ? "snap failed" : (mask & 2) ? "lo failed" : "hi failed";
    EXPECT_EQ(h.error().message(), want);
  }
}

// A fuel sd of 0: lo and hi are the same fit; a failed regret leaves the drivers table without
// the race-pressure columns (its node needs both inputs) and the regret columns.
TEST(StrategySeams, FlatFuelAndAFailedRegret) {
  Given g{.laps = race_laps(), .events = testing::pit_events(race())};
  g.fuel.sd = 0.0;
  auto r = run_given(g, {"strategy.hindsight"});
  auto h = r.get<std::optional<Hindsight>>("strategy.hindsight");
  ASSERT_TRUE(h && *h && (*h)->snap && (*h)->lo && (*h)->hi);
  EXPECT_EQ(grid::codec::encode((*h)->lo), grid::codec::encode((*h)->hi));
  EXPECT_EQ((*h)->lo->f, (*h)->snap->f);
  EXPECT_TRUE((*h)->snap->cov);
  EXPECT_FALSE((*h)->lo->cov);

  auto failed = [&] {
    Swapped swap;
    models().regret = [](auto&&...) -> Result<std::vector<st::RegretOut>> { return fail("Eigenvalues did not converge"); };
    return run_given(g, {"tables"});
  }();
  EXPECT_EQ(failed.errors.at("strategy.regret"), "Eigenvalues did not converge");
  EXPECT_TRUE(failed.errors.contains("strategy.driver_cols"));
  EXPECT_TRUE(failed.get<grid::Owned>("strategy.pressure"));
  EXPECT_FALSE(failed.get<grid::Owned>("strategy.driver_cols"));
}

// ---- the synthetic race as a session ----

// A chaser within 1 s at the end of a lap has (0, 0, 0, 1.0, null); every catch and undercut row
// is the model's answer on the laps so far.
TEST(StrategyRace, RowsAreTheModelsAnswers) {
  Given g{.laps = race_laps(), .events = testing::pit_events(race())};
  auto r = run_given(g, ALL);
  EXPECT_TRUE(r.errors.empty()) << r.errors.begin()->first << ": " << r.errors.begin()->second;
  auto snaps = r.get<Snapshots>("strategy.snapshots");
  auto catches = r.get<grid::Owned>("strategy.catch");
  auto undercuts = r.get<grid::Owned>("strategy.undercut");
  auto stops = r.get<Stops>("strategy.stops");
  ASSERT_TRUE(snaps && catches && undercuts && stops);
  ASSERT_FALSE(snaps->empty());
  std::set<int64_t> neutral;
  for (const auto& l : race_laps())
    if (l.neutral) neutral.insert(l.lap);
  ASSERT_FALSE(neutral.empty());
  for (const auto& [n, s] : *snaps) EXPECT_FALSE(neutral.contains(n)) << n;
  size_t within = 0, want_catch = 0, want_undercut = 0;
  for (const auto& [n, s] : *snaps) {
    const laps::Laps x = st::upto(race_laps(), n);
    auto c = st::catch_forecast(x, s, n);
    auto u = st::undercut(x, s, n, *stops);
    ASSERT_TRUE(c && u);
    want_catch += c->size();
    want_undercut += u->size();
    for (const auto& [d, o] : *c) {
      const Row* row = catches->get({K::of(d), K::of(n)});
      ASSERT_TRUE(row) << d << " lap " << n;
      EXPECT_EQ(at(*row, "catch_p"), Cell(o.p));
      EXPECT_EQ(at(*row, "catch_target"), Cell(o.target));
    }
    for (const auto& [d, o] : *u) EXPECT_EQ(at(*undercuts->get({K::of(d), K::of(n)}), "undercut_after_s"), Cell(o.after_s));
    for (const auto& row : x)
      if (row.lap == n && row.interval_s && *row.interval_s < st::CATCH_AT && (!row.interval_laps || *row.interval_laps == 0)) {
        const Row* c1 = catches->get({K::of(row.driver), K::of(n)});
        if (!c1) continue;  // an in- or out-lap, or a stint the snapshot has not fitted
        ++within;
        EXPECT_EQ(at(*c1, "catch_laps"), Cell(int64_t{0}));
        EXPECT_EQ(at(*c1, "catch_lo"), Cell(int64_t{0}));
        EXPECT_EQ(at(*c1, "catch_hi"), Cell(int64_t{0}));
        EXPECT_EQ(at(*c1, "catch_p"), Cell(1.0));
        EXPECT_EQ(at(*c1, "catch_net_s"), Cell());
      }
  }
  EXPECT_GT(within, 0u);
  EXPECT_EQ(catches->size(), want_catch);
  EXPECT_EQ(undercuts->size(), want_undercut);
  EXPECT_GT(want_undercut, 0u);
  // Regret rows exist for the green stops; the session row has both pit-loss columns.
  auto reg = r.get<Regret>("strategy.regret");
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->stints.empty());
  EXPECT_EQ(names_of(reg->session), (std::vector<std::string>{"pit_loss_s", "pit_loss_n"}));
  EXPECT_EQ(r.get<grid::Owned>("strategy.session")->size(), 1u);
  EXPECT_EQ(*r.get<grid::Owned>("strategy.stint_cols"), reg->stints);
}

// `run --write --save` over the synthetic race in a fresh root with a pool of `threads`; the
// nine tables' bytes and metrics.json with "generated_at" masked, by file name.
std::map<std::string, std::string> saved_tables(const testing::RaceTruth& truth, int threads) {
  testing::TempDir root;
  EXPECT_TRUE(testing::write_session(truth, root.path()));
  cli::AnalysisRun o{.paths = {std::string(testing::SYNTHETIC_RACE)}, .save = true, .cache = false, .write = true,
                     .root = root.path()};
  std::ostringstream err;
  auto done = pool::map(std::vector<int>{0}, [&](int) -> Result<int> {
    cli::run_sessions(o, err);
    return 0;
  }, {.threads = threads});
  EXPECT_TRUE(done);
  EXPECT_NE(err.str().find(" 0 error in "), std::string::npos) << err.str();
  std::map<std::string, std::string> out;
  const fs::path dir = cache::out_dir(testing::SYNTHETIC_RACE, root.path()) / "metrics";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string bytes = testing::read_file(e.path());
    if (e.path().filename() == "metrics.json")
      bytes = std::regex_replace(bytes, std::regex(R"("generated_at":"[^"]*")"), R"("generated_at":"#")");
    out[e.path().filename().string()] = std::move(bytes);
  }
  return out;
}

TEST(StrategyRace, SameTablesFromOneTwoAndEightThreadsAndUnderDelays) {
  const auto one = saved_tables(race(), 1);
  ASSERT_EQ(one.size(), 10u);
  EXPECT_TRUE(one == saved_tables(race(), 2));
  EXPECT_TRUE(one == saved_tables(race(), 8));
  // Random delays before every model call of the per-lap and hindsight tasks (and before the
  // snapshots, whose laps run inside the model).
  Swapped swap;
  std::atomic<uint64_t> ticket{1};
  auto delay = [&] {
    thread_local std::mt19937_64 g(ticket.fetch_add(1));
    std::this_thread::sleep_for(std::chrono::microseconds(g() % 3000));
  };
  const Models real = Models::real();
  models().snapshots = [&](const laps::Laps& x, std::optional<int64_t> total, std::optional<double> km) {
    delay();
    return real.snapshots(x, total, km);
  };
  models().snapshot = [&](const laps::Laps& x, double f, int64_t lap, bool cov) {
    delay();
    return real.snapshot(x, f, lap, cov);
  };
  models().catch_forecast = [&](const laps::Laps& x, const st::Snapshot& s, int64_t n) {
    delay();
    return real.catch_forecast(x, s, n);
  };
  models().undercut = [&](const laps::Laps& x, const st::Snapshot& s, int64_t n, const Stops& stops) {
    delay();
    return real.undercut(x, s, n, stops);
  };
  EXPECT_TRUE(one == saved_tables(race(), 8));
}

}  // namespace
}  // namespace kvt::packs::strategy
