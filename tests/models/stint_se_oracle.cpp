// Slope standard errors against outside references: the truncated-normal variance against
// SciPy, and on 200 seeded races with AR(1) lap noise within stints and per-driver noise levels,
// the session's lag-1 correlation and the coverage of 95 % intervals (the model's own deg_se
// under-covers there, which is what these errors add).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/pool.h"
#include "models/dirty_air.h"
#include "models/model.h"
#include "models/stint_se.h"
#include "numerics/py.h"
#include "testing/synthetic_race.h"
#include "testing/testing.h"

namespace kvt {
namespace {

// SciPy's truncnorm variance over the cuts from 0.01 to 8, to 1e-14. Below 0.01 SciPy's own value
// loses about 1e-14 to cancellation, so those cuts are checked against a 50-digit evaluation of
// the same closed form instead (to 1e-15).
TEST(StintSeOracle, TruncVarMatchesScipyTruncnorm) {
  std::vector<double> cs;
  for (int i = 1; i < 4000; ++i) cs.push_back(8.0 * i / 4000.0);
  cs.insert(cs.end(), {1e-3, 4e-3, 0.01, 0.1, 7.999, 7.9999999});
  std::string in;
  for (double c : cs) in += py::repr_f64(c) + "\n";
  const std::string script = R"(import sys
from decimal import Decimal as D, getcontext
from scipy.stats import truncnorm
getcontext().prec = 50
PI = D('3.14159265358979323846264338327950288419716939937510')
def erf(x):
    s, t, n = D(0), x, 0
    while True:
        term = t / (2 * n + 1)
        s += term
        if abs(term) < D(10) ** -45:
            return s * 2 / PI.sqrt()
        n += 1
        t = -t * x * x / n
for line in sys.stdin:
    c = float(line)
    if c >= 0.01:
        print(repr(float(truncnorm(-c, c).var())), 1e-14)
    else:
        x = D(c)
        phi = (-(x * x) / 2).exp() / (2 * PI).sqrt()
        print(repr(float(1 - 2 * x * phi / erf(x / D(2).sqrt()))), 1e-15)
)";
  testing::TempDir dir;
  testing::write_file(dir / "t.py", script);
  int code = -1;
  const std::string out = testing::run(testing::python() + " '" + (dir / "t.py").string() + "'", in, &code);
  ASSERT_EQ(code, 0) << out.substr(0, 500);
  std::istringstream lines(out);
  double worst = 0.0;
  for (double c : cs) {
    double want, tol;
    ASSERT_TRUE(lines >> want >> tol);
    const double d = std::fabs(stint_se::trunc_var(c) - want);
    EXPECT_LE(d, tol) << "c = " << c;
    worst = std::max(worst, d);
  }
  std::printf("trunc_var against the references: worst difference %.3g over %zu cuts\n", worst, cs.size());
}

// AR(1) lap noise with coefficient 0.5 within every stint (restarting at the stint's first lap).
// Even seeds: every driver at sigma 0.1 s, odd seeds at 0.3 s; a mixed race has half the field
// at 0.1 s and half at 0.3 s.
testing::RaceSpec ar1_race(uint64_t seed, bool mixed) {
  testing::RaceSpec setup{.seed = seed, .sigma_s = mixed || seed % 2 == 0 ? 0.1 : 0.3};
  if (mixed)
    for (int d = 0; d < setup.drivers; ++d) setup.driver_sigma_factor.push_back(d % 2 == 0 ? 1.0 : 3.0);
  for (int k = 1; k < setup.laps; ++k) setup.stint_noise_acf.push_back(std::pow(0.5, k));
  return setup;
}

struct Coverage {
  int64_t stints = 0;
  int64_t own_se = 0;    // true slope inside slope ± 1.96 slope_ses
  int64_t model_se = 0;  // inside slope ± 1.96 deg_se
  double rho1 = 0.0;
  bool rho1_near = false;
};

Result<Coverage> one_race(uint64_t seed, bool mixed) {
  const testing::RaceSpec setup = ar1_race(seed, mixed);
  const auto race = testing::simulate(setup);
  const auto laps = testing::lap_facts(race);
  auto fit = model::fit(dirty_air::with_gap_start(laps), setup.fuel_s_per_lap, dirty_air::field());
  if (!fit) return std::unexpected(fit.error());
  if (!*fit) return fail("no fit for seed " + std::to_string(seed));
  const model::Fit& f = **fit;
  Coverage c;
  const auto ses = stint_se::slope_ses(f, laps);
  std::map<std::string, double> sd;
  for (const auto& [d, v] : stint_se::driver_noise(f, laps, std::nullopt))
    if (v > 0.0) sd[d] = std::sqrt(v);
  c.rho1 = stint_se::session_acf(f, laps, sd)[0];
  c.rho1_near = std::fabs(c.rho1 - 0.5) <= 0.1;
  std::map<std::pair<std::string, int64_t>, const testing::StintTruth*> truth;
  for (const auto& t : race.stints) truth[{t.driver, t.stint}] = &t;
  for (const auto& s : f.stints) {
    const testing::StintTruth* t = truth.at({s.driver, s.stint});
    if (t->pooled != s.pooled) continue;  // the refit moved the stint across the own-slope line
    const double b = t->deg_s_per_lap;
    const double err = std::fabs(s.deg_s_per_lap - b);
    ++c.stints;
    c.own_se += err <= 1.96 * ses.at({s.driver, s.stint});
    c.model_se += err <= 1.96 * s.deg_se;
  }
  return c;
}

Coverage coverage(size_t races, bool mixed) {
  std::vector<uint64_t> seeds;
  for (uint64_t s = 1; s <= races; ++s) seeds.push_back(1000 + s);
  auto all = pool::map(seeds, [&](const uint64_t& seed) { return one_race(seed, mixed); });
  EXPECT_TRUE(all) << all.error().message();
  Coverage total;
  if (!all) return total;
  double rho_sum = 0.0;
  int rho_near = 0;
  for (const Coverage& c : *all) {
    total.stints += c.stints;
    total.own_se += c.own_se;
    total.model_se += c.model_se;
    rho_sum += c.rho1;
    rho_near += c.rho1_near;
  }
  const double n = static_cast<double>(total.stints);
  std::printf("%s, %zu races, %lld stints: 95%% intervals from slope_ses cover %.1f %%, from deg_se %.1f %%; "
              "lag-1 correlation mean %.3f (truth 0.5), within 0.1 in %d races\n",
              mixed ? "mixed field 0.1/0.3 s" : "sigma 0.1 or 0.3 s", races, static_cast<long long>(total.stints),
              100 * static_cast<double>(total.own_se) / n, 100 * static_cast<double>(total.model_se) / n,
              rho_sum / static_cast<double>(races), rho_near);
  total.rho1 = rho_sum / static_cast<double>(races);
  total.rho1_near = rho_near >= static_cast<int>(races * 3 / 4);
  return total;
}

TEST(StintSeOracle, CoverageOverTwoHundredAr1Races) {
  const Coverage c = coverage(200, false);
  const double ours = static_cast<double>(c.own_se) / static_cast<double>(c.stints);
  const double model = static_cast<double>(c.model_se) / static_cast<double>(c.stints);
  EXPECT_GE(ours, 0.91);
  EXPECT_LE(ours, 0.98);
  EXPECT_LT(model, ours - 0.05) << "the model's own error should under-cover correlated noise";
  EXPECT_NEAR(c.rho1, 0.5, 0.1);
  EXPECT_TRUE(c.rho1_near) << "lag-1 correlation within 0.1 in under 3/4 of the races";
}

// Half the field three times noisier: the refit's cut takes a share of the noisy drivers' laps,
// which pulls the correlation estimate down and the coverage just under the band. Reported,
// held only to beating the model's own error.
TEST(StintSeOracle, CoverageInAMixedField) {
  const Coverage c = coverage(100, true);
  const double ours = static_cast<double>(c.own_se) / static_cast<double>(c.stints);
  const double model = static_cast<double>(c.model_se) / static_cast<double>(c.stints);
  EXPECT_GE(ours, 0.85);
  EXPECT_LT(model, ours - 0.05);
}

}  // namespace
}  // namespace kvt
