// The stints' joint sampling covariance: the stint model's constrained least-squares system
// rebuilt from a fit's used laps, the lap noise's variance and short-lag correlations within a
// stint, and the sandwich covariance of every stint's (pace at mean age, slope) pair.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/model.h"

namespace kvt::strategy {

// Lags of the lap-noise correlation within a stint.
inline constexpr int COV_LAGS = 3;

using StintKey = std::pair<std::string, std::int64_t>;

struct StintKeyHash {
  std::size_t operator()(const StintKey& k) const noexcept {
    return std::hash<std::string>{}(k.first) * 31 + std::hash<std::int64_t>{}(k.second);
  }
};

// Fields in this order are also their order in the node value cache.
struct StintCov {
  std::vector<StintKey> keys;  // (driver, stint), driver text in byte order, then stint
  std::vector<double> v;       // row-major (2k)^2 over [m1, b1, m2, b2, ...]
  std::vector<double> rho;     // COV_LAGS correlations after scaling
  double s2 = 0.0;             // lap-noise variance

  // Stint key -> its position in `keys`.
  std::unordered_map<StintKey, std::size_t, StintKeyHash> index() const;
};

// The covariance of the fit's stints, or none when it cannot be formed; never an error.
// rows are the model rows the fit was made from; banded says it used dirty_air::field. The 16
// trace products run on the shared worker pool (the caller's arena); the result is the same
// bits at any worker count.
std::optional<StintCov> stint_cov(const std::vector<model::MRow>& rows, const model::Fit& fit,
                                  bool banded);

// The lap-noise variance and correlations of the moment solution x = (s², s²ρ₁, …): s² = x₀ when
// positive, else sigma²; correlations whose absolute values sum above 0.5 are scaled to 0.5,
// which keeps I + Σ ρ_h·S_h diagonally dominant.
struct Noise {
  double s2 = 0.0;
  std::vector<double> rho;
};
Noise noise_of(std::span<const double> x, double sigma);

}  // namespace kvt::strategy
