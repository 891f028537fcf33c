// The track model on the real 2025 Mexico City Qualifying (20 cars, ~17,000 samples each):
// the gap to the car ahead on one and two workers beside its NumPy transcription
// (tests/oracles/gap_ahead.py, np.interp per ordered pair, run by /usr/bin/python3 in the same
// command and timed inside Python, reading excluded), and the racing line with its corners,
// bends, straights and labels. Setup writes the cache from the raw streams and builds the lap
// facts and telemetry once, outside the timing.
#include "track/corners.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_mexico.h"
#include "numerics/py.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/track.h"

namespace {

struct Session {
  const kvt::telemetry::Tel& tel;
  const kvt::track::LapSet& clean;
};

const Session& session() {
  static const Session s{kvt::bench::mexico_tel(), kvt::bench::mexico_clean()};
  return s;
}

void BM_GapAhead(benchmark::State& state) {
  const auto& tel = session().tel;
  const int threads = static_cast<int>(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    auto g = kvt::track::gap_ahead(tel, kvt::track::TOW_PACE, {.threads = threads});
    n = g.size();
    benchmark::DoNotOptimize(g.gap_s.data());
  }
  state.counters["samples"] = static_cast<double>(n);
}
BENCHMARK(BM_GapAhead)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The NumPy transcription on the same rows; each iteration's time is Python's own compute time.
void BM_GapAheadNumpy(benchmark::State& state) {
  const auto& tel = session().tel;
  std::string input = kvt::py::repr_f64(kvt::track::TOW_PACE) + "\n";
  for (size_t i = 0; i < tel.len(); ++i) {
    if (!tel.lap[i] || !tel.lap_frac[i] || !std::isfinite(*tel.lap_frac[i])) continue;
    input += tel.driver[i] + "\t" + std::to_string(tel.utc[i]) + "\t" + std::to_string(*tel.lap[i]) + "\t" +
             kvt::py::repr_f64(static_cast<double>(*tel.lap_frac[i])) + "\n";
  }
  const auto file = std::filesystem::temp_directory_path() / "kvt_track_bench_gap.tsv";
  std::ofstream(file, std::ios::binary) << input;
  const std::string cmd = "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) + "/tests/oracles/gap_ahead.py' --time 1 < '" +
                          file.string() + "'";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (!p || !std::fgets(buf, sizeof buf, p)) {
      state.SkipWithError("python failed");
      if (p) pclose(p);
      return;
    }
    pclose(p);
    state.SetIterationTime(std::strtod(buf, nullptr));
  }
}
BENCHMARK(BM_GapAheadNumpy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LineCornersLabels(benchmark::State& state) {
  const auto& s = session();
  size_t records = 0;
  for (auto _ : state) {
    auto line = kvt::track::racing_line(s.tel, s.clean);
    if (!line) {
      state.SkipWithError(line.error().message().c_str());
      return;
    }
    auto cs = kvt::track::corners(*line, kvt::track::curvature(*line, kvt::track::SMOOTH_M));
    auto bs = kvt::track::bends(*line, cs);
    auto ss = kvt::track::straights(*line, cs);
    kvt::track::label(*line, cs, "65");
    kvt::track::label(*line, bs, "65");
    records = cs.size() + bs.size() + ss.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_LineCornersLabels)->Unit(benchmark::kMillisecond);

}  // namespace
