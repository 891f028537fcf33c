// Mini-sector gates, crossings, times, the lap sets and the profile on small hand-made
// fixtures whose answers are worked out by hand.
#include "track/minisectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "numerics/pymath.h"

namespace kvt::minisectors {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Sample {
  std::string driver;
  std::optional<int32_t> lap;
  int64_t utc;
  std::optional<double> x, y, frac;
};

telemetry::Tel table(const std::vector<Sample>& rows) {
  telemetry::Tel t;
  for (const Sample& s : rows) {
    t.driver.push_back(s.driver);
    t.lap.push_back(s.lap);
    t.utc.push_back(s.utc);
    t.t.push_back(s.utc);
    t.speed.push_back(200.0f);
    t.rpm.push_back(std::nullopt);
    t.gear.push_back(std::nullopt);
    t.throttle.push_back(100);
    t.brake.push_back(false);
    t.x.push_back(s.x ? std::optional<float>(static_cast<float>(*s.x)) : std::nullopt);
    t.y.push_back(s.y ? std::optional<float>(static_cast<float>(*s.y)) : std::nullopt);
    t.z.push_back(std::nullopt);
    t.dist.push_back(std::nullopt);
    t.lap_dist.push_back(std::nullopt);
    t.lap_frac.push_back(s.frac ? std::optional<float>(static_cast<float>(*s.frac)) : std::nullopt);
  }
  return t;
}

// One car on a circle of radius 500 m, counter-clockwise, laps 1..laps sampled every `step`
// of a lap from fraction `from`.
std::vector<Sample> circle(const std::string& driver, int laps, double step, int64_t t0 = 0) {
  std::vector<Sample> out;
  int64_t t = t0;
  for (int lap = 1; lap <= laps; ++lap)
    for (double f = 0.0; f < 1.0 - 1e-12; f += step) {
      double a = 2 * std::numbers::pi * f;
      out.push_back({driver, lap, t, 500 * std::cos(a), 500 * std::sin(a), f});
      t += 100;
    }
  return out;
}

TEST(GatesAt, WrappedDirectionSharedFractionsAndOneLap) {
  auto tel = table(circle("1", 2, 0.002));
  LapSet clean{{"1", 1}};
  auto g = gates_at(tel, clean, std::vector<double>{0.998, 0.02, 0.024});
  ASSERT_TRUE(g.has_value()) << g.error().message();
  ASSERT_EQ(g->size(), 3u);
  // On a circle the chord between 0.994 and 0.002 (wrapped) runs along the tangent at 0.998.
  double a = 2 * std::numbers::pi * 0.998;
  EXPECT_NEAR((*g)[0].first.first, 500 * std::cos(a), 1e-3);
  EXPECT_NEAR((*g)[0].first.second, 500 * std::sin(a), 1e-3);
  EXPECT_NEAR((*g)[0].second.first, -std::sin(a), 1e-4);
  EXPECT_NEAR((*g)[0].second.second, std::cos(a), 1e-4);
  // 0.02 + 0.004 and 0.024 are one wanted fraction: asking for 0.024 alone gives the same gate.
  auto alone = gates_at(tel, clean, std::vector<double>{0.024});
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ((*g)[2], alone->front());
  EXPECT_TRUE(gates_at(tel, clean, std::vector<double>{}).value().empty());
}

TEST(GatesAt, FractionKeyIsTheRoundedWrappedValue) {
  struct Row {
    const char* name;
    double f, want;
  };
  const Row rows[] = {
      {"wraps past one", 1.002, 0.002},
      {"wraps below zero", -0.002, 0.998},
      {"rounds to six decimals", 0.0240000004, 0.024},
      {"0.02 + 0.004", 0.02 + 0.004, 0.024},
  };
  for (const Row& r : rows) EXPECT_EQ(frac_key(r.f), r.want) << r.name;
}

TEST(GatesAt, SampleSpacingAndFailures) {
  // A straight run along x: x = 1000 × fraction, with a hole between 0.49 and 0.49 + gap.
  auto run = [](double gap) {
    std::vector<Sample> out;
    int64_t t = 0;
    for (int k = 0; k < 1000; ++k) {
      double f = k / 1000.0;
      if (f > 0.49 && f < 0.49 + gap - 1e-12) continue;
      out.push_back({"1", 1, t += 10, 1000 * f, 0.0, f});
    }
    out.push_back({"1", 2, t += 10, 1000.0, 0.0, 0.0});
    return table(out);
  };
  LapSet clean{{"1", 1}};
  struct Row {
    const char* name;
    double gap;
    bool ok;
  };
  // Stored fractions are single precision, so 0.49 + gap is not quite 0.02 apart: take a
  // margin on each side of the limit.
  const Row rows[] = {{"0.019 apart bridges", 0.019, true}, {"0.021 apart is a data gap", 0.021, false}};
  for (const Row& r : rows) {
    auto g = gates_at(run(r.gap), clean, std::vector<double>{0.5});
    EXPECT_EQ(g.has_value(), r.ok) << r.name;
    if (!g) {
      EXPECT_EQ(g.error().message(), "no median for empty data");
      EXPECT_EQ(g.error().kind(), Error::Kind::Statistics);
    }
  }
  // A fraction past the lap's last sample is bridged by the next lap's first sample.
  auto across = gates_at(run(0.001), clean, std::vector<double>{0.9995});
  ASSERT_TRUE(across.has_value()) << across.error().message();
  EXPECT_NEAR(across->front().first.first, 999.5, 1e-3);
  // No clean lap, or a clean lap of a car without any position: nothing to collect.
  EXPECT_FALSE(gates_at(run(0.001), LapSet{{"9", 1}}, std::vector<double>{0.5}).has_value());
}

TEST(GatesAt, CoincidingNeighboursGiveNoDirectionAndNoCrossing) {
  // The car stands still from 0.48 to 0.52 of the lap.
  std::vector<Sample> rows;
  int64_t t = 0;
  for (int k = 0; k < 1000; ++k) {
    double f = k / 1000.0;
    double x = f < 0.48 ? 1000 * f : (f < 0.52 ? 480.0 : 1000 * f - 40);
    rows.push_back({"1", 1, t += 10, x, 0.0, f});
  }
  auto tel = table(rows);
  auto g = gates_at(tel, LapSet{{"1", 1}}, std::vector<double>{0.5});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->front().second, std::pair(0.0, 0.0));
  std::vector<size_t> idx(tel.len());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  EXPECT_TRUE(crossings(Track::of(tel, idx), g->front()).empty());
}

