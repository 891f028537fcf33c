// The pace pack's four nodes after the stint model ("consistency", "true_pace", "deg",
// "lap.pace") on the synthetic race (20 × 57) and the 2025 Miami Sprint, beside the CPython
// transcription tests/oracles/pace_pack.py answering the same inputs (Consistency, True Pace
// and the stints' rows; the slope errors are its input, so it does less than "deg").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "archive/archive_server.h"
#include "graph/run.h"
#include "packs/pace.h"
#include "packs/pace_cases.h"
#include "reference_timed.h"
#include "tables/pulled_sessions.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace {

using namespace kvt;
using packs::pace::cases::Case;

constexpr const char* MIAMI_S = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";

// The session's lap facts, fuel calibration and stint model from an engine run, its script
// input written beside them; an empty case when the session cannot be read.
struct Session {
  Case c;
  fuel::Calibration fuel;
  std::filesystem::path input;
};

Session load(const std::filesystem::path& root, const std::string& path, const std::filesystem::path& input) {
  Session s;
  grid::engine::RunOptions o{.root = root, .targets = std::vector<std::string>{"laps", "fuel", "stint_model"}};
  auto r = grid::engine::run(path, o);
  if (!r) return s;
  auto lf = r->get<laps::Laps>("laps");
  auto f = r->get<fuel::Calibration>("fuel");
  auto fit = r->get<std::optional<model::Fit>>("stint_model");
  if (!lf || !f || !fit || !*fit) return s;
  s.c.name = path;
  s.c.f = f->s_per_lap;
  s.c.sd = f->sd;
  s.c.laps = *lf;
  s.c.fit = *fit;
  s.fuel = *f;
  s.input = input;
  std::ofstream(input) << packs::pace::cases::write(s.c);
  return s;
}

const Session& session(int which) {
  static kvt::testing::TempDir scratch;
  static std::map<int, Session> all;
  if (auto it = all.find(which); it != all.end()) return it->second;
  Session& s = all[which];
  if (which == 0) {
    if (kvt::testing::write_session(kvt::testing::simulate({.seed = 11}), scratch.path()))
      s = load(scratch.path(), std::string(kvt::testing::SYNTHETIC_RACE), scratch / "synthetic.txt");
  } else if (std::getenv("KVT_TEST_ARCHIVE")) {
    static kvt::testing::PulledSessions pulled({MIAMI_S});
    s = load(pulled.root(), MIAMI_S, scratch / "miami.txt");
  }
  return s;
}

const char* label(int which) { return which == 0 ? "synthetic race 20x57" : "2025 Miami Sprint"; }

void BM_PaceNodes(benchmark::State& state) {
  const Session& s = session(static_cast<int>(state.range(0)));
  if (!s.c.fit) return state.SkipWithError("no session (KVT_TEST_ARCHIVE unset for Miami?)");
  const packs::pace::Fc fc = packs::pace::fuel_corrected(s.c.laps, s.c.f);
  for (auto _ : state) {
    const auto cons = packs::pace::consistency(s.c.laps, s.c.fit);
    const auto tp = packs::pace::true_pace(s.c.laps, s.fuel, cons, s.c.fit);
    benchmark::DoNotOptimize(packs::pace::deg(s.c.laps, s.c.fit, s.fuel));
    benchmark::DoNotOptimize(packs::pace::lap_pace(s.c.laps, fc, tp, s.c.fit));
  }
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

// The two the script computes in full.
void BM_ConsistencyTruePace(benchmark::State& state) {
  const Session& s = session(static_cast<int>(state.range(0)));
  if (!s.c.fit) return state.SkipWithError("no session (KVT_TEST_ARCHIVE unset for Miami?)");
  for (auto _ : state) {
    const auto cons = packs::pace::consistency(s.c.laps, s.c.fit);
    benchmark::DoNotOptimize(packs::pace::true_pace(s.c.laps, s.fuel, cons, s.c.fit));
  }
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

void BM_DegLapPace(benchmark::State& state) {
  const Session& s = session(static_cast<int>(state.range(0)));
  if (!s.c.fit) return state.SkipWithError("no session (KVT_TEST_ARCHIVE unset for Miami?)");
  const packs::pace::Fc fc = packs::pace::fuel_corrected(s.c.laps, s.c.f);
  const auto tp = packs::pace::true_pace(s.c.laps, s.fuel, packs::pace::consistency(s.c.laps, s.c.fit), s.c.fit);
  for (auto _ : state) {
    benchmark::DoNotOptimize(packs::pace::deg(s.c.laps, s.c.fit, s.fuel));
    benchmark::DoNotOptimize(packs::pace::lap_pace(s.c.laps, fc, tp, s.c.fit));
  }
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

// CPython answering the same case, timed inside the script (start-up and parsing left out).
void BM_PaceScript(benchmark::State& state) {
  const Session& s = session(static_cast<int>(state.range(0)));
  if (!s.c.fit) return state.SkipWithError("no session (KVT_TEST_ARCHIVE unset for Miami?)");
  kvt::bench::reference_timed(state, "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) +
                                         "/tests/oracles/pace_pack.py' --stdin --time < '" + s.input.string() + "'");
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_PaceNodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsistencyTruePace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DegLapPace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaceScript)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
