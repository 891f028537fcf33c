// Mini-sectors: timing lines across the track at lap fractions (gates), the times a car
// crossed them, each car's time through each 1/25 of the lap, the session's mini-sector
// profile, and the shared rules for clear-air laps, qualifying and the robust spread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "tables/laps.h"
#include "tables/telemetry_table.h"
#include "track/track.h"

namespace kvt::minisectors {

inline constexpr int64_t N = 25;              // mini-sectors per lap
inline constexpr double CLEAR_AIR_S = 2.0;    // a race lap that began further back is clear air
inline constexpr double PUSH = 1.05;          // a qualifying push lap is within 5 % of the best
inline constexpr int64_t MIN_LAPS = 5;        // laps per driver and mini-sector outside qualifying
inline constexpr int64_t MIN_LAPS_Q = 1;      // laps per driver and mini-sector in qualifying
inline constexpr double GATE_DIR_OFFSET = 0.004;  // lap fraction either side for a gate's direction
inline constexpr double MAX_GAP_FRAC = 0.02;      // bracketing samples must be closer than this
inline constexpr double MAX_MS_TIME_MS = 60000.0; // the longest accepted mini-sector time

using LapSet = track::LapSet;

// A timing line: ((px, py), (dx, dy)), a point and the unit direction of travel (zero only
// when the neighbouring medians coincide).
using Gate = std::pair<std::pair<double, double>, std::pair<double, double>>;

// One car's position samples in time order.
struct Track {
  std::span<const size_t> rows;      // the car's run of telemetry rows
  std::vector<double> u;             // utc as double, epoch ms
  std::vector<std::optional<double>> x;
  std::vector<std::optional<double>> y;
  // x and y again as plain doubles, NaN where absent (filled by `of`; a hand-built track may
  // leave them empty, and an internal one may fill only these). A NaN coordinate can never
  // start or end a crossing, exactly as a missing one, so the crossings read these when filled.
  std::vector<double> xd, yd;

  // The track of one car's run of row indices.
  static Track of(const telemetry::Tel& tel, std::span<const size_t> run);
};

// One pass through one mini-sector (mini-sector k runs from gate k to gate k + 1 mod n).
struct MsTime {
  std::string driver;
  int64_t lap = 0;
  int64_t ms = 0;
  double time_s = 0.0;
  bool operator==(const MsTime&) const = default;
};

// One driver in one mini-sector.
struct MsRow {
  std::string driver;
  int64_t ms = 0;
  int64_t n = 0;                   // laps used
  double median_s = 0.0;
  double se_s = 0.0;               // standard error of the median
  std::optional<double> delta_s;   // median minus the field's reference
  bool operator==(const MsRow&) const = default;
};

// One driver's result: mini-sectors won, and the session's contested count.
struct MsSummary {
  std::string driver;
  int64_t fastest = 0;
  int64_t contested = 0;
  bool operator==(const MsSummary&) const = default;
};

// The profile: rows by (driver, mini-sector) and the summary by wins.
using Profile = std::pair<std::vector<MsRow>, std::vector<MsSummary>>;

// The kept row indices in (driver bytes, utc) order, stably: track::by_driver_utc, with the
// sort skipped when the table is already in that order (as the session tables build it).
std::vector<size_t> rows_by_driver_utc(const telemetry::Tel& tel, const std::function<bool(size_t)>& keep);

// A lap fraction wrapped into [0, 1) and rounded to 6 decimals: the one key under which gate
// points are both collected and looked up.
double frac_key(double f);

// Gates at the given lap fractions, in order, from the clean laps' positions. Fails with the
// statistics error "no median for empty data" when a needed fraction has no points.
[[nodiscard]] Result<std::vector<Gate>> gates_at(const telemetry::Tel& tel, const LapSet& clean,
                                                 std::span<const double> fracs);
// The n gates at (k + 0.5) / n.
[[nodiscard]] Result<std::vector<Gate>> gates(const telemetry::Tel& tel, const LapSet& clean, int64_t n = N);
// The times (epoch ms) at which the track crossed the gate forwards, in sample order.
std::vector<double> crossings(const Track& track, const std::optional<Gate>& gate);
// Every car's passes through the mini-sectors of consecutive gates; cars in driver order,
// each car's passes in time order.
std::vector<MsTime> times(const telemetry::Tel& tel, std::span<const Gate> gates);
// The index of the sample nearest to u in sorted, non-empty us (halfway: the earlier).
size_t nearest(std::span<const double> us, double u);

// Whether the lap facts are a qualifying session: some lap is clean and no clean lap has an interval.
bool is_quali(const laps::Laps& laps);
// The clear-air laps: push laps in qualifying (less the towed ones), clean laps that began more
// than 2 s behind the car ahead (or with no car ahead) otherwise.
LapSet clear_air(const laps::Laps& laps, std::optional<bool> quali = std::nullopt,
                 const std::optional<LapSet>& towed = std::nullopt);
// The median profile over clear-air laps, with groups of at least min_laps values.
Profile profile(std::span<const MsTime> times, const laps::Laps& laps, int64_t min_laps,
                std::optional<bool> quali = std::nullopt, const std::optional<LapSet>& towed = std::nullopt);

// The small-sample correction b_n (Croux and Rousseeuw) of 1.4826 × MAD for n values:
// tabled up to 9, n / (n - 0.8) from 10 on, 1.0 for 0 or 1 value.
double mad_factor(size_t n);
// mad_factor(n) × 1.4826 × the median absolute deviation; needs at least one value.
double robust_sd(std::span<const double> values);
// √(π/2), from a robust standard deviation to the standard error of a median.
double k();
// The standard error of the median: k × robust_sd / √n; needs at least one value.
double k_se(std::span<const double> values);

}  // namespace kvt::minisectors
