// Slope standard errors: the closed forms (hand-worked), the autocorrelation's guards, the
// per-driver noise on a small hand-built fit, and the fallbacks on synthetic races.
#include "models/stint_se.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "models/dirty_air.h"
#include "models/model.h"
#include "numerics/nd.h"
#include "numerics/nd_mat.h"
#include "testing/synthetic_race.h"
#include "track/minisectors.h"

namespace kvt {
namespace {

TEST(StintSe, HacFactorClosedForms) {
  struct Row {
    const char* name;
    std::vector<int64_t> laps;
    std::vector<double> ages;
    std::vector<double> rho;
    double sxx, factor;
  };
  const std::vector<double> rho1{0.5, 0, 0, 0, 0, 0, 0, 0};
  const Row rows[] = {
      {"laps 1-4, rho1 0.5", {1, 2, 3, 4}, {1, 2, 3, 4}, rho1, 5.0, 1.25},
      // Raw factor 1 + 2·(−2)/5 = 0.2: raised to the floor.
      {"all eight rho 0.8: floor", {1, 2, 3, 4}, {1, 2, 3, 4}, std::vector<double>(8, 0.8), 5.0, 0.25},
      // No lag-1 pair across the missing lap 12.
      {"laps 10, 11, 13, 14", {10, 11, 13, 14}, {1, 2, 4, 5}, rho1, 10.0, 1.4},
      // Ages 1, 2, 4 (mean 7/3): the only lag-2 pair is (11, 13), w = −1/3 and 5/3.
      {"laps 10, 11, 13 at lag 2", {10, 11, 13}, {1, 2, 4}, {0, 0.5, 0, 0, 0, 0, 0, 0},
       14.0 / 3.0, 1.0 + 2.0 * (0.5 * (-1.0 / 3.0) * (5.0 / 3.0)) / (14.0 / 3.0)},
      {"one tyre age", {3, 4, 5}, {7, 7, 7}, rho1, 0.0, 1.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto [sxx, f] = stint_se::hac_factor(r.laps, r.ages, r.rho);
    EXPECT_NEAR(sxx, r.sxx, 1e-12);
    EXPECT_NEAR(f, r.factor, 1e-12);
  }
}

TEST(StintSe, DecayingPoolsRisesAndClipsNegatives) {
  struct Row {
    std::vector<double> in, want;
  };
  const Row rows[] = {
      {{0.3, 0.1, 0.2, -0.1, 0, 0, 0, 0}, {0.3, 0.15, 0.15, 0, 0, 0, 0, 0}},
      {{0.1, 0.2, 0.3, 0.4, 0, 0, 0, 0}, {0.25, 0.25, 0.25, 0.25, 0, 0, 0, 0}},
      {{-0.2, -0.1, 0.5}, {0.2 / 3, 0.2 / 3, 0.2 / 3}},  // rising throughout: one block
      {{0.9, 0.85, 0.1}, {0.9, 0.85, 0.1}},              // already decaying (the 0.8 cap is lap_acf's)
      {{}, {}},
  };
  for (const Row& r : rows) {
    const auto got = stint_se::decaying(r.in);
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], r.want[i], 1e-12) << i;
  }
}

TEST(StintSe, TruncationFactors) {
  struct Row {
    double c, rejection, trunc;
    double tol;
  };
  const Row rows[] = {
      {1.0, 0.915954, 0.291125, 1e-6}, {3.0, 1.025810, 0.973337, 1e-6},
      {8.0, 1.0, 1.0, 0.0},            {8.5, 1.0, 1.0, 0.0},            {99.0, 1.0, 1.0, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.c);
    EXPECT_NEAR(stint_se::rejection_factor(r.c), r.rejection, r.tol);
    EXPECT_NEAR(stint_se::trunc_var(r.c), r.trunc, r.tol);
  }
  // The correction a driver at c = 3 gets, per unit of core².
  EXPECT_NEAR(stint_se::rejection_factor(3.0) - stint_se::trunc_var(3.0), 0.052473, 1e-6);
}

// n stints, each of `len` laps spaced `step` apart, ages 1.., residuals alternating in sign.
std::vector<stint_se::AcfStint> stints(size_t n, size_t len, int64_t step, bool one_age = false) {
  std::vector<stint_se::AcfStint> out(n);
  for (size_t s = 0; s < n; ++s)
    for (size_t i = 0; i < len; ++i) {
      out[s].laps.push_back(static_cast<int64_t>(1 + i) * step);
      out[s].ages.push_back(one_age ? 4.0 : static_cast<double>(i + 1));
      out[s].u.push_back(((i + s) % 3 == 0 ? 1.0 : -0.6) + 0.1 * static_cast<double>(i % 2));
    }
  return out;
}

TEST(StintSe, LapAcfGuardsGiveZeros) {
  const std::vector<double> zeros(8, 0.0);
  struct Row {
    const char* name;
    std::vector<stint_se::AcfStint> in;
  };
  auto silent = stints(10, 6, 1);
  for (auto& s : silent)
    for (double& u : s.u) u = 0.0;
  const Row rows[] = {
      {"59 laps in qualifying stints", stints(9, 6, 1)},           // 54 laps
      {"stints of 5 laps never count", stints(20, 5, 1)},          // 100 laps, none qualifies
      {"one tyre age never counts", stints(12, 8, 1, true)},
      {"t[0] = 0", silent},
      {"no lag pairs: singular moments", stints(10, 7, 9)},
  };
  for (const Row& r : rows) EXPECT_EQ(stint_se::lap_acf(r.in), zeros) << r.name;
  // The same shapes past the guards do produce correlations (negative ones clip to 0, so only
  // the length is certain).
  EXPECT_EQ(stint_se::lap_acf(stints(10, 6, 1)).size(), 8u);
}

// Residuals that wander slowly along each stint correlate far above 0.8 at lag 1 once the
// stint's line is taken out; the solved value is capped at 0.8 exactly, and the decaying sequence
// stays under it.
TEST(StintSe, LapAcfCapsEachCorrelationAtPointEight) {
  std::vector<stint_se::AcfStint> in(8);
  for (size_t s = 0; s < in.size(); ++s)
    for (size_t i = 0; i < 12; ++i) {
      in[s].laps.push_back(static_cast<int64_t>(i) + 2);
      in[s].ages.push_back(static_cast<double>(i + 1));
      in[s].u.push_back(std::sin(0.45 * static_cast<double>(i) + 1.3 * static_cast<double>(s)));
    }
  const auto rho = stint_se::lap_acf(in);
  ASSERT_EQ(rho.size(), 8u);
  EXPECT_EQ(rho[0], 0.8);
  EXPECT_EQ(rho[1], 0.8);
  for (double r : rho) EXPECT_LE(r, 0.8);
}

// The moment-matching system written with the dense matrices, products and traces: the
// reference for lap_acf's shortcut through the lag structure, which must give the same bits.
std::vector<double> dense_acf(const std::vector<stint_se::AcfStint>& stints) {
  constexpr size_t K = stint_se::MAX_LAG + 1;
  std::vector<double> t(K, 0.0);
  std::vector<std::vector<double>> c(K, std::vector<double>(K, 0.0));
  size_t used = 0;
  for (const auto& s : stints) {
    const size_t n = s.laps.size();
    if (n < stint_se::MIN_ACF_LAPS) continue;
    const auto [lo, hi] = std::minmax_element(s.ages.begin(), s.ages.end());
    if (*lo == *hi) continue;
    nd::Mat z = nd::Mat::zeros(n, 2);
    for (size_t i = 0; i < n; ++i) {
      z.set(i, 0, 1.0);
      z.set(i, 1, s.ages[i]);
    }
    auto x = nd::solve(z.gram(), z.t());
    if (!x) continue;
    const nd::Mat m = nd::Mat::eye(n).sub(z.mm(*x));
    std::vector<nd::Mat> l(K), tj(K);
    for (size_t k = 0; k < K; ++k) {
      l[k] = nd::Mat::zeros(n, n);
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
          if (s.laps[j] == s.laps[i] + static_cast<int64_t>(k)) l[k].set(i, j, 1.0);
    }
    for (size_t j = 1; j < K; ++j) tj[j] = l[j].add(l[j].t());
    for (size_t k = 0; k < K; ++k) {
      t[k] += nd::dot(nd::vecmat(s.u, l[k]), s.u);
      const nd::Mat p = l[k].mm(m);
      c[k][0] += p.trace();
      for (size_t j = 1; j < K; ++j) c[k][j] += p.mm(tj[j]).mm(m).trace();
    }
    used += n;
  }
  const std::vector<double> none(stint_se::MAX_LAG, 0.0);
  if (used < 60 || t[0] <= 0.0) return none;
  nd::Mat a = nd::Mat::zeros(stint_se::MAX_LAG, stint_se::MAX_LAG);
  std::vector<double> b(stint_se::MAX_LAG);
  for (size_t k = 1; k < K; ++k) {
    for (size_t j = 1; j < K; ++j) a.set(k - 1, j - 1, t[k] * c[0][j] - t[0] * c[k][j]);
    b[k - 1] = t[0] * c[k][0] - t[k] * c[0][0];
  }
  auto rho = nd::solve_v(a, b);
  if (!rho) return none;
  std::vector<double> out = stint_se::decaying(*rho);
  for (double& r : out) r = std::min(r, stint_se::RHO_MAX);
  return out;
}

// Seeded stints with gaps in their laps (a lap the fit dropped, a lap outside the lags), uneven
// tyre ages and AR(1)-like residuals, and a stint with a repeated lap (the dense path itself):
// the same bits as the dense products, in the solved correlations and the slopes' errors.
TEST(StintSe, LapAcfSameBitsAsTheDenseProducts) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<stint_se::AcfStint> in(5 + seed % 4);
    for (size_t s = 0; s < in.size(); ++s) {
      const size_t n = 6 + (rng() % 25);
      int64_t lap = 2 + static_cast<int64_t>(rng() % 10);
      double age = static_cast<double>(rng() % 4), u = 0.0;
      for (size_t i = 0; i < n; ++i) {
        in[s].laps.push_back(lap);
        in[s].ages.push_back(age);
        u = 0.5 * u + unit(rng);
        in[s].u.push_back(u);
        const uint32_t step = rng() % 10;
        lap += step < 7 ? 1 : step < 9 ? 2 : 11;
        age += step < 8 ? 1.0 : 2.0;
      }
    }
    if (seed % 3 == 0) in[0].laps[3] = in[0].laps[2];  // a repeated lap
    const auto want = dense_acf(in);
    const auto got = stint_se::lap_acf(in);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_EQ(std::bit_cast<uint64_t>(got[k]), std::bit_cast<uint64_t>(want[k])) << "lag " << k + 1;
  }
}

