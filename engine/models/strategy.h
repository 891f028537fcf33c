// The race as it stood at the end of each lap and the forecasts read from it: race snapshots
// (the stint model refitted on the laps so far), race pressure, the catch forecast, the real pit
// stops with their losses, and the undercut threat. Pure functions; randomness comes only from
// generators seeded with texts built from the inputs, so every result repeats to the last bit.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/strategy_cov.h"
#include "numerics/error.h"
#include "tables/events.h"
#include "tables/laps.h"

namespace kvt::strategy {

// An insertion-ordered map of driver text to a value (encoded like a sorted map: count, entries).
template <class V>
using ByDriver = std::vector<std::pair<std::string, V>>;

// ---- Race snapshots ----

// First lap at which `snapshots` takes a snapshot.
inline constexpr int64_t MIN_LAP = 5;
// Pseudo-laps at the model's sigma added to each driver's residual spread.
inline constexpr int64_t SD_PRIOR_LAPS = 5;

// One fitted stint as the forecasts read it. Field order is the node cache's; never reorder.
struct StintPace {
  double m = 0.0;       // pace at the mean model tyre age, net of the lap effect, s
  double xbar = 0.0;    // that mean tyre age, laps
  double m_var = 0.0;   // sigma^2 / n, s^2
  double b = 0.0;       // degradation, s per lap of tyre age
  double b_se = 0.0;
  int64_t n = 0;        // laps used by the fit
  std::string compound;
  bool pooled = false;

  // The pace at tyre age 0.
  double base() const;
  // The pace at that tyre age.
  double at(double age) const;
  // The sampling variance of at(age).
  double var(double age) const;
  bool operator==(const StintPace&) const = default;
};

// The stint model fitted on laps 1..lap, reduced. Field order is the node cache's; never reorder.
struct Snapshot {
  int64_t lap = 0;
  double f = 0.0;      // fuel effect the model was fitted with, s/lap
  double sigma = 0.0;  // residual standard deviation
  double tax1 = 0.0;   // "tax<1", 0 without it
  double tax2 = 0.0;   // "tax1-2", 0 without it
  std::vector<std::pair<StintKey, StintPace>> stints;       // the fit's stint order
  std::map<std::string, double> sd;                         // per driver, shrunk towards sigma
  std::map<std::pair<std::string, int64_t>, double> resid;  // in- and out-laps' residuals
  std::optional<StintCov> cov;

  // tax1 for a gap in band "<1", tax2 for "1-2", 0.0 in clear air (or without a gap).
  double tax_of(std::optional<double> gap_s) const;
  // The stint's pace; none for an absent stint number or a stint not in `stints`.
  std::optional<StintPace> stint(std::string_view driver, std::optional<int64_t> stint) const;
  // The driver's residual spread, else sigma.
  double sd_of(std::string_view driver) const;
};

// The lap facts as they stood at the end of lap n: rows of laps <= n in input order with `clean`
// recomputed from those laps alone (eligible and faster than 1.07 x the driver's median).
laps::Laps upto(const laps::Laps& laps, int64_t n);
// The reduced model of the given laps fitted at fuel effect f (lap is only recorded; cov asks for
// the stints' covariance). None when the model cannot be fitted with or without the dirty-air
// bands; the error is any other error of the fit.
[[nodiscard]] Result<std::optional<Snapshot>> snapshot(const laps::Laps& laps, double f, int64_t lap, bool cov);
// One snapshot per lap from 5 to the last, neutral laps left out, each on the laps so far with
// the fuel effect calibrated from them (over distance_km when given: a sprint's, fuel::distance_km);
// laps run on the worker pool (`threads` limits it) and the first error in lap order is the
// call's error.
[[nodiscard]] Result<std::map<int64_t, Snapshot>> snapshots(const laps::Laps& laps, std::optional<int64_t> total_laps,
                                                            std::optional<int> threads = std::nullopt,
                                                            std::optional<double> distance_km = std::nullopt);

// ---- Race pressure and the catch forecast ----

inline constexpr double CATCH_AT = 1.0;
inline constexpr double GAP_MAX = 8.0;
inline constexpr int HORIZON = 10;
inline constexpr int DRAWS = 300;
inline constexpr double PI = 0.80;
inline constexpr int RECENT_LAPS = 3;
inline constexpr std::array<double, 4> CATCH_BANDS{1.5, 2.0, 3.0, 5.0};
inline constexpr double CATCH_A = -0.0793, CATCH_B = 0.4095, CATCH_C = 0.4569;
inline constexpr double CATCH_A0 = -0.0991, CATCH_B0 = 0.9662;
inline constexpr double CATCH_U_SD = 0.3301;
inline constexpr std::array<double, 5> KB{0.8179, 0.8165, 0.8292, 0.8565, 0.8825};
// One-lap closing residual quantiles by gap band (rank 0..99, ascending); provisional, see its file.
extern const std::array<std::array<double, 100>, 5> ZB;

// Per driver over the green laps with a position. Field order is the encoding's.
struct Pressure {
  int64_t laps = 0;
  double pct = 0.0;         // within 1.0 s of the car ahead or behind, percent (2 decimals)
  double ahead_pct = 0.0;
  double behind_pct = 0.0;
  bool operator==(const Pressure&) const = default;
};

// The pace difference of a pair on the next lap (target's pace minus chaser's).
struct PairPace {
  double d = 0.0;
  double v = 0.0;
  double s = 0.0;   // change of d per further lap of tyre age
  double vs = 0.0;
  double c = 0.0;   // covariance of d and s

