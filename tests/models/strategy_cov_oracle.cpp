// The stint covariance against the spread of its own estimates: 300 replicates of one race that
// differ only in their lap noise, the returned variances against the empirical ones. Also: the
// same bytes at 1, 2 and 8 workers, and the peak resident memory at about 1,500 used laps.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/pool.h"
#include "models/dirty_air.h"
#include "models/model.h"
#include "models/strategy_cov.h"
#include "numerics/pymath.h"
#include "testing/synthetic_race.h"

namespace kvt {
namespace {

using Key = strategy::StintKey;

// One replicate: every stint's estimated (m, b) and the returned covariance's diagonal.
struct Replicate {
  std::map<Key, std::pair<double, double>> est;
  std::map<Key, std::pair<double, double>> var;
  std::vector<double> rho;
};

// Ten cars over 40 laps with no dirty-air tax (fitted without covariates), so the design is the
// same in every replicate; only the noise seed changes.
testing::RaceSpec replicate_race(uint64_t noise_seed, std::vector<double> acf) {
  testing::RaceSpec setup{.seed = 21, .drivers = 10, .laps = 40, .sigma_s = 0.2, .tax_lt1_s = 0.0, .tax_1_2_s = 0.0};
  setup.stint_noise_acf = std::move(acf);
  setup.noise_seed = noise_seed;
  return setup;
}

Result<Replicate> replicate(uint64_t noise_seed, const std::vector<double>& acf) {
  const testing::RaceSpec setup = replicate_race(noise_seed, acf);
  const auto rows = dirty_air::rows(testing::lap_facts(testing::simulate(setup)));
  auto fit = model::fit(rows, setup.fuel_s_per_lap);
  if (!fit) return std::unexpected(fit.error());
  if (!*fit) return fail("no fit");
  const model::Fit& f = **fit;
  auto cov = strategy::stint_cov(rows, f, false);
  if (!cov) return fail("no covariance for noise seed " + std::to_string(noise_seed));
  std::map<Key, std::vector<double>> ages;
  for (const auto& p : f.laps)
    if (p.used)
      for (const auto& r : rows)
        if (r.driver == p.driver && r.lap == p.lap) ages[{r.driver, *r.stint}].push_back(static_cast<double>(*r.tyre_age));
  Replicate out;
  const size_t w = 2 * cov->keys.size();
  const auto index = cov->index();
  for (const auto& s : f.stints) {
    const Key k{s.driver, s.stint};
    const size_t i = index.at(k);
    out.est[k] = {s.base_s + s.deg_s_per_lap * pymath::fmean(ages.at(k)), s.deg_s_per_lap};
    out.var[k] = {cov->v[2 * i * w + 2 * i], cov->v[(2 * i + 1) * w + 2 * i + 1]};
  }
  out.rho = cov->rho;
  return out;
}

struct Ratios {
  std::vector<double> m, b;
  std::vector<double> rho;  // mean returned correlations
};

Ratios ratios(const std::vector<double>& acf) {
  std::vector<uint64_t> seeds;
  for (uint64_t s = 1; s <= 300; ++s) seeds.push_back(5000 + s);
  auto all = pool::map(seeds, [&](const uint64_t& s) { return replicate(s, acf); });
  EXPECT_TRUE(all) << all.error().message();
  Ratios out;
  if (!all) return out;
  out.rho.assign(3, 0.0);
  std::map<Key, std::vector<std::pair<double, double>>> est, var;
  for (const Replicate& r : *all) {
    for (const auto& [k, e] : r.est) est[k].push_back(e);
    for (const auto& [k, v] : r.var) var[k].push_back(v);
    for (size_t h = 0; h < 3; ++h) out.rho[h] += r.rho[h] / static_cast<double>(all->size());
  }
  for (const auto& [k, es] : est) {
    if (es.size() != all->size()) continue;  // a stint the refit moved in some replicates
    double mm = 0, mb = 0, vm = 0, vb = 0, cm = 0, cb = 0;
    const double n = static_cast<double>(es.size());
    for (const auto& [m, b] : es) {
      mm += m / n;
      mb += b / n;
    }
    for (const auto& [m, b] : es) {
      vm += (m - mm) * (m - mm) / (n - 1);
      vb += (b - mb) * (b - mb) / (n - 1);
    }
    for (const auto& [m, b] : var.at(k)) {
      cm += m / n;
      cb += b / n;
    }
    out.m.push_back(vm / cm);
    out.b.push_back(vb / cb);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char* name, const Ratios& r) {
  std::printf("%s: %zu stints, empirical / returned variance of m median %.3f [%.3f, %.3f], of b median %.3f "
              "[%.3f, %.3f]; mean rho %.3f %.3f %.3f\n",
              name, r.m.size(), median(r.m), *std::min_element(r.m.begin(), r.m.end()),
              *std::max_element(r.m.begin(), r.m.end()), median(r.b), *std::min_element(r.b.begin(), r.b.end()),
              *std::max_element(r.b.begin(), r.b.end()), r.rho[0], r.rho[1], r.rho[2]);
}

TEST(StintCovOracle, VariancesMatchTheSpreadOfThreeHundredReplicates) {
  // Correlation only at lags 1-3, summing to 0.4: inside what the covariance models.
  const Ratios r = ratios({0.25, 0.1, 0.05});
  ASSERT_FALSE(r.m.empty());
  report("lags 1-3 (0.25, 0.1, 0.05)", r);
  // The medians sit inside 0.8-1.25, at about 1.17 for these seeds. Most of that is the
  // sampling error of 300 replicates, one error shared by every stint: the stints' estimates all
  // lean on the same few laps that only a few cars ran clean (the pit-stop laps), so their
  // ratios move together; 3,000 replicates give about 1.07. The rest is the refit: it trims the
  // residuals at 3 robust scales, which leaves s2 about 6 % below the lap noise's variance, and
  // it drops a different few laps in about seven replicates of ten, which spreads the estimates
  // beyond the one design's sandwich. The solved correlations (about 0.21, 0.07, 0.03 against
  // 0.25, 0.1, 0.05) are not the cause: in this race those heavy laps enter the estimates with
  // alternating signs, so positive correlation lowers the variances; the true correlations give
  // smaller returned variances, none at all larger ones. The sandwich itself is checked against
  // the directly computed covariance of a fixed design below.
  EXPECT_GE(median(r.m), 0.8);
  EXPECT_LE(median(r.m), 1.25);
  EXPECT_GE(median(r.b), 0.8);
  EXPECT_LE(median(r.b), 1.25);
  for (double x : r.m) EXPECT_TRUE(x >= 0.8 && x <= 1.4) << "m ratio " << x;
  for (double x : r.b) EXPECT_TRUE(x >= 0.8 && x <= 1.4) << "b ratio " << x;
}

TEST(StintCovOracle, Ar1NoiseBeyondThreeLagsIsReported) {
  // AR(1) 0.5: correlation beyond lag 3 is outside what the covariance models; the ratios are
  // reported, and held only to a factor of two.
  std::vector<double> acf;
  for (int k = 1; k < 40; ++k) acf.push_back(std::pow(0.5, k));
  const Ratios r = ratios(acf);
  ASSERT_FALSE(r.m.empty());
  report("AR(1) 0.5", r);
  EXPECT_GT(median(r.m), 0.5);
  EXPECT_LT(median(r.m), 2.0);
}

// The sandwich against the covariance computed directly. A race whose stints carry strong lap
// noise correlation (0.3 at lag 1, 0.1 at lag 2): every estimate is linear in the lap times for
// the design the fit keeps, so its sensitivity to each used lap is a difference of two fits of
// the noise-free race, and the true covariance of a stint's (m, b) is the quadratic form of
// those sensitivities with the noise's covariance. The returned variances, from the noise and
// correlations solved on one noisy draw of the race, meet it; the independent-noise variances
// (the correlation terms dropped) fall about 40 % short.
TEST(StintCovOracle, SandwichMatchesTheCovarianceOfAStronglyCorrelatedRace) {
  const std::vector<double> acf{0.3, 0.1};
  const double sigma = 0.2;
  auto race = [&](double noise) {
    testing::RaceSpec setup{.seed = 41, .drivers = 20, .laps = 57, .sigma_s = noise, .tax_lt1_s = 0.0, .tax_1_2_s = 0.0};
    setup.stint_noise_acf = acf;
    setup.noise_seed = 1041;
    return dirty_air::rows(testing::lap_facts(testing::simulate(setup)));
  };
  const double fuel = testing::RaceSpec{}.fuel_s_per_lap;
  // Every stint's (m, b) as the snapshot defines them: the pace at the mean age of its used laps.
  auto estimates = [&](const std::vector<model::MRow>& rows) -> Result<std::map<Key, std::pair<double, double>>> {
    auto fit = model::fit(rows, fuel);
    if (!fit) return std::unexpected(fit.error());
    if (!*fit) return fail("no fit");
    std::map<std::pair<std::string, int64_t>, const model::MRow*> by_lap;
    for (const auto& r : rows) by_lap[{r.driver, r.lap}] = &r;
    std::map<Key, std::vector<double>> ages;
    for (const auto& p : (*fit)->laps)
      if (p.used) {
        const model::MRow* r = by_lap.at({p.driver, p.lap});
        ages[{r->driver, *r->stint}].push_back(static_cast<double>(*r->tyre_age));
      }
    std::map<Key, std::pair<double, double>> out;
    for (const auto& s : (*fit)->stints)
      out[{s.driver, s.stint}] = {s.base_s + s.deg_s_per_lap * pymath::fmean(ages.at({s.driver, s.stint})), s.deg_s_per_lap};
    return out;
  };

  const auto clean = race(0.0);
  auto at_zero = estimates(clean);
  ASSERT_TRUE(at_zero) << at_zero.error().message();
  auto base_fit = model::fit(clean, fuel);
  ASSERT_TRUE(base_fit && *base_fit);
  std::map<std::pair<std::string, int64_t>, size_t> row_of;
  for (size_t i = 0; i < clean.size(); ++i) row_of[{clean[i].driver, clean[i].lap}] = i;
  std::vector<size_t> used;
  for (const auto& p : (*base_fit)->laps)
    if (p.used) used.push_back(row_of.at({p.driver, p.lap}));
  // A nudge well inside the cut (3 ms), so the fit keeps every lap.
  constexpr double NUDGE = 1e-3;
  auto sens = pool::map(used, [&](const size_t& i) -> Result<std::map<Key, std::pair<double, double>>> {
    auto rows = clean;
    *rows[i].lap_time += NUDGE;
    auto e = estimates(rows);
    if (!e) return e;
    for (auto& [k, v] : *e)
      v = {(v.first - at_zero->at(k).first) / NUDGE, (v.second - at_zero->at(k).second) / NUDGE};
    return e;
  });
  ASSERT_TRUE(sens) << sens.error().message();
  auto corr = [&](size_t a, size_t b) {
    const model::MRow& x = clean[used[a]];
    const model::MRow& y = clean[used[b]];
    if (x.driver != y.driver || *x.stint != *y.stint) return 0.0;
    const auto h = static_cast<size_t>(std::llabs(x.lap - y.lap));
    return h == 0 ? 1.0 : h <= acf.size() ? acf[h - 1] : 0.0;
  };

  const auto noisy = race(sigma);
  auto fit = model::fit(noisy, fuel);
  ASSERT_TRUE(fit && *fit);
  const auto cov = strategy::stint_cov(noisy, **fit, false);
  ASSERT_TRUE(cov);
  const auto index = cov->index();
  const size_t w = 2 * cov->keys.size();
  std::vector<double> ratio_m, ratio_b, indep_m, indep_b;
  for (const auto& [key, unused] : *at_zero) {
    double tm = 0.0, tb = 0.0, im = 0.0, ib = 0.0;
    for (size_t a = 0; a < used.size(); ++a) {
      const auto& ca = (*sens)[a].at(key);
      im += sigma * sigma * ca.first * ca.first;
      ib += sigma * sigma * ca.second * ca.second;
      for (size_t b = 0; b < used.size(); ++b) {
        const double r = corr(a, b);
        if (r == 0.0) continue;
        const auto& cb = (*sens)[b].at(key);
        tm += sigma * sigma * r * ca.first * cb.first;
        tb += sigma * sigma * r * ca.second * cb.second;
      }
    }
    const size_t i = index.at(key);
    ratio_m.push_back(cov->v[2 * i * w + 2 * i] / tm);
    ratio_b.push_back(cov->v[(2 * i + 1) * w + 2 * i + 1] / tb);
    indep_m.push_back(im / tm);
    indep_b.push_back(ib / tb);
  }
  std::printf("%zu stints, %zu used laps; rho %.3f %.3f %.3f, s2 %.4f: returned / true variance of m median %.3f, "
              "of b %.3f; independent / true of m %.3f, of b %.3f\n",
              ratio_m.size(), used.size(), cov->rho[0], cov->rho[1], cov->rho[2], cov->s2, median(ratio_m),
              median(ratio_b), median(indep_m), median(indep_b));
  EXPECT_GE(median(ratio_m), 0.85);
  EXPECT_LE(median(ratio_m), 1.2);
  EXPECT_GE(median(ratio_b), 0.85);
  EXPECT_LE(median(ratio_b), 1.2);
  // What the check tells apart: without the correlation terms the variances are this far off.
  EXPECT_LT(median(indep_m), 0.75);
  EXPECT_LT(median(indep_b), 0.75);
}

std::vector<model::MRow> big_rows(model::Fit& fit) {
  testing::RaceSpec setup{.seed = 31, .drivers = 26, .laps = 66, .sigma_s = 0.2, .ar1 = 0.3};
  auto rows = dirty_air::with_gap_start(testing::lap_facts(testing::simulate(setup)));
  auto f = model::fit(rows, setup.fuel_s_per_lap, dirty_air::field());
  EXPECT_TRUE(f && *f);
  if (f && *f) fit = **f;
  return rows;
}

std::string bytes(const strategy::StintCov& c) {
  std::string out(reinterpret_cast<const char*>(c.v.data()), c.v.size() * sizeof(double));
  out.append(reinterpret_cast<const char*>(c.rho.data()), c.rho.size() * sizeof(double));
  out.append(reinterpret_cast<const char*>(&c.s2), sizeof c.s2);
  return out;
}

size_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST(StintCovOracle, SameBytesAtAnyWorkerCountAndBoundedMemory) {
  model::Fit fit;
  const auto rows = big_rows(fit);
  size_t used = 0;
  for (const auto& p : fit.laps) used += p.used;
  std::printf("used laps: %zu\n", used);
  EXPECT_GE(used, 1400u);
  EXPECT_LE(used, 1600u);
  // Reset the process's peak resident size, so the reading below is this call's peak.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const size_t before = peak_rss_kb();
  std::optional<strategy::StintCov> one;
  tbb::task_arena(1).execute([&] { one = strategy::stint_cov(rows, fit, true); });
  const size_t peak = peak_rss_kb();
  ASSERT_TRUE(one);
  std::printf("peak resident size during stint_cov at %zu used laps: %.1f MB (before the call %.1f MB)\n", used,
              peak / 1024.0, before / 1024.0);
  EXPECT_LT(peak, 150u * 1024u);
  for (int workers : {2, 8}) {
    std::optional<strategy::StintCov> other;
    tbb::task_arena(workers).execute([&] { other = strategy::stint_cov(rows, fit, true); });
    ASSERT_TRUE(other);
    EXPECT_EQ(bytes(*other), bytes(*one)) << workers << " workers";
  }
}

}  // namespace
}  // namespace kvt