// Four drivers on laps 2..9 (ages 1..8), one own-slope stint each, residuals given per driver.
struct Hand {
  model::Fit fit;
  laps::Laps laps;
};

Hand hand(const std::vector<std::vector<double>>& res, double sigma) {
  Hand h;
  h.fit.sigma = sigma;
  for (size_t d = 0; d < res.size(); ++d) {
    const std::string driver = std::to_string(d + 1);
    h.fit.stints.push_back({driver, 1, "MEDIUM", 8, 90.0, 0.05, 0.01, false});
    for (size_t i = 0; i < res[d].size(); ++i) {
      const int64_t lap = static_cast<int64_t>(i) + 2;
      h.fit.laps.push_back({driver, lap, true, 90.0, res[d][i]});
      laps::Lap l;
      l.driver = driver;
      l.lap = lap;
      l.stint = 1;
      l.tyre_age = static_cast<int64_t>(i) + 1;
      l.clean = true;
      h.laps.push_back(l);
    }
  }
  return h;
}

// The variance a driver gets from RSS over nu and its clean residuals, at session scale 0.014826.
double with_truncation(double rss, double nu, std::vector<double> clean, double mad) {
  const double core = minisectors::mad_factor(clean.size()) * 1.4826 * mad;
  const double c = 3.0 * 0.014826 / core;
  return rss / nu + core * core * (stint_se::rejection_factor(c) - stint_se::trunc_var(c));
}