  // The pair pace of the chaser's and the target's stints at their current tyre ages.
  static PairPace of(const StintPace& pc, const StintPace& pa, int64_t xc, int64_t xa);
  bool operator==(const PairPace&) const = default;
};

// (mu_d, t_d, mu_s, t_s): means and variances of d and s over the adjacent pairs of one lap.
struct Prior {
  double mu_d = 0.0, t_d = 0.0, mu_s = 0.0, t_s = 0.0;
};

// The posterior pair pace under the prior; unchanged without one.
PairPace shrunk(const PairPace& pp, const std::optional<Prior>& prior);

// One chaser with its target, their rows of the lap and their pair pace.
struct Pair {
  std::string target;
  laps::Lap chaser_row;
  laps::Lap target_row;
  PairPace pp;
};

// The running order of one lap: driver -> its row on that lap, first-seen order.
using State = ByDriver<laps::Lap>;
State state(const laps::Laps& laps, int64_t n);
// Chaser -> the driver one position ahead, in state order.
ByDriver<std::string> ahead(const State& st);
// The row's tyre age, or "tyre_age is None on {driver} lap {lap}".
[[nodiscard]] Result<int64_t> age(const laps::Lap& row);
// The pairs of `ahead` whose cars are not on in- or out-laps and both have a fitted stint.
[[nodiscard]] Result<ByDriver<Pair>> pairs(const State& st, const Snapshot& snap);
// The empirical-Bayes prior over the pairs of one lap; none with fewer than 3.
std::optional<Prior> pair_prior(const ByDriver<Pair>& pairs);

// One chaser's forecast inputs.
struct CatchIn {
  std::string c, a;
  double g = 0.0;       // gap at the end of the lap, s
  PairPace pp;          // shrunk
  double tax_a = 0.0;   // the target's own dirty-air tax
  std::optional<double> r;  // recent closing
  double noise = 0.0;
};

// One chaser's catch forecast. Field order is the encoding's.
struct CatchOut {
  std::optional<int64_t> laps, lo, hi;
  double p = 0.0;
  double tax_s = 0.0;
  std::optional<double> net_s;
  std::string target;
  bool operator==(const CatchOut&) const = default;
};

// Per driver, how often a green lap ended within 1.0 s of the car ahead, behind, or either.
ByDriver<Pressure> pressure(const laps::Laps& laps);
// The forecast inputs of lap n: every pair within 8.0 s; empty on an empty or neutral lap.
[[nodiscard]] Result<std::vector<CatchIn>> catch_inputs(const laps::Laps& laps, const Snapshot& snap, int64_t n);
// The 300-path forecast of one chaser seeded "catch:{c}:{a}:{lap}" (tax1, tax2: the snapshot's).
CatchOut forecast(const CatchIn& in, double tax1, double tax2, int64_t lap);
// Chaser -> its catch forecast at the end of lap n; fails only on a missing tyre age.
// (The forecast's own name, `catch`, is a C++ keyword.)
[[nodiscard]] Result<ByDriver<CatchOut>> catch_forecast(const laps::Laps& laps, const Snapshot& snap, int64_t n);

// ---- Pit stops and stop losses ----

// One real pit stop. Field order is the encoding's.
struct Stop {
  std::string driver;
  int64_t lap = 0;       // the in-lap
  bool neutral = false;  // the in-lap or the lap after ran neutralised
  bool operator==(const Stop&) const = default;
};

// In-laps confirmed by a "pit_stop" event on that lap, the next or the one before (each event
// once), by (driver, lap); none without events.
std::vector<Stop> stops(const laps::Laps& laps, const std::optional<events::Events>& events);
// Each green stop's in-lap plus out-lap residual in the snapshot, for the stops that have both.
std::vector<double> stop_losses(const Snapshot& snap, const std::vector<Stop>& stops);

// ---- Undercut threat ----

inline constexpr double UC_GAP = 6.0;
inline constexpr std::array<std::string_view, 3> SLICK{"SOFT", "MEDIUM", "HARD"};
// (mean, between-race SD) of SOFT's and MEDIUM's base-time effect against HARD, s.
inline constexpr std::array<std::pair<double, double>, 2> PRIOR_COMP{{{-0.20, 1.22}, {-0.61, 0.92}}};
// (mean, SD) of the field's deg on SOFT, MEDIUM, HARD, s per lap of age.
inline constexpr std::array<std::pair<double, double>, 3> PRIOR_DEG{{{0.071, 0.055}, {0.074, 0.048}, {0.047, 0.064}}};
inline constexpr double PRIOR_LOSS = 24.0;
inline constexpr std::array<double, 13> STOP_DEV{-0.93, -0.63, -0.45, -0.34, -0.19, -0.07, 0.0,
                                                 0.11,  0.31,  0.55,  1.23,  2.87,  9.6};
inline constexpr double DEG_CM = 0.056;
inline constexpr double NO_CAR_AHEAD = 99.0;

// Index of a slick compound (SOFT 0, MEDIUM 1, HARD 2); none for any other.
std::optional<int> slick(const std::optional<std::string>& compound);

// SOFT's and MEDIUM's base-time effects against HARD and their covariance.
struct Effects {
  std::array<double, 2> e{};
  std::array<std::array<double, 2>, 2> cov{};
};
// Per slick: (the field's deg mean, the variance of one car's deg on a new set).
using Deg = std::array<std::pair<double, double>, 3>;

// What the simulation reads at the end of lap n, shared by the lap's pairs.
struct UndercutInputs {
  Snapshot snap;
  State st;
  std::optional<Prior> prior;
  Effects eff;
  Deg deg{};
  double loss = PRIOR_LOSS;

