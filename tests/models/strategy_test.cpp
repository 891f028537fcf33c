// The strategy module: the forecasts against the golden table of their Python transcriptions,
// closed forms, the provisional ZB table, snapshots of a synthetic race, the pair machinery,
// pressure, stops and the undercut on small hand-made laps, and the edge cases of each.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "graph/codec.h"
#include "models/strategy.h"
#include "models/strategy_cases.h"
#include "testing/golden.h"
#include "testing/synthetic_race.h"

namespace kvt::strategy {
namespace {

using testing::split;

// ---- Golden table of the Python transcriptions ----

TEST(StrategyGolden, ForecastAndUndercutMatchTheTranscriptions) {
  for (const auto& row : testing::golden_rows("strategy_sim.tsv")) {
    SCOPED_TRACE(row[0]);
    const std::vector<std::string> f(row.begin() + 1, row.end());
    if (f[0] == "F") {
      ASSERT_EQ(f.size(), 21u);
      const auto k = testing::catch_case(f);
      const std::string want = f[15] + "\t" + f[16] + "\t" + f[17] + "\t" + f[18] + "\t" + f[19] + "\t" + f[20];
      EXPECT_EQ(testing::answer(forecast(k.in, k.tax1, k.tax2, k.lap)), want);
    } else {
      ASSERT_GE(f.size(), 39u);
      const auto p = testing::undercut_case(f, f.size() - 39);
      const size_t n = f.size();
      EXPECT_EQ(testing::answer(simulate(p)), f[n - 3] + "\t" + f[n - 2] + "\t" + f[n - 1]);
      EXPECT_EQ(testing::line(p), [&] {
        std::string s = f[0];
        for (size_t i = 1; i + 3 < n; ++i) s += "\t" + f[i];
        return s;
      }());
    }
  }
}

// ---- Closed forms ----

CatchIn quiet_pair(double g, double d) {
  CatchIn in;
  in.c = "7";
  in.a = "12";
  in.g = g;
  in.pp = {d, 0.0, 0.0, 0.0, 0.0};
  return in;
}

TEST(StrategyClosedForms, CatchWithOnlyThePersistentError) {
  // mean closing = -0.0991 + 0.9662 d; with v = vs = c = 0 and no noise only N(0, 0.3301^2) is left.
  struct Row {
    const char* name;
    double g, d;
    double p;
    std::optional<int64_t> laps;
  };
  const Row rows[] = {
      {"closing 3 s/lap from 1.5 s", 1.5, (3.0 + 0.0991) / 0.9662, 1.0, 1},
      {"opening 3 s/lap", 1.5, (-3.0 + 0.0991) / 0.9662, 0.0, std::nullopt},
      {"closing 3 s/lap from 8.0 s", 8.0, (3.0 + 0.0991) / 0.9662, 1.0, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CatchOut o = forecast(quiet_pair(r.g, r.d), 0.0, 0.0, 23);
    EXPECT_EQ(o.p, r.p);
    EXPECT_EQ(o.laps, r.laps);
  }
  // Beyond 10 laps the net closing is that of one lap: mean + tax_a (k_net = 1), here 0.094.
  const CatchOut slow = forecast(quiet_pair(2.4, 0.2), 0.0, 0.0, 23);
  EXPECT_FALSE(slow.laps);
  EXPECT_LT(slow.p, 0.5);
  EXPECT_EQ(slow.net_s, 0.094);
}

TEST(StrategyClosedForms, IntervalQuantileIsTheDoubleBelowATenth) {
  EXPECT_EQ((1.0 - PI) / 2.0, 0.09999999999999998);
  EXPECT_EQ(1.0 - (1.0 - PI) / 2.0, 0.9);
}

UndercutPair quiet_undercut() {
  UndercutPair p;
  p.c = "7";
  p.a = "12";
  p.lap = 23;
  p.k = 1;
  p.g = 1.0;
  p.pp = {0.0, 0.0, 0.0, 0.0, 0.0};
  p.xc = 10;
  p.xa = 10;
  p.xc_comp = 2;  // HARD now
  p.xa_comp = 2;
  p.yc = 0;  // SOFT next for the chaser
  p.ya = 2;  // HARD next for the target
  p.deg = {{{0.05, 0.0}, {0.05, 0.0}, {0.05, 0.0}}};
  p.nc = 0.3;
  p.na = 0.3;
  return p;
}

TEST(StrategyClosedForms, UndercutStopCostCancelsAndANewSetDecides) {
  for (double e_soft : {-1.0, 0.0, 0.7}) {
    SCOPED_TRACE(e_soft);
    UndercutPair p = quiet_undercut();
    p.eff.e = {e_soft, 0.0};
    p.loss = 24.0;
    const UndercutOut a = simulate(p);
    p.loss = 60.0;
    const UndercutOut b = simulate(p);
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(a.after_s, b.after_s);
  }
  UndercutPair p = quiet_undercut();
  p.eff.e = {-15.0, 0.0};
  EXPECT_EQ(simulate(p).p, 1.0);
  p.eff.e = {15.0, 0.0};
  EXPECT_EQ(simulate(p).p, 0.0);
}

// ---- ZB ----

TEST(StrategyZb, ProvisionalTableKeepsTheGivenEntriesAndAscends) {
  const int ranks[] = {0, 1, 49, 50, 98, 99};
  const double given[5][6] = {{-7.517, -4.897, 0.084, 0.108, 3.232, 5.527},
                              {-5.884, -3.823, 0.207, 0.225, 2.778, 3.552},
                              {-7.723, -4.347, 0.026, 0.046, 3.094, 4.135},
                              {-6.281, -5.1, 0.085, 0.115, 3.868, 6.279},
                              {-7.851, -5.382, 0.094, 0.121, 5.924, 8.928}};
  ASSERT_EQ(ZB.size(), 5u);
  for (size_t b = 0; b < 5; ++b) {
    ASSERT_EQ(ZB[b].size(), 100u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(ZB[b][static_cast<size_t>(ranks[i])], given[b][i]) << b;
    for (size_t k = 1; k < 100; ++k) EXPECT_LT(ZB[b][k - 1], ZB[b][k]) << b << " " << k;
  }
  const auto rows = testing::golden_rows("zb.tsv");
  ASSERT_EQ(rows.size(), 5u);
  for (size_t b = 0; b < 5; ++b) {
    const auto want = testing::golden_doubles(rows[b][1]);
    ASSERT_EQ(want.size(), 100u);
    for (size_t k = 0; k < 100; ++k) EXPECT_EQ(ZB[b][k], want[k]) << b << " " << k;
  }
}

// ---- Small hand-made laps ----

laps::Lap car(std::string driver, int64_t lap, std::optional<int64_t> position, int64_t t_end_ms,
              std::optional<int64_t> stint = 1, std::optional<int64_t> tyre_age = 10,
              std::optional<std::string> compound = "MEDIUM") {
  laps::Lap l;
  l.driver = std::move(driver);
  l.lap = lap;
  l.position = position;
  l.t_end = t_end_ms;
  l.stint = stint;
  l.tyre_age = tyre_age;
  l.compound = std::move(compound);
  l.lap_time = 90.0;
  return l;
}

StintPace pace(double m, double b = 0.05, std::string compound = "MEDIUM") {
  return StintPace{m, 8.0, 0.0004, b, 0.01, 12, std::move(compound), false};
}

Snapshot snap_of(std::vector<std::pair<std::string, StintPace>> stints, int64_t lap = 20) {
  Snapshot s;
  s.lap = lap;
  s.sigma = 0.3;
  s.tax1 = 0.4;
  s.tax2 = 0.15;
  for (auto& [d, p] : stints) s.stints.emplace_back(StintKey{d, 1}, p);
  return s;
}

TEST(StrategyPairs, AheadByPositionAndMissingTyreAge) {
  const laps::Laps lap = {car("1", 20, 1, 1000), car("4", 20, 2, 2500), car("10", 20, 0, 500),
                          car("16", 20, std::nullopt, 3000), car("44", 20, 3, 4000, 1, std::nullopt)};
  const State st = state(lap, 20);
  ASSERT_EQ(st.size(), 5u);
  const auto a = ahead(st);
  // Position 1 takes the car at position 0; position 0 is never a chaser; no position, no target.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], std::make_pair(std::string("1"), std::string("10")));
  EXPECT_EQ(a[1], std::make_pair(std::string("4"), std::string("1")));
  EXPECT_EQ(a[2], std::make_pair(std::string("44"), std::string("4")));
  const Snapshot s = snap_of({{"1", pace(90.0)}, {"4", pace(90.1)}, {"44", pace(90.2)}});
  auto ps = pairs(st, s);
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().message(), "tyre_age is None on 44 lap 20");
  // Without the car's stint the pair is left out and nothing fails.
  auto ps2 = pairs(st, snap_of({{"1", pace(90.0)}, {"4", pace(90.1)}}));
  ASSERT_TRUE(ps2);
  ASSERT_EQ(ps2->size(), 1u);
  EXPECT_EQ((*ps2)[0].first, "4");
  EXPECT_FALSE(pair_prior(*ps2));  // fewer than 3 pairs: no shrinkage
  EXPECT_EQ(shrunk((*ps2)[0].second.pp, std::nullopt), (*ps2)[0].second.pp);
}

TEST(StrategyPairs, PairPaceOfHandWorkedStints) {
  // Chaser at age 10 on (m 90, xbar 8, b 0.05), target at age 4 on (m 90.5, xbar 3, b 0.08).
  const StintPace pc{90.0, 8.0, 0.01, 0.05, 0.02, 10, "MEDIUM", false};
  const StintPace pa{90.5, 3.0, 0.04, 0.08, 0.03, 5, "SOFT", false};
  const PairPace pp = PairPace::of(pc, pa, 10, 4);
  EXPECT_NEAR(pp.d, (90.5 + 0.08 * 2.0) - (90.0 + 0.05 * 3.0), 1e-12);
  EXPECT_NEAR(pp.v, (0.04 + 0.0009 * 4.0) + (0.01 + 0.0004 * 9.0), 1e-12);
  EXPECT_NEAR(pp.s, 0.03, 1e-12);
  EXPECT_NEAR(pp.vs, 0.0013, 1e-12);
  EXPECT_NEAR(pp.c, 0.0009 * 2.0 + 0.0004 * 3.0, 1e-12);
}

TEST(StrategyCatch, GapEdgesAndTheCaughtRow) {
  struct Row {
    const char* name;
    int64_t gap_ms;
    bool forecast;
    std::optional<int64_t> laps;
    int64_t base_ms = 100000;
  };
  // At 16380042 ms, t/1000 - t'/1000 would be 8.000000000001819: the gap is formed in integers.
  const Row rows[] = {{"1.0 s counts as caught", 1000, true, 0},
                      {"8.0 s is forecast", 8000, true, std::nullopt},
                      {"8.0 s at a late stream time", 8000, true, std::nullopt, 16380042},
                      {"8.001 s is not", 8001, false, std::nullopt}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    laps::Laps lf = {car("1", 20, 1, r.base_ms), car("4", 20, 2, r.base_ms + r.gap_ms)};
    const Snapshot s = snap_of({{"1", pace(90.0)}, {"4", pace(90.0)}});
    auto out = catch_forecast(lf, s, 20);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), r.forecast ? 1u : 0u);
    if (!r.forecast) continue;
    const CatchOut& o = (*out)[0].second;
    EXPECT_EQ(o.target, "1");
    EXPECT_EQ(o.tax_s, 0.4);
    if (r.laps == 0) {
      EXPECT_EQ(o, (CatchOut{0, 0, 0, 1.0, 0.4, std::nullopt, "1"}));
    } else {
      EXPECT_GE(o.p, 0.0);
      EXPECT_LE(o.p, 1.0);
      EXPECT_TRUE(o.net_s);
    }
  }
}

TEST(StrategyCatch, NeutralOrEmptyLapGivesNothing) {
  laps::Laps lf = {car("1", 20, 1, 100000), car("4", 20, 2, 102000)};
  lf[0].neutral = true;
  const Snapshot s = snap_of({{"1", pace(90.0)}, {"4", pace(90.0)}});
  EXPECT_TRUE(catch_forecast(lf, s, 20)->empty());
  EXPECT_TRUE(catch_forecast(lf, s, 21)->empty());
  // Laps missing positions and intervals: no pairs, no failure.
  laps::Laps bare = {car("1", 20, std::nullopt, 100000), car("4", 20, std::nullopt, 102000)};
  EXPECT_TRUE(catch_forecast(bare, s, 20)->empty());
}

// ---- Pressure ----

laps::Lap green(std::string driver, int64_t lap, int64_t position, std::optional<double> interval) {
  laps::Lap l = car(std::move(driver), lap, position, lap * 90000 + position * 1000);
  l.interval_s = interval;
  if (interval) l.interval_laps = 0;
  return l;
}

TEST(StrategyPressure, CountsAsDefined) {
  laps::Laps lf;
  // Lap 2: "4" is 0.5 s behind "1"; "16" and "55" both hold P3 (0.8 s and 3.0 s behind "4").
  lf.push_back(green("1", 2, 1, std::nullopt));
  lf.push_back(green("4", 2, 2, 0.5));
  lf.push_back(green("16", 2, 3, 0.8));
  lf.push_back(green("55", 2, 3, 3.0));
  // Lap 3: "4" is 0.5 s behind, but a lap down by the count; "16" behind it is on an in-lap.
  lf.push_back(green("1", 3, 1, std::nullopt));
  lf.push_back(green("4", 3, 2, 0.5));
  lf.back().interval_laps = 1;
  lf.push_back(green("16", 3, 3, 0.4));
  lf.back().inout = true;
  // Lap 4: "4" is 3 s behind; nobody within a second.
  lf.push_back(green("1", 4, 1, std::nullopt));
  lf.push_back(green("4", 4, 2, 3.0));
  // Lap 1 never counts.
  lf.push_back(green("1", 1, 1, std::nullopt));
  lf.push_back(green("4", 1, 2, 0.1));
  const auto out = pressure(lf);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].first, "1");
  EXPECT_EQ(out[0].second, (Pressure{3, 33.33, 0.0, 33.33}));
  // "4" on lap 2 counts twice (two cars at P3), once with pressure from behind.
  EXPECT_EQ(out[1].first, "4");
  EXPECT_EQ(out[1].second, (Pressure{4, 50.0, 50.0, 25.0}));
  EXPECT_EQ(out[2].first, "16");
  EXPECT_EQ(out[2].second, (Pressure{1, 100.0, 100.0, 0.0}));
  EXPECT_EQ(out[3].first, "55");
  EXPECT_EQ(out[3].second, (Pressure{1, 0.0, 0.0, 0.0}));
}

