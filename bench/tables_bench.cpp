// The output tables of a 20-driver synthetic race (every catalogue node filled): assemble, save
// (nine Parquet files and metrics.json), and both together, beside DuckDB writing the same nine
// tables with COPY ... (FORMAT parquet, COMPRESSION zstd) through node (bench/tables_bench.mjs;
// its best time is the DuckDB row's manual time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_session.h"
#include "feed/cache.h"
#include "graph/tables.h"
#include "testing/synthetic_race.h"
#include "testing/tables_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt::grid;

// Measures turning a finished race into output tables and writing them to disk, then has DuckDB
// write the same tables for comparison. race_ctx() builds the filled context once and work_dir()
// the scratch folder once; the benchmarks share both. Assembling and saving are timed apart and
// together. The DuckDB run first saves our tables, since the node script takes that folder as its
// input, and then takes its time and size from the script's printed lines.
const engine::Ctx& race_ctx() {
  static const engine::Ctx ctx = engine::Ctx("bench/s", std::nullopt, false, {})
                                     .with_values(kvt::testing::catalogue_values(
                                         kvt::testing::simulate({.seed = 7, .drivers = 20, .laps = 57})));
  return ctx;
}

// Creates the folder on the first call and returns the same path afterwards. The process id in the
// name keeps two runs at once apart. The first call also sets KVT_EVIDENCE to the source tree's
// evidence folder, replacing any value from outside.
fs::path work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("kvt-tables-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    kvt::bench::remove_at_exit(d);
    ::setenv("KVT_EVIDENCE", KVT_SOURCE_DIR "/share/kvt/evidence", 1);
    return d;
  }();
  return dir;
}

void BM_Assemble(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tables::assemble(race_ctx()));
}

void BM_Save(benchmark::State& state) {
  // Assembled before the loop so that only the save is timed.
  auto t = tables::assemble(race_ctx());
  for (auto _ : state)
    if (!tables::save("s", work_dir(), t)) state.SkipWithError("save failed");
}

void BM_AssembleSave(benchmark::State& state) {
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    auto t = tables::assemble(race_ctx());
    auto dir = tables::save("s", work_dir(), t);
    if (!dir) state.SkipWithError("save failed");
  }
  // Each iteration saves to the same session folder, so the files are measured once, after the
  // loop. The extension test leaves metrics.json out.
  for (const auto& e : fs::directory_iterator(kvt::cache::out_dir("s", work_dir()) / "metrics"))
    if (e.path().extension() == ".parquet") bytes += fs::file_size(e.path());
  state.counters["parquet_kB"] = static_cast<double>(bytes) / 1e3;
}

void BM_DuckDbNine(benchmark::State& state) {
  auto t = tables::assemble(race_ctx());
  auto ours = tables::save("s", work_dir(), t);
  if (!ours) {
    state.SkipWithError("save failed");
    return;
  }
  std::string cmd = "node '" KVT_SOURCE_DIR "/bench/tables_bench.mjs' '" + ours->string() + "' '" +
                    (work_dir() / "duck").string() + "' " + std::to_string(state.range(0)) + " 20";
  double seconds = 0, bytes = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    char line[256];
    // Reads to the end of the output. Lines that aren't a word and two numbers are passed over,
    // and the last one that fits supplies the figures.
    while (p && fgets(line, sizeof line, p)) {
      // Room for the 31 characters that %31s allows plus the closing zero.
      char name[32];
      double s, b;
      if (std::sscanf(line, "%31s %lf %lf", name, &s, &b) == 3) seconds = s, bytes = b;
    }
    if (!p || pclose(p) != 0) state.SkipWithError("node bench/tables_bench.mjs failed");
    // The script's own figure, so starting node doesn't count.
    state.SetIterationTime(seconds);
  }
  state.counters["parquet_kB"] = bytes / 1e3;
  state.SetLabel("duckdb threads=" + std::to_string(state.range(0)));
}

BENCHMARK(BM_Assemble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuckDbNine)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
