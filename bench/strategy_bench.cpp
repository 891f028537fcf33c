// The strategy module on the synthetic 20 x 57 race: every lap's snapshot on 1 and 2 workers;
// the catch and undercut forecasts of every snapshot lap (the whole calls, then the simulations
// alone) beside the Python transcriptions of the same simulations; pymath's gauss beside CPython's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "reference_timed.h"
#include "../tests/models/strategy_cases.h"
#include "models/strategy.h"
#include "numerics/pymath_random.h"
#include "testing/synthetic_race.h"

namespace {

using namespace kvt;

// Sets the strategy module's C++ beside Python doing the same work. The first call of input()
// simulates a race, derives its laps, stops and snapshots, and gathers the catch cases and
// undercut pairs; it runs before a benchmark's timed loop and only once. BM_Simulations runs those
// cases directly, while BM_PythonSimulations hands the same cases, written as text lines, to a
// script that times itself. The two gauss benchmarks need no race and draw from generators seeded
// with the same string.
struct Input {
  testing::RaceTruth race;
  laps::Laps laps;
  std::vector<strategy::Stop> stops;
  std::map<int64_t, strategy::Snapshot> snaps;
  std::vector<laps::Laps> upto;          // per snapshot lap, in map order
  std::vector<testing::CatchCase> catches;
  std::vector<strategy::UndercutPair> pairs;
  std::string lines;                     // every simulation as a case line of the transcriptions
};

const Input& input() {
  static Input in = [] {
    Input in;
    in.race = testing::simulate({.seed = 9, .sigma_s = 0.15});
    in.laps = testing::lap_facts(in.race);
    in.stops = strategy::stops(in.laps, testing::pit_events(in.race));
    in.snaps = *strategy::snapshots(in.laps, 57);
    for (const auto& [n, s] : in.snaps) {
      // Stored before anything below can skip the lap, so upto keeps one entry per snapshot, in
      // the order of snaps. The reference x holds only until the next push_back, which may move
      // the vector's elements.
      in.upto.push_back(strategy::upto(in.laps, n));
      const laps::Laps& x = in.upto.back();
      const auto cs = *strategy::catch_inputs(x, s, n);
      for (const auto& c : cs)
        if (c.g > strategy::CATCH_AT) in.catches.push_back({c, n, s.tax1, s.tax2});
      auto u = *strategy::UndercutInputs::at(x, s, n, in.stops);
      // Without undercut inputs the lap adds no pairs; its laps and catch cases are already
      // stored.
      if (!u) continue;
      const auto next = strategy::next_compounds(x);
      for (const auto& [c, a] : strategy::ahead(u->st)) {
        // Both indices stay empty if the car has no row in u->st or slick gives nothing for its
        // compound. They index next below, so a pair lacking either is skipped.
        std::optional<int> ic, ia;
        for (const auto& [d, row] : u->st) {
          if (d == c) ic = strategy::slick(row.compound);
          if (d == a) ia = strategy::slick(row.compound);
        }
        if (!ic || !ia) continue;
        // The star unwraps the call's result; what remains may still be empty, hence the test
        // before the move.
        auto p = *strategy::undercut_pair(*u, c, a, 1, next[static_cast<size_t>(*ic)], next[static_cast<size_t>(*ia)]);
        if (p) in.pairs.push_back(std::move(*p));
      }
    }
    for (const auto& k : in.catches) in.lines += testing::line(k) + "\n";
    for (const auto& p : in.pairs) in.lines += testing::line(p) + "\n";
    return in;
  }();
  return in;
}

void BM_Snapshots(benchmark::State& state) {
  const Input& in = input();
  // The benchmark argument is the worker count.
  for (auto _ : state) benchmark::DoNotOptimize(strategy::snapshots(in.laps, 57, static_cast<int>(state.range(0))));
  state.SetLabel("20x57, " + std::to_string(in.snaps.size()) + " laps");
}

// The catch and undercut calls of every snapshot lap, inputs gathered from the laps so far.
void BM_CatchAndUndercutCalls(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    // Steps along with the map so that upto[i] holds the laps for snapshot n.
    size_t i = 0;
    for (const auto& [n, s] : in.snaps) {
      benchmark::DoNotOptimize(strategy::catch_forecast(in.upto[i], s, n));
      benchmark::DoNotOptimize(strategy::undercut(in.upto[i], s, n, in.stops));
      ++i;
    }
  }
}

// The simulations alone: what the Python transcriptions compute.
void BM_Simulations(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    for (const auto& k : in.catches) benchmark::DoNotOptimize(strategy::forecast(k.in, k.tax1, k.tax2, k.lap));
    for (const auto& p : in.pairs) benchmark::DoNotOptimize(strategy::simulate(p));
  }
  state.SetLabel(std::to_string(in.catches.size()) + " forecasts + " + std::to_string(in.pairs.size()) + " pairs");
}

void BM_PythonSimulations(benchmark::State& state) {
  const Input& in = input();
  const auto path = std::filesystem::temp_directory_path() / "kvt_strategy_bench_cases.tsv";
  {
    // The block closes the file before the script starts, so the buffered lines are on disk when
    // it reads them.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(in.lines.data(), 1, in.lines.size(), f);
    std::fclose(f);
  }
  kvt::bench::reference_timed(state, "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) + "/tests/oracles/strategy_sim.py' --time < '" +
                          path.string() + "'");
  std::filesystem::remove(path);
}

void BM_Gauss(benchmark::State& state) {
  // Made once outside the loop, so each iteration takes the next draw of one sequence and seeding
  // isn't timed.
  auto g = pymath::Random::from_str("catch:44:1:23");
  for (auto _ : state) benchmark::DoNotOptimize(g.gauss(0.0, 1.0));
}

// 10^6 calls of CPython's random.gauss, per call.
void BM_PythonGauss(benchmark::State& state) {
  // The script prints the best of three repeats divided by 1e6: a best repeat of 0.4 s gives 4e-7
  // s per call, the lambda's own call included.
  kvt::bench::reference_timed(state,
               "/usr/bin/python3 -c \"import random, timeit; r = random.Random('catch:44:1:23'); "
               "print(min(timeit.repeat(lambda: r.gauss(0.0, 1.0), number=1000000, repeat=3)) / 1e6)\"");
}

// Wall time is used because CPU time of the main thread would leave out work done on other
// workers.
BENCHMARK(BM_Snapshots)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CatchAndUndercutCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simulations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonSimulations)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Gauss);
BENCHMARK(BM_PythonGauss)->UseManualTime()->Iterations(1);

}  // namespace
