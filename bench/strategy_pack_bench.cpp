// The strategy pack's nodes on the synthetic 20 x 57 race, cold (no node cache), on pools of 1,
// 2 and 8 workers, with each node's seconds as counters; beside them, in the same arena, the bare
// model calls the nodes wrap over the same laps: the snapshots, every snapshot lap's catch and
// undercut on the laps so far, the three whole-race fits and the regret.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include "base/pool.h"
#include "graph/run.h"
#include "models/fuel.h"
#include "models/strategy.h"
#include "models/strategy_regret.h"
#include "packs/strategy.h"
#include "testing/synthetic_race.h"

namespace {

using namespace kvt;
namespace st = kvt::strategy;

// Compares running the strategy nodes through the graph engine with calling the strategy functions
// directly. Both benchmarks read one race from input(), built on first use, and run their work
// inside a TBB arena sized by the benchmark argument. BM_PackNodes supplies the laps, events, fuel
// and race length as given values and adds up the seconds reported per node. BM_BareModelCalls
// passes the same data by hand from stops and snapshots to the per-lap forecasts, the three fits
// and the regret.
struct Input {
  testing::RaceTruth race;
  laps::Laps laps;
  events::Events pits;
  fuel::Calibration fuel;
};

const Input& input() {
  static Input in = [] {
    Input in;
    in.race = testing::simulate({.seed = 6, .sigma_s = 0.1});
    in.laps = testing::lap_facts(in.race);
    in.pits = testing::pit_events(in.race);
    in.fuel = fuel::Calibration{.s_per_lap = 0.0454, .sd = 0.008, .source = "prior"};
    return in;
  }();
  return in;
}

// Each name starts with the nine characters "strategy.", which the counters cut off with
// substr(9): "strategy.catch" becomes "catch". A name with another prefix would be cut wrongly.
const std::vector<std::string> NODES = {"strategy.snapshots", "strategy.stops",      "strategy.hindsight",
                                        "strategy.pressure",  "strategy.catch",      "strategy.undercut",
                                        "strategy.regret",    "strategy.driver_cols", "strategy.stint_cols",
                                        "strategy.session"};

void BM_PackNodes(benchmark::State& state) {
  const Input& in = input();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  std::map<std::string, double> seconds;
  for (auto _ : state) {
    grid::engine::RunOptions o;
    o.targets = NODES;
    o.given["laps"] = grid::engine::Value::of<laps::Laps>(in.laps);
    o.given["is_race"] = grid::engine::Value::of<bool>(true);
    o.given["events"] = grid::engine::Value::of<std::optional<events::Events>>(in.pits);
    o.given["fuel"] = grid::engine::Value::of<fuel::Calibration>(in.fuel);
    o.given["total_laps"] = grid::engine::Value::of<std::optional<int64_t>>(57);
    // With caching on, later iterations could reuse results instead of computing the nodes.
    o.cache = false;
    // Parallel TBB work started inside execute stays within this arena, which is how the argument
    // limits the workers.
    arena.execute([&] {
      auto r = grid::engine::run("2030/bench/Race", o);
      if (!r || !r->errors.empty()) state.SkipWithError("the strategy nodes failed");
      for (const auto& n : NODES) seconds[n] += r->seconds[n];
    });
  }
  // Turns sums into means: 0.6 s over 20 iterations shows as 0.03.
  for (const auto& [n, s] : seconds) state.counters[n.substr(9)] = s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PackNodes)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareModelCalls(benchmark::State& state) {
  const Input& in = input();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] {
      const auto stops = st::stops(in.laps, in.pits);
      auto snaps = st::snapshots(in.laps, 57);
      // Points into the map held by snaps, which must stay unchanged until the parallel map is
      // done.
      std::vector<const st::Snapshot*> todo;
      for (const auto& [n, s] : *snaps) todo.push_back(&s);
      // Each task cuts its own copy of the laps, so tasks share only data they read. The summed
      // sizes give the map a result to keep.
      auto laps = pool::map(todo, [&](const st::Snapshot* const& s) -> Result<size_t> {
        const laps::Laps x = st::upto(in.laps, s->lap);
        return st::catch_forecast(x, *s, s->lap)->size() + st::undercut(x, *s, s->lap, stops)->size();
      });
      benchmark::DoNotOptimize(laps);
      const double f = in.fuel.s_per_lap, sd = in.fuel.sd;
      // Fits at 0.0454, 0.0374 and 0.0534 s per lap. The nested join returns a pair, so rest.first
      // is the fit at f - sd and rest.second the one at f + sd; regret takes them in that order.
      auto [snap, rest] = pool::join([&] { return st::snapshot(in.laps, f, 57, true); }, [&] {
        return pool::join([&] { return st::snapshot(in.laps, f - sd, 57, false); },
                          [&] { return st::snapshot(in.laps, f + sd, 57, false); });
      });
      benchmark::DoNotOptimize(st::regret(in.laps, **snap, *rest.first, *rest.second, stops));
    });
  }
}
BENCHMARK(BM_BareModelCalls)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