  // None on an empty or neutral lap; fails only on a missing tyre age of a pair.
  [[nodiscard]] static Result<std::optional<UndercutInputs>> at(const laps::Laps& laps, const Snapshot& snap, int64_t n,
                                                                const std::vector<Stop>& stops);
};

// One chaser's undercut threat. Field order is the encoding's.
struct UndercutOut {
  double p = 0.0;
  double gap_s = 0.0;
  double after_s = 0.0;
  std::string target;
  bool operator==(const UndercutOut&) const = default;
};

// One pair's simulation once its inputs are gathered: seeded "undercut:{c}:{a}:{lap}:{k}".
struct UndercutPair {
  std::string c, a;
  int64_t lap = 0;
  int64_t k = 1;         // laps the target stays out after the chaser's in-lap
  double g = 0.0;
  PairPace pp;           // shrunk
  double b = 0.0, b_se = 0.0;  // the chaser's stint deg
  int64_t xc = 0, xa = 0;      // tyre ages now
  int xc_comp = 0, xa_comp = 0, yc = 0, ya = 0;  // slick indexes now and next
  Effects eff;
  Deg deg{};
  double loss = PRIOR_LOSS;
  double nc = 0.0, na = 0.0;   // lap noise of chaser and target
  double tax1 = 0.0, tax2 = 0.0;
  std::vector<std::vector<double>> others;  // each other car's line times t_0..t_{k+2}
};

// SOFT's and MEDIUM's effects from within-driver contrasts of consecutive slick stints.
Effects compound_effects(const Snapshot& snap);
// The field's deg per slick from the unpooled stints, with the prior.
Deg compound_deg(const Snapshot& snap);
// A stint's pace as the catch and undercut forecasts read it (deg from `compound_deg`). A stint
// with its own slope is taken as fitted. One on its compound's shared slope has too few laps for
// a slope of its own, and early in a race that shared slope stands on a few laps just after the
// start, where it takes the field's warm-up and, projected over a tyre's age, moves a gap by tens
// of seconds: it takes the field's deg on its slick instead (its pace at its mean age kept), and
// off slicks it has no pace to forecast from. None as well for a stint not in the snapshot.
std::optional<StintPace> forecast_pace(const Snapshot& snap, const Deg& deg, std::string_view driver,
                                       std::optional<int64_t> stint);
// Per slick, the compound most often fitted next at a stop (ties alphabetical; else the usual one).
std::array<int, 3> next_compounds(const laps::Laps& laps);
// The 300 paths of one pair.
UndercutOut simulate(const UndercutPair& pair);
// The simulation inputs of one pair; none when the pair is skipped; fails on a missing tyre age.
[[nodiscard]] Result<std::optional<UndercutPair>> undercut_pair(const UndercutInputs& in, const std::string& c,
                                                                const std::string& a, int64_t k, int yc, int ya);
// One pair: undercut_pair, then simulate.
[[nodiscard]] Result<std::optional<UndercutOut>> undercut_one(const UndercutInputs& in, const std::string& c,
                                                              const std::string& a, int64_t k, int yc, int ya);
// Chaser -> its undercut threat at the end of lap n; fails only on a missing tyre age.
[[nodiscard]] Result<ByDriver<UndercutOut>> undercut(const laps::Laps& laps, const Snapshot& snap, int64_t n,
                                                     const std::vector<Stop>& stops);

}  // namespace kvt::strategy