TEST(Crossings, SignChangeWithinTheSideLimit) {
  const Gate gate{{0.0, 0.0}, {1.0, 0.0}};
  struct Pt {
    double u;
    std::optional<double> x, y;
  };
  struct Row {
    const char* name;
    std::vector<Pt> pts;
    std::vector<double> want;
  };
  const Row rows[] = {
      {"interpolated between samples", {{0, -1.0, 0.0}, {400, 3.0, 0.0}}, {100.0}},
      {"along = 0 after a negative sample", {{0, -1.0, 0.0}, {400, 0.0, 0.0}}, {400.0}},
      {"exactly 60 m sideways is out", {{0, -1.0, 0.0}, {400, 3.0, 60.0}}, {}},
      {"just inside 60 m", {{0, -1.0, 59.999}, {400, 3.0, -59.999}}, {100.0}},
      {"previous sample 60 m sideways", {{0, -1.0, -60.0}, {400, 3.0, 0.0}}, {}},
      {"backwards does not count", {{0, 3.0, 0.0}, {400, -1.0, 0.0}}, {}},
      {"a sample without position breaks the pair", {{0, -1.0, 0.0}, {200, {}, {}}, {400, 3.0, 0.0}}, {}},
      {"x without y never crosses", {{0, -1.0, {}}, {400, 3.0, {}}}, {}},
      {"two laps, two crossings", {{0, -1.0, 0.0}, {400, 3.0, 0.0}, {500, -2.0, 0.0}, {600, 2.0, 0.0}}, {100.0, 550.0}},
  };
  for (const Row& r : rows) {
    Track tr;
    for (const Pt& p : r.pts) {
      tr.u.push_back(p.u);
      tr.x.push_back(p.x);
      tr.y.push_back(p.y);
    }
    EXPECT_EQ(crossings(tr, gate), r.want) << r.name;
  }
  Track tr;
  tr.u = {0, 1};
  tr.x = {-1.0, 1.0};
  tr.y = {0.0, 0.0};
  EXPECT_TRUE(crossings(tr, std::nullopt).empty()) << "no gate";
}