TEST(StintSe, DriverNoiseOnAHandBuiltFit) {
  // Residuals chosen so every median is plain: the 32 residuals' MAD is 0.01 (session scale
  // 0.014826); "quiet" has median 0 and MAD 0.01, "flat" MAD 0.
  const std::vector<double> quiet{0.01, -0.01, 0.02, -0.02, 0.01, -0.01, 0.0, 0.0};
  const std::vector<double> flat{0.0, 0.0, 0.0, 0.0, 0.0, 0.3, -0.2, 0.1};
  const double rss_quiet = 4 * 0.0001 + 2 * 0.0004;
  const double rss_flat = 0.09 + 0.04 + 0.01;
  // nu = 8 laps − 2 parameters − 8 × 1/4 (four cars share every lap effect) = 4.
  {
    Hand h = hand({quiet, quiet, quiet, flat}, 0.1);
    const auto v = stint_se::driver_noise(h.fit, h.laps, std::nullopt);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].first, "1");
    EXPECT_NEAR(v[0].second, with_truncation(rss_quiet, 4.0, quiet, 0.01), 1e-15) << "quiet";
    // A robust scale of 0: the cut of 99 scales makes both factors 1, so RSS / nu.
    EXPECT_DOUBLE_EQ(v[3].second, rss_flat / 4.0) << "flat";
  }
  {
    // A clean lap the refit dropped (lap 10, not used) joins the driver's clean residuals (9:
    // mad_factor(9)) but not RSS, n or the runs.
    Hand h = hand({quiet, quiet, quiet, quiet}, 0.1);
    h.fit.laps.push_back({"1", 10, false, 90.0, 0.0});
    laps::Lap l = h.laps.front();
    l.lap = 10;
    h.laps.push_back(l);
    const auto v = stint_se::driver_noise(h.fit, h.laps, std::nullopt);
    std::vector<double> nine = quiet;
    nine.push_back(0.0);
    // Nine values: median 0, deviations 0 ×3, 0.01 ×4, 0.02 ×2 -> MAD 0.01; session MAD stays 0.01.
    EXPECT_NEAR(v[0].second, with_truncation(rss_quiet, 4.0, nine, 0.01), 1e-15);
    EXPECT_NEAR(v[1].second, with_truncation(rss_quiet, 4.0, quiet, 0.01), 1e-15);
  }
  {
    // Four laps each: nu = 4 − 2 − 4 × 1/4 = 1 < 3, so sigma² × rejection_factor(3 × scale / sigma).
    const std::vector<double> four{0.01, -0.01, 0.02, -0.02};
    Hand h = hand({four, four, four, four}, 0.1);
    const auto v = stint_se::driver_noise(h.fit, h.laps, std::nullopt);
    // 16 residuals: median 0, deviations 0.01 ×8 and 0.02 ×8 -> MAD 0.015.
    const double want = 0.1 * 0.1 * stint_se::rejection_factor(3.0 * (1.4826 * 0.015) / 0.1);
    for (const auto& [d, x] : v) EXPECT_NEAR(x, want, 1e-17) << d;
    h.fit.sigma = 0.0;
    for (const auto& [d, x] : stint_se::driver_noise(h.fit, h.laps, std::nullopt)) EXPECT_EQ(x, 0.0) << d;
  }
}

