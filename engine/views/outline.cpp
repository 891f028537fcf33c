#include "views/outline.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "numerics/py.h"

namespace kvt::views {
namespace {

constexpr double CELL_M = 12.0;
constexpr double FIXES_PER_S = 3.0;
constexpr size_t LEAST_FIXES = 10;
constexpr double LARGEST_GAP_M = 120.0;
constexpr double ALONG_M = 4.0;
constexpr double LATERAL_M = 12.0;
constexpr double FRAC_WINDOW = 0.03;
constexpr size_t LEAST_NEIGHBOURS = 5;

using Strs = pq::Col::Str;
template <class T>
using Opts = std::vector<std::optional<T>>;

// A text column's cells without a copy; none when the column is missing or not text.
const Strs* texts(const pq::Table& t, std::string_view name) {
  auto c = t.col(name);
  if (!c || (*c)->dtype() != pq::Dtype::Str) return nullptr;
  return &(*c)->as<pq::Col::Str>();
}

// The grid cell of a coordinate: floor(v / 12), held inside the 64-bit range so that a
// far-off (but finite) fix cannot overflow the conversion.
int64_t cell_of(double v) {
  double c = std::floor(v / CELL_M);
  constexpr double LIMIT = 4.0e18;
  return static_cast<int64_t>(std::clamp(c, -LIMIT, LIMIT));
}

struct CellKey {
  int64_t x, y;
  bool operator==(const CellKey&) const = default;
};
struct CellHash {
  size_t operator()(const CellKey& k) const {
    return std::hash<int64_t>()(k.x) * 0x9e3779b97f4a7c15ULL ^ std::hash<int64_t>()(k.y);
  }
};
struct Record {
  double x, y, z, frac;
};

bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace

std::optional<Outline> outline(const pq::Table& laps, const pq::Table& telemetry) {
  const Strs* lap_driver = texts(laps, "driver");
  const Strs* lap_tla = texts(laps, "tla");
  auto lap_no = laps.i64s("lap");
  auto lap_time = laps.f64s("lap_time");
  auto pit_in = laps.bools("pit_in");
  auto pit_out = laps.bools("pit_out");
  const Strs* tel_driver = texts(telemetry, "driver");
  auto tel_lap = telemetry.i64s("lap");
  auto tel_t = telemetry.i64s("t");
  auto xs = telemetry.f64s("x");
  auto ys = telemetry.f64s("y");
  auto zs = telemetry.f64s("z");
  auto speeds = telemetry.f64s("speed");
  auto fracs = telemetry.f64s("lap_frac");
  if (!lap_driver || !lap_tla || !lap_no || !lap_time || !pit_in || !pit_out || !tel_driver || !tel_lap || !tel_t ||
      !xs || !ys || !zs || !speeds || !fracs)
    return std::nullopt;

  // 1. Clean laps by (driver, lap); a later row of the same pair replaces the earlier.
  std::map<std::pair<std::string_view, int64_t>, size_t> clean;
  for (size_t i = 0; i < laps.height(); ++i) {
    const auto d = lap_driver->get(i);
    const auto& l = (*lap_no)[i];
    if (!d || !l || !(*lap_time)[i]) continue;
    if ((*pit_in)[i] != std::optional<bool>(false) || (*pit_out)[i] != std::optional<bool>(false)) continue;
    clean[{*d, *l}] = i;
  }

  // 2. Valid fixes of clean laps: counted per laps row and filed in the grid. Non-finite
  // coordinates are feed damage, never a fix.
  const size_t n = telemetry.height();
  constexpr size_t NONE = SIZE_MAX;
  std::vector<size_t> owner(n, NONE);  // the laps row of each telemetry row that is a valid fix
  std::vector<size_t> count(laps.height(), 0);
  std::unordered_map<CellKey, std::vector<Record>, CellHash> grid;
  std::optional<std::pair<std::string_view, int64_t>> last_pair;
  size_t last_row = NONE;
  for (size_t r = 0; r < n; ++r) {
    const auto& x = (*xs)[r];
    const auto& y = (*ys)[r];
    const auto& z = (*zs)[r];
    const auto& f = (*fracs)[r];
    if (!x || !y || !z || !f) continue;
    if (!std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*z) || !std::isfinite(*f)) continue;
    if (*x == 0 && *y == 0 && *z == 0) continue;
    const auto d = tel_driver->get(r);
    const auto& l = (*tel_lap)[r];
    if (!d || !l) continue;
    std::pair<std::string_view, int64_t> key{*d, *l};
    if (key != last_pair) {
      last_pair = key;
      auto it = clean.find(key);
      last_row = it == clean.end() ? NONE : it->second;
    }
    if (last_row == NONE) continue;
    owner[r] = last_row;
    ++count[last_row];
    grid[{cell_of(*x), cell_of(*y)}].push_back({*x, *y, *z, *f});
  }

