// Fuel calibration: the lap-time gain of burning fuel, in seconds per lap, from a sensitivity
// per kilogram scaled by the lap time and the fuel burnt per lap, with its spread. It comes from
// outside the race data so that the stint model can tell fuel burn from tyre wear. Never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numerics/json.h"
#include "tables/laps.h"

namespace kvt::fuel {

// Lap-time cost of 10 kg of fuel on the reference lap, seconds: a uniform range.
inline constexpr std::pair<double, double> SENSITIVITY_PER_10KG{0.30, 0.40};
// The reference lap time the sensitivity applies to, seconds.
inline constexpr double REF_LAP_S = 90.0;
// Fuel burnt over a race, kilograms: a uniform range.
inline constexpr std::pair<double, double> RACE_FUEL_KG{60.0, 80.0};
// The fuel effect when nothing is known, s/lap; its spread is a third of it.
inline constexpr double DEFAULT_S_PER_LAP = 0.03;
inline constexpr double DEFAULT_SD = 0.01;
// 0.35 / 10 s per kg as the double it rounds to.
inline constexpr double S_PER_KG_REF = 0.034999999999999996;
// A Grand Prix's distance, kilometres: the race fuel is burnt over it.
inline constexpr double RACE_KM = 305.0;
// A sprint's distance when its circuit's lap length is unknown, kilometres.
inline constexpr double SPRINT_KM = 100.0;
// The relative spread of sensitivity and race fuel combined, from the two uniform ranges.
inline constexpr double REL_SD = 0.1166423687039609;

// A calibration; the field order is the value encoding's.
struct Calibration {
  double s_per_lap = 0.0;               // 4 decimals
  double sd = 0.0;                      // 4 decimals
  std::optional<double> kg_per_lap;     // 3 decimals; none for the default
  std::optional<double> s_per_kg;       // 5 decimals; none for the default
  std::optional<double> lap_time_s;     // as given
  std::optional<int64_t> race_laps;     // as given
  std::string source;                   // "prior" when computed, "default" otherwise
  bool operator==(const Calibration&) const = default;
};

// The calibration for a typical clean lap time and a race length; the default when either is
// missing or zero (the arguments are kept as passed). With a distance, the fuel is the race
// fuel per kilometre over that distance (a sprint carries a third of a race's fuel); without
// one, the whole race fuel over the laps.
Calibration calibrate(std::optional<double> lap_time_s, std::optional<int64_t> race_laps,
                      std::optional<double> distance_km = std::nullopt);
// True for a sprint: a session of "Type" "Race" whose "Name" holds "Sprint".
bool is_sprint(const json::Value& info);
// The distance a session's fuel is burnt over: none for a Grand Prix (the whole race fuel over
// its laps); for a sprint, its laps times the catalogue's lap length of the info's circuit, or
// SPRINT_KM when the circuit's length is unknown.
std::optional<double> distance_km(const json::Value& info, std::optional<int64_t> race_laps);
// The calibration of a session: the default unless its info "Type" is "Race" and it has laps;
// the column median of the clean lap times over total_laps (or, when that is missing or 0, the
// highest lap number), a sprint's over its distance.
Calibration for_session(const laps::Laps& laps, const json::Value& info, std::optional<int64_t> total_laps);
// The lap time of every clean lap fact with a finite lap time, in row order.
std::vector<double> clean_lap_times(const laps::Laps& laps);

}  // namespace kvt::fuel