// Five clean residuals are enough for a driver's own robust scale and so for the truncation
// correction. With ten cars on every lap and pooled stints, five laps leave nu = 5 − 1 − 5/10 =
// 3.5 degrees of freedom, so the correction shows (with four laps nu is always below 3).
TEST(StintSe, FiveCleanResidualsGetTheTruncationCorrection) {
  const std::vector<double> five{0.01, -0.01, 0.02, -0.02, 0.0};
  Hand h = hand(std::vector<std::vector<double>>(10, five), 0.1);
  for (auto& s : h.fit.stints) s.pooled = true;
  const auto v = stint_se::driver_noise(h.fit, h.laps, std::nullopt);
  ASSERT_EQ(v.size(), 10u);
  // The 50 residuals' MAD and each driver's are 0.01: the session scale is 0.014826.
  const double rss = 2 * 0.0001 + 2 * 0.0004;
  EXPECT_NEAR(v[0].second, with_truncation(rss, 3.5, five, 0.01), 1e-15);
  EXPECT_GT(v[0].second, rss / 3.5 + 1e-6);
}

// A seeded race with the model fitted the way the pace pack fits it.
struct Fitted {
  laps::Laps laps;
  model::Fit fit;
};

Fitted fitted(testing::RaceSpec setup) {
  Fitted f;
  f.laps = testing::lap_facts(testing::simulate(setup));
  auto fit = model::fit(dirty_air::with_gap_start(f.laps), setup.fuel_s_per_lap, dirty_air::field());
  EXPECT_TRUE(fit && *fit);
  if (fit && *fit) f.fit = **fit;
  return f;
}

