// A session's corner and straight layout (corners and bends numbered together in apex order,
// the straights of at least 150 m after each corner) and every car's measurements through it:
// entry, minimum and exit speeds per corner pass; top speed, car ahead and the time to the
// brake point per straight pass. Pure functions; what cannot be measured is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "tables/laps.h"
#include "tables/telemetry_table.h"
#include "track/corners.h"
#include "track/minisectors.h"
#include "track/track.h"

namespace kvt::corners {

inline constexpr double MIN_STRAIGHT_M = 150.0;  // shorter straights are not listed
inline constexpr double MAX_CORNER_S = 30.0;     // longest entry-to-exit pass
inline constexpr double MAX_STRAIGHT_S = 60.0;   // longest start-to-end pass
inline constexpr double SPEED_RES_KMH = 1.0;     // an extreme this far inside its neighbours is refined
inline constexpr double FLAT_THROTTLE = 99.0;    // throttle percent that counts as flat out
inline constexpr double BRAKE_Q = 0.1;           // quantile of the clean laps' brake points
inline constexpr double BRAKE_MARGIN_M = 20.0;   // the brake gate comes this much earlier
inline constexpr double MIN_TIMED_M = 80.0;      // shortest timed stretch before the brake gate
inline constexpr size_t MIN_BRAKE_SHARES = 10;   // clean-lap brake points a brake gate needs

using LapSet = track::LapSet;
using Gate = minisectors::Gate;
// The gap to the car ahead on the road of every sample: (driver, utc) -> seconds, +inf for none.
using Ahead = track::Gaps;

// One corner or bend of the layout.
struct CornerRec {
  int64_t corner = 0;               // 1.. over corners and bends together, in apex order
  std::string kind;                 // "corner" or "bend"
  std::string label;                // "C" or "B" and the number within its kind
  std::vector<int64_t> turns;       // official turn numbers, ascending
  std::optional<std::string> name;  // official names
  std::string direction;            // "L" or "R"
  double radius_m = 0.0;
  double angle_deg = 0.0;
  double length_m = 0.0;
  double entry_frac = 0.0;
  double apex_frac = 0.0;
  double exit_frac = 0.0;
  double s_apex = 0.0;
  double line_length_m = 0.0;
  bool operator==(const CornerRec&) const = default;
};

// One straight of the layout, from a corner's end to the next corner's start.
struct StraightRec {
  int64_t straight = 0;
  std::string after;       // label of the corner it follows
  double start_frac = 0.0;
  double end_frac = 0.0;   // below start_frac over the finish line
  double length_m = 0.0;
  std::optional<double> brake_frac;
  bool operator==(const StraightRec&) const = default;
};

// One pass of one car through one corner or bend.
struct CMeas {
  std::string driver;
  int64_t lap = 0;  // lap of the slowest sample
  int64_t corner = 0;
  std::optional<double> entry_kmh;
  double min_kmh = 0.0;
  double min_raw_kmh = 0.0;
  std::optional<double> exit_kmh;
  std::optional<bool> flat;
  std::optional<double> ahead_s;
  std::optional<double> start_ahead_s;
  std::optional<bool> stale;
  bool operator==(const CMeas&) const = default;
};

// One pass of one car along one straight.
struct SMeas {
  std::string driver;
  int64_t lap = 0;  // lap of the fastest sample
  int64_t straight = 0;
  double top_kmh = 0.0;
  double top_raw_kmh = 0.0;
  std::optional<double> ahead_s;
  std::optional<double> time_s;   // start gate to brake gate
  std::optional<double> v0_kmh;   // at the start gate
  bool operator==(const SMeas&) const = default;
};

// The value of the layout and its measurements.
struct Segment {
  std::vector<CornerRec> corners;
  std::vector<CMeas> cmeas;
  std::vector<StraightRec> straights;
  std::vector<SMeas> smeas;
  bool operator==(const Segment&) const = default;
};

// The minimum of the parabola through three points, when it opens upward and its vertex lies
// within [t0, t2].
std::optional<double> vertex(double t0, double t1, double t2, double y0, double y1, double y2);

// Every car's passes through every record (entry and exit gates one per record).
std::vector<CMeas> measure(const telemetry::Tel& tel, std::span<const CornerRec> records,
                           std::span<const Gate> entry, std::span<const Gate> exit, const Ahead* ahead);
// Every car's passes along every straight (start, end and optional brake gate one per straight).
std::vector<SMeas> measure_straights(const telemetry::Tel& tel, std::span<const StraightRec> straights,
                                     std::span<const Gate> start, std::span<const Gate> end, const Ahead* ahead,
                                     std::span<const std::optional<Gate>> brake);
// Both of the above from one pass over the samples: the corner passes and the straight passes.
std::pair<std::vector<CMeas>, std::vector<SMeas>> measure_all(
    const telemetry::Tel& tel, std::span<const CornerRec> records, std::span<const Gate> entry,
    std::span<const Gate> exit, std::span<const StraightRec> straights, std::span<const Gate> start,
    std::span<const Gate> end, std::span<const std::optional<Gate>> brake, const Ahead* ahead);
// Each straight's brake gate fraction from the clean laps' brake points, or none.
std::vector<std::optional<double>> brake_fracs(const telemetry::Tel& tel, const LapSet& clean,
                                               std::span<const StraightRec> straights, double line_length_m);

// The corner records of detected corners and bends: joined, stably sorted by apex fraction
// (a corner before a bend on one fraction) and numbered from 1; line_length_m on every record.
std::vector<CornerRec> records(const std::vector<track::Corner>& corners, const std::vector<track::Corner>& bends,
                               double line_length_m);
// The listed straights: those that follow a corner and are at least MIN_STRAIGHT_M long,
// numbered from 1 in the order given.
std::vector<StraightRec> listed(const std::vector<track::Straight>& straights);

// The corner records and straights of a session (no brake fractions yet).
[[nodiscard]] Result<std::pair<std::vector<CornerRec>, std::vector<StraightRec>>> layout(
    const telemetry::Tel& tel, const LapSet& clean, std::optional<std::string_view> circuit_key);
// The layout and every lap's measurements through it.
[[nodiscard]] Result<Segment> segment(const telemetry::Tel& tel, const laps::Laps& laps,
                                      std::optional<std::string_view> circuit_key);

}  // namespace kvt::corners
