// Seeded synthetic races whose truth is known, for the model, track and pack tests.
// lap_time = a[s] + b[s]·age + g[l] + c[band] + e, with g on the fuel line, stints too short for
// their own slope on their compound's shared slope, and a running order that gives every lap its
// position, intervals and start gap. The truth (what was simulated) is kept apart from the
// writers that turn it into tables (lap facts here; other tables are added beside it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tables/events.h"
#include "tables/laps.h"

namespace kvt::testing {

struct RaceSpec {
  uint64_t seed = 1;
  int drivers = 20;  // at most 26
  int laps = 57;
  double sigma_s = 0.0;                      // Gaussian noise of a clean lap
  double ar1 = 0.0;                          // AR(1) coefficient of each driver's noise along its laps
  std::vector<double> driver_sigma_factor;   // per-driver multiplier of sigma_s; empty means 1
  double fuel_s_per_lap = 0.0454;            // slope of the field effect's fuel line
  double tax_lt1_s = 0.40;                   // extra time of a lap started under 1 s behind
  double tax_1_2_s = 0.15;                   // extra time of a lap started 1 to 2 s behind
  bool safety_car = true;                    // a four-lap neutral spell near half distance
  double outlier_share = 0.0;                // share of clean laps pushed 10 sigma (or 1.5 s) off
  double base_lap_s = 95.0;
  // The track's evolution, seconds added to every car's lap l (entry l - 1; missing entries 0),
  // part of the field effect g beside the fuel line. Empty by default: no draws change.
  std::vector<double> evolution_s;

  // Correlated lap noise for the standard-error and covariance tests. Both empty by default, so
  // a setup without them draws exactly the race it drew before.
  // Correlations at lags 1, 2, ... of each stint's lap noise: Gaussian with that banded Toeplitz
  // correlation, restarted at every stint (replaces the ar1 process); must be positive definite.
  std::vector<double> stint_noise_acf;
  // Draw the lap noise from a generator of its own seeded with this, so replicates keep the
  // stints, pit laps and safety car of `seed` and differ only in their noise.
  std::optional<uint64_t> noise_seed;
};

// One simulated stint.
struct StintTruth {
  std::string driver;
  int64_t stint = 0;
  std::string compound;
  int64_t first_lap = 0;  // the out-lap (lap 1 for the first stint)
  int64_t last_lap = 0;   // the in-lap, or the last lap of the race
  int64_t first_age = 0;  // tyre age on first_lap
  double base_s = 0.0;    // a[s] with the fuel line's reference lap
  double deg_s_per_lap = 0.0;
  bool pooled = false;    // too few clean laps for its own slope: on the compound's slope
  int64_t clean_laps = 0;
};

// One car's lap as simulated.
struct CarLap {
  std::string driver;
  int64_t lap = 0;
  double lap_time_s = 0.0;
  double end_s = 0.0;  // cumulative race time at the lap's end
  int64_t position = 0;
  std::optional<double> interval_s;    // to the car ahead (3 decimals), none for the leader
  std::optional<double> gap_leader_s;  // none for the leader
  std::optional<double> gap_start_s;   // the interval of the lap before, as the lap began
  size_t stint_index = 0;              // into RaceTruth::stints
  int64_t tyre_age = 0;
  bool pit_in = false;
  bool pit_out = false;
  bool neutral = false;
  bool clean = false;
  bool outlier = false;
  double noise_s = 0.0;
};

struct RaceTruth {
  RaceSpec setup;
  std::vector<std::string> drivers;
  std::vector<StintTruth> stints;                 // by driver order, then stint
  std::map<int64_t, double> g_s;                  // -f * (lap - reference lap) + the evolution
  std::map<std::string, double> pooled_slope_s;   // per compound
  std::vector<CarLap> timeline;                   // per lap, in running order at its end
};

// The race of a setup; the same setup gives the same race.
RaceTruth simulate(const RaceSpec& setup);
// The race's lap facts, all 33 stored fields filled consistently, sorted by lap end then driver.
laps::Laps lap_facts(const RaceTruth& race);

// ---- Pit-stop events ----
// One "pit_stop" event per simulated stop, as the events table gives them: the k-th stop of the
// race (in-laps in (driver, lap) order) is recorded on its in-lap plus offsets[k % size] (0 the
// in-lap, 1 the out-lap, 2 the lap after), at the end time of that lap. Sorted by time, driver.
events::Events pit_events(const RaceTruth& race, const std::vector<int64_t>& offsets = {0, 1});

}  // namespace kvt::testing