TEST(StintSe, EveryFittedStintGetsAFiniteValue) {
  const Fitted race = fitted({.seed = 5, .sigma_s = 0.2, .ar1 = 0.4});
  auto other = testing::simulate({.seed = 6, .drivers = 6, .sigma_s = 0.2});
  struct Row {
    const char* name;
    model::Fit fit;
    laps::Laps laps;
    bool own_values;  // every stint gets exactly its deg_se
  };
  model::Fit zero_sigma = race.fit;
  zero_sigma.sigma = 0.0;
  const Row rows[] = {
      {"the fit and its laps", race.fit, race.laps, false},
      {"no lap facts: no runs", race.fit, {}, true},
      {"sigma 0", zero_sigma, race.laps, true},
      {"lap facts of another race", race.fit, testing::lap_facts(other), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto ses = stint_se::slope_ses(r.fit, r.laps);
    ASSERT_EQ(ses.size(), r.fit.stints.size());
    for (const auto& s : r.fit.stints) {
      auto it = ses.find({s.driver, s.stint});
      ASSERT_NE(it, ses.end()) << s.driver << "/" << s.stint;
      EXPECT_TRUE(std::isfinite(it->second));
      if (r.own_values) { EXPECT_EQ(it->second, s.deg_se); }
    }
  }
}

TEST(StintSe, PooledStintsOfACompoundShareOneValue) {
  const Fitted race = fitted({.seed = 7, .sigma_s = 0.2});
  const auto ses = stint_se::slope_ses(race.fit, race.laps);
  std::map<std::string, std::set<double>> by_compound;
  for (const auto& s : race.fit.stints)
    if (s.pooled) by_compound[s.compound].insert(ses.at({s.driver, s.stint}));
  ASSERT_FALSE(by_compound.empty());
  for (const auto& [c, values] : by_compound) EXPECT_EQ(values.size(), 1u) << c;
}

TEST(StintSe, UncorrelatedShortRaceAddsOnlyDriverNoise) {
  // Two cars over 26 laps: the own-slope stints hold under 60 laps, so every correlation is 0
  // and an own stint's error is sqrt(v / sxx + max(deg_se² − sigma² / sxx, 0)).
  const Fitted race = fitted({.seed = 3, .drivers = 2, .laps = 26, .sigma_s = 0.2, .safety_car = false});
  std::map<std::string, double> none;
  EXPECT_EQ(stint_se::session_acf(race.fit, race.laps, none), std::vector<double>(8, 0.0));
  std::map<std::string, double> v;
  for (const auto& [d, x] : stint_se::driver_noise(race.fit, race.laps, std::nullopt)) v[d] = x;
  const auto ses = stint_se::slope_ses(race.fit, race.laps);
  std::map<std::pair<std::string, int64_t>, std::vector<double>> ages;
  for (const auto& p : race.fit.laps) {
    if (!p.used) continue;
    for (const auto& l : race.laps)
      if (l.driver == p.driver && l.lap == p.lap && l.clean) ages[{l.driver, *l.stint}].push_back(static_cast<double>(*l.tyre_age));
  }
  int checked = 0;
  for (const auto& s : race.fit.stints) {
    if (s.pooled) continue;
    const auto& a = ages.at({s.driver, s.stint});
    double mean = 0, sxx = 0;
    for (double x : a) mean += x / static_cast<double>(a.size());
    for (double x : a) sxx += (x - mean) * (x - mean);
    const double rest = std::max(s.deg_se * s.deg_se - race.fit.sigma * race.fit.sigma / sxx, 0.0);
    EXPECT_NEAR(ses.at({s.driver, s.stint}), std::sqrt(v.at(s.driver) / sxx + rest), 1e-12) << s.driver;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace kvt
