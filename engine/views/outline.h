// The circuit outline: one session's fastest clean lap with a dense, unbroken position trace,
// each fix moved sideways onto the median line of the clean laps there, with the median height
// smoothed over five fixes. Pure: reads two tables, shares nothing, any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed/pq.h"
#include "numerics/json.h"

namespace kvt::views {

// One reference lap of a circuit. As `outline` builds it, driver, lap and lap_time are set.
struct Outline {
  std::optional<std::string> driver;
  std::optional<std::string> tla;
  std::optional<int64_t> lap;
  std::optional<double> lap_time;
  // One [x, y, z, speed km/h or null, lap fraction] per valid fix of the lap, in time order.
  std::vector<json::Value> points;
};

// The outline of a session from its "laps.parquet" and "telemetry.parquet" tables; none when
// no lap qualifies (or a table lacks a column it reads). A candidate needs a finite lap time
// above 0, at least 10 valid fixes and 3 per second of lap time; equal lap times are tried in
// laps-row order.
std::optional<Outline> outline(const pq::Table& laps, const pq::Table& telemetry);

}  // namespace kvt::views
