// Replay throughput: the cached 2025 Mexico City Qualifying merged into one stream with
// State::apply on every delta, against the bare decode of the same session's raw streams
// (base64 + inflate + JSON parse of every topic), and the largest real recording.
// Counters: deltas/s, ns per delta, peak RSS of the process (MB) after the run.
#include <benchmark/benchmark.h>

#include "bench_session.h"
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "feed/cache.h"
#include "feed/decode.h"
#include "feed/pq.h"
#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "numerics/pyjson.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt;

const std::string& SESSION = bench::MEXICO_Q;

using bench::peak_rss_mb;

// A data root with the session cached as topic tables, as a pull writes them.
const fs::path& cache_root() { return bench::scratch_mexico_q(); }

// The largest recording, converted from its capture by the tests' script.
const fs::path& recording() { return bench::largest_recording(); }

void counters(benchmark::State& st, uint64_t per_iteration) {
  st.SetItemsProcessed(static_cast<int64_t>(per_iteration) * st.iterations());
  st.counters["deltas"] = static_cast<double>(per_iteration);
  st.counters["ns_per_delta"] = benchmark::Counter(static_cast<double>(per_iteration) * 1e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  st.counters["peak_rss_MB"] = peak_rss_mb();
}

// The reference: every raw stream of the session split into lines, ".z" payloads base64-decoded
// and inflated, and every message parsed.
void BM_BareDecode(benchmark::State& st) {
  uint64_t n = 0;
  for (auto _ : st) n = bench::bare_decode_mexico_q();
  counters(st, n);
}

// The cached session as one merged stream, every delta applied to the merged state.
void BM_ReplaySessionMerged(benchmark::State& st) {
  const fs::path& root = cache_root();
  uint64_t n = 0;
  for (auto _ : st) {
    n = 0;
    auto deltas = replay::archive(SESSION, root);
    replay::State state;
    while (auto item = (*deltas)->next()) {
      state.apply(**item);
      ++n;
    }
    benchmark::DoNotOptimize(state);
  }
  counters(st, n);
}

// The largest real recording, every delta applied.
void BM_ReplayRecordingMerged(benchmark::State& st) {
  const fs::path& file = recording();
  uint64_t n = 0;
  for (auto _ : st) {
    n = 0;
    auto deltas = replay::recording(file);
    replay::State state;
    while (auto item = (*deltas)->next()) {
      state.apply(**item);
      ++n;
    }
    benchmark::DoNotOptimize(state);
  }
  counters(st, n);
}

BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReplaySessionMerged)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReplayRecordingMerged)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
