// The corner signature's estimators: the pooled per-driver mean for few laps, the median with
// its robust error, the corner speed classes, and qualifying's per-corner evolution fit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tables/rows.h"
#include "numerics/nd_mat.h"
#include "track/corners_laps.h"

namespace kvt::corners {

inline constexpr int64_t MIN_LAPS = 5;
inline constexpr int64_t MIN_LAPS_Q = 2;

struct SpeedClass {
  std::string_view name;
  double lo;  // included
  double hi;  // excluded
};
inline constexpr SpeedClass CLASSES[] = {{"low", 0.0, 120.0}, {"medium", 120.0, 200.0}, {"high", 200.0, 1e9}};
inline const std::vector<std::string> EVO_TERMS{"line", "hinge"};

// (estimate, standard error, count) per driver, in ascending text order.
using Est = std::map<std::string, std::tuple<double, double, int64_t>>;
// The same in the order of the input (pooled keeps its drivers' order).
using EstList = std::vector<std::pair<std::string, std::tuple<double, double, int64_t>>>;

// One lap as the evolution fit reads it; the part only travels with the lap.
struct FitLap {
  std::optional<double> value;
  std::optional<double> hours;
  std::optional<double> used;
  std::optional<int64_t> part;
};

struct EvoFit {
  std::map<std::string, size_t> idx;  // each car's design column
  std::vector<double> b;              // levels in column order, then the accepted terms
  std::vector<std::string> terms;     // the accepted terms in design order: "line", "hinge", "used"
  nd::Mat a;                          // pinv(XᵀX)
  double sig = 0.0;
  Est est;
  // (level of a − level of b, its standard error); absent when either car is not in the fit.
  std::optional<std::pair<double, double>> gap(const std::string& a, const std::string& b) const;
};

// The median and the standard error of the median of a non-empty list.
std::pair<double, double> med_se(std::span<const double> values);
// Per driver with at least min_laps values: (mean, pooled sig / √count, count); empty under 3 dof.
EstList pooled(const std::vector<std::pair<std::string, std::vector<double>>>& values, int64_t min_laps);
// The name of the class whose bounds hold the minimum speed; absent for a speed below 0, NaN
// or from 1e9 upward, which no measured speed produces.
std::optional<std::string_view> corner_class(double min_kmh);
// Drivers with their laps, in the caller's order (it fixes the design's row order and so its bits).
using FitIn = std::vector<std::pair<std::string, std::vector<FitLap>>>;
// One level per car with the track's evolution and the used-tyre effect taken out; absent
// without rows or under 3 residual degrees of freedom.
std::optional<EvoFit> fit(const FitIn& laps, int64_t min_laps,
                          std::span<const std::string> terms);
// fit's est, or empty when the fit is absent.
Est evolved(const FitIn& laps, int64_t min_laps, std::span<const std::string> terms);

// One of qualifying's evolution fits: the laps of one corner's entry (0), minimum (1) or exit
// (2) speeds, per driver in order of first appearance.
struct CornerDesign {
  int64_t corner = 0;
  int which = 0;
  FitIn laps;
};
// The fits the signature makes in qualifying from its corner-laps: corners in order of first
// appearance, each with entry, minimum and exit in turn.
std::vector<CornerDesign> quali_designs(const std::vector<CMeas>& corner_laps, const Info& info);

// One score reading: a lap's value at one corner or straight, against the field's reference.
struct ScoreIn {
  std::string driver;
  int64_t lap = 0;
  int64_t key = 0;  // corner or straight number
  double value = 0.0;
};

// Per driver (ascending text) its "{group}_kmh", "_se", "_laps" columns (and in qualifying with
// team-mates "_mate_kmh", "_mate_se" first) for every group; every key must have a group.
std::map<std::string, rows::Row> per_lap_score(const std::vector<ScoreIn>& readings,
                                               const std::map<int64_t, std::string>& group_of,
                                               const std::vector<std::pair<std::string, int64_t>>& groups,
                                               int64_t min_laps, bool quali, const std::optional<Info>& info,
                                               const std::optional<std::map<std::string, std::string>>& mates,
                                               std::span<const std::string> terms);

// One driver through one corner.
struct PerCorner {
  std::string driver;
  int64_t corner = 0;
  int64_t n = 0;
  std::optional<double> entry_kmh, entry_se, min_kmh, min_se, exit_kmh, exit_se;
  std::optional<double> flat_share;
  std::optional<double> entry_delta, min_delta, exit_delta;
  bool operator==(const PerCorner&) const = default;
};

// One driver along one straight.
struct PerStraight {
  std::string driver;
  int64_t straight = 0;
  int64_t n = 0;
  double top_kmh = 0.0;
  double top_se = 0.0;
  std::optional<double> top_delta;
  bool operator==(const PerStraight&) const = default;
};

struct Signature {
  std::vector<PerCorner> corners;
  std::vector<PerStraight> straights;
  std::vector<rows::Row> scores;
  bool operator==(const Signature&) const = default;
};

// Per driver its speeds into, through and out of every corner, its top speeds, and its class and
// straight scores against the field; never fails.
Signature signature(const std::vector<CMeas>& cmeas, const laps::Laps& laps, const std::optional<std::vector<SMeas>>& smeas,
                    std::optional<bool> quali, const std::optional<std::vector<SMeas>>& tow_source, const Parts& parts,
                    std::span<const std::string> terms);

}  // namespace kvt::corners
