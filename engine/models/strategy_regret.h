// Strategy regret: for every green pit stop of a race, the time the car lost on its own clean-air
// pace against the best in-lap it could have chosen in hindsight within ten laps of the actual
// one, bias-corrected from 400 joint draws of the race's stint parameters. Pure; the generator is
// seeded from a text built from the inputs, so results repeat to the last bit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/strategy.h"
#include "numerics/error.h"
#include "numerics/py_seq.h"
#include "tables/laps.h"

namespace kvt::strategy {

// Laps either side of the actual in-lap that may be chosen instead.
inline constexpr int64_t REGRET_WINDOW = 10;
// Joint draws of the race's parameters.
inline constexpr int64_t REGRET_DRAWS = 400;
// Floor of a compound's spread of cars' deg, s per lap per lap.
inline constexpr double DEG_TAU_FLOOR = 0.005;
// Own-slope stints a compound needs for a shrinkage target.
inline constexpr size_t TARGET_MIN = 3;

// A green stop's alternatives.
struct Window {
  std::string driver;
  int64_t lap = 0;            // the actual in-lap
  std::vector<int64_t> ks;    // candidate in-laps, ascending
  std::vector<int64_t> laps;  // laps whose time depends on the choice, ascending
  int64_t age_in = 0;         // tyre age of the old set on the actual in-lap
  int64_t age_out = 0;        // tyre age of the new set on the out-lap
  std::pair<std::optional<int64_t>, std::optional<int64_t>> stints;  // of the in-lap and the out-lap
  bool operator==(const Window&) const = default;
};

// A compound's field-mean deg, the shrinkage target.
struct DegTarget {
  std::vector<std::pair<StintKey, double>> w;  // 1/b_se^2 per own-slope stint, in group order
  double tau2 = 0.0;                           // spread of cars' deg around the mean
};
using DegTargets = std::vector<std::pair<std::string, DegTarget>>;  // by compound, first-seen order

// One stop's regret. Field order is the encoding's.
struct RegretOut {
  std::string driver;
  int64_t lap = 0;       // the actual in-lap
  int64_t best_lap = 0;  // the in-lap that would have been best
  double regret_s = 0.0;   // bias-corrected time lost (unrounded)
  double regret_se = 0.0;  // its standard error (unrounded)
  bool at_edge = false;    // best differs from the actual and is the first or last candidate
  std::vector<double> draws;  // the drawn regrets, in draw order
  bool operator==(const RegretOut&) const = default;
};

// The green stops' windows in (driver, lap) order; stops without rows, tyre ages or two
// candidates including the actual in-lap have none.
std::vector<Window> regret_windows(const laps::Laps& laps, const std::vector<Stop>& stops);

// Per candidate: (count of old-set laps, sum of their ages, count of new-set laps, sum of ages).
std::vector<std::array<double, 4>> age_sums(const Window& w);

// The window's regret (time at the actual in-lap minus the best) and the best in-lap, with the
// car's pace on the old and the new set as functions of tyre age.
template <class Old, class New>
std::pair<double, int64_t> regret_of(const Window& w, Old&& old_pace, New&& new_pace);

// The compounds' shrinkage targets: those with at least TARGET_MIN own-slope stints.
DegTargets deg_targets(const Snapshot& snap);
// The weight a stint's own deg keeps under its compound's target; 1 without one.
double shrink(const StintPace& p, const DegTargets& targets);

// The generator's seed: the CRC-32 (ISO-HDLC, as in gzip and PNG) of the text's bytes.
uint32_t regret_seed(std::string_view text);

// The joint draws behind the regrets, kept apart so they can be checked on their own.
struct RegretDraws {
  std::vector<Window> windows;  // kept: both stints fitted
  std::vector<StintKey> keys;   // S stints, in stint-key order
  std::vector<double> theta;    // D = 2S: (m, b) per key
  std::vector<double> w;        // D x D, symmetrised covariance
  std::vector<double> values;   // its eigenvalues, ascending
  std::vector<double> vectors;  // D x D, eigenvectors as columns
  std::vector<double> l;        // D x D, vectors scaled by sqrt(max0(value))
  std::vector<double> dtheta;   // D: the fuel shift
  std::vector<double> mt;       // C x D: rows of the targets' means
  uint32_t seed = 0;
  std::vector<double> z, zf, zt;  // 400 x D, 400, 400 x S
  std::vector<double> eps;        // 400 x D = z * l^T
  std::vector<double> m_f, b_f;   // 400 x S: drawn paces
  std::vector<double> b0;         // S: the point pace's floored shrunk deg
};

// The kept windows and the draws; no windows gives empty draws. Fails with "Eigenvalues did not
// converge".
[[nodiscard]] Result<RegretDraws> regret_draws(const laps::Laps& laps, const Snapshot& snap,
                                               const std::optional<Snapshot>& lo,
                                               const std::optional<Snapshot>& hi, const std::vector<Stop>& stops);

// One result per usable green stop in window order; empty without one. Fails only with
// "Eigenvalues did not converge".
[[nodiscard]] Result<std::vector<RegretOut>> regret(const laps::Laps& laps, const Snapshot& snap,
                                                    const std::optional<Snapshot>& lo,
                                                    const std::optional<Snapshot>& hi,
                                                    const std::vector<Stop>& stops);

// ---- template definitions ----

template <class Old, class New>
std::pair<double, int64_t> regret_of(const Window& w, Old&& old_pace, New&& new_pace) {
  std::vector<double> t(w.ks.size());
  std::vector<double> terms;
  terms.reserve(w.laps.size());
  for (size_t i = 0; i < w.ks.size(); ++i) {
    const int64_t k = w.ks[i];
    terms.clear();
    for (int64_t l : w.laps)
      terms.push_back(l <= k ? old_pace(static_cast<double>(w.age_in + l - w.lap))
                             : new_pace(static_cast<double>(w.age_out + l - k - 1)));
    t[i] = py::sum(terms);
  }
  size_t best = 0, at = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] < t[best]) best = i;
    if (w.ks[i] == w.lap) at = i;
  }
  return {t[at] - t[best], w.ks[best]};
}

}  // namespace kvt::strategy
