// A seeded synthetic circuit whose geometry and timing are known: a closed loop of straights
// and circular arcs (corners of R = 40, 80 and 150 m, a 300 m bend, a 30° kink of R = 450 m
// and a chicane), driven by 20 cars on a point-mass speed profile and sampled like the feed
// (3.7 Hz, 0.1 m position steps, 0.5 m lateral noise). The truth is kept beside the tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tables/laps.h"
#include "tables/telemetry_table.h"
#include "track/corners_segment.h"

namespace kvt::testing {

struct CircuitPlan {
  uint64_t seed = 1;
  int cars = 20;              // the last one runs at slow_pace when slow_car is set
  int laps = 3;
  double noise_m = 0.5;       // standard deviation of the lateral offset of each fix
  double hz = 3.7;            // sample rate
  double quantum_m = 0.1;     // fixes are rounded to this step
  bool slow_car = true;       // the last car at slow_pace
  double slow_pace = 0.8;
  bool frozen_speed = true;   // one stretch of a repeated speed while braking
  bool position_gap = true;   // one 2 s stretch without fixes
};

// One piece of the loop, in driving order.
struct Piece {
  bool arc = false;
  double radius_m = 0.0;   // arcs only
  double angle_deg = 0.0;  // arcs only, positive to the left
  double length_m = 0.0;
  double s_start = 0.0;    // metres along the loop from the finish line
  double s_end = 0.0;
};

struct CarTruth {
  std::string driver;
  int64_t start_ms = 0;          // stream ms of its start on the line
  double pace = 1.0;             // share of the profile's speed
  std::optional<double> gap_s;   // start offset to the car started before it (normal cars)
};

struct CircuitTruth {
  std::vector<Piece> pieces;
  double perimeter_m = 0.0;
  double lap_time_s = 0.0;  // at pace 1
  std::vector<CarTruth> cars;
  std::optional<std::pair<std::string, int64_t>> frozen;        // (driver, lap) with the stuck speed
  std::optional<std::pair<std::string, int64_t>> position_gap;  // (driver, lap) missing 2 s of fixes
};

struct SyntheticCircuit {
  CircuitTruth truth;
  telemetry::Tel tel;  // rows by (driver, utc)
  laps::Laps laps;     // by lap end, then driver; every complete lap clean
};

// UTC epoch ms at stream time 0 of the synthetic session.
inline constexpr int64_t SYNTHETIC_BASE_MS = 1761418800000;

// The circuit and session of a plan; the same plan gives the same tables.
SyntheticCircuit circuit(const CircuitPlan& plan = {});
// The point of the loop (no noise) at s metres from the line, and its heading in radians.
std::pair<double, double> loop_point(const CircuitTruth& truth, double s);

// The speed profile at pace 1: the time from the line to s metres, the speed at s in m/s, and
// the arc positions where braking starts (the speed turns from rising or level to falling).
double profile_time(const CircuitTruth& truth, double s);
double profile_speed(const CircuitTruth& truth, double s);
std::vector<double> brake_starts(const CircuitTruth& truth);

// Corner and straight passes of the circuit's cars without telemetry, where every value's truth
// is known. Qualifying: each car runs `runs` runs spread over `span_h` hours, each an out-lap,
// a push lap, a cool-down lap and a second push lap, the second always on used tyres and the
// first on fresh ones except in the second run; a push lap's minimum speed at corner c is
// pace × corner_kmh[c] + slope_kmh_h × hours − used_kmh × used + noise (hours since the first
// lap start). Race (`race`): `race_laps` laps per car in clear air but one behind a car 1.0 s
// ahead, values pace × corner_kmh[c] + noise. Out-laps, cool-down laps and the lap in dirty air
// pass every corner 30 km/h slower, so a lap set that let them in would show.
struct PushPlan {
  uint64_t seed = 1;
  int cars = 12;               // in teams of two: "T1" holds cars 1 and 2, ...
  int runs = 3;
  double span_h = 1.0;
  double slope_kmh_h = 4.0;    // track evolution at every corner
  double used_kmh = 1.5;       // what used tyres cost at every corner
  double noise_kmh = 0.5;      // per pass, Gaussian
  bool race = false;
  int race_laps = 40;          // a race distance: over a handful of laps the median's
                               // robust error is itself noisy enough to miss by 5 SE
};

struct PushTruth {
  std::vector<double> corner_kmh;       // corner k + 1: minimum speed at pace 1 (√(a_lat·R))
  std::vector<double> straight_kmh;     // straight k + 1: top speed at pace 1
  std::map<std::string, double> pace;   // per driver
  // Per push or race lap the signature should use: hours since the first lap start and tyres.
  std::map<std::pair<std::string, int64_t>, std::pair<double, double>> lap;
};

struct PushSession {
  PushTruth truth;
  laps::Laps laps;
  std::vector<corners::CMeas> cmeas;  // entry = min + 40, exit = min + 20 km/h, each with its own noise
  std::vector<corners::SMeas> smeas;  // top = pace × straight_kmh + noise, no evolution or tyres
};

// The passes of a plan; the same plan gives the same passes.
PushSession push_laps(const PushPlan& plan = {});

}  // namespace kvt::testing
