// The stint covariance on synthetic races: its keys and shape, the pooled slopes' shared rows,
// the layout check against the model's own errors, the covariate columns, the noise moments'
// fallbacks and scaling, and every input it must refuse without an error.
#include "models/strategy_cov.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "models/dirty_air.h"
#include "models/model.h"
#include "testing/synthetic_race.h"

namespace kvt {
namespace {

// The rows stay beside their fit because stint_cov takes both and gives nothing when they don't
// belong together.
struct Fitted {
  std::vector<model::MRow> rows;
  model::Fit fit;
};

// Simulates the race and fits it either with start gaps and the dirty_air::field() covariates or
// with neither, so rows and model always match. A failed fit is reported by EXPECT, and the caller
// then gets a default Fit rather than an abort.
Fitted fitted(const testing::RaceSpec& setup, bool banded = true) {
  Fitted f;
  const auto laps = testing::lap_facts(testing::simulate(setup));
  f.rows = banded ? dirty_air::with_gap_start(laps) : dirty_air::rows(laps);
  auto fit = banded ? model::fit(f.rows, setup.fuel_s_per_lap, dirty_air::field())
                    : model::fit(f.rows, setup.fuel_s_per_lap);
  EXPECT_TRUE(fit && *fit);
  if (fit && *fit) f.fit = **fit;
  return f;
}

const testing::RaceSpec RACE{.seed = 11, .drivers = 12, .laps = 40, .sigma_s = 0.2};

TEST(StintCov, KeysInByteOrderAndOneBlockPerStint) {
  const Fitted f = fitted(RACE);
  const auto cov = strategy::stint_cov(f.rows, f.fit, true);
  ASSERT_TRUE(cov);
  std::vector<strategy::StintKey> want;
  for (const auto& s : f.fit.stints) want.emplace_back(s.driver, s.stint);
  std::sort(want.begin(), want.end());
  // Equality also rules out a missing or doubled stint, as want holds one entry per fitted stint.
  EXPECT_EQ(cov->keys, want);
  // Driver "10" sorts before "2".
  auto pos = [&](const std::string& d) {
    return std::find_if(cov->keys.begin(), cov->keys.end(), [&](const auto& k) { return k.first == d; }) - cov->keys.begin();
  };
  EXPECT_LT(pos("10"), pos("2"));
  const size_t k = cov->keys.size();
  // v is a flat square matrix with 2k rows and 2k columns, two for each key, which makes 4k²
  // values.
  ASSERT_EQ(cov->v.size(), 4 * k * k);
  EXPECT_EQ(cov->rho.size(), 3u);
  EXPECT_GT(cov->s2, 0.0);
  // Entry i * 2k + i is on the diagonal: with k = 2 these are entries 0, 5, 10 and 15. Each is a
  // variance and must be above 0.
  for (size_t i = 0; i < 2 * k; ++i) EXPECT_GT(cov->v[i * 2 * k + i], 0.0) << i;
  const auto index = cov->index();
  for (size_t i = 0; i < k; ++i) EXPECT_EQ(index.at(cov->keys[i]), i);
  // The slope variance is the model's deg_se² scaled by s2/sigma² when there is no correlation;
  // with it, of the same order.
  for (const auto& s : f.fit.stints) {
    const size_t i = index.at({s.driver, s.stint});
    // Row and column 2i + 1 belong to the slope of stint i. With k = 3 and i = 1 this reads entry
    // 3 * 6 + 3 = 21.
    const double vb = cov->v[(2 * i + 1) * 2 * k + 2 * i + 1];
    // The limits of 0.25 and 4 on the variance allow a factor of two either way on the standard
    // error.
    EXPECT_GT(vb, 0.25 * s.deg_se * s.deg_se) << s.driver << "/" << s.stint;
    EXPECT_LT(vb, 4.0 * s.deg_se * s.deg_se) << s.driver << "/" << s.stint;
  }
}

TEST(StintCov, PooledStintsOfACompoundShareTheirSlopeRows) {
  const Fitted f = fitted(RACE);
  const auto cov = strategy::stint_cov(f.rows, f.fit, true);
  ASSERT_TRUE(cov);
  const auto index = cov->index();
  const size_t w = 2 * cov->keys.size();
  // Positions in cov->keys of the pooled stints, grouped by compound; each group's first entry is
  // the one the others are compared with.
  std::map<std::string, std::vector<size_t>> pooled;
  for (const auto& s : f.fit.stints)
    if (s.pooled) pooled[s.compound].push_back(index.at({s.driver, s.stint}));
  int pairs = 0;
  for (const auto& [c, is] : pooled)
    for (size_t a = 1; a < is.size(); ++a) {
      ++pairs;
      for (size_t col = 0; col < w; ++col) {
        const double x = cov->v[(2 * is[0] + 1) * w + col], y = cov->v[(2 * is[a] + 1) * w + col];
        // The tolerance is relative with a floor: an x of 1e-3 allows 1e-15, while an x of 0 still
        // allows 1e-18.
        EXPECT_NEAR(x, y, 1e-12 * std::max(std::fabs(x), 1e-6)) << c << " column " << col;
      }
    }
  // Without this the test would pass with nothing compared if no compound had two pooled stints.
  EXPECT_GT(pairs, 0);
}

TEST(StintCov, LayoutCheckAndCovariateColumns) {
  const Fitted banded = fitted(RACE);
  const Fitted plain = fitted(RACE, false);
  // Same field size and race length as RACE with another seed, so the refusal can't rest on those
  // two settings differing.
  const Fitted other = fitted({.seed = 12, .drivers = 12, .laps = 40, .sigma_s = 0.2});
  struct Row {
    const char* name;
    const std::vector<model::MRow>& rows;
    const model::Fit& fit;
    bool banded;
    bool present;
  };
  const Row rows[] = {
      {"the fit's own rows", banded.rows, banded.fit, true, true},
      {"a banded fit read without its covariate columns", banded.rows, banded.fit, false, false},
      {"a fit without covariates", plain.rows, plain.fit, false, true},
      // Rows without start gaps are all clear air: banded adds no column.
      {"no start gaps, banded", plain.rows, plain.fit, true, true},
      {"rows of another race", other.rows, banded.fit, true, false},
  };
  for (const Row& r : rows) EXPECT_EQ(strategy::stint_cov(r.rows, r.fit, r.banded).has_value(), r.present) << r.name;
  const auto a = strategy::stint_cov(plain.rows, plain.fit, false);
  const auto b = strategy::stint_cov(plain.rows, plain.fit, true);
  ASSERT_TRUE(a && b);
  // Exact equality is meant: with no column added, both calls must do the same arithmetic.
  EXPECT_EQ(a->v, b->v);
}

TEST(StintCov, LayoutToleranceFollowsTheSlopeError) {
  // deg_se at or above 1e-3: relative 1e-6; below: absolute 1e-9.
  struct Row {
    const char* name;
    double sigma_s;
    double shift;  // times the tolerance
    bool present;
  };
  const Row rows[] = {
      {"large se, within", 0.2, 0.5, true},
      {"large se, beyond", 0.2, 2.0, false},
      {"tiny se, within", 2e-6, 0.5, true},
      {"tiny se, beyond", 2e-6, 2.0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fitted f = fitted({.seed = 11, .drivers = 12, .laps = 40, .sigma_s = r.sigma_s, .tax_lt1_s = 0.0, .tax_1_2_s = 0.0});
    model::StintFit& s = f.fit.stints.front();
    // Makes sure the noise level puts deg_se on the intended side of 1e-3; otherwise a case would
    // test the other tolerance.
    ASSERT_EQ(s.deg_se < 1e-3, r.sigma_s < 1e-3) << s.deg_se;
    // Moves one stint's error by a multiple of the tolerance. A deg_se of 0.004 has a tolerance of
    // 4e-9, so a shift of 0.5 adds 2e-9 and passes, while 2.0 adds 8e-9 and must be refused.
    s.deg_se += r.shift * 1e-6 * std::max(s.deg_se, 1e-3);
    EXPECT_EQ(strategy::stint_cov(f.rows, f.fit, true).has_value(), r.present);
  }
}

TEST(StintCov, RefusesWhatItCannotForm) {
  const Fitted f = fitted(RACE);
  // Each copy below breaks one thing only, so a refusal points to that cause.
  model::Fit unused = f.fit;
  for (auto& p : unused.laps) p.used = false;
  model::Fit missing_stint = f.fit;
  // The rows and laps of the removed stint stay, so used laps now refer to a stint with no fit.
  missing_stint.stints.pop_back();
  model::Fit zero_sigma = f.fit;
  zero_sigma.sigma = 0.0;
  struct Row {
    const char* name;
    std::vector<model::MRow> rows;
    const model::Fit& fit;
  };
  const Row rows[] = {
      {"no rows", {}, f.fit},
      {"no used lap", f.rows, unused},
      {"a used lap in an unfitted stint", f.rows, missing_stint},
      {"sigma 0", f.rows, zero_sigma},
  };
  for (const Row& r : rows) EXPECT_FALSE(strategy::stint_cov(r.rows, r.fit, true)) << r.name;
}

TEST(StintCov, NoiseMomentsScaleAndFallBack) {
  struct Row {
    const char* name;
    std::vector<double> x;
    double sigma;
    double s2;
    std::vector<double> rho;
  };
  // x holds the variance and then three lagged moments; rho is each moment over the variance,
  // shrunk when the absolute values sum to more than 0.5. In the first case 0.4 + 0.3 + 0.1 = 0.8,
  // so the factor is 0.5 / 0.8 = 0.625 and 0.4 becomes 0.25. The negative moment shows that sizes
  // are summed, not signed values.
  const Row rows[] = {
      {"scaled to 0.5", {1.0, 0.4, 0.3, -0.1}, 0.3, 1.0, {0.25, 0.1875, -0.0625}},
      {"exactly 0.5 kept", {2.0, 0.5, 0.3, 0.2}, 0.3, 2.0, {0.25, 0.15, 0.1}},
      {"within", {0.04, 0.01, 0.004, 0.002}, 0.3, 0.04, {0.25, 0.1, 0.05}},
      {"variance 0: sigma²", {0.0, 0.009, 0.0, 0.0}, 0.3, 0.09, {0.1, 0.0, 0.0}},
      {"variance below 0: sigma², then scaled", {-1.0, 0.09, 0.0, 0.0}, 0.3, 0.09, {0.5, 0.0, 0.0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto n = strategy::noise_of(r.x, r.sigma);
    EXPECT_NEAR(n.s2, r.s2, 1e-15);
    ASSERT_EQ(n.rho.size(), 3u);
    for (size_t h = 0; h < 3; ++h) EXPECT_NEAR(n.rho[h], r.rho[h], 1e-15) << h;
  }
}

}  // namespace
}  // namespace kvt
