// Segmentation of the sample buffer into the telemetry table: duplicates removed, speed spikes
// repaired, impossible values dropped, repeated fixes removed, positions interpolated or
// carried, distance integrated, rows placed in snapped lap bounds, and the feed verdict.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tables/telemetry.h"

namespace kvt::telemetry {

inline constexpr double SPIKE_KMH = 40.0;   // a spike differs from both neighbours by more, same way
inline constexpr int64_t MAX_GEAR = 8;      // higher gears are glitches
inline constexpr int64_t MAX_RPM = 15000;   // higher engine speeds are glitches
inline constexpr int64_t MAX_GAP_MS = 1000; // interpolate only between fixes this close on both sides
inline constexpr int64_t MAX_EDGE_MS = 300; // else carry a single fix at most this far away
inline constexpr double STOPPED_KMH = 5.0;  // at or below, the previous fix is carried whatever its age

// The cleaned samples, one row per distinct car and time, ordered by driver (byte order) then
// time; each car's rows are one contiguous run.
struct Car {
  std::vector<std::string> driver;
  std::vector<int64_t> u;  // UTC epoch ms
  std::vector<std::optional<double>> speed;
  std::vector<std::optional<int64_t>> rpm;
  std::vector<std::optional<int64_t>> gear;
  std::vector<std::optional<int64_t>> throttle;
  std::vector<std::optional<bool>> brake;
  Maybes<double> x;  // metres
  Maybes<double> y;
  Maybes<double> z;
  std::vector<double> dist;  // metres since the car's first row
};

// A half-open index range [first, second).
using RowRange = std::pair<size_t, size_t>;

// For every distinct (driver, time) the index of its last occurrence, ordered by driver
// (byte order) and then time. Requires lists of equal length.
std::vector<size_t> unique_last(std::span<const std::string> drivers, std::span<const int64_t> times);
// unique_last of rows that name their driver by its place in `names` (all different).
std::vector<size_t> unique_last(std::span<const uint32_t> who, std::span<const std::string> names,
                                std::span<const int64_t> times);
// The runs of equal drivers of a sorted list, in order; none for an empty list.
std::vector<RowRange> groups(std::span<const std::string> drivers);

// Steps before the lap bounds: the cleaned rows of every car with positions and distance; fills
// the report's sample, glitch, spike and position counts.
Car cars(const Samples& samples, Report& report);
// Position fixes by car: flat columns sorted by driver and time, with each car's range.
struct Fixes {
  std::vector<int64_t> u;
  std::vector<double> x, y, z;
  std::vector<std::pair<std::string, RowRange>> cars;  // by driver, byte order
};

// The table's integer channels of one raw row.
struct TelChannels {
  std::optional<int32_t> rpm;
  std::optional<int8_t> gear;
  std::optional<int8_t> throttle;
  std::optional<bool> brake;
};

// The pieces of the steps that the segmenter (telemetry_segmenter.h) redoes on a car's newest
// rows; `segments` goes through the same ones, so both give the same bits.
// Whether the raw speed v between its neighbours p and q is a spike.
bool is_spike(double v, double p, double q);
// The distance (metres) covered between two rows dt_ms apart at speeds p then v; 0 without both.
double step_m(const std::optional<double>& v, const std::optional<double>& p, int64_t dt_ms);
// Positions for car rows [rows.first, rows.second) (time order) from one car's fixes
// [fixes.first, fixes.second) of f; rows that get none are left as they are.
void place(Car& car, RowRange rows, const Fixes& f, RowRange fixes);
// The cleaned, narrowed integer channels of raw car-data row r, its glitches counted in report.
TelChannels tel_channels(const Samples& samples, size_t r, Report& report);
// Steps 7 to 9 over the cleaned rows of every car (their integer channels aside, which
// `channels` puts into the table, counting into the report): lap bounds, the lap of each row,
// the table and the feed verdict; `report` holds the counts of steps 1 to 6. `car` is used up
// on the way (each column let go once copied), unless `keep`: then it stays as it was.
std::pair<Tel, Report> finish(Car& car, bool keep, Report report, int64_t base, std::span<const LapMark> laps,
                              const std::function<void(Tel&, Report&)>& channels);

// The telemetry table and report of the buffer with this clock base and these lap facts.
std::pair<Tel, Report> segments(const Samples& samples, int64_t base, std::span<const LapMark> laps);
// segments of a buffer that is used up on the way (its position rows go once their fixes are
// taken, before the cleaned rows are made); the same table and report.
std::pair<Tel, Report> segments(Samples&& samples, int64_t base, std::span<const LapMark> laps);

}  // namespace kvt::telemetry
