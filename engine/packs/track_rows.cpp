// The track pack's Corner Signature and straight-time rows: the straight-time driver columns
// and the corner, straight, driver-corner and driver-straight tables.
#include <cmath>
#include <cstdint>
#include <map>

#include "graph/key.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "packs/track.h"
#include "packs/track_detail.h"

namespace kvt::packs::track {

namespace {

using detail::rounded;
using grid::K;
using grid::Row;
using pq::Cell;

// Folds three cases into none: the driver has no estimate, the column is missing, or the column is
// there but empty. The caller can then treat them all as a Null cell.
std::optional<double> column(const straighttime::Columns* cols, const std::string& name) {
  if (!cols) return std::nullopt;
  const std::optional<double>* v = cols->get(name);
  return v ? *v : std::nullopt;
}

// A whole number held as a float, truncated toward zero; Null when it is no finite number in range.
Cell truncated(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return Cell();
  const double t = std::trunc(*v);
  // The upper bound is exclusive because 2^63 itself does not fit an int64_t, while the lower
  // bound, -2^63, does. Casting a double outside this range is undefined behaviour, so the test
  // must come before the cast. 57.9 gives 57.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return Cell();
  return Cell(static_cast<int64_t>(t));
}

// The field's linearly interpolated median per key, over the values given.
std::map<int64_t, double> field_medians(const std::map<int64_t, std::vector<double>>& values) {
  // A key without a median is left out rather than stored as zero, so the row builders find
  // nothing and write Null. Values 280 and 290 give 285.
  std::map<int64_t, double> out;
  for (const auto& [k, vs] : values)
    if (auto m = py::pl_median(vs)) out.emplace(k, *m);
  return out;
}

// Both must be there even where a table reads mostly one of them, so that the four tables are
// empty together.
bool seg_ok(const std::optional<corners::Segment>& seg, const std::optional<corners::Signature>& sig) {
  return seg.has_value() && sig.has_value();
}

}  // namespace

Cell turns_cell(const std::vector<int64_t>& turns) {
  if (turns.empty()) return Cell();
  if (turns.size() == 1) return Cell(std::to_string(turns.front()));
  // Just the first and last numbers are used, so the list has to be in order: 11, 12, 13 gives
  // 11-13, and 1, 3 would give 1-3.
  return Cell(std::to_string(turns.front()) + "-" + std::to_string(turns.back()));
}

// Writes a row for each driver row, including drivers the estimate does not know, whose six cells
// are then Null.
grid::Owned straight_time_cols(const grid::Rows& drivers, const straighttime::Estimate& est) {
  grid::Owned out;
  out.reserve(drivers.size());
  for (const auto& d : drivers) {
    const std::string driver = detail::driver_of(d);
    const straighttime::Columns* cols = est.get(driver);
    const std::optional<double> time = column(cols, "straight_time_s");
    const std::optional<double> accel = column(cols, "straight_accel_s");
    Row r;
    r.append("straight_time_s", rounded(time, 3));
    r.append("straight_time_se", rounded(column(cols, "straight_time_se"), 3));
    r.append("straight_accel_s", rounded(accel, 3));
    r.append("straight_accel_se", rounded(column(cols, "straight_accel_se"), 3));
    // The difference is taken before rounding, so it can be 0.001 away from the difference of the
    // two printed columns: 0.1234 - 0.0618 gives 0.062, while 0.123 - 0.062 would give 0.061. It
    // needs both parts, else it is Null.
    r.append("straight_exit_s", time && accel ? Cell(py::round(*time - *accel, 3)) : Cell());
    r.append("straight_time_laps", truncated(column(cols, "straight_time_laps")));
    out.set({K::of(driver)}, std::move(r));
  }
  return out;
}

// Joins three sources on the corner number: the geometry from seg, the field's median speed from
// sig, and the flat share from the single passes. The geometry sets the rows, so a corner nobody
// has a speed for is still listed.
grid::Rows corner_rows(const std::optional<corners::Segment>& seg, const std::optional<corners::Signature>& sig,
                       const laps::Laps& laps) {
  grid::Rows out;
  if (!seg_ok(seg, sig)) return out;
  // Each signature entry counts once, whatever its number of laps, so a driver with many laps does
  // not weigh more in the field's median.
  std::map<int64_t, std::vector<double>> mins;
  for (const auto& pc : sig->corners)
    if (pc.min_kmh) mins[pc.corner].push_back(*pc.min_kmh);
  const std::map<int64_t, double> field_min = field_medians(mins);
  // The flat share pools every driver's passes that the signature itself uses.
  std::map<int64_t, std::pair<int64_t, int64_t>> flat;  // corner -> (known, flat)
  for (const auto& m : corners::corner_laps(seg->cmeas, laps, std::nullopt, detail::tows(seg)))
    if (m.flat) {
      // A new entry starts at 0 and 0. Passes with an unknown flat state are skipped by the test
      // above and so stay out of the divisor: flat, flat, not flat and one unknown give 2 of 3, or
      // 0.667.
      auto& [known, yes] = flat[m.corner];
      ++known;
      yes += *m.flat;
    }
  out.reserve(seg->corners.size());
  for (const auto& c : seg->corners) {
    Row r;
    r.reserve(15);
    r.append("corner", Cell(c.corner));
    r.append("kind", Cell(c.kind));
    r.append("label", Cell(c.label));
    r.append("turns", turns_cell(c.turns));
    r.append("name", Cell(c.name));
    r.append("direction", Cell(c.direction));
    r.append("radius_m", Cell(py::round(c.radius_m, 1)));
    r.append("angle_deg", Cell(py::round(c.angle_deg, 1)));
    r.append("length_m", Cell(py::round(c.length_m, 1)));
    r.append("entry_frac", Cell(py::round(c.entry_frac, 5)));
    r.append("apex_frac", Cell(py::round(c.apex_frac, 5)));
    r.append("exit_frac", Cell(py::round(c.exit_frac, 5)));
    auto fm = field_min.find(c.corner);
    // The unrounded median is kept for choosing the speed class below; only the printed min_kmh is
    // rounded, so a value close to a class limit is not moved across it by rounding.
    const std::optional<double> min = fm == field_min.end() ? std::nullopt : std::optional<double>(fm->second);
    r.append("min_kmh", rounded(min, 1));
    // A speed outside every class (NaN, negative) has none: written as Null.
    std::optional<std::string_view> cls = min ? corners::corner_class(*min) : std::nullopt;
    r.append("speed_class", cls ? Cell(*cls) : Cell());
    auto fl = flat.find(c.corner);
    // An entry in flat exists only once a pass has been counted, so the divisor is at least 1. A
    // corner without known passes gets Null, not a share of 0.
    r.append("flat_share", fl == flat.end() ? Cell()
                                            : Cell(py::round(static_cast<double>(fl->second.second) /
                                                                 static_cast<double>(fl->second.first),
                                                             3)));
    out.push_back(std::move(r));
  }
  return out;
}

grid::Rows straight_rows(const std::optional<corners::Segment>& seg, const std::optional<corners::Signature>& sig) {
  grid::Rows out;
  if (!seg_ok(seg, sig)) return out;
  std::map<int64_t, std::vector<double>> tops;
  // Every entry has a top speed, so nothing is filtered here, unlike the minimum speeds in
  // corner_rows.
  for (const auto& ps : sig->straights) tops[ps.straight].push_back(ps.top_kmh);
  const std::map<int64_t, double> field_top = field_medians(tops);
  out.reserve(seg->straights.size());
  for (const auto& s : seg->straights) {
    Row r;
    r.reserve(7);
    r.append("straight", Cell(s.straight));
    r.append("after", Cell(s.after));
    r.append("start_frac", Cell(py::round(s.start_frac, 5)));
    r.append("end_frac", Cell(py::round(s.end_frac, 5)));
    r.append("length_m", Cell(py::round(s.length_m, 1)));
    auto t = field_top.find(s.straight);
    // A straight of the model without any signature entry keeps its row, with a Null top speed.
    r.append("top_kmh", t == field_top.end() ? Cell() : Cell(py::round(t->second, 1)));
    r.append("brake_frac", rounded(s.brake_frac, 5));
    out.push_back(std::move(r));
  }
  return out;
}

// The rows and their order come from the signature. seg is used for nothing but the common test,
// so a driver and corner pair without an entry has no row.
grid::Rows driver_corner_rows(const std::optional<corners::Segment>& seg,
                              const std::optional<corners::Signature>& sig, const Tlas& tla) {
  grid::Rows out;
  if (!seg_ok(seg, sig)) return out;
  out.reserve(sig->corners.size());
  for (const auto& pc : sig->corners) {
    Row r;
    r.reserve(14);
    r.append("driver", Cell(pc.driver));
    r.append("corner", Cell(pc.corner));
    r.append("n", Cell(pc.n));
    r.append("entry_kmh", rounded(pc.entry_kmh, 2));
    r.append("entry_se", rounded(pc.entry_se, 2));
    r.append("min_kmh", rounded(pc.min_kmh, 2));
    r.append("min_se", rounded(pc.min_se, 2));
    r.append("exit_kmh", rounded(pc.exit_kmh, 2));
    r.append("exit_se", rounded(pc.exit_se, 2));
    r.append("flat_share", rounded(pc.flat_share, 2));
    r.append("entry_delta", rounded(pc.entry_delta, 2));
    r.append("min_delta", rounded(pc.min_delta, 2));
    r.append("exit_delta", rounded(pc.exit_delta, 2));
    r.append("tla", detail::tla_cell(tla, pc.driver));
    out.push_back(std::move(r));
  }
  return out;
}

grid::Rows driver_straight_rows(const std::optional<corners::Segment>& seg,
                                const std::optional<corners::Signature>& sig, const Tlas& tla) {
  grid::Rows out;
  if (!seg_ok(seg, sig)) return out;
  out.reserve(sig->straights.size());
  for (const auto& ps : sig->straights) {
    Row r;
    r.reserve(7);
    r.append("driver", Cell(ps.driver));
    r.append("straight", Cell(ps.straight));
    r.append("n", Cell(ps.n));
    // The speed and its error are plain numbers here, while the delta is optional and goes through
    // rounded, which turns a missing one into Null.
    r.append("top_kmh", Cell(py::round(ps.top_kmh, 2)));
    r.append("top_se", Cell(py::round(ps.top_se, 2)));
    r.append("top_delta", rounded(ps.top_delta, 2));
    r.append("tla", detail::tla_cell(tla, ps.driver));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kvt::packs::track
