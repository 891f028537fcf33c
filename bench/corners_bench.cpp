// The corner signature of the real 2025 Mexico City Qualifying (qualifying branch: an evolution
// fit per corner and speed, pooled straights, class and straight scores), time per call; and
// the largest of its evolution fits alone beside the NumPy transcription of the same fit
// (tests/oracles/corners_fit.py --time, run by /usr/bin/python3 in the same run and timed
// inside Python). Setup builds the lap facts, telemetry and corner measurements once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_mexico.h"
#include "numerics/py.h"
#include "track/corners_segment.h"
#include "track/corners_signature.h"

namespace {

using namespace kvt::corners;

struct Setup {
  Segment seg;
  Parts parts;
  FitIn largest;  // the evolution fit with the most laps
  size_t rows = 0;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    const auto& lf = kvt::bench::mexico_laps();
    auto seg = segment(kvt::bench::mexico_tel(), lf, "65");
    if (!seg) throw std::runtime_error(seg.error().message());
    out.seg = std::move(*seg);
    auto parts = session_parts(kvt::bench::MEXICO_SESSION, kvt::bench::mexico_root());
    if (!parts) throw std::runtime_error(parts.error().message());
    out.parts = std::move(*parts);
    auto cl = corner_laps(out.seg.cmeas, lf, true, out.seg.smeas);
    for (const CornerDesign& d : quali_designs(cl, lap_info(lf, parts_of(lf, out.parts)))) {
      size_t n = 0;
      for (const auto& [car, ls] : d.laps) n += ls.size();
      if (n > out.rows) {
        out.rows = n;
        out.largest = d.laps;
      }
    }
    return out;
  }();
  return s;
}

void BM_Signature(benchmark::State& state) {
  const auto& s = setup();
  const auto& lf = kvt::bench::mexico_laps();
  size_t corners = 0;
  for (auto _ : state) {
    Signature sig = signature(s.seg.cmeas, lf, s.seg.smeas, std::nullopt, s.seg.smeas, s.parts, EVO_TERMS);
    corners = sig.corners.size();
    benchmark::DoNotOptimize(sig);
  }
  state.counters["corner_rows"] = static_cast<double>(corners);
  state.counters["corner_passes"] = static_cast<double>(s.seg.cmeas.size());
}
BENCHMARK(BM_Signature)->Unit(benchmark::kMillisecond);

std::string opt_text(const std::optional<double>& v) { return v ? kvt::py::repr_f64(*v) : "-"; }

// NumPy's seconds per fit of the same laps, or a negative number when Python failed.
double numpy_seconds(const FitIn& laps, int repeat) {
  std::string input = "case " + std::to_string(MIN_LAPS_Q);
  for (const auto& t : EVO_TERMS) input += " " + t;
  input += "\n";
  for (const auto& [car, ls] : laps)
    for (const FitLap& f : ls) input += car + " " + opt_text(f.value) + " " + opt_text(f.hours) + " " + opt_text(f.used) + "\n";
  input += "end\n";
  const auto file = std::filesystem::temp_directory_path() / "kvt_corners_bench_fit.txt";
  std::ofstream(file, std::ios::binary) << input;
  const std::string cmd = "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) + "/tests/oracles/corners_fit.py' --time " +
                          std::to_string(repeat) + " < '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {0};
  bool ok = p && std::fgets(buf, sizeof buf, p);
  if (p) pclose(p);
  return ok ? std::strtod(buf, nullptr) : -1.0;
}

void BM_FitBesideNumpy(benchmark::State& state) {
  const auto& s = setup();
  const auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    auto f = fit(s.largest, MIN_LAPS_Q, EVO_TERMS);
    benchmark::DoNotOptimize(f);
    ++n;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / static_cast<double>(n);
  const double numpy = numpy_seconds(s.largest, 2000);
  if (numpy < 0) {
    state.SkipWithError("python failed");
    return;
  }
  state.counters["rows"] = static_cast<double>(s.rows);
  state.counters["cars"] = static_cast<double>(s.largest.size());
  state.counters["fit_us"] = ours * 1e6;
  state.counters["numpy_us"] = numpy * 1e6;
  state.counters["speedup"] = numpy / ours;
}
BENCHMARK(BM_FitBesideNumpy)->Unit(benchmark::kMicrosecond);

}  // namespace
