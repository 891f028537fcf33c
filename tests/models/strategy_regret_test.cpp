// Strategy regret on a small hand-made race (one car stopping on lap 15 of 30) with hand-made
// snapshots: the closed forms of linear degradation without randomness, the candidate windows'
// edge cases, the shrinkage targets worked by hand, the covariance, fuel shift and floor rules,
// the seed text, and the eigensolver's failure.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "models/strategy_regret.h"
#include "testing/lapack_shim.h"

namespace kvt::strategy {
namespace {

// Driver 44: stint 1 on laps 1..15 (tyre age = lap), stint 2 on laps 16..30 (age 1 on lap 16).
laps::Laps race() {
  laps::Laps out;
  // Laps are pushed in order, so lap n sits at index n - 1; the window cases rely on this when
  // they edit x[15] for lap 16 or erase begin() + 14 for lap 15.
  for (int64_t lap = 1; lap <= 30; ++lap) {
    laps::Lap l;
    l.driver = "44";
    l.lap = lap;
    l.stint = lap <= 15 ? 1 : 2;
    l.tyre_age = lap <= 15 ? lap : lap - 15;
    l.lap_time = 90.0;
    out.push_back(l);
  }
  return out;
}

// m_var is a variance but b_se a standard error, so only b_se is squared in the covariance. Both
// default to 0, which leaves the draws nothing to vary.
StintPace pace(double m, double b, double m_var = 0.0, double b_se = 0.0, std::string compound = "MEDIUM") {
  StintPace p;
  p.m = m;
  p.b = b;
  p.m_var = m_var;
  p.b_se = b_se;
  p.n = 15;
  p.compound = std::move(compound);
  return p;
}

// Old set: 90 + 0.1 x age; new set: c_new + b_new x age (xbar 0, so m is the pace at age 0).
Snapshot snap(double c_new, double b_new) {
  Snapshot s;
  s.lap = 30;
  s.stints = {{{"44", 1}, pace(90.0, 0.1)}, {{"44", 2}, pace(c_new, b_new, 0.0, 0.0, "HARD")}};
  return s;
}

// Driver, in-lap and whether the stop was under neutral conditions; true takes the stop out of the
// windows.
const std::vector<Stop> STOP = {{"44", 15, false}};

TEST(RegretClosedForms, LinearDegradationWithoutRandomness) {
  // T(k+1) - T(k) = old(age k+1) - new(its last age), so the best in-lap is the first k whose
  // increment is not negative; the regret is the sum of the increments from there to lap 15.
  struct Row {
    const char* name;
    double c_new, b_new;
    int64_t best;
    // Expected true when the best in-lap is the first or last candidate, here 5 or 25.
    bool edge;
    double r_hat;
  };
  // In the first row the increment is 90 + 0.1(k + 1) - 91.25 = 0.1k - 1.15: -0.05 at k = 11 and
  // 0.05 at k = 12, so lap 12 is best and the increments of k = 12, 13 and 14 add up to 0.45. In
  // the second, the new set's last age is 30 - k, and 0.15k - 1.4 over k = 10..14 sums to 2.0.
  const std::vector<Row> rows = {
      {"a new set 1.25 s slower than a fresh old one: best on lap 12", 91.25, 0.0, 12, false, 0.05 + 0.15 + 0.25},
      {"a degrading new set: 0.15 k - 1.4 turns at lap 10", 90.0, 0.05, 10, false, 2.0},
      {"the actual in-lap is already best", 91.55, 0.0, 15, false, 0.0},
      {"stay out to the last candidate", 100.0, 0.0, 25, true, 79.5},
      {"stop at the first candidate", 80.0, 0.0, 5, true, 110.5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = regret(race(), snap(r.c_new, r.b_new), std::nullopt, std::nullopt, STOP);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    const RegretOut& o = out->front();
    EXPECT_EQ(o.driver, "44");
    EXPECT_EQ(o.lap, 15);
    EXPECT_EQ(o.best_lap, r.best);
    EXPECT_EQ(o.at_edge, r.edge);
    EXPECT_NEAR(o.regret_s, r.r_hat, 1e-9);
    // With zero variances each draw repeats the point paces, so the standard error is exactly 0
    // and the draws equal the regret up to rounding.
    EXPECT_EQ(o.regret_se, 0.0);
    ASSERT_EQ(o.draws.size(), static_cast<size_t>(REGRET_DRAWS));
    for (double d : o.draws) EXPECT_NEAR(d, r.r_hat, 1e-9);
    if (r.r_hat == 0.0) {
      // regret_of itself, before the correction
      const Window w = regret_windows(race(), STOP).front();
      // The new set's slope is written as 0 here, which holds for the one row with zero regret;
      // another such row with a slope would need its b_new.
      auto [rh, best] = regret_of(w, [](double a) { return 90.0 + 0.1 * a; }, [&](double a) { return r.c_new + 0.0 * a; });
      EXPECT_EQ(rh, 0.0);
      EXPECT_EQ(best, 15);
    }
  }
}

// Both ends are included, and a > b gives an empty list.
std::vector<int64_t> range(int64_t a, int64_t b) {
  std::vector<int64_t> out;
  for (int64_t i = a; i <= b; ++i) out.push_back(i);
  return out;
}

std::vector<int64_t> join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RegretWindows, EdgeCases) {
  // The stop's in-lap, the candidate in-laps and the laps whose times are summed.
  struct Want {
    int64_t lap;
    std::vector<int64_t> ks, laps;
  };
  struct Row {
    const char* name;
    std::function<void(laps::Laps&)> edit;
    std::vector<Stop> stops;
    std::vector<Want> want;
  };
  // The list is captured by value because the returned edit is called after this lambda has ended.
  auto neutral = [](std::vector<int64_t> ls) {
    return [ls](laps::Laps& x) {
      for (auto& l : x)
        if (std::find(ls.begin(), ls.end(), l.lap) != ls.end()) l.neutral = true;
    };
  };
  // Only the stint number changes after the given lap; the tyre ages go on counting from lap 16.
  auto second_stop = [](int64_t at) {
    return [at](laps::Laps& x) {
      for (auto& l : x)
        if (l.lap > at) l.stint = 3;
    };
  };
  // A candidate k needs both k and k + 1 free of neutral laps, so neutral 20-22 also removes 19.
  // Next to another stop, candidates keep two laps away: with stops on 15 and 18 the first goes up
  // to 16 and the second starts at 17. With stops on 13, 15 and 17 the middle one is left with lap
  // 15 alone, and a single candidate gives no window. The stops given as 18, 15 come back in lap
  // order.
  const std::vector<Row> rows = {
      {"ten laps either side", [](laps::Laps&) {}, STOP, {{15, range(5, 25), range(5, 30)}}},
      {"a neutral out-lap makes the stop not green", [](laps::Laps&) {}, {{"44", 15, true}}, {}},
      {"neutral laps 20-22 remove the candidates 19-22 and their laps", neutral({20, 21, 22}), STOP,
       {{15, join(range(5, 18), range(23, 25)), join(range(5, 19), range(23, 30))}}},
      {"two stops 3 laps apart", second_stop(18), {{"44", 18, false}, {"44", 15, false}},
       {{15, range(5, 16), range(5, 18)}, {18, range(17, 28), range(17, 30)}}},
      {"no tyre age on the out-lap", [](laps::Laps& x) { x[15].tyre_age.reset(); }, STOP, {}},
      {"no row for the in-lap", [](laps::Laps& x) { x.erase(x.begin() + 14); }, STOP, {}},
      {"the actual in-lap is not a candidate (its next lap neutral)", neutral({16}), STOP, {}},
      {"one candidate between stops two laps either side", [](laps::Laps&) {},
       {{"44", 13, false}, {"44", 15, false}, {"44", 17, false}},
       {{13, range(3, 13), range(3, 15)}, {17, range(17, 27), range(17, 30)}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh race for each row, so one row's edit can't reach the next.
    laps::Laps x = race();
    r.edit(x);
    const auto ws = regret_windows(x, r.stops);
    // ASSERT, because the loop below indexes both lists with the same i.
    ASSERT_EQ(ws.size(), r.want.size());
    for (size_t i = 0; i < ws.size(); ++i) {
      EXPECT_EQ(ws[i].lap, r.want[i].lap);
      EXPECT_EQ(ws[i].ks, r.want[i].ks);
      EXPECT_EQ(ws[i].laps, r.want[i].laps);
    }
  }
  // Ages and stints of the plain window.
  const Window w = regret_windows(race(), STOP).front();
  EXPECT_EQ(w.age_in, 15);
  EXPECT_EQ(w.age_out, 1);
  EXPECT_EQ(w.stints, (std::pair<std::optional<int64_t>, std::optional<int64_t>>{1, 2}));
  // Age sums of the first candidate (k = 5): laps 5 at old age 5, laps 6..30 at new ages 1..25.
  const auto sums = age_sums(w).front();
  // Laps on the old set, the sum of their ages, laps on the new set and the sum of theirs, 25 x 26
  // / 2 = 325. Small whole numbers are exact in doubles, so equality is fine.
  EXPECT_EQ(sums, (std::array<double, 4>{1.0, 5.0, 25.0, 325.0}));
}

// Three own-slope SOFT stints with deg 0, 0.3, 0.6 (b_se 0.1): mu = 0.3, the mean squared
// deviation 0.06, the sampling share 0.01 - 1/300, kappa 1 - 2/3 + 1/3, so tau2 = 0.08.
Snapshot with_soft(Snapshot s, bool cov) {
  s.stints.push_back({{"1", 1}, pace(91.0, 0.0, 0.01, 0.1, "SOFT")});
  s.stints.push_back({{"2", 1}, pace(91.0, 0.3, 0.01, 0.1, "SOFT")});
  s.stints.push_back({{"3", 1}, pace(91.0, 0.6, 0.01, 0.1, "SOFT")});
  s.stints.push_back({{"4", 1}, pace(91.0, 0.6, 0.01, 0.1, "MEDIUM")});  // only two MEDIUM own slopes
  // A nonzero error here means that the factor of 1 expected for this stint comes from the missing
  // MEDIUM target, not from a zero b_se. The HARD stint keeps 0 to cover that other case.
  s.stints.front().second.b_se = 0.02;
  if (cov) {
    StintCov c;
    c.keys = {{"1", 1}, {"2", 1}, {"3", 1}};
    c.v.assign(36, 0.0);
    // Each key owns two rows and columns, pace at 2i and slope at 2i + 1, in a 6 x 6 matrix stored
    // by rows. The slope variances equal b_se^2 = 0.01, so both ways of getting the sampling share
    // must give the same tau2.
    for (size_t i = 0; i < 3; ++i) {
      c.v[(2 * i) * 6 + 2 * i] = 0.01;
      c.v[(2 * i + 1) * 6 + 2 * i + 1] = 0.01;
    }
    s.cov = c;
  }
  return s;
}

TEST(RegretTargets, HandWorkedShrinkage) {
  for (bool cov : {false, true}) {
    SCOPED_TRACE(cov ? "sampling parts from a diagonal covariance" : "sampling parts b_se^2 - 1/ww");
    const Snapshot s = with_soft(snap(91.25, 0.0), cov);
    const DegTargets t = deg_targets(s);
    ASSERT_EQ(t.size(), 1u);  // MEDIUM has two own-slope stints: no target
    EXPECT_EQ(t[0].first, "SOFT");
    // (0.06 - 0.00667) / (2/3) = 0.08.
    EXPECT_NEAR(t[0].second.tau2, 0.08, 1e-12);
    ASSERT_EQ(t[0].second.w.size(), 3u);
    // The weight is 1 / b_se^2 = 1 / 0.01.
    EXPECT_NEAR(t[0].second.w[0].second, 100.0, 1e-9);
    // The factor is tau2 / (tau2 + b_se^2) = 0.08 / (0.08 + 0.01), about 0.89: the share of a
    // stint's own slope that is kept.
    EXPECT_NEAR(shrink(s.stints[2].second, t), 0.08 / 0.09, 1e-12);
    EXPECT_EQ(shrink(s.stints[0].second, t), 1.0);  // MEDIUM: no target
    EXPECT_EQ(shrink(s.stints[1].second, t), 1.0);  // b_se 0
  }
  // Identical deg: the spread is floored at 0.005^2.
  Snapshot flat = snap(91.25, 0.0);
  // With no deviation between the slopes, taking off the sampling share would leave a negative
  // spread, which is the case the floor catches.
  for (int i = 1; i <= 3; ++i) flat.stints.push_back({{std::to_string(i), 1}, pace(91.0, 0.2, 0.01, 0.1, "SOFT")});
  EXPECT_EQ(deg_targets(flat).at(0).second.tau2, std::pow(0.005, 2.0));
}

TEST(RegretDraws, CovarianceFuelShiftAndFloor) {
  // edit changes the snapshot and may fill lo and hi, which start empty; check then reads the
  // draws made from them.
  struct Row {
    const char* name;
    std::function<void(Snapshot&, std::optional<Snapshot>&, std::optional<Snapshot>&)> edit;
    std::function<void(const RegretDraws&)> check;
  };
  const std::vector<Row> rows = {
      {"no covariance: diagonal m_var and b_se^2",
       [](Snapshot& s, auto&, auto&) {
         s.stints[0].second.m_var = 0.04;
         s.stints[0].second.b_se = 0.01;
       },
       [](const RegretDraws& d) {
         // Two keys with pace and slope each make a 4 x 4 matrix stored by rows, so index 0 is the
         // pace variance of (44, 1) and index 5 its slope variance.
         ASSERT_EQ(d.w.size(), 16u);
         EXPECT_EQ(d.w[0], 0.04);
         EXPECT_EQ(d.w[5], std::pow(0.01, 2.0));
         for (size_t i = 0; i < 16; ++i)
           if (i != 0 && i != 5) { EXPECT_EQ(d.w[i], 0.0) << i; }
       }},
      {"a covariance lacking a key is not used",
       [](Snapshot& s, auto&, auto&) {
         s.stints[0].second.m_var = 0.04;
         // (44, 2) is missing, so neither the 1.0 nor the 0.5 may show up in w; the diagonal from
         // the stints is used instead.
         s.cov = StintCov{{{"44", 1}}, {1.0, 0.5, 0.5, 1.0}, {}, 0.0};
       },
       [](const RegretDraws& d) {
         EXPECT_EQ(d.w[0], 0.04);
         EXPECT_EQ(d.w[1], 0.0);
       }},
      {"a covariance whose matrix is short of its keys is not used (a damaged cached value)",
       [](Snapshot& s, auto&, auto&) {
         s.stints[0].second.m_var = 0.04;
         // Two keys need 4 x 4 = 16 values and only 4 are given.
         s.cov = StintCov{{{"44", 1}, {"44", 2}}, {1.0, 0.5, 0.5, 1.0}, {}, 0.0};
       },
       [](const RegretDraws& d) {
         EXPECT_EQ(d.w[0], 0.04);
         EXPECT_EQ(d.w[1], 0.0);
       }},
      {"a covariance with every key: its entries, symmetrised",
       [](Snapshot& s, auto&, auto&) {
         StintCov c;
         // The extra key in front makes the positions in the covariance differ from those in w, so
         // the entries have to be looked up by key.
         c.keys = {{"11", 1}, {"44", 1}, {"44", 2}};
         c.v.assign(36, 0.0);
         // Each entry holds its own index, row x 6 + column, so a value in w shows where it came
         // from. The matrix is not symmetric, which makes the averaging visible: 15 and 20 give
         // 17.5.
         for (size_t i = 0; i < 36; ++i) c.v[i] = static_cast<double>(i);
         s.cov = c;
       },
       [](const RegretDraws& d) {
         // keys (44,1), (44,2) sit at covariance positions 1 and 2: rows/columns 2..5 of 6
         EXPECT_EQ(d.w[0], 14.0);                   // v[2][2]
         EXPECT_EQ(d.w[1], (15.0 + 20.0) / 2.0);    // v[2][3], v[3][2]
         EXPECT_EQ(d.w[3], (17.0 + 32.0) / 2.0);    // v[2][5], v[5][2]
         EXPECT_EQ(d.w[15], 35.0);                  // v[5][5]
       }},
      {"no lo or hi: zero fuel shift", [](Snapshot&, auto&, auto&) {},
       [](const RegretDraws& d) { EXPECT_EQ(d.dtheta, std::vector<double>(4, 0.0)); }},
      {"lo and hi: half their differences",
       [](Snapshot& s, std::optional<Snapshot>& lo, std::optional<Snapshot>& hi) {
         // Both copies are taken before the edits, so only the entries changed below differ: (90.5
         // - 89.0) / 2 = 0.75 for the first pace and (0.2 - 0.0) / 2 = 0.1 for the second slope.
         lo = s;
         hi = s;
         lo->stints[0].second.m = 89.0;
         hi->stints[0].second.m = 90.5;
         hi->stints[1].second.b = 0.2;
       },
       [](const RegretDraws& d) { EXPECT_EQ(d.dtheta, (std::vector<double>{0.75, 0.0, 0.0, 0.1})); }},
      {"hi lacking a key: zero fuel shift",
       [](Snapshot& s, std::optional<Snapshot>& lo, std::optional<Snapshot>& hi) {
         lo = s;
         hi = s;
         lo->stints[0].second.m = 89.0;
         // One missing key drops the whole shift, even for (44, 1), where the pace alone would
         // give (90.0 - 89.0) / 2 = 0.5.
         hi->stints.pop_back();
       },
       [](const RegretDraws& d) { EXPECT_EQ(d.dtheta, std::vector<double>(4, 0.0)); }},
      {"a negative deg is floored at +0.0, a NaN kept",
       [](Snapshot& s, auto&, auto&) {
         s.stints[0].second.b = -0.2;
         s.stints[1].second.b = std::nan("");
       },
       [](const RegretDraws& d) {
         ASSERT_EQ(d.b0.size(), 2u);
         EXPECT_EQ(d.b0[0], 0.0);
         // EXPECT_EQ takes -0.0 for 0.0, so the sign is checked on its own, here for the point
         // slope and below for the first drawn one.
         EXPECT_FALSE(std::signbit(d.b0[0]));
         EXPECT_TRUE(std::isnan(d.b0[1]));
         EXPECT_FALSE(std::signbit(d.b_f[0]));
       }},
      {"the seed text: snapshot lap, windows kept, first key",
       [](Snapshot&, auto&, auto&) {},
       [](const RegretDraws& d) { EXPECT_EQ(d.seed, 3609627132u); }},  // zlib.crc32(b"regret:30:1:('44', 1)")
      {"target stints are keyed and their compound's mean is a row of M",
       [](Snapshot& s, auto&, auto&) { s = with_soft(s, false); },
       [](const RegretDraws& d) {
         // The three SOFT stints plus the two of the window. Driver 4's MEDIUM stint has no target
         // and stays out, and the first key is now (1, 1), which changes the seed.
         ASSERT_EQ(d.keys.size(), 5u);
         EXPECT_EQ(d.keys.front(), (StintKey{"1", 1}));
         EXPECT_EQ(d.seed, 3440565036u);  // zlib.crc32(b"regret:30:1:('1', 1)")
         ASSERT_EQ(d.mt.size(), 10u);
         // Odd positions are slopes. The three SOFT weights are equal, so each takes 100 / 300 of
         // the mean.
         for (size_t j : {1u, 3u, 5u}) EXPECT_NEAR(d.mt[j], 1.0 / 3.0, 1e-15);
         EXPECT_EQ(d.mt[7], 0.0);  // (44, 1) is MEDIUM
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from the same snapshot with no lo or hi, so the edits don't add up.
    Snapshot s = snap(91.25, 0.0);
    std::optional<Snapshot> lo, hi;
    r.edit(s, lo, hi);
    auto d = regret_draws(race(), s, lo, hi, STOP);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->windows.size(), 1u);
    r.check(*d);
  }
}

TEST(RegretFailures, BadInputGivesNoResult) {
  // An unfitted stint: no result, no error.
  Snapshot s = snap(91.25, 0.0);
  // Drops (44, 2), leaving the window without a fitted pace for the new set.
  s.stints.pop_back();
  auto out = regret(race(), s, std::nullopt, std::nullopt, STOP);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  out = regret(race(), snap(91.25, 0.0), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  out = regret(race(), snap(91.25, 0.0), std::nullopt, std::nullopt, {{"44", 12, false}});  // no stint change
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);  // both stints 1: a stop the lap facts don't show still has a window
}

TEST(RegretFailures, EigenvaluesDidNotConverge) {
  testing::LapackShim shim;
  // Makes the eigensolver report a failure. Unlike the missing stint and the empty stop list
  // above, this must come back as an error, with the text NumPy uses, and not as an empty result.
  testing::LapackShim::faults().dsyevd = true;
  auto out = regret(race(), snap(91.25, 0.0), std::nullopt, std::nullopt, STOP);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Eigenvalues did not converge");
}

}  // namespace
}  // namespace kvt::strategy
