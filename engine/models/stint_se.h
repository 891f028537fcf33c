// Slope standard errors of the stint model that account for what its own error ignores: each
// driver's lap noise, the variance the outlier refit cut away, and the correlation of a car's
// lap noise between nearby laps of a stint (lags 1 to 8, estimated once per fit). Pure
// functions of a fit and its lap facts; no state, no errors, every fitted stint gets a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/model.h"
#include "tables/laps.h"

namespace kvt::stint_se {

// Largest lag of the lap-noise autocorrelation; correlation lists always have this many entries.
inline constexpr size_t MAX_LAG = 8;
// Fewest laps a stint's run needs to inform the autocorrelation.
inline constexpr size_t MIN_ACF_LAPS = 6;
// Cap on each lag's correlation.
inline constexpr double RHO_MAX = 0.8;

struct KeyHash {
  size_t operator()(const model::SKey& k) const noexcept {
    return std::hash<std::string>{}(k.first) * 31 + std::hash<int64_t>{}(k.second);
  }
};

// Stint key -> the standard error of the stint's slope, s per lap of tyre age.
using SlopeSes = std::unordered_map<model::SKey, double, KeyHash>;

// One stint as the autocorrelation reads it: its laps, tyre ages and scaled residuals, aligned.
struct AcfStint {
  std::vector<int64_t> laps;
  std::vector<double> ages;
  std::vector<double> u;
};

// One entry per stint of fit.stints: the slope's error with per-driver noise, the refit's
// truncation and the session's lap-noise correlation; the model's deg_se where none can be formed.
SlopeSes slope_ses(const model::Fit& fit, const laps::Laps& laps);
// Each driver's per-lap noise variance (s²) as it enters their slopes, drivers in order of first
// appearance over the runs; rho none or empty means uncorrelated noise.
std::vector<std::pair<std::string, double>> driver_noise(const model::Fit& fit, const laps::Laps& laps,
                                                         const std::optional<std::vector<double>>& rho);
// The session's lag-1..8 lap-noise correlations from the own-slope stints' residuals, each
// driver's scaled by sd (driver -> noise SD, s); 8 zeros when too little informs them.
std::vector<double> session_acf(const model::Fit& fit, const laps::Laps& laps,
                                const std::map<std::string, double>& sd);
// The lag-1..8 correlations that match the lag products of the stints' residuals, net of what a
// straight line through each stint absorbs; 8 zeros under 60 laps or on a singular system.
std::vector<double> lap_acf(const std::vector<AcfStint>& stints);
// The closest non-negative, non-increasing sequence (pool-adjacent-violators, equal weights).
std::vector<double> decaying(std::span<const double> r);
// (sxx, factor) of a least-squares slope over these laps and ages under correlations rho:
// Var(slope) = noise variance × factor / sxx; laps pair by number. (0, 1) when sxx ≤ 0.
std::pair<double, double> hac_factor(std::span<const int64_t> laps, std::span<const double> ages,
                                     std::span<const double> rho);
// The variance correction for residuals cut at ±c robust scales (the refit's outlier cut);
// exactly 1 for c ≥ 8.
double rejection_factor(double c);
// The variance of a standard normal truncated to ±c; exactly 1 for c ≥ 8.
double trunc_var(double c);

}  // namespace kvt::stint_se