// ---- Stops ----

TEST(StrategyStops, EventsConfirmInLapsNearby) {
  auto in = [](std::string d, int64_t lap, bool neutral = false) {
    laps::Lap l = car(std::move(d), lap, 1, lap * 1000);
    l.pit_in = true;
    l.neutral = neutral;
    return l;
  };
  auto row = [](std::string d, int64_t lap, bool neutral = false) {
    laps::Lap l = car(std::move(d), lap, 1, lap * 1000);
    l.neutral = neutral;
    return l;
  };
  auto ev = [](std::optional<std::string> d, std::optional<int64_t> lap) {
    events::Event e;
    e.kind = "pit_stop";
    e.driver = std::move(d);
    e.lap = lap;
    return e;
  };
  const laps::Laps lf = {
      in("1", 10),  row("1", 11),         // event on the out-lap
      in("4", 10),  row("4", 11),         // event on the lap before
      in("10", 10), row("10", 11),        // event two laps on: no stop
      in("16", 10), row("16", 11, true),  // neutral out-lap
      in("44", 10),                       // the driver's last row
      in("55", 10), in("55", 11), row("55", 12),  // two in-laps, one event: one stop
      in("63", 10), row("63", 11),        // only events without driver or lap
  };
  const events::Events evs = {ev("1", 11),  ev("4", 9), ev("10", 12), ev("16", 10), ev("44", 10),
                              ev("55", 11), ev(std::nullopt, 10), ev("63", std::nullopt)};
  const auto got = stops(lf, evs);
  const std::vector<Stop> want = {{"1", 10, false}, {"16", 10, true}, {"4", 10, false}, {"44", 10, false}, {"55", 10, false}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(stops(lf, std::nullopt).empty());
  EXPECT_TRUE(stops(lf, events::Events{}).empty());

  Snapshot s;
  s.resid = {{{"1", 10}, 9.5}, {{"1", 11}, 12.5}, {{"16", 10}, 9.0}, {{"16", 11}, 13.0}, {{"4", 10}, 10.0}};
  EXPECT_EQ(stop_losses(s, got), std::vector<double>{22.0});
}

// Which event an in-lap takes decides what is left for the driver's next in-lap two laps on:
// its own lap first, then the lap after, then the lap before.
TEST(StrategyStops, InLapTakesItsOwnLapThenTheNextThenThePrevious) {
  auto laps_of = [](const std::string& d) {
    laps::Laps out;
    for (int64_t lap = 9; lap <= 13; ++lap) {
      laps::Lap l = car(d, lap, 1, lap * 1000);
      l.pit_in = lap == 10 || lap == 12;
      out.push_back(l);
    }
    return out;
  };
  auto ev = [](const std::string& d, int64_t lap) {
    events::Event e;
    e.kind = "pit_stop";
    e.driver = d;
    e.lap = lap;
    return e;
  };
  struct Row {
    const char* name;
    std::vector<int64_t> events;  // laps of the driver's events
    std::vector<int64_t> stops;   // in-laps confirmed
  };
  const Row rows[] = {
      // Lap 10 keeps its own event; lap 12 then takes the one on lap 11.
      {"events on 10 and 11: both stops", {10, 11}, {10, 12}},
      // Lap 10 takes lap 11's event before lap 9's, which lap 12 cannot reach.
      {"events on 9 and 11: one stop", {9, 11}, {10}},
      {"events on 9 and 13: both stops", {9, 13}, {10, 12}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    events::Events evs;
    for (int64_t lap : r.events) evs.push_back(ev("5", lap));
    std::vector<int64_t> got;
    for (const auto& s : stops(laps_of("5"), evs)) got.push_back(s.lap);
    EXPECT_EQ(got, r.stops);
  }
}

TEST(StrategyStops, SyntheticRaceStopsAndLosses) {
  const auto race = testing::simulate({.seed = 5, .drivers = 12, .laps = 40, .sigma_s = 0.1});
  const laps::Laps lf = testing::lap_facts(race);
  std::set<std::pair<std::string, int64_t>> want;
  for (const auto& l : lf)
    if (l.pit_in) want.insert({l.driver, l.lap});
  ASSERT_FALSE(want.empty());
  const auto found = stops(lf, testing::pit_events(race));
  std::set<std::pair<std::string, int64_t>> got;
  for (const auto& s : found) got.insert({s.driver, s.lap});
  EXPECT_EQ(got, want);
  // Events two laps on confirm nothing.
  EXPECT_TRUE(stops(lf, testing::pit_events(race, {2})).empty());
  // The losses: the generator adds 9 s to the in-lap and 13 s to the out-lap.
  auto snap = snapshot(lf, race.setup.fuel_s_per_lap, 40, false);
  ASSERT_TRUE(snap && *snap);
  const auto losses = stop_losses(**snap, found);
  ASSERT_GE(losses.size(), 3u);
  for (double x : losses) EXPECT_NEAR(x, 22.0, 1.5);
}

// ---- Snapshots ----

TEST(StrategySnapshots, UptoRecomputesClean) {
  laps::Laps lf;
  for (int64_t l = 1; l <= 6; ++l) lf.push_back(car("1", l, 1, l * 1000));
  lf[1].lap_time = 100.0;
  lf[2].lap_time = 90.0;
  lf[3].lap_time = 107.0;  // exactly 1.07 x the median 100
  lf[4].lap_time = 110.0;
  lf[5].lap_time = 50.0;
  lf.push_back(car("2", 2, 2, 2000));  // a driver's only eligible lap
  lf.push_back(car("2", 3, 2, 3000));
  lf.back().inout = true;
  lf.push_back(car("2", 4, 2, 4000));
  lf.back().neutral = true;
  lf.push_back(car("2", 5, 2, 5000));
  lf.back().lap_time.reset();
  for (auto& l : lf) l.clean = true;
  lf.push_back(car("1", 7, 1, 7000));  // after the cut
  const auto x = upto(lf, 6);
  ASSERT_EQ(x.size(), 10u);
  // Median 100: lap 1 never; 100 and 90 yes; 107 is exactly 1.07 x 100, not below; 110 no; 50 yes.
  const bool want[] = {false, true, true, false, false, true, true, false, false, false};
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i].clean, want[i]) << i;
}

