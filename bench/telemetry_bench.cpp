// The telemetry build of the real 2025 Mexico City Qualifying (347k car-data samples, 4.6k
// car-data and 4.7k position messages, 307 lap facts): reading both cached topics, parsing,
// the intake and the segmentation with its lap bounds. Setup writes the cache from the raw
// streams and builds the lap facts once, outside the timing.
// Counters: rows/s of built telemetry rows, and the process's peak RSS.
#include "tables/telemetry.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_mexico.h"
#include "feed/cache.h"
#include "tables/laps.h"
#include "tables/telemetry_segments.h"

namespace {

const std::string& SESSION = kvt::bench::MEXICO_SESSION;

// A data root holding the session's CarData and Position tables, as a pull leaves them.
const std::filesystem::path& root() { return kvt::bench::mexico_root(); }

using kvt::bench::peak_rss_mb;

// The session's lap facts, built once.
const kvt::laps::Laps& lap_facts() { return kvt::bench::mexico_laps(); }

void BM_Build(benchmark::State& state) {
  const auto& r = root();
  const auto& lf = lap_facts();
  size_t rows = 0;
  for (auto _ : state) {
    auto built = kvt::telemetry::build(SESSION, r, lf);
    if (!built) state.SkipWithError(built.error().message().c_str());
    else rows = built->first.len();
    benchmark::DoNotOptimize(built);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The segmentation alone, on a buffer filled once.
void BM_Segments(benchmark::State& state) {
  kvt::telemetry::Samples s;
  for (const char* topic : {"CarData", "Position"}) {
    auto msgs = kvt::cache::read_messages(SESSION, topic, root());
    for (const auto& [t, m] : *msgs) {
      auto ok = std::string(topic) == "CarData" ? s.car_data(t, m) : s.position(m);
      if (!ok) state.SkipWithError(ok.error().message().c_str());
    }
  }
  const int64_t base = *s.base();
  const auto marks = kvt::telemetry::marks(lap_facts());
  for (auto _ : state) benchmark::DoNotOptimize(kvt::telemetry::segments(s, base, marks));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(s.car_u().size()) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Segments)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
