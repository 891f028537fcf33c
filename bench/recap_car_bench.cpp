// The car section's cost in a recap: recap::build of the 2025 Mexico City Qualifying cold (no lap
// or telemetry tables, an empty node cache: the tables are built and the whole graph runs) and
// warm (tables fresh, every cached node served from the node cache), beside the bare decode of the
// session's 18 raw streams (base64, inflate, simdjson) in the same run.
#include <benchmark/benchmark.h>

#include "bench_session.h"
#include "feed/cache.h"
#include "recap/recap.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt;

// A fresh data root holding only the session's topic tables.
fs::path fresh_root(int n) {
  const fs::path root = fs::temp_directory_path() / ("kvt-bench-recap-car-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(n));
  fs::remove_all(root);
  const fs::path from = cache::session_dir(bench::MEXICO_Q, bench::scratch_mexico_q());
  fs::create_directories(cache::session_dir(bench::MEXICO_Q, root));
  for (const auto& e : fs::directory_iterator(from))
    if (e.path().extension() == ".parquet") fs::copy_file(e.path(), cache::session_dir(bench::MEXICO_Q, root) / e.path().filename());
  bench::remove_at_exit(root);
  return root;
}

void BM_BareDecode(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(bench::bare_decode_mexico_q());
  st.counters["peak_rss_MB"] = bench::peak_rss_mb();
}

void BM_RecapMexico(benchmark::State& st, bool warm) {
  static int n = 0;
  fs::path root = fresh_root(++n);
  if (warm && !recap::build(bench::MEXICO_Q, root)) std::abort();
  bool car = false;
  for (auto _ : st) {
    if (!warm) {
      st.PauseTiming();
      fs::remove_all(root);
      root = fresh_root(++n);
      st.ResumeTiming();
    }
    auto r = recap::build(bench::MEXICO_Q, root);
    if (!r) std::abort();
    car = r->find("car") != nullptr;
  }
  st.counters["car"] = car;
  st.counters["peak_rss_MB"] = bench::peak_rss_mb();
}

}  // namespace

BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_RecapMexico, cold, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_RecapMexico, warm, true)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