TEST(StrategySnapshots, SyntheticRaceLapsParallelAndEncoding) {
  const auto race = testing::simulate({.seed = 3, .drivers = 10, .laps = 30, .sigma_s = 0.1});
  const laps::Laps lf = testing::lap_facts(race);
  std::set<int64_t> neutral;
  for (const auto& l : lf)
    if (l.neutral) neutral.insert(l.lap);
  ASSERT_FALSE(neutral.empty());
  auto par = snapshots(lf, 30);
  ASSERT_TRUE(par) << par.error().message();
  std::set<int64_t> want;
  for (int64_t n = 5; n <= 30; ++n)
    if (!neutral.contains(n)) want.insert(n);
  std::set<int64_t> got;
  for (const auto& [n, s] : *par) got.insert(n);
  EXPECT_EQ(got, want);
  auto serial = snapshots(lf, 30, 1);
  ASSERT_TRUE(serial);
  const std::string a = grid::codec::encode(*par), b = grid::codec::encode(*serial);
  EXPECT_EQ(a, b);
  auto back = grid::codec::decode<grid::codec::Snapshots>(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(grid::codec::encode(*back), a);
  for (const auto& [n, s] : *par) {
    EXPECT_EQ(s.lap, n);
    EXPECT_FALSE(s.cov);
    EXPECT_FALSE(s.stints.empty());
    for (const auto& [k, p] : s.stints) {
      EXPECT_GT(p.n, 0);
      EXPECT_TRUE(s.stint(k.first, k.second));
    }
    EXPECT_FALSE(s.stint(s.stints[0].first.first, std::nullopt));
    // Catch and undercut of every lap run without failing.
    const laps::Laps x = upto(lf, n);
    auto c = catch_forecast(x, s, n);
    ASSERT_TRUE(c) << c.error().message();
    for (const auto& [d, o] : *c) {
      EXPECT_GE(o.p, 0.0);
      EXPECT_LE(o.p, 1.0);
    }
    auto u = undercut(x, s, n, stops(lf, testing::pit_events(race)));
    ASSERT_TRUE(u) << u.error().message();
    for (const auto& [d, o] : *u) {
      EXPECT_GT(o.gap_s, 0.0);
      EXPECT_LE(o.gap_s, 6.0);
    }
  }
  // Pressure: either lies between the larger and the sum of ahead and behind.
  for (const auto& [d, p] : pressure(lf)) {
    EXPECT_GT(p.laps, 0) << d;
    EXPECT_LE(std::max(p.ahead_pct, p.behind_pct), p.pct) << d;
    EXPECT_LE(p.pct, p.ahead_pct + p.behind_pct + 0.01) << d;
    EXPECT_LE(p.pct, 100.0) << d;
  }
  // One car's neutral row takes its lap out.
  laps::Laps one = lf;
  for (auto& l : one)
    if (l.lap == 27 && l.driver == "4") l.neutral = true;
  auto fewer = snapshots(one, 30);
  ASSERT_TRUE(fewer);
  EXPECT_TRUE(par->contains(27));
  EXPECT_FALSE(fewer->contains(27));
  EXPECT_EQ(fewer->size(), par->size() - 1);
  EXPECT_TRUE(snapshots(laps::Laps{}, std::nullopt)->empty());
  EXPECT_TRUE(snapshots(upto(lf, 4), 30)->empty());
}

TEST(StrategySnapshots, EdgesOfOneSnapshot) {
  const auto race = testing::simulate({.seed = 7, .drivers = 8, .laps = 24, .sigma_s = 0.1, .safety_car = false});
  laps::Laps lf = testing::lap_facts(race);
  // An in-lap without a time has no residual; the covariance is there exactly when asked for,
  // over every stint the snapshot reports.
  std::pair<std::string, int64_t> timeless;
  for (auto& l : lf)
    if (l.pit_in && timeless.first.empty()) {
      l.lap_time.reset();
      timeless = {l.driver, l.lap};
    }
  ASSERT_FALSE(timeless.first.empty());
  for (bool cov : {false, true}) {
    auto s = snapshot(lf, 0.05, 24, cov);
    ASSERT_TRUE(s && *s);
    EXPECT_FALSE((*s)->resid.contains(timeless));
    EXPECT_FALSE((*s)->resid.empty());
    ASSERT_EQ((*s)->cov.has_value(), cov);
    if (cov) { EXPECT_EQ((*s)->cov->keys.size(), (*s)->stints.size()); }
    EXPECT_NE((*s)->tax1, 0.0);
    // A driver without used laps gets sigma.
    EXPECT_EQ((*s)->sd_of("nobody"), (*s)->sigma);
  }
  // Every lap started under a second behind: the banded fit is singular, the plain one stands.
  for (auto& l : lf) {
    l.interval_s = 0.5;
    l.interval_laps = 0;
  }
  auto s = snapshot(lf, 0.05, 24, false);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->tax1, 0.0);
  EXPECT_EQ((*s)->tax2, 0.0);
  // Too few laps: no snapshot.
  auto none = snapshot(upto(lf, 2), 0.05, 2, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// ---- Undercut ----

TEST(StrategyUndercut, NextCompounds) {
  auto stint_rows = [](std::string d, std::vector<std::pair<std::string, bool>> laps) {
    laps::Laps out;
    int64_t n = 1;
    for (auto& [c, in] : laps) {
      laps::Lap l = car(d, n, 1, n * 1000, 1, 1, c);
      l.pit_in = in;
      out.push_back(l);
      ++n;
    }
    return out;
  };
  // No change seen: SOFT -> MEDIUM, MEDIUM -> HARD, HARD -> MEDIUM.
  EXPECT_EQ(next_compounds({}), (std::array<int, 3>{1, 2, 1}));
  laps::Laps lf = stint_rows("1", {{"MEDIUM", true}, {"SOFT", false}});
  auto more = stint_rows("4", {{"MEDIUM", true}, {"HARD", false}});
  lf.insert(lf.end(), more.begin(), more.end());
  more = stint_rows("10", {{"HARD", true}, {"INTERMEDIATE", false}});
  lf.insert(lf.end(), more.begin(), more.end());
  more = stint_rows("16", {{"SOFT", true}, {"HARD", false}, {"HARD", true}, {"SOFT", false}});
  lf.insert(lf.end(), more.begin(), more.end());
  // MEDIUM: one to SOFT, one to HARD: the tie goes to HARD. SOFT -> HARD once; HARD -> SOFT once.
  EXPECT_EQ(next_compounds(lf), (std::array<int, 3>{2, 2, 0}));
}

TEST(StrategyUndercut, GapsCompoundsAndStopCost) {
  const Snapshot s = snap_of({{"1", pace(90.0)}, {"4", pace(90.1)}, {"10", pace(90.2)}, {"16", pace(89.8)}});
  struct Row {
    const char* name;
    int64_t gap_ms;
    std::optional<std::string> compound;  // the target's
    bool result;
    int64_t base_ms = 100000;  // the target's line time
  };
  // At 16379812 ms, t/1000 - t'/1000 would be 6.000000000001819: the gap is formed in integers.
  const Row rows[] = {{"6.0 s is simulated", 6000, "MEDIUM", true},
                      {"6.0 s at a late stream time", 6000, "MEDIUM", true, 16379812},
                      {"6.001 s is not", 6001, "MEDIUM", false},
                      {"0 s is not", 0, "MEDIUM", false},
                      {"ahead on the road is not", -500, "MEDIUM", false},
                      {"target on intermediates", 2000, "INTERMEDIATE", false},
                      {"target without compound", 2000, std::nullopt, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    laps::Laps lf = {car("1", 20, 1, r.base_ms, 1, 10, r.compound), car("4", 20, 2, r.base_ms + r.gap_ms)};
    auto u = undercut(lf, s, 20, {});
    ASSERT_TRUE(u) << u.error().message();
    ASSERT_EQ(u->size(), r.result ? 1u : 0u);
    if (r.result) {
      EXPECT_EQ((*u)[0].second.target, "1");
      EXPECT_EQ((*u)[0].second.gap_s, 6.0);
    }
  }
  // Stop cost: three measured stops set it, but only those whose out-lap is complete at lap N.
  laps::Laps lf = {car("1", 20, 1, 100000), car("4", 20, 2, 102000), car("10", 20, 3, 104000), car("16", 20, 4, 106000)};
  Snapshot t = s;
  t.resid = {{{"1", 10}, 10.0}, {{"1", 11}, 10.0}, {{"4", 12}, 10.0}, {{"4", 13}, 11.0},
             {{"10", 19}, 10.0}, {{"10", 20}, 12.0}, {{"16", 20}, 30.0}, {{"16", 21}, 30.0}};
  const std::vector<Stop> st = {{"1", 10, false}, {"4", 12, false}, {"10", 19, false}, {"16", 20, false}};
  auto in = UndercutInputs::at(lf, t, 20, st);
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->loss, 21.0);
  auto in2 = UndercutInputs::at(lf, t, 20, {st[0], st[1], st[3]});
  ASSERT_TRUE(in2 && *in2);
  EXPECT_EQ((*in2)->loss, PRIOR_LOSS);
  // A missing tyre age of another car with a fitted stint fails the call.
  lf[3].tyre_age.reset();
  auto bad = undercut(lf, s, 20, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tyre_age is None on 16 lap 20");
}

TEST(StrategyUndercut, CompoundPriorsWithoutContrasts) {
  const Snapshot s = snap_of({{"1", pace(90.0)}});
  const Effects e = compound_effects(s);
  EXPECT_NEAR(e.e[0], -0.20, 1e-12);
  EXPECT_NEAR(e.e[1], -0.61, 1e-12);
  EXPECT_NEAR(e.cov[0][0], 1.22 * 1.22, 1e-12);
  EXPECT_NEAR(e.cov[1][1], 0.92 * 0.92, 1e-12);
  EXPECT_EQ(e.cov[0][1], 0.0);
  const Deg d = compound_deg(snap_of({}));
  EXPECT_NEAR(d[2].first, 0.047, 1e-15);
  EXPECT_NEAR(d[2].second, 0.064 * 0.064 + 0.0001, 1e-15);
}

// Early stints: a stint on its compound's shared slope (too few laps for its own) is forecast
// from the field's deg on its slick, never from a slope that two or three laps after the start
// put at seconds a lap; off slicks it gives no forecast. The undercut and the closing stay within
// what a race can produce.
TEST(StrategyEarlyStints, ForecastsUseTheFieldsDegWhereAStintHasTooFewLaps) {
  auto early = [](double b, std::string compound, bool pooled) {
    return StintPace{90.0, 3.0, 0.04, b, 0.9, 3, std::move(compound), pooled};
  };
  // The target's own MEDIUM stint (0.05 +- 0.01 s/lap) joins the MEDIUM prior; the others are the priors.
  const Deg field = compound_deg(snap_of({{"1", pace(90.0)}}));
  EXPECT_NEAR(field[1].first, 0.051, 0.001);
  EXPECT_EQ(field[0].first, 0.071);
  EXPECT_EQ(field[2].first, 0.047);
  struct Row {
    const char* name;
    StintPace chaser;
    std::optional<double> b;  // the slope the forecasts take; none: no forecast
    bool undercut;
  };
  const Row rows[] = {
      {"own slope: as fitted", early(0.12, "MEDIUM", false), 0.12, true},
      {"shared MEDIUM slope of -3 s/lap: the field's MEDIUM deg", early(-3.0, "MEDIUM", true), field[1].first, true},
      {"shared SOFT slope of +2 s/lap: the field's SOFT deg", early(2.0, "SOFT", true), field[0].first, true},
      {"shared HARD slope: the field's HARD deg", early(-0.8, "HARD", true), field[2].first, true},
      {"shared INTERMEDIATE slope: no forecast", early(-3.0, "INTERMEDIATE", true), std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Snapshot s = snap_of({{"1", pace(90.0)}, {"4", r.chaser}}, 8);
    auto p = forecast_pace(s, compound_deg(s), "4", 1);
    ASSERT_EQ(p.has_value(), r.b.has_value());
    if (p) {
      EXPECT_EQ(p->b, *r.b);
      EXPECT_EQ(p->m, r.chaser.m) << "the pace at the stint's mean age is kept";
      if (r.chaser.pooled) { EXPECT_EQ(p->b_se, std::sqrt(field[static_cast<size_t>(*slick(r.chaser.compound))].second)); }
    }
    // The chaser 2 s behind at tyre age 12 on lap 8.
    laps::Laps lf = {car("1", 8, 1, 100000, 1, 12), car("4", 8, 2, 102000, 1, 12, r.chaser.compound)};
    auto u = undercut(lf, s, 8, {});
    ASSERT_TRUE(u) << u.error().message();
    ASSERT_EQ(u->size(), r.undercut ? 1u : 0u);
    if (r.undercut) {
      const UndercutOut& o = (*u)[0].second;
      EXPECT_LE(std::fabs(o.after_s - o.gap_s), PRIOR_LOSS) << "after " << o.after_s;
      EXPECT_LE(std::fabs(o.after_s - o.gap_s), 5.0) << "after " << o.after_s;
    }
    auto c = catch_forecast(lf, s, 8);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->size(), r.b ? 1u : 0u);
    if (r.b) {
      ASSERT_TRUE((*c)[0].second.net_s);
      EXPECT_LE(std::fabs(*(*c)[0].second.net_s), 2.0);
    }
  }
  // Not in the snapshot: none.
  EXPECT_FALSE(forecast_pace(snap_of({{"1", pace(90.0)}}), field, "4", 1));
  EXPECT_FALSE(forecast_pace(snap_of({{"1", pace(90.0)}}), field, "1", std::nullopt));
}

// ---- Encodings ----

TEST(StrategyEncoding, RoundTrips) {
  const std::vector<Stop> st = {{"1", 10, false}, {"44", 21, true}};
  const std::string b = grid::codec::encode(st);
  EXPECT_EQ(b.size(), 8u + (8 + 1 + 8 + 1) + (8 + 2 + 8 + 1));
  EXPECT_EQ(grid::codec::decode<std::vector<Stop>>(b), st);
  const CatchOut c{3, 2, std::nullopt, 0.5, 0.4, -0.1, "7"};
  EXPECT_EQ(grid::codec::decode<CatchOut>(grid::codec::encode(c)), c);
  const UndercutOut u{0.25, 3.5, 1.2, "12"};
  EXPECT_EQ(grid::codec::decode<UndercutOut>(grid::codec::encode(u)), u);
  const Pressure p{12, 33.33, 25.0, 8.33};
  EXPECT_EQ(grid::codec::decode<Pressure>(grid::codec::encode(p)), p);
}

TEST(StrategyEncoding, SnapshotFieldsInDeclaredOrder) {
  Snapshot s;
  s.lap = 5;
  s.f = 0.25;
  s.sigma = 0.5;
  s.tax1 = 0.375;
  s.tax2 = 0.125;
  s.stints.emplace_back(StintKey{"44", 2}, StintPace{90.5, 7.0, 0.01, 0.0625, 0.03125, 9, "SOFT", true});
  s.sd = {{"44", 0.75}};
  s.resid = {{{"44", 12}, 21.5}};
  // Written out by hand: little-endian fixed fields, u64 lengths, a 0/1 tag before the covariance.
  std::string want;
  auto u64 = [&](uint64_t v) { want.append(reinterpret_cast<const char*>(&v), 8); };
  auto f64 = [&](double v) { want.append(reinterpret_cast<const char*>(&v), 8); };
  auto text = [&](const std::string& t) {
    u64(t.size());
    want += t;
  };
  u64(5);
  for (double v : {0.25, 0.5, 0.375, 0.125}) f64(v);
  u64(1);
  text("44");
  u64(2);
  for (double v : {90.5, 7.0, 0.01, 0.0625, 0.03125}) f64(v);
  u64(9);
  text("SOFT");
  want += '\x01';
  u64(1);
  text("44");
  f64(0.75);
  u64(1);
  text("44");
  u64(12);
  f64(21.5);
  want += '\x00';
  EXPECT_EQ(grid::codec::encode(s), want);
}

}  // namespace
}  // namespace kvt::strategy
