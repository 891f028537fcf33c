// Finish line, crossings, snapping and the clean-lap checks of the lap-bound step.
#include "tables/telemetry_laps.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "numerics/py.h"
#include "numerics/py_seq.h"

namespace kvt::telemetry {

namespace {

// Probes this far either side of a lap end give the crossing direction.
constexpr double PROBE_MS = 500.0;
// A probe pair counts only when farther apart than this (metres).
constexpr double MIN_PROBE_M = 5.0;
constexpr size_t MIN_PROBES = 5;
// Probes within 300 m of the centre give the direction (squared metres).
constexpr double NEAR_M2 = 90000.0;

// Shared body of the three overloads: a column works here if its element converts to an optional
// double, so a plain double column simply never has an absent side.
template <class C>
std::optional<double> at_impl(std::span<const int64_t> times, const C& column, RowRange run, double u) {
  const auto [a, b] = run;
  if (a >= b) return std::nullopt;
  // Times outside the run give no value rather than an extrapolated one; the search below relies
  // on this, since it needs times[a] <= u <= times[b - 1].
  if (u < static_cast<double>(times[a]) || u > static_cast<double>(times[b - 1])) return std::nullopt;
  size_t lo = a, hi = b - 1;
  // Keeps times[lo] <= u <= times[hi] while halving the gap, so the loop ends on neighbouring
  // rows. A run of one row skips it with lo == hi.
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (static_cast<double>(times[mid]) <= u) lo = mid;
    else hi = mid;
  }
  std::optional<double> left = column[lo], right = column[hi];
  if (!right) return left;
  if (!left) return right;
  double t0 = static_cast<double>(times[lo]), t1 = static_cast<double>(times[hi]);
  // With rows at 1000 and 1250 and u = 1100, w is 0.4. Equal times, as in a one-row run, would
  // divide by zero, so they take the left value.
  double w = t1 == t0 ? 0.0 : (u - t0) / (t1 - t0);
  return *left + (*right - *left) * w;
}

std::optional<double> median_1(const std::vector<double>& xs) {
  auto m = py::median(xs);
  if (!m) return std::nullopt;
  return py::round(*m, 1);
}

}  // namespace

std::optional<double> at(std::span<const int64_t> times, std::span<const std::optional<double>> column, RowRange run,
                         double u) {
  return at_impl(times, column, run, u);
}

std::optional<double> at(std::span<const int64_t> times, std::span<const double> column, RowRange run, double u) {
  return at_impl(times, column, run, u);
}

std::optional<double> at(std::span<const int64_t> times, const Maybes<double>& column, RowRange run, double u) {
  return at_impl(times, column, run, u);
}

std::vector<CarEnds> lap_ends(std::span<const LapMark> laps, int64_t base, const Car& car, std::span<const RowRange> runs) {
  std::vector<size_t> order(laps.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, leaving the caller's laps untouched. Driver order lets the runs be walked once,
  // and lap order lets lap_bounds chain each end into the next start.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (laps[a].driver != laps[b].driver) return laps[a].driver < laps[b].driver;
    return laps[a].lap < laps[b].lap;
  });
  std::vector<CarEnds> out;
  size_t r = 0;  // runs are in the same driver order: walk them alongside
  for (size_t i : order) {
    const LapMark& lap = laps[i];
    if (out.empty() || out.back().driver != lap.driver) {
      CarEnds car_ends{.driver = lap.driver, .rows = std::nullopt, .start = std::nullopt, .ends = {}};
      while (r < runs.size() && car.driver[runs[r].first] < lap.driver) ++r;
      if (r < runs.size() && car.driver[runs[r].first] == lap.driver) car_ends.rows = runs[r];
      out.push_back(std::move(car_ends));
    }
    CarEnds& c = out.back();
    c.ends.emplace_back(lap.lap, static_cast<double>(lap.t_end + base));
    // Only lap 1 brings its own start; lap_bounds takes later starts from the preceding end.
    if (lap.lap == 1 && lap.t_start) c.start = static_cast<double>(*lap.t_start + base);
  }
  return out;
}

std::optional<Line> finish_line(const Car& car, std::span<const CarEnds> ends) {
  std::vector<double> xs, ys, dxs, dys;
  for (const CarEnds& c : ends) {
    if (!c.rows) continue;
    for (const auto& [lap, u] : c.ends) {
      auto px = at(car.u, car.x, *c.rows, u), py = at(car.u, car.y, *c.rows, u);
      auto ax = at(car.u, car.x, *c.rows, u - PROBE_MS), ay = at(car.u, car.y, *c.rows, u - PROBE_MS);
      auto bx = at(car.u, car.x, *c.rows, u + PROBE_MS), by = at(car.u, car.y, *c.rows, u + PROBE_MS);
      // A lap end is dropped if any probe has no position, which includes ends less than PROBE_MS
      // from the edge of the car's run.
      if (!px || !py || !ax || !ay || !bx || !by) continue;
      double ex = *bx - *ax, ey = *by - *ay;
      double len = std::sqrt(ex * ex + ey * ey);
      // A car that barely moved between the probes has no dependable heading, and this also keeps
      // len away from zero in the divisions below.
      if (!(len > MIN_PROBE_M)) continue;
      xs.push_back(*px);
      ys.push_back(*py);
      dxs.push_back(ex / len);
      dys.push_back(ey / len);
    }
  }
  if (xs.size() < MIN_PROBES) return std::nullopt;
  Line line;
  // Medians per axis keep a few badly timed lap ends from pulling the centre away.
  line.px = *py::median(xs);
  line.py = *py::median(ys);
  std::vector<double> near_x, near_y;
  for (size_t i = 0; i < xs.size(); ++i) {
    double ddx = xs[i] - line.px, ddy = ys[i] - line.py;
    if (ddx * ddx + ddy * ddy < NEAR_M2) {
      near_x.push_back(dxs[i]);
      near_y.push_back(dys[i]);
    }
  }
  // Summing unit vectors gives each lap end equal weight whatever the car's speed; the sum is then
  // scaled back to unit length.
  double sx = py::sum(near_x), sy = py::sum(near_y);
  double n = std::sqrt(sx * sx + sy * sy);
  // If no direction is left, dx and dy stay zero; crossings then sees no negative `along` and
  // returns nothing.
  if (n == 0.0) n = 1.0;
  line.dx = sx / n;
  line.dy = sy / n;
  return line;
}

