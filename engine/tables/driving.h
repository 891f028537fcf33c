// Two driving metrics per driver and lap from the telemetry table: Energy Clip seconds (full
// throttle above 200 km/h while losing speed) and Lift & Coast seconds (off both pedals at
// 150 km/h or more). Pure and bit-exact: fixed orders of operations, Kahan sums per lap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tables/telemetry_table.h"

namespace kvt::driving {

inline constexpr double MAX_DT_S = 1.0;             // longest gap that counts as time and keeps a run
inline constexpr size_t SLOPE_WINDOW = 9;           // samples of the speed-slope fit and its minimum
inline constexpr double CLIP_SLOPE_KMH_S = -1.5;    // a clip needs the steepest slope below this
inline constexpr float CLIP_MIN_KMH = 200.0f;       // a clip needs the speed strictly above this
inline constexpr double COAST_MIN_KMH = 150.0;      // lift and coast needs the speed at or above this

// One telemetry row classified.
struct Sample {
  size_t row = 0;               // the row in the table
  double dt = 0.0;              // seconds the sample stands for
  bool clip = false;            // Energy Clip
  bool coast = false;           // Lift & Coast
  std::optional<double> slope;  // steepest windowed speed slope through it, km/h per second
  bool operator==(const Sample&) const = default;
};

// The seconds of one driver's lap.
struct LapSeconds {
  std::string driver;
  int64_t lap = 0;
  double clip_s = 0.0;
  double coast_s = 0.0;
  bool operator==(const LapSeconds&) const = default;
};
// Laps that occur in the table, by driver (byte order) and then lap.
using PerLap = std::vector<LapSeconds>;

// Every row of the table classified, in (driver, utc) order (equal keys in row order).
std::vector<Sample> per_sample(const telemetry::Tel& tel);
// Energy Clip and Lift & Coast seconds per (driver, lap); rows without a lap count for none.
PerLap per_lap(const telemetry::Tel& tel);

// per_lap of a table met again and again as it grows (the live telemetry, tick by tick): each
// call gives per_lap of its table to the bit, reusing the previous call's samples where a
// driver's rows are the same and the sums of laps whose samples are all the same. Threads may
// share one; calls take turns.
class Extender {
 public:
  PerLap per_lap(const telemetry::Tel& tel);

 private:
  // A lap's rows [first, last) among its driver's, `whole` when no other row lies between.
  struct Span {
    size_t first = 0;
    size_t last = 0;
    bool whole = true;
    double clip_s = 0.0;
    double coast_s = 0.0;
  };
  // What one driver's rows were last time and what they gave (sample rows counted from the
  // driver's first row).
  struct Car {
    std::vector<int64_t> utc;
    std::vector<std::optional<float>> speed;
    std::vector<std::optional<int8_t>> throttle;
    std::vector<std::optional<bool>> brake;
    std::vector<Sample> samples;
    std::vector<size_t> starts;  // of the runs
    std::map<int64_t, Span> laps;
  };
  std::mutex mu_;
  std::map<std::string, Car> cars_;  // guarded by mu_
};

}  // namespace kvt::driving