  // 3. Candidates, fastest first; equal times in laps-row order. A lap time of 0 or below (or
  // not finite) would pass the density test with no fixes at all, so it is no candidate.
  std::vector<size_t> candidates;
  for (const auto& [pair, row] : clean) {
    double lt = *(*lap_time)[row];
    if (!std::isfinite(lt) || lt <= 0) continue;
    if (count[row] < LEAST_FIXES || static_cast<double>(count[row]) < FIXES_PER_S * lt) continue;
    candidates.push_back(row);
  }
  std::sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
    double ta = *(*lap_time)[a], tb = *(*lap_time)[b];
    return ta != tb ? ta < tb : a < b;
  });

  // 4. The first candidate whose fixes, in time order, have no gap over 120 m.
  std::optional<size_t> reference;
  std::vector<size_t> fixes;
  for (size_t row : candidates) {
    fixes.clear();
    for (size_t r = 0; r < n; ++r)
      if (owner[r] == row) fixes.push_back(r);
    std::stable_sort(fixes.begin(), fixes.end(), [&](size_t a, size_t b) {
      const auto& ta = (*tel_t)[a];
      const auto& tb = (*tel_t)[b];
      if (!tb) return false;
      return !ta || *ta < *tb;
    });
    bool broken = false;
    for (size_t k = 1; k < fixes.size() && !broken; ++k) {
      double dx = *(*xs)[fixes[k]] - *(*xs)[fixes[k - 1]];
      double dy = *(*ys)[fixes[k]] - *(*ys)[fixes[k - 1]];
      broken = std::hypot(dx, dy) > LARGEST_GAP_M;
    }
    if (!broken) {
      reference = row;
      break;
    }
  }
  if (!reference) return std::nullopt;

  // 5. Recorded lists and the corrected copies.
  const size_t v = fixes.size();
  std::vector<double> x(v), y(v), z(v), frac(v);
  for (size_t i = 0; i < v; ++i) {
    x[i] = *(*xs)[fixes[i]];
    y[i] = *(*ys)[fixes[i]];
    z[i] = *(*zs)[fixes[i]];
    frac[i] = *(*fracs)[fixes[i]];
  }
  std::vector<double> cx = x, cy = y, cz = z;
  auto wrap = [v](int64_t i) { return static_cast<size_t>(((i % static_cast<int64_t>(v)) + static_cast<int64_t>(v)) % static_cast<int64_t>(v)); };

  // 6 and 7. Each fix onto the median lateral offset and height of its neighbours.
  std::vector<double> offsets, heights;
  for (size_t i = 0; i < v; ++i) {
    size_t a = wrap(static_cast<int64_t>(i) + 2), b = wrap(static_cast<int64_t>(i) - 2);
    double dx = x[a] - x[b], dy = y[a] - y[b];
    double w = std::hypot(dx, dy);
    if (w == 0) continue;
    double tx = dx / w, ty = dy / w;
    offsets.clear();
    heights.clear();
    int64_t gx = cell_of(x[i]), gy = cell_of(y[i]);
    for (int64_t u = -1; u <= 1; ++u)
      for (int64_t s = -1; s <= 1; ++s) {
        auto it = grid.find({gx + u, gy + s});
        if (it == grid.end()) continue;
        for (const Record& rec : it->second) {
          double ex = rec.x - x[i], ey = rec.y - y[i];
          double along = tx * ex + ty * ey;
          double lateral = tx * ey - ty * ex;
          double d = std::fabs(rec.frac - frac[i]);
          if (std::fabs(along) <= ALONG_M && std::fabs(lateral) <= LATERAL_M && std::min(d, 1 - d) <= FRAC_WINDOW) {
            offsets.push_back(lateral);
            heights.push_back(rec.z);
          }
        }
      }
    if (offsets.size() < LEAST_NEIGHBOURS) continue;
    std::sort(offsets.begin(), offsets.end(), total_less);
    std::sort(heights.begin(), heights.end(), total_less);
    double m = offsets[offsets.size() / 2];
    cx[i] = x[i] - ty * m;
    cy[i] = y[i] + tx * m;
    cz[i] = heights[heights.size() / 2];
  }

  // 8. Points, the height a centred five-fix mean around the lap.
  Outline out;
  out.points.reserve(v);
  for (size_t i = 0; i < v; ++i) {
    double h = cz[wrap(static_cast<int64_t>(i) - 2)];
    h += cz[wrap(static_cast<int64_t>(i) - 1)];
    h += cz[i];
    h += cz[wrap(static_cast<int64_t>(i) + 1)];
    h += cz[wrap(static_cast<int64_t>(i) + 2)];
    h /= 5;
    const auto& speed = (*speeds)[fixes[i]];
    json::Array p;
    p.reserve(5);
    p.emplace_back(py::round(cx[i], 1));
    p.emplace_back(py::round(cy[i], 1));
    p.emplace_back(py::round(h, 1));
    p.push_back(speed && std::isfinite(*speed) ? json::Value(py::round(*speed, 1)) : json::Value());
    p.emplace_back(py::round(frac[i], 4));
    out.points.emplace_back(std::move(p));
  }

  // 9. The reference lap's own fields.
  if (auto d = lap_driver->get(*reference)) out.driver = std::string(*d);
  if (auto t = lap_tla->get(*reference)) out.tla = std::string(*t);
  out.lap = (*lap_no)[*reference];
  out.lap_time = (*lap_time)[*reference];
  return out;
}

}  // namespace kvt::views
