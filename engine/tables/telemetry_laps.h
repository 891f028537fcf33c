// Lap bounds of the telemetry: the finish line found in the position trace at the timing
// feed's lap ends, each car's crossings of it, the lap ends snapped onto the nearest crossing,
// the distance at each bound, and the checks of clean laps against their official times.
// Pure functions; never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tables/telemetry_segments.h"

namespace kvt::telemetry {

inline constexpr double SNAP_MS = 6000.0;          // a lap end moves to a crossing at most this far
inline constexpr double LINE_HALF_WIDTH_M = 60.0;  // crossings count within this of the centre

// The line's centre and the unit direction in which cars cross it.
struct Line {
  double px = 0.0;
  double py = 0.0;
  double dx = 0.0;
  double dy = 0.0;
  bool operator==(const Line&) const = default;
};

// One lap of one car between two UTC instants (ms as doubles), with the distances there.
struct Bound {
  std::string driver;
  int64_t lap = 0;
  double start = 0.0;
  double end = 0.0;
  std::optional<double> dist_start;
  std::optional<double> dist_end;
  bool operator==(const Bound&) const = default;
};

// One car's lap ends as the lap facts give them, in UTC ms.
struct CarEnds {
  std::string driver;
  std::optional<RowRange> rows;                     // the car's run in Car; none without samples
  std::optional<double> start;                 // start of its lap 1, when known
  std::vector<std::pair<int64_t, double>> ends;  // (lap, end) by lap number
};

// What the lap-bound step gives the segmentation.
struct LapBounds {
  std::vector<Bound> bounds;  // by driver (byte order) and start
  uint64_t laps_snapped = 0;
  uint64_t laps_unsnapped = 0;
  std::optional<double> line_jitter_ms;
  std::optional<double> lap_length_m;
  std::optional<double> lap_time_error_ms;
  std::optional<std::string> note;  // set when no finish line was found
};

// The value of `column` at time U within rows [run.first, run.second), linear between the rows
// either side (one absent side gives the other); absent outside the run's first and last time.
std::optional<double> at(std::span<const int64_t> times, std::span<const std::optional<double>> column, RowRange run,
                         double u);
std::optional<double> at(std::span<const int64_t> times, std::span<const double> column, RowRange run, double u);
std::optional<double> at(std::span<const int64_t> times, const Maybes<double>& column, RowRange run, double u);

// The lap facts' ends and lap-1 starts by car (driver byte order), located in the cleaned rows.
std::vector<CarEnds> lap_ends(std::span<const LapMark> laps, int64_t base, const Car& car, std::span<const RowRange> runs);
// The finish line from the positions 500 ms either side of every lap end; none with fewer
// than 5 usable ends.
std::optional<Line> finish_line(const Car& car, std::span<const CarEnds> ends);
// The times, ascending, at which the car's trace crosses the line in its direction.
std::vector<double> crossings(const Car& car, RowRange rows, const Line& line);
// The whole step: ends, line, crossings, snapping, distances and clean-lap checks.
LapBounds lap_bounds(std::span<const LapMark> laps, int64_t base, const Car& car, std::span<const RowRange> runs);

}  // namespace kvt::telemetry
