// Mini-sectors and the corner layout on the real 2025 Mexico City Qualifying: the crossings
// and measurements of every corner and straight with the gap map given, beside the floor of a
// plain loop computing every sample's signed distance to every gate over the same samples; the
// whole segment (gap map included); and the 25 mini-sector gates with every car's times.
// Setup writes the cache from the raw streams and builds the lap facts and telemetry once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_mexico.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/corners_segment.h"
#include "track/minisectors.h"
#include "track/track.h"

namespace {

struct Session {
  const kvt::telemetry::Tel& tel;
  const kvt::track::LapSet& clean;
  const kvt::laps::Laps& laps;
};

const Session& session() {
  static const Session s{kvt::bench::mexico_tel(), kvt::bench::mexico_clean(), kvt::bench::mexico_laps()};
  return s;
}

// The layout, its gates and the gap map, built once.
struct Laid {
  std::vector<kvt::corners::CornerRec> recs;
  std::vector<kvt::corners::StraightRec> straights;
  std::vector<kvt::minisectors::Gate> entry, exit, start, end;
  std::vector<std::optional<kvt::minisectors::Gate>> brake;
  kvt::track::Gaps ahead;
};

const Laid& laid() {
  static const Laid l = [] {
    const auto& s = session();
    Laid out;
    auto lay = kvt::corners::layout(s.tel, s.clean, "65");
    if (!lay) throw std::runtime_error(lay.error().message());
    out.recs = lay->first;
    out.straights = lay->second;
    auto fr = [](const auto& list, auto field) {
      std::vector<double> f;
      for (const auto& r : list) f.push_back(r.*field);
      return f;
    };
    out.entry = kvt::minisectors::gates_at(s.tel, s.clean, fr(out.recs, &kvt::corners::CornerRec::entry_frac)).value();
    out.exit = kvt::minisectors::gates_at(s.tel, s.clean, fr(out.recs, &kvt::corners::CornerRec::exit_frac)).value();
    auto bf = kvt::corners::brake_fracs(s.tel, s.clean, out.straights, out.recs.front().line_length_m);
    for (size_t j = 0; j < bf.size(); ++j) {
      out.straights[j].brake_frac = bf[j];
      out.brake.push_back(bf[j] ? std::optional(kvt::minisectors::gates_at(s.tel, s.clean, std::vector{*bf[j]}).value()[0])
                                : std::nullopt);
    }
    out.start = kvt::minisectors::gates_at(s.tel, s.clean, fr(out.straights, &kvt::corners::StraightRec::start_frac)).value();
    out.end = kvt::minisectors::gates_at(s.tel, s.clean, fr(out.straights, &kvt::corners::StraightRec::end_frac)).value();
    out.ahead = kvt::track::gap_ahead(s.tel, kvt::track::TOW_PACE);
    return out;
  }();
  return l;
}

void BM_Measurements(benchmark::State& state) {
  const auto& s = session();
  const Laid& l = laid();
  size_t rows = 0;
  for (auto _ : state) {
    auto [c, m] = kvt::corners::measure_all(s.tel, l.recs, l.entry, l.exit, l.straights, l.start, l.end, l.brake,
                                            &l.ahead);
    rows = c.size() + m.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Measurements)->Unit(benchmark::kMillisecond);

// The two measurement calls one after the other, each with its own pass over the samples.
void BM_MeasurementsApart(benchmark::State& state) {
  const auto& s = session();
  const Laid& l = laid();
  size_t rows = 0;
  for (auto _ : state) {
    auto c = kvt::corners::measure(s.tel, l.recs, l.entry, l.exit, &l.ahead);
    auto m = kvt::corners::measure_straights(s.tel, l.straights, l.start, l.end, &l.ahead, l.brake);
    rows = c.size() + m.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MeasurementsApart)->Unit(benchmark::kMillisecond);

// The floor: the same samples (rows with x, in driver and time order, copied out once), each
// one's signed distance to every gate, summed so that nothing is skipped.
void BM_SignedDistanceFloor(benchmark::State& state) {
  const auto& s = session();
  const Laid& l = laid();
  std::vector<kvt::minisectors::Gate> gates;
  for (const auto* list : {&l.entry, &l.exit, &l.start, &l.end}) gates.insert(gates.end(), list->begin(), list->end());
  for (const auto& b : l.brake)
    if (b) gates.push_back(*b);
  auto idx = kvt::track::by_driver_utc(s.tel, [&](size_t i) { return s.tel.x[i].has_value(); });
  std::vector<double> xs, ys;
  for (size_t i : idx) {
    xs.push_back(*s.tel.x[i]);
    ys.push_back(s.tel.y[i] ? *s.tel.y[i] : NAN);
  }
  for (auto _ : state) {
    double acc = 0.0;
    for (const auto& g : gates) {
      const auto [px, py] = g.first;
      const auto [dx, dy] = g.second;
      for (size_t i = 0; i < xs.size(); ++i) acc += (xs[i] - px) * dx + (ys[i] - py) * dy;
    }
    benchmark::DoNotOptimize(acc);
  }
  state.counters["gates"] = static_cast<double>(gates.size());
  state.counters["records"] = static_cast<double>(l.recs.size());
  state.counters["straights"] = static_cast<double>(l.straights.size());
  state.counters["samples"] = static_cast<double>(xs.size());
}
BENCHMARK(BM_SignedDistanceFloor)->Unit(benchmark::kMillisecond);

void BM_Segment(benchmark::State& state) {
  const auto& s = session();
  size_t rows = 0;
  for (auto _ : state) {
    auto seg = kvt::corners::segment(s.tel, s.laps, "65");
    if (!seg) {
      state.SkipWithError(seg.error().message().c_str());
      return;
    }
    rows = seg->cmeas.size() + seg->smeas.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Segment)->Unit(benchmark::kMillisecond);

void BM_MinisectorGatesTimes(benchmark::State& state) {
  const auto& s = session();
  size_t n = 0;
  for (auto _ : state) {
    auto g = kvt::minisectors::gates(s.tel, s.clean).value();
    auto t = kvt::minisectors::times(s.tel, g);
    n = t.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["passes"] = static_cast<double>(n);
}
BENCHMARK(BM_MinisectorGatesTimes)->Unit(benchmark::kMillisecond);

}  // namespace
