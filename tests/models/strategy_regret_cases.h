// The synthetic races of the regret oracle and benchmark: the whole race's snapshot at the fuel
// effect with the stints' covariance, the fits at f - 0.01 and f + 0.01, the stops of its pit-stop
// events, and the dump the NumPy transcription (tests/models/regret_transcribe.py) reads.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "models/strategy_regret.h"
#include "testing/synthetic_race.h"

namespace kvt::testing {

struct RegretCase {
  laps::Laps laps;
  strategy::Snapshot snap;
  std::optional<strategy::Snapshot> lo, hi;
  std::vector<strategy::Stop> stops;
};

// The race of a setup, with (cov) or without the covariance and (shift) the two side fits.
inline std::optional<RegretCase> regret_case(const RaceSpec& setup, bool cov, bool shift) {
  const RaceTruth race = simulate(setup);
  RegretCase c;
  c.laps = lap_facts(race);
  int64_t last = 0;
  for (const auto& l : c.laps) last = std::max(last, l.lap);
  const double f = setup.fuel_s_per_lap;
  auto s = strategy::snapshot(c.laps, f, last, cov);
  if (!s || !*s) return std::nullopt;
  c.snap = **s;
  if (shift) {
    auto lo = strategy::snapshot(c.laps, f - 0.01, last, false);
    auto hi = strategy::snapshot(c.laps, f + 0.01, last, false);
    if (lo && *lo) c.lo = **lo;
    if (hi && *hi) c.hi = **hi;
  }
  c.stops = strategy::stops(c.laps, pit_events(race));
  return c;
}

inline std::string hexf(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "%a", x);
  return b;
}

inline std::string joined(const std::vector<int64_t>& xs) {
  std::string s;
  for (size_t i = 0; i < xs.size(); ++i) s += (i ? "," : "") + std::to_string(xs[i]);
  return s;
}

// The transcription's input: the snapshot, the side fits and the kept windows.
inline std::string regret_dump(const RegretCase& c, const std::vector<strategy::Window>& windows) {
  std::string d = "lap\t" + std::to_string(c.snap.lap) + "\n";
  for (const auto& [k, p] : c.snap.stints)
    d += "stint\t" + k.first + "\t" + std::to_string(k.second) + "\t" + hexf(p.m) + "\t" + hexf(p.xbar) + "\t" +
         hexf(p.m_var) + "\t" + hexf(p.b) + "\t" + hexf(p.b_se) + "\t" + p.compound + "\t" + (p.pooled ? "1" : "0") +
         "\n";
  if (c.snap.cov) {
    d += "cov\t";
    for (size_t i = 0; i < c.snap.cov->keys.size(); ++i)
      d += (i ? "," : "") + c.snap.cov->keys[i].first + ":" + std::to_string(c.snap.cov->keys[i].second);
    d += "\t";
    for (size_t i = 0; i < c.snap.cov->v.size(); ++i) d += (i ? "," : "") + hexf(c.snap.cov->v[i]);
    d += "\n";
  }
  for (const auto* side : {&c.lo, &c.hi}) {
    if (!*side) continue;
    const std::string name = side == &c.lo ? "lo" : "hi";
    d += name + "\n";
    for (const auto& [k, p] : (*side)->stints)
      d += name + "\t" + k.first + "\t" + std::to_string(k.second) + "\t" + hexf(p.m) + "\t" + hexf(p.b) + "\n";
  }
  for (const auto& w : windows)
    d += "window\t" + w.driver + "\t" + std::to_string(w.lap) + "\t" + std::to_string(w.age_in) + "\t" +
         std::to_string(w.age_out) + "\t" + std::to_string(*w.stints.first) + "\t" + std::to_string(*w.stints.second) +
         "\t" + joined(w.ks) + "\t" + joined(w.laps) + "\n";
  return d;
}

}  // namespace kvt::testing
