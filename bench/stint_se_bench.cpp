// The slope standard errors of a 20 × 57 race and the stint covariance at about 500, 1,000 and
// 1,500 used laps, with the peak resident size of each call, beside numpy doing the
// covariance's dense products at the same sizes through the same reference BLAS.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "reference_timed.h"
#include "models/dirty_air.h"
#include "models/model.h"
#include "models/stint_se.h"
#include "models/strategy_cov.h"
#include "testing/synthetic_race.h"

namespace {

using namespace kvt;

struct Race {
  laps::Laps laps;
  std::vector<model::MRow> rows;
  model::Fit fit;
  size_t used = 0;
  size_t params = 0;
};

const Race& race(int64_t size) {
  static std::map<int64_t, Race> cache;
  Race& r = cache[size];
  if (!r.rows.empty()) return r;
  testing::RaceSpec setup{.seed = 9, .sigma_s = 0.15, .ar1 = 0.3};
  if (size == 500) setup.drivers = 10;
  if (size == 1500) {
    setup.drivers = 26;
    setup.laps = 66;
  }
  r.laps = testing::lap_facts(testing::simulate(setup));
  r.rows = dirty_air::with_gap_start(r.laps);
  r.fit = **model::fit(r.rows, setup.fuel_s_per_lap, dirty_air::field());
  for (const auto& p : r.fit.laps) r.used += p.used;
  r.params = r.fit.params;
  return r;
}

double peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_StintCov(benchmark::State& state) {
  const Race& r = race(state.range(0));
  reset_peak();
  for (auto _ : state) benchmark::DoNotOptimize(strategy::stint_cov(r.rows, r.fit, true));
  state.counters["peak_MB"] = peak_mb();
  state.SetLabel("n=" + std::to_string(r.used));
}

void BM_SlopeSes(benchmark::State& state) {
  const Race& r = race(1000);
  reset_peak();
  for (auto _ : state) benchmark::DoNotOptimize(stint_se::slope_ses(r.fit, r.laps));
  state.counters["peak_MB"] = peak_mb();
  state.SetLabel("20x57 n=" + std::to_string(r.used));
}

// numpy's dense products at the same n and a comparable column count, timed inside CPython.
void BM_NumpyStintCov(benchmark::State& state) {
  const Race& r = race(state.range(0));
  // Columns of the rebuilt layout: bases, slopes and lap effects, about twice the free parameters' share.
  const size_t p = r.fit.stints.size() * 2 + r.fit.lap_effects.size() + r.fit.coef.size();
  const std::string cmd = "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) + "/bench/stint_cov_reference.py' " +
                          std::to_string(r.used) + " " + std::to_string(p);
  kvt::bench::reference_timed(state, cmd);
  state.SetLabel("n=" + std::to_string(r.used) + " p~" + std::to_string(p));
}

BENCHMARK(BM_StintCov)->Arg(500)->Arg(1000)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyStintCov)->Arg(500)->Arg(1000)->Arg(1500)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SlopeSes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
