// Pit-cycle churn: how many places a car moves anyway over the span of a Pit Cycle Net when
// nobody pits and the race runs green, as the root mean square over every quiet window of one
// race. A pure function of the lap facts; it never fails.
#pragma once

#include <cstdint>
#include <optional>

#include "tables/laps.h"

namespace kvt::pitcycle {

// Laps after the pit-in lap at which the Pit Cycle Net reads the position; the churn window's span.
inline constexpr int64_t PIT_NET_AFTER = 3;
// A lap slower than this times the race's clean-lap median disqualifies a window.
inline constexpr double SLOW = 1.15;
// Fewer quiet windows give no churn.
inline constexpr int64_t MIN_WINDOWS = 20;

// The churn of one race. Field order is the encoding's.
struct Churn {
  std::optional<double> churn;  // places per window; none with fewer than MIN_WINDOWS windows
  int64_t windows = 0;          // quiet windows used
  bool operator==(const Churn&) const = default;
};

// The root mean square of the places moved over the race's quiet windows, with their count.
Churn churn(const laps::Laps& laps);

}  // namespace kvt::pitcycle