// Long tracks, where the samples go through in blocks: a crossing on the first pair, on a
// pair that straddles two blocks, in the last (short) block, and the pairs that must not count
// (a missing position, too far sideways, backwards) anywhere in a block. The car waits behind
// the line at x = -0.5 and steps to +0.5 at each listed sample, so each crossing lies halfway.
TEST(Crossings, LongTracksAcrossBlocks) {
  const Gate gate{{0.0, 0.0}, {1.0, 0.0}};
  struct Row {
    const char* name;
    size_t n;
    std::vector<size_t> ahead;      // samples at +0.5 that cross
    std::vector<size_t> gap;        // samples without a position, followed by one at +0.5
    std::vector<size_t> wide;       // samples at +0.5 but 100 m sideways
    std::vector<double> want;
  };
  const Row rows[] = {
      {"first pair, block edges, last block", 1000, {1, 256, 300, 512, 767, 999}, {}, {},
       {50.0, 25550.0, 29950.0, 51150.0, 76650.0, 99850.0}},
      {"whole blocks only", 512, {255, 256, 511}, {}, {}, {25450.0, 51050.0}},
      {"nothing counts", 800, {}, {100, 255, 600}, {259, 700}, {}},
      {"a miss beside a crossing", 700, {300, 302}, {400}, {512}, {29950.0, 30150.0}},
  };
  for (const Row& r : rows) {
    Track tr;
    for (size_t i = 0; i < r.n; ++i) {
      tr.u.push_back(100.0 * static_cast<double>(i));
      tr.x.push_back(-0.5);
      tr.y.push_back(0.0);
    }
    for (size_t i : r.ahead) tr.x[i] = 0.5;
    for (size_t i : r.gap) {
      tr.x[i].reset();
      tr.x[i + 1] = 0.5;
    }
    for (size_t i : r.wide) {
      tr.x[i] = 0.5;
      tr.y[i] = 100.0;
    }
    EXPECT_EQ(crossings(tr, gate), r.want) << r.name;
    // The same through the plain coordinates the session tracks fill.
    for (size_t i = 0; i < r.n; ++i) {
      tr.xd.push_back(tr.x[i].value_or(NaN));
      tr.yd.push_back(tr.y[i].value_or(NaN));
    }
    EXPECT_EQ(crossings(tr, gate), r.want) << r.name << ", plain coordinates";
  }
}

TEST(Nearest, HalfwayTakesTheEarlier) {
  const std::vector<double> us{0.0, 10.0, 20.0};
  struct Row {
    double u;
    size_t want;
  };
  const Row rows[] = {{-5, 0}, {0, 0}, {4.9, 0}, {5, 0}, {5.1, 1}, {10, 1}, {15, 1}, {19, 2}, {25, 2}};
  for (const Row& r : rows) EXPECT_EQ(nearest(us, r.u), r.want) << r.u;
  EXPECT_EQ(nearest(std::vector<double>{7.0}, 100.0), 0u);
}

// Gates on the x axis every 100 m (gate k at x = 100 k); listed gates moved far away.
std::vector<Gate> line_gates(std::initializer_list<int> away) {
  std::vector<Gate> g;
  for (int k = 0; k < 25; ++k) g.push_back({{100.0 * k, 0.0}, {1.0, 0.0}});
  for (int k : away) g[static_cast<size_t>(k)].first.second = 10000.0;
  return g;
}

// A car driving along x from x0 to x1 in 1 m steps, 10 ms apart, lap 1 up to lap_at then lap 2.
std::vector<Sample> drive(double x0, double x1, double lap_at = 1e9, int64_t dt = 10) {
  std::vector<Sample> out;
  int64_t t = 0;
  for (double x = x0; x <= x1; x += 1.0) out.push_back({"7", x < lap_at ? 1 : 2, t += dt, x, 0.0, 0.5});
  return out;
}

