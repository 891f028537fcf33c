// The driver's voice model: one fit of n prints of 256 (n = 10, 100, 1 000), the work a first
// radio.transcript of a driver does (outside the voices mutex), beside NumPy doing the same
// 3 000 steps on the same prints in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "radio/voice_model.h"
#include "reference_timed.h"

namespace {

constexpr uint32_t D = 256;

struct Case {
  std::vector<std::vector<double>> x;
  std::vector<bool> y;
};

// Two voices as two centres with noise, unit-length prints rounded to five decimals.
Case make(uint32_t n) {
  std::mt19937_64 rng(n);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::vector<double>> centres(2, std::vector<double>(D));
  for (auto& c : centres)
    for (double& v : c) v = noise(rng);
  Case c{std::vector<std::vector<double>>(n, std::vector<double>(D)), std::vector<bool>(n)};
  for (uint32_t i = 0; i < n; ++i) {
    c.y[i] = i % 2 == 0;
    double norm = 0;
    for (uint32_t j = 0; j < D; ++j) norm += (c.x[i][j] = centres[c.y[i] ? 0 : 1][j] + 2.0 * noise(rng)) * c.x[i][j];
    for (double& v : c.x[i]) v = std::round(v / std::sqrt(norm) * 1e5) / 1e5;
  }
  return c;
}

void BM_Fit(benchmark::State& state) {
  const Case c = make(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kvt::voice::Model::fit(c.x, c.y, 3));
}
BENCHMARK(BM_Fit)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_FitNumpy(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const Case c = make(n);
  const auto path = std::filesystem::temp_directory_path() / ("kvt_voice_fit_" + std::to_string(n) + ".bin");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&n), 4);
    out.write(reinterpret_cast<const char*>(&D), 4);
    for (const auto& row : c.x) out.write(reinterpret_cast<const char*>(row.data()), 8 * D);
    for (bool b : c.y) out.put(b ? 1 : 0);
  }
  kvt::bench::reference_timed(state, "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) +
                                         "/bench/voice_model_reference.py' '" + path.string() + "'");
  std::filesystem::remove(path);
}
BENCHMARK(BM_FitNumpy)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
