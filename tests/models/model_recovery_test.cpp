// The stint model on synthetic races whose truth is known: exact recovery without noise, the
// coverage of the slope intervals and the outlier cut with noise, the dirty-air taxes, and the
// same bytes from fits run on several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/dirty_air.h"
#include "models/model.h"
#include "models/model_solver.h"
#include "testing/synthetic_race.h"

namespace kvt {
namespace {

using testing::RaceSpec;
using testing::RaceTruth;

model::Fit fit_of(const RaceTruth& race, const model::Covariates& cov = dirty_air::field()) {
  auto rows = dirty_air::with_gap_start(testing::lap_facts(race));
  auto f = model::fit(rows, race.setup.fuel_s_per_lap, cov);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  EXPECT_TRUE(f && f->has_value());
  return f && *f ? **f : model::Fit{};
}

void expect_rel(double got, double want, double rel, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), rel * std::max(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

TEST(ModelRecovery, NoiseFreeRacesGiveTheirTruthBack) {
  struct Row {
    const char* name;
    RaceSpec setup;
  };
  const Row rows[] = {
      {"20x57", RaceSpec{.seed = 7}},
      {"26x78", RaceSpec{.seed = 11, .drivers = 26, .laps = 78}},
      {"no safety car", RaceSpec{.seed = 3, .safety_car = false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RaceTruth race = testing::simulate(row.setup);
    const model::Fit fit = fit_of(race);
    ASSERT_EQ(fit.stints.size(), race.stints.size());
    EXPECT_EQ(fit.dropped, 0u);
    // The field effects sit on the fuel line through the fit's row-weighted mean lap; the
    // stints' bases take up the difference from the truth's reference lap.
    int64_t num = 0, den = 0;
    for (const auto& e : fit.lap_effects) {
      num += e.lap * e.n;
      den += e.n;
    }
    const double lbar = static_cast<double>(num) / static_cast<double>(den);
    const double f = row.setup.fuel_s_per_lap;
    const double ref = static_cast<double>(row.setup.laps + 1) / 2.0;
    for (const auto& e : fit.lap_effects)
      expect_rel(e.g_s, -f * (static_cast<double>(e.lap) - lbar), 1e-9, "g at lap " + std::to_string(e.lap));
    std::map<model::SKey, const testing::StintTruth*> truth;
    for (const auto& s : race.stints) truth[{s.driver, s.stint}] = &s;
    for (const auto& s : fit.stints) {
      const auto* t = truth.at({s.driver, s.stint});
      const std::string what = s.driver + "/" + std::to_string(s.stint);
      EXPECT_EQ(s.pooled, t->pooled) << what;
      EXPECT_EQ(s.compound, t->compound) << what;
      expect_rel(s.deg_s_per_lap, t->deg_s_per_lap, 1e-9, "slope of " + what);
      expect_rel(s.base_s, t->base_s - f * (lbar - ref), 1e-9, "base of " + what);
    }
    ASSERT_TRUE(fit.coef.contains("tax<1"));
    ASSERT_TRUE(fit.coef.contains("tax1-2"));
    expect_rel(fit.coef.at("tax<1").first, row.setup.tax_lt1_s, 1e-9, "tax<1");
    expect_rel(fit.coef.at("tax1-2").first, row.setup.tax_1_2_s, 1e-9, "tax1-2");
    EXPECT_LT(fit.sigma, 1e-9);
    // Pooled stints exist and share their compound's slope.
    size_t pooled = 0;
    for (const auto& s : fit.stints) pooled += s.pooled;
    EXPECT_GT(pooled, 0u);
  }
}

// Over 200 seeded races with Gaussian noise of 0.15 s, the 95 % intervals of the stint slopes
// cover the truth about 95 % of the time; laps pushed 10 sigma off are all cut, few others are.
TEST(ModelRecovery, SlopeIntervalsCoverAndOutliersAreCut) {
  size_t covered = 0, total = 0, outliers = 0, outliers_cut = 0, normal = 0, normal_cut = 0;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    RaceSpec setup{.seed = 1000 + seed, .sigma_s = 0.15, .outlier_share = 0.01};
    const RaceTruth race = testing::simulate(setup);
    const model::Fit fit = fit_of(race);
    std::map<model::SKey, const testing::StintTruth*> truth;
    for (const auto& s : race.stints) truth[{s.driver, s.stint}] = &s;
    for (const auto& s : fit.stints) {
      const auto* t = truth.at({s.driver, s.stint});
      ++total;
      covered += std::fabs(s.deg_s_per_lap - t->deg_s_per_lap) <= 1.96 * s.deg_se;
    }
    std::map<std::pair<std::string, int64_t>, bool> outlier;
    for (const auto& c : race.timeline)
      if (c.clean) outlier[{c.driver, c.lap}] = c.outlier;
    for (const auto& p : fit.laps) {
      auto it = outlier.find({p.driver, p.lap});
      if (it == outlier.end()) continue;
      if (it->second) {
        ++outliers;
        outliers_cut += !p.used;
      } else {
        ++normal;
        normal_cut += !p.used;
      }
    }
  }
  ASSERT_GT(total, 9000u);
  const double coverage = static_cast<double>(covered) / static_cast<double>(total);
  EXPECT_GE(coverage, 0.935) << covered << " of " << total;
  EXPECT_LE(coverage, 0.965) << covered << " of " << total;
  EXPECT_GT(outliers, 500u);
  EXPECT_EQ(outliers_cut, outliers);
  EXPECT_LT(static_cast<double>(normal_cut), 0.01 * static_cast<double>(normal)) << normal_cut << " of " << normal;
  RecordProperty("coverage", std::to_string(coverage));
  std::printf("slope coverage %zu/%zu = %.4f; normal laps cut %zu/%zu\n", covered, total, coverage, normal_cut, normal);
}

// The track's evolution beside the fuel line. The field effects take its shape; its lap-to-lap
// trend over the fitted laps cannot be told from tyre wear (a linear term in the lap is one in
// each stint's tyre age plus a constant), so the fit's fuel line decides it and the slopes take
// the rest: without noise every slope is its truth plus the evolution's row-weighted trend,
// exactly; a linear evolution of -0.02 s/lap moves every slope by -0.02 and leaves the field
// effects' differences from the fuel line alone. With noise, an evolution without a trend of its
// own (rubbering in, then a hotter track) leaves the slopes recovered within their errors.
TEST(ModelRecovery, TrackEvolutionBesideTheFuelLine) {
  const int laps = 57;
  auto trendless = [&](double amplitude) {
    std::vector<double> e(laps);
    for (int l = 1; l <= laps; ++l)
      e[static_cast<size_t>(l - 1)] = -amplitude * (1.0 - std::exp(-(l - 1) / 8.0)) + amplitude * 0.6 * (l - 1.0) / (laps - 1.0);
    // Take away its own least-squares line over the laps.
    double ml = 0, me = 0;
    for (int l = 1; l <= laps; ++l) ml += l, me += e[static_cast<size_t>(l - 1)];
    ml /= laps;
    me /= laps;
    double sxx = 0, sxy = 0;
    for (int l = 1; l <= laps; ++l) sxx += (l - ml) * (l - ml), sxy += (l - ml) * (e[static_cast<size_t>(l - 1)] - me);
    for (int l = 1; l <= laps; ++l) e[static_cast<size_t>(l - 1)] -= sxy / sxx * (l - ml);
    return e;
  };
  std::vector<double> linear(laps);
  for (int l = 1; l <= laps; ++l) linear[static_cast<size_t>(l - 1)] = -0.02 * l;

  // Noise-free: slope = truth + the evolution's row-weighted trend over the fit's laps.
  for (const auto& [name, evo] : {std::pair<const char*, std::vector<double>>{"trendless", trendless(0.8)},
                                  {"linear", linear}}) {
    SCOPED_TRACE(name);
    const RaceTruth race = testing::simulate({.seed = 7, .laps = laps, .evolution_s = evo});
    const RaceTruth plain = testing::simulate({.seed = 7, .laps = laps});
    const model::Fit fit = fit_of(race), base = fit_of(plain);
    double num = 0, den = 0, wn = 0, wl = 0;
    for (const auto& e : fit.lap_effects) wn += static_cast<double>(e.n), wl += static_cast<double>(e.n * e.lap);
    const double lbar = wl / wn;
    for (const auto& e : fit.lap_effects) {
      const double d = static_cast<double>(e.lap) - lbar;
      num += static_cast<double>(e.n) * d * evo[static_cast<size_t>(e.lap - 1)];
      den += static_cast<double>(e.n) * d * d;
    }
    const double trend = num / den;
    if (std::string_view(name) == "linear") { EXPECT_NEAR(trend, -0.02, 1e-12); }
    else { EXPECT_LT(std::fabs(trend), 0.002); }
    std::map<model::SKey, const testing::StintTruth*> truth;
    for (const auto& s : race.stints) truth[{s.driver, s.stint}] = &s;
    ASSERT_EQ(fit.stints.size(), base.stints.size());
    for (size_t i = 0; i < fit.stints.size(); ++i) {
      const auto& s = fit.stints[i];
      expect_rel(s.deg_s_per_lap, truth.at({s.driver, s.stint})->deg_s_per_lap + trend, 1e-9, s.driver + "/" + std::to_string(s.stint));
      expect_rel(s.deg_s_per_lap - base.stints[i].deg_s_per_lap, trend, 1e-9, "shift of " + s.driver);
    }
    // The field effects carry the evolution less its row-weighted level and trend.
    double level = 0;
    for (const auto& e : fit.lap_effects) level += static_cast<double>(e.n) * evo[static_cast<size_t>(e.lap - 1)];
    level /= wn;
    ASSERT_EQ(fit.lap_effects.size(), base.lap_effects.size());
    for (size_t i = 0; i < fit.lap_effects.size(); ++i) {
      const auto& e = fit.lap_effects[i];
      const double want = evo[static_cast<size_t>(e.lap - 1)] - level - trend * (static_cast<double>(e.lap) - lbar);
      expect_rel(e.g_s - base.lap_effects[i].g_s, want, 1e-9, "g at lap " + std::to_string(e.lap));
    }
  }

  // With noise: slopes, fuel and a trendless evolution of 0.8 s; the 95 % intervals cover as they
  // do on the same races without it.
  size_t covered = 0, covered_plain = 0, total = 0;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    for (bool evolving : {true, false}) {
      RaceSpec setup{.seed = 3000 + seed, .laps = laps, .sigma_s = 0.15};
      if (evolving) setup.evolution_s = trendless(0.8);
      const RaceTruth race = testing::simulate(setup);
      const model::Fit fit = fit_of(race);
      std::map<model::SKey, const testing::StintTruth*> truth;
      for (const auto& s : race.stints) truth[{s.driver, s.stint}] = &s;
      for (const auto& s : fit.stints) {
        const bool in = std::fabs(s.deg_s_per_lap - truth.at({s.driver, s.stint})->deg_s_per_lap) <= 1.96 * s.deg_se;
        if (evolving) {
          ++total;
          covered += in;
        } else {
          covered_plain += in;
        }
      }
    }
  }
  ASSERT_GT(total, 2500u);
  const double coverage = static_cast<double>(covered) / static_cast<double>(total);
  const double plain = static_cast<double>(covered_plain) / static_cast<double>(total);
  std::printf("slopes within 1.96 se: %.4f beside a trendless evolution, %.4f without (%zu stints)\n", coverage, plain, total);
  EXPECT_GE(coverage, 0.915);
  EXPECT_LE(coverage, 0.975);
  EXPECT_LE(std::fabs(coverage - plain), 0.01);
}

TEST(ModelRecovery, DirtyAirTaxesComeBackWithinTwoStandardErrors) {
  for (uint64_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE(seed);
    RaceSpec setup{.seed = seed, .sigma_s = 0.15};
    const RaceTruth race = testing::simulate(setup);
    const model::Fit fit = fit_of(race);
    ASSERT_TRUE(fit.coef.contains("tax<1") && fit.coef.contains("tax1-2"));
    const auto [lt1, lt1_se] = fit.coef.at("tax<1");
    const auto [near, near_se] = fit.coef.at("tax1-2");
    EXPECT_LE(std::fabs(lt1 - 0.40), 2.0 * lt1_se) << lt1 << " +- " << lt1_se;
    EXPECT_LE(std::fabs(near - 0.15), 2.0 * near_se) << near << " +- " << near_se;
  }
}

TEST(ModelRecovery, EligibleDriversGetTheirOwnTax) {
  RaceSpec setup{.seed = 31, .sigma_s = 0.15};
  const RaceTruth race = testing::simulate(setup);
  const auto lap_facts = testing::lap_facts(race);
  const auto rows = dirty_air::with_gap_start(lap_facts);
  const model::Fit fit = fit_of(race);
  std::map<std::pair<std::string, int64_t>, const model::MRow*> by_pair;
  for (const auto& r : rows) by_pair[{r.driver, r.lap}] = &r;
  std::vector<dirty_air::UsedLap> used;
  for (const auto& p : fit.laps)
    if (p.used) {
      const auto* r = by_pair.at({p.driver, p.lap});
      used.emplace_back(r->driver, r->stint, r->gap_start);
    }
  const auto set = dirty_air::eligible(used);
  ASSERT_FALSE(set.empty());
  ASSERT_LT(set.size(), race.drivers.size()) << "every driver eligible: the other term goes untested";
  auto per = model::fit(rows, setup.fuel_s_per_lap, dirty_air::per_driver(set));
  ASSERT_TRUE(per && *per);
  std::set<std::string> names;
  for (const auto& [name, c] : (*per)->coef) names.insert(name);
  for (const auto& d : set) EXPECT_TRUE(names.contains("tax<1:" + d)) << d;
  EXPECT_TRUE(names.contains("tax<1:other"));
  EXPECT_TRUE(names.contains("tax1-2"));
  EXPECT_FALSE(names.contains("tax<1"));
  EXPECT_EQ(names.size(), set.size() + 2);
}

// A fit of the same rows is the same on every thread: compare every double's bits.
std::string bits(const model::Fit& f) {
  std::string out;
  auto put = [&](double x) { out.append(reinterpret_cast<const char*>(&x), sizeof x); };
  put(f.sigma);
  for (const auto& s : f.stints) {
    put(s.base_s);
    put(s.deg_s_per_lap);
    put(s.deg_se);
  }
  for (const auto& e : f.lap_effects) put(e.g_s);
  for (const auto& p : f.laps) {
    put(p.fitted_s.value_or(-1.0));
    put(p.residual_s.value_or(-1.0));
  }
  for (const auto& [name, c] : f.coef) {
    out += name;
    put(c.first);
    put(c.second);
  }
  return out;
}

TEST(ModelRecovery, FitsOnManyThreadsAgreeToTheBit) {
  const RaceTruth race = testing::simulate(RaceSpec{.seed = 5, .sigma_s = 0.15, .outlier_share = 0.01});
  const auto rows = dirty_air::with_gap_start(testing::lap_facts(race));
  auto one = model::fit(rows, 0.0454, dirty_air::field());
  ASSERT_TRUE(one && *one);
  const std::string want = bits(**one);
  for (unsigned workers : {1u, 2u, 8u}) {
    std::vector<std::string> got(workers);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
      pool.emplace_back([&, w] {
        auto f = model::fit(rows, 0.0454, dirty_air::field());
        if (f && *f) got[w] = bits(**f);
      });
    for (auto& t : pool) t.join();
    for (unsigned w = 0; w < workers; ++w) EXPECT_EQ(got[w], want) << workers << " workers, worker " << w;
  }
}

// The standard errors' shortcut is the full substitution's entry, bit for bit, on every column.
TEST(ModelRecovery, InverseDiagonalIsTheUnitSolvesEntry) {
  const RaceTruth race = testing::simulate(RaceSpec{.seed = 13, .sigma_s = 0.15});
  std::vector<model::MRow> sel;
  const auto cov = dirty_air::field();
  for (auto r : dirty_air::with_gap_start(testing::lap_facts(race)))
    if (r.clean && r.lap_time && r.stint && r.tyre_age) {
      r.cov = cov(r);
      sel.push_back(r);
    }
  auto sys = model::bordered(sel, 0.0454);
  ASSERT_TRUE(sys);
  auto f = model::lu(sys->k);
  ASSERT_TRUE(f);
  const size_t q = sys->k.size();
  std::vector<double> unit(q, 0.0);
  for (size_t j = 0; j < q; ++j) {
    unit[j] = 1.0;
    const double want = model::lu_solve(*f, unit)[j];
    unit[j] = 0.0;
    const double got = model::inverse_diagonal(*f, j);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "column " << j << ": " << got << " vs " << want;
  }
}

}  // namespace
}  // namespace kvt