std::vector<double> crossings(const Car& car, RowRange rows, const Line& line) {
  std::vector<double> out;
  bool have_prev = false;
  double prev_along = 0.0, prev_side = 0.0, prev_u = 0.0;
  for (size_t i = rows.first; i < rows.second; ++i) {
    // A row without a position breaks the pair, so no crossing is interpolated over a gap in the
    // trace.
    if (!car.x[i] || !car.y[i]) {
      have_prev = false;
      continue;
    }
    double rx = *car.x[i] - line.px, ry = *car.y[i] - line.py;
    // `along` is the signed distance past the line, negative before it; `side` is the distance
    // from the centre measured along the line.
    double along = rx * line.dx + ry * line.dy;
    double side = std::fabs(rx * line.dy - ry * line.dx);
    double u = static_cast<double>(car.u[i]);
    // Going from strictly negative to zero or more counts a sample exactly on the line once and
    // ignores travel the other way.
    if (have_prev && prev_along < 0.0 && 0.0 <= along && side < LINE_HALF_WIDTH_M && prev_side < LINE_HALF_WIDTH_M) {
      // From -20 at 1000 ms to 30 at 1250 ms, w is 0.4 and the crossing is at 1100 ms. The divisor
      // is positive because the signs differ.
      double w = -prev_along / (along - prev_along);
      out.push_back(prev_u + (u - prev_u) * w);
    }
    have_prev = true;
    prev_along = along;
    prev_side = side;
    prev_u = u;
  }
  return out;
}

LapBounds lap_bounds(std::span<const LapMark> laps, int64_t base, const Car& car, std::span<const RowRange> runs) {
  LapBounds out;
  std::vector<CarEnds> ends = lap_ends(laps, base, car, runs);
  std::optional<Line> line = finish_line(car, ends);
  if (!line) out.note = "finish line not found; lap ends use TimingData times";

  std::vector<double> lags;
  for (const CarEnds& c : ends) {
    std::vector<double> cross;
    // Without a line or rows `cross` stays empty, so every end of this car keeps its feed time and
    // counts as unsnapped.
    if (line && c.rows) cross = crossings(car, *c.rows, *line);
    std::optional<double> start = c.start;
    for (const auto& [lap, e] : c.ends) {
      std::optional<double> best;
      for (double x : cross) {
        double d = std::fabs(x - e);
        if (d > SNAP_MS) continue;
        // For an end at 100000 with crossings at 95000 and 101500, the second wins, 1500 ms away
        // against 5000. A tie keeps the earlier crossing.
        if (!best || d < std::fabs(*best - e)) best = x;
      }
      double end = e;
      if (best) {
        lags.push_back(std::fabs(e - *best));
        ++out.laps_snapped;
        end = *best;
      } else {
        ++out.laps_unsnapped;
      }
      // A lap with no known start yields no bound, yet its end still becomes the start of the next
      // one.
      if (start) {
        Bound b{.driver = c.driver, .lap = lap, .start = *start, .end = end, .dist_start = std::nullopt, .dist_end = std::nullopt};
        if (c.rows) {
          // Read at the snapped times, so these distances match the final bounds; either stays
          // absent when its time lies outside the car's rows.
          b.dist_start = at(car.u, car.dist, *c.rows, b.start);
          b.dist_end = at(car.u, car.dist, *c.rows, b.end);
        }
        out.bounds.push_back(std::move(b));
      }
      // Passing on the snapped end makes consecutive bounds meet at the same instant.
      start = end;
    }
  }
  out.line_jitter_ms = median_1(lags);
  // finish walks these bounds forward only, so it depends on this driver and start order.
  std::stable_sort(out.bounds.begin(), out.bounds.end(), [](const Bound& a, const Bound& b) {
    if (a.driver != b.driver) return a.driver < b.driver;
    return a.start < b.start;
  });

  std::map<std::pair<std::string, int64_t>, std::optional<double>> clean;
  // Keeps only clean laps; if a driver and lap repeat, the later clean entry replaces the earlier.
  for (const LapMark& lap : laps)
    if (lap.clean) clean[{lap.driver, lap.lap}] = lap.lap_time;
  std::vector<double> lengths, errors;
  for (const Bound& b : out.bounds) {
    auto it = clean.find({b.driver, b.lap});
    if (it == clean.end()) continue;
    if (b.dist_start && b.dist_end) lengths.push_back(*b.dist_end - *b.dist_start);
    // The official time is in seconds: a bound of 90120 ms against 90.1 s gives an error of about
    // 20 ms.
    if (it->second) errors.push_back(std::fabs((b.end - b.start) - *it->second * 1000.0));
  }
  out.lap_length_m = median_1(lengths);
  out.lap_time_error_ms = median_1(errors);
  return out;
}

}  // namespace kvt::telemetry
