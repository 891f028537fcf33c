// The time on straights: per car, the seconds per lap it gains or loses from start gate to brake
// gate against the field's mean car, split into what its own acceleration and what its corner exit
// speeds are worth. Pure functions that never fail; too little data leaves values or drivers out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tables/rows.h"
#include "tables/laps.h"
#include "track/corners_segment.h"

namespace kvt::straighttime {

inline constexpr double ACCEL_MODEL_S = 0.072;  // model term of the acceleration error, s
inline constexpr double MIN_SHARE = 0.5;        // share of the reference lap a lap must cover
inline constexpr int64_t MIN_SLOPE_LAPS = 3;    // passes a car needs on a straight to enter the slope
inline constexpr double TOW_S = 2.0;            // a pass closer than this behind the car ahead is towed
inline constexpr int64_t MIN_LAPS = 5;          // laps a car needs outside qualifying
inline constexpr int64_t MIN_LAPS_Q = 2;        // and in qualifying

// One driver's columns in insertion order: "straight_time_s", "straight_time_se",
// "straight_time_laps", "straight_accel_s", "straight_accel_se", "straight_exit_s".
using Columns = rows::Ordered<std::string, std::optional<double>>;
// Driver -> columns, drivers in the order of their first counted lap.
using Estimate = rows::Ordered<std::string, Columns>;

// One timed pass as the slope reads it.
struct SlopeRow {
  std::string driver;
  double time_s = 0.0;
  double v0_kmh = 0.0;
  bool operator==(const SlopeRow&) const = default;
};

// Per car its straight time, acceleration and exit-speed parts against the field; qualifying
// is taken from the lap facts when not given. Empty when nothing can be estimated.
Estimate estimate(std::span<const corners::SMeas> smeas, const laps::Laps& laps, std::optional<bool> quali = std::nullopt);
// The within-car least-squares slope of time on start speed (s per km/h) and its standard
// error; (0, 0) under 10 usable passes or without spread of start speed.
std::pair<double, double> slope(std::span<const SlopeRow> rows);
// The sample standard deviation (divisor n − 1) from column sums; absent under two values.
std::optional<double> pl_std(std::span<const double> xs);

}  // namespace kvt::straighttime
