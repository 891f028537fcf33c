// The stint model on the synthetic 20 x 57 and 26 x 78 races: a whole fit (two solves with
// their standard errors), one solve, the LU factorisation and one substitution pass (one per
// standard error), beside numpy.linalg.solve of the same bordered matrix.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "reference_timed.h"
#include "models/dirty_air.h"
#include "models/model.h"
#include "models/model_solver.h"
#include "testing/synthetic_race.h"

namespace {

using namespace kvt;

// All that one race size needs, built once by input() and then only read: the whole fit takes
// rows, the single solve takes sel, and the factorisation and substitution take the bordered
// system made from sel.
struct Input {
  std::vector<model::MRow> rows;  // every lap, as the fit takes them
  std::vector<model::MRow> sel;   // the first solve's rows
  model::System sys;
};

// Size 0 gives the 20 x 57 race, other values the 26 x 78 one. Each is built on its first request
// and kept in a static; non-empty rows mark it as built. Benchmarks call this before their loop,
// so the simulation is not timed.
const Input& input(int64_t size) {
  static Input small, large;
  Input& in = size == 0 ? small : large;
  if (!in.rows.empty()) return in;
  testing::RaceSpec setup{.seed = 9, .sigma_s = 0.15};
  if (size != 0) {
    setup.drivers = 26;
    setup.laps = 78;
  }
  in.rows = dirty_air::with_gap_start(testing::lap_facts(testing::simulate(setup)));
  const auto cov = dirty_air::field();
  for (const auto& r : in.rows)
    if (r.clean && r.lap_time && r.stint && r.tyre_age) in.sel.push_back(r);
  // Ordered by driver, then lap; the stable sort leaves rows with equal keys in their input order.
  std::stable_sort(in.sel.begin(), in.sel.end(),
                   [](const auto& a, const auto& b) { return std::tie(a.driver, a.lap) < std::tie(b.driver, b.lap); });
  // sel holds copies, so setting cov here leaves rows as they were; model::fit gets the covariate
  // function as an argument instead.
  for (auto& r : in.sel) r.cov = cov(r);
  in.sys = *model::bordered(in.sel, 0.0454);
  return in;
}

void label(benchmark::State& state) {
  const Input& in = input(state.range(0));
  // q is the number of rows of the bordered matrix, the size that the LU and substitution times
  // depend on.
  state.SetLabel((state.range(0) == 0 ? "20x57 q=" : "26x78 q=") + std::to_string(in.sys.k.size()));
}

void BM_Fit(benchmark::State& state) {
  const Input& in = input(state.range(0));
  const auto cov = dirty_air::field();
  for (auto _ : state) benchmark::DoNotOptimize(model::fit(in.rows, 0.0454, cov));
  label(state);
}

void BM_Solve(benchmark::State& state) {
  const Input& in = input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(model::solve(in.sel, 0.0454));
  label(state);
}

void BM_Lu(benchmark::State& state) {
  const Input& in = input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(model::lu(in.sys.k));
  label(state);
}

void BM_LuSolve(benchmark::State& state) {
  const Input& in = input(state.range(0));
  // Factorised once outside the loop, so that only the substitution is timed.
  const auto f = *model::lu(in.sys.k);
  for (auto _ : state) benchmark::DoNotOptimize(model::lu_solve(f, in.sys.r));
  label(state);
}

// NumPy's solver of the same matrix, timed inside its own process.
void BM_NumpySolve(benchmark::State& state) {
  const Input& in = input(state.range(0));
  // The size is part of the name, so the two arguments write different files.
  const auto path = std::filesystem::temp_directory_path() / ("kvt_model_bench_" + std::to_string(state.range(0)) + ".bin");
  {
    std::string dump;
    // Raw bytes without padding, in the machine's own byte order: a 32-bit q, the matrix row by
    // row, then the right-hand side. For q = 3 that is 4 + 72 + 24 = 100 bytes; a change here must
    // be matched in model_reference.py.
    auto put = [&](auto v) { dump.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(static_cast<uint32_t>(in.sys.k.size()));
    for (const auto& row : in.sys.k)
      for (double v : row) put(v);
    for (double v : in.sys.r) put(v);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(dump.data(), 1, dump.size(), f);
    std::fclose(f);
  }
  const std::string cmd = "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) + "/bench/model_reference.py' '" + path.string() + "'";
  kvt::bench::reference_timed(state, cmd);
  std::filesystem::remove(path);
  label(state);
}

BENCHMARK(BM_Fit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuSolve)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpySolve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
