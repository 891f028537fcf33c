// The time on straights of the real 2025 Mexico City Qualifying: one `straighttime::estimate`
// over the layout's straight passes and the lap facts (qualifying taken from the lap facts),
// and the within-car slope of the busiest straight alone. Setup writes the session's topic
// tables from its raw streams and builds the lap facts, telemetry and layout once.
#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "bench_mexico.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/corners_segment.h"
#include "track/straighttime.h"

namespace {

struct Session {
  kvt::laps::Laps laps;
  std::vector<kvt::corners::SMeas> smeas;
};

const Session& session() {
  static const Session s = [] {
    auto seg = kvt::corners::segment(kvt::bench::mexico_tel(), kvt::bench::mexico_laps(), "65");
    if (!seg) throw std::runtime_error(seg.error().message());
    return Session{kvt::bench::mexico_laps(), seg->smeas};
  }();
  return s;
}

void BM_Estimate(benchmark::State& state) {
  const Session& s = session();
  size_t drivers = 0;
  for (auto _ : state) {
    auto e = kvt::straighttime::estimate(s.smeas, s.laps);
    drivers = e.size();
    benchmark::DoNotOptimize(drivers);
  }
  state.counters["passes"] = static_cast<double>(s.smeas.size());
  state.counters["laps"] = static_cast<double>(s.laps.size());
  state.counters["drivers"] = static_cast<double>(drivers);
}
BENCHMARK(BM_Estimate)->Unit(benchmark::kMicrosecond);

// Every timed pass of the straight with the most of them, as the slope reads it.
void BM_SlopeBusiestStraight(benchmark::State& state) {
  const Session& s = session();
  std::map<int64_t, std::vector<kvt::straighttime::SlopeRow>> by;
  for (const auto& m : s.smeas)
    if (m.time_s && m.v0_kmh) by[m.straight].push_back({m.driver, *m.time_s, *m.v0_kmh});
  const std::vector<kvt::straighttime::SlopeRow>* rows = nullptr;
  for (const auto& [k, v] : by)
    if (!rows || v.size() > rows->size()) rows = &v;
  if (!rows) {
    state.SkipWithError("no timed pass");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kvt::straighttime::slope(*rows));
  state.counters["passes"] = static_cast<double>(rows->size());
}
BENCHMARK(BM_SlopeBusiestStraight)->Unit(benchmark::kMicrosecond);

}  // namespace