TEST(Times, ConsecutiveGatesWithinAMinute) {
  {
    SCOPED_TRACE("gates 3, 4, 6, 7");
    auto ts = times(table(drive(250, 750)), line_gates({5}));
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(ts[0].ms, 3);
    EXPECT_EQ(ts[1].ms, 6);
    EXPECT_NEAR(ts[0].time_s, 1.0, 1e-9);
  }
  {
    SCOPED_TRACE("gate 24 to gate 0");
    std::vector<Gate> g = line_gates({});
    g[0].first.first = 2500.0;  // gate 0 after gate 24 on this run
    auto ts = times(table(drive(2350, 2550, 2450)), g);
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].ms, 24);
    EXPECT_EQ(ts[0].lap, 1) << "the lap of the sample nearest the gate-24 crossing";
  }
  struct Row {
    const char* name;
    int64_t dt;
    size_t want;
  };
  // From gate 3 to gate 4 in 100 steps: 60,000 ms at 600 ms a step, 60,100 ms at 601.
  const Row rows[] = {{"60,000 ms apart is 60 s", 600, 1}, {"60,100 ms apart gives none", 601, 0}};
  for (const Row& r : rows) {
    auto ts = times(table(drive(250, 450, 1e9, r.dt)), line_gates({}));
    ASSERT_EQ(ts.size(), r.want) << r.name;
    if (r.want) { EXPECT_EQ(ts[0].time_s, 60.0); }
  }
  {
    SCOPED_TRACE("bad input: no lap, no position, out of time order");
    auto rows = drive(250, 450);
    for (auto& s : rows) s.lap.reset();
    EXPECT_TRUE(times(table(rows), line_gates({})).empty());
    rows = drive(250, 450);
    for (auto& s : rows) s.x.reset();
    EXPECT_TRUE(times(table(rows), line_gates({})).empty());
    rows = drive(250, 450);
    std::reverse(rows.begin(), rows.end());  // the table's order does not matter: rows sort by time
    EXPECT_EQ(times(table(rows), line_gates({})).size(), 1u);
  }
}

TEST(Times, SixtyThousandAndOneMs) {
  // Exactly on the gates: along = 0 gives the crossing at the sample itself.
  std::vector<Sample> rows{{"7", 1, 0, 299.0, 0.0, 0.5}, {"7", 1, 1000, 300.0, 0.0, 0.5},
                           {"7", 1, 60000, 399.0, 0.0, 0.5}, {"7", 1, 61000, 400.0, 0.0, 0.5}};
  auto ts = times(table(rows), line_gates({}));
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].time_s, 60.0);
  rows[3].utc = 61001;
  EXPECT_TRUE(times(table(rows), line_gates({})).empty());
}

laps::Lap lap(std::string driver, int64_t n, bool clean, std::optional<double> time, std::optional<double> interval) {
  laps::Lap l;
  l.driver = std::move(driver);
  l.lap = n;
  l.t_end = n * 100000;
  l.clean = clean;
  l.lap_time = time;
  l.interval_s = interval;
  return l;
}

TEST(LapSets, QualifyingAndClearAir) {
  EXPECT_FALSE(is_quali({}));
  EXPECT_FALSE(is_quali({lap("1", 1, false, 80.0, std::nullopt)})) << "no clean lap";
  EXPECT_TRUE(is_quali({lap("1", 1, true, 80.0, std::nullopt), lap("1", 2, false, 90.0, 1.0)}));
  EXPECT_FALSE(is_quali({lap("1", 1, true, 80.0, std::nullopt), lap("1", 2, true, 90.0, 1.0)}));

  // Race: the start gap is the interval at the end of the lap before.
  laps::Laps race{lap("1", 1, true, 90.0, 2.0), lap("1", 2, true, 90.0, 2.5), lap("1", 3, true, 90.0, 1.0),
                  lap("1", 4, true, 90.0, 1.0)};
  EXPECT_EQ(clear_air(race), (LapSet{{"1", 1}, {"1", 3}})) << "no gap, then 2.0 s (not clear), 2.5 s, 1.0 s";

  // Qualifying: a push lap is at most best × 1.05; towed laps only go when a towed set is given.
  const double best = 80.0;
  laps::Laps q{lap("1", 1, true, best, std::nullopt), lap("1", 2, true, best * PUSH, std::nullopt),
               lap("1", 3, true, std::nextafter(best * PUSH, 1e9), std::nullopt),
               lap("1", 4, true, std::nullopt, std::nullopt), lap("2", 1, true, 95.0, std::nullopt)};
  EXPECT_EQ(clear_air(q), (LapSet{{"1", 1}, {"1", 2}, {"2", 1}}));
  EXPECT_EQ(clear_air(q, true, LapSet{{"1", 2}}), (LapSet{{"1", 1}, {"2", 1}}));
  EXPECT_EQ(clear_air(race, false, LapSet{{"1", 1}}), (LapSet{{"1", 1}, {"1", 3}})) << "towed ignored in a race";
}

TEST(RobustSpread, HandWorkedValues) {
  EXPECT_NEAR(robust_sd(std::vector<double>{1, 2, 3, 4, 100}), 1.206 * 1.4826, 1e-12);
  EXPECT_EQ(robust_sd(std::vector<double>{5.0}), 0.0);
  EXPECT_EQ(mad_factor(10), 10 / 9.2);
  EXPECT_EQ(k(), std::sqrt(std::numbers::pi / 2));
  // Five values, MAD 1: √(π/2) × 1.206 × 1.4826 / √5.
  EXPECT_NEAR(k_se(std::vector<double>{1, 2, 3, 4, 100}), 1.2533141373155001 * 1.206 * 1.4826 / std::sqrt(5.0), 1e-12);
}

