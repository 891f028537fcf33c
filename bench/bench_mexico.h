// The cached 2025 Mexico City Qualifying that the track, segment, telemetry and corner
// benchmarks read: a data root holding its topic tables, written from the raw streams once
// and kept between runs (so a second run's peak RSS is the measured code's own), with its lap
// facts and telemetry built once, outside any timing.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "bench_session.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/track.h"

namespace kvt::bench {

inline const std::string& MEXICO_SESSION = MEXICO_Q;

// The data root. A marker written last says the tables are complete, so an interrupted set-up
// is redone rather than read half-written.
inline const std::filesystem::path& mexico_root() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "kvt_mexico_bench";
    if (!std::filesystem::exists(d / ".complete")) {
      std::filesystem::remove_all(d);
      cache_mexico_q(d);
      std::ofstream(d / ".complete").put('\n');
    }
    return d;
  }();
  return dir;
}

// The session's lap facts.
inline const laps::Laps& mexico_laps() {
  static const laps::Laps lf = [] {
    auto l = laps::build(MEXICO_SESSION, mexico_root());
    if (!l) throw std::runtime_error(l.error().message());
    return *l;
  }();
  return lf;
}

// The session's telemetry.
inline const telemetry::Tel& mexico_tel() {
  static const telemetry::Tel tel = [] {
    auto built = telemetry::build(MEXICO_SESSION, mexico_root(), mexico_laps());
    if (!built) throw std::runtime_error(built.error().message());
    return std::move(built->first);
  }();
  return tel;
}

// The session's clean laps, as the line and layout code take them.
inline const track::LapSet& mexico_clean() {
  static const track::LapSet clean = [] {
    track::LapSet out;
    for (const auto& l : mexico_laps())
      if (l.clean) out.insert({l.driver, l.lap});
    return out;
  }();
  return clean;
}

}  // namespace kvt::bench
