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

#include "graph/pool.h"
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
  // The medians sit inside 0.8-1.25; single stints scatter by the sampling error of a variance
  // over 300 replicates (about 8 %) around a returned variance that runs some 15 % low, because
  // the solved correlations come out below the truth (about 0.20, 0.065, 0.03).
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