std::vector<MsTime> passes(const std::string& d, int64_t ms, std::vector<double> vals) {
  std::vector<MsTime> out;
  int64_t l = 1;
  for (double v : vals) out.push_back({d, l++, ms, v});
  return out;
}

laps::Laps quali_laps(std::initializer_list<const char*> drivers, int n) {
  laps::Laps out;
  for (const char* d : drivers)
    for (int i = 1; i <= n; ++i) out.push_back(lap(d, i, true, 80.0, std::nullopt));
  return out;
}

TEST(Profile, WinsContestsAndOrder) {
  // Driver "2" has a spread (MAD 0.01 over five laps); driver "10" one lap, so no error of its own.
  const std::vector<double> spread{-0.02, -0.01, 0.0, 0.01, 0.02};
  auto lp = quali_laps({"2", "10", "3"}, 5);
  std::vector<MsTime> ts = passes("2", 0, spread);
  // The threshold is twice the combined error: 2 × hypot(se("2"), 0) = 2 × se("2").
  const double se = 1.2533141373155001 * 1.206 * 1.4826 * 0.01 / std::sqrt(5.0);
  auto base = profile(ts, lp, 1, true);
  ASSERT_EQ(base.first.size(), 1u);
  EXPECT_NEAR(base.first[0].se_s, se, 1e-12);
  const double twice = 2.0 * base.first[0].se_s;
  struct Row {
    const char* name;
    double other;
    int64_t won, contested;
  };
  const Row rows[] = {
      {"exactly twice the error is contested", twice, 0, 1},
      {"just over twice wins", std::nextafter(twice, 1.0), 1, 0},
  };
  for (const Row& r : rows) {
    auto all = ts;
    all.push_back({"10", 1, 0, r.other});
    auto [rws, summary] = profile(all, lp, 1, true);
    ASSERT_EQ(summary.size(), 2u) << r.name;
    EXPECT_EQ(summary[0].driver, r.won ? "2" : "10") << r.name;
    EXPECT_EQ(summary[0].fastest, r.won) << r.name;
    EXPECT_EQ(summary[0].contested, r.contested) << r.name;
    // Rows by driver text: "10" before "2"; delta to the linear median of the two medians.
    ASSERT_EQ(rws.size(), 2u);
    EXPECT_EQ(rws[0].driver, "10");
    EXPECT_EQ(rws[0].n, 1);
    EXPECT_EQ(rws[1].n, 5);
    EXPECT_NEAR(*rws[1].delta_s, -r.other / 2, 1e-15);
  }
  {
    SCOPED_TRACE("a mini-sector with a single driver is neither won nor contested");
    auto [rws, summary] = profile(ts, lp, 1, true);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].fastest, 0);
    EXPECT_EQ(summary[0].contested, 0);
    EXPECT_EQ(*rws[0].delta_s, 0.0);
  }
  {
    SCOPED_TRACE("min_laps, laps outside the set, equal wins keep driver order");
    std::vector<MsTime> all;
    for (int64_t ms : {0, 1}) {
      auto a = passes("3", ms, {1.0, 1.0, 1.0, 1.0, 1.0});
      auto b = passes("2", ms, {2.0, 2.0, 2.0, 2.0, 2.0});
      all.insert(all.end(), a.begin(), a.end());
      all.insert(all.end(), b.begin(), b.end());
    }
    auto x = passes("3", 2, {3.0, 3.0, 3.0, 3.0, 3.0});
    auto y = passes("2", 2, {1.0, 1.0, 1.0, 1.0, 1.0});
    all.insert(all.end(), x.begin(), x.end());
    all.insert(all.end(), y.begin(), y.end());
    auto [rws, summary] = profile(all, lp, 5, true);
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0].driver, "3");
    EXPECT_EQ(summary[0].fastest, 2);
    EXPECT_EQ(summary[1].fastest, 1);
    EXPECT_TRUE(profile(all, lp, 6, true).first.empty()) << "fewer laps than min_laps";
    EXPECT_TRUE(profile(all, quali_laps({"9"}, 5), 1, true).first.empty()) << "no clear-air lap";
  }
}

}  // namespace
}  // namespace kvt::minisectors
