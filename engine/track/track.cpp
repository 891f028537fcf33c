// The racing line, curvature, nearest point, frozen speed channels and the gap to the car
// ahead. Floats of the telemetry table are widened to double before any arithmetic.
#include "track/track.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "base/pool.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"

namespace kvt::track {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The non-negative remainder of i modulo n (n > 0).
size_t wrap(int64_t i, size_t n) {
  int64_t m = static_cast<int64_t>(n);
  int64_t r = i % m;
  return static_cast<size_t>(r < 0 ? r + m : r);
}

double widen(float f) { return static_cast<double>(f); }

// One car's track for the gap: seconds, lap fraction, cumulative laps (made increasing), utc.
struct Car {
  std::string driver;
  std::vector<double> s;
  std::vector<double> f;
  std::vector<double> c;
  std::vector<int64_t> utc;
  std::vector<double> own;  // own pace at its own times
};

// nd::interp(x, xp, fp) for increasing xp, with the bracket found from the previous call's
// (queries mostly ascend, as np.interp's guess exploits): the same j, so the same bits.
double interp_from(double x, std::span<const double> xp, std::span<const double> fp, size_t& j) {
  if (std::isnan(x)) return x;
  size_t last = xp.size() - 1;
  if (x <= xp[0]) return fp[0];
  if (x >= xp[last]) return fp[last];
  auto search = [&] {
    auto above = static_cast<size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin());
    j = std::clamp<size_t>(above, 1, last) - 1;
  };
  if (j >= last || xp[j] > x) {
    search();
  } else {
    for (int steps = 0; xp[j + 1] <= x; ++j)
      if (++steps == 8) {
        search();
        break;
      }
  }
  if (xp[j] == x) return fp[j];
  double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double r = slope * (x - xp[j]) + fp[j];
  if (!std::isnan(r)) return r;
  double r2 = slope * (x - xp[j + 1]) + fp[j + 1];
  if (std::isnan(r2) && fp[j] == fp[j + 1]) return fp[j];
  return r2;
}

// Laps per second along one car's track around time a, over +-w seconds cut to the car's own
// time range; jlo and jhi carry the brackets of the window's ends between calls.
double pace_at(std::span<const double> s, std::span<const double> c, double a, double w, size_t& jlo, size_t& jhi) {
  double lo = np_max(a - w, s.front());
  double hi = np_min(a + w, s.back());
  if (!(hi > lo)) return 0.0;
  return (interp_from(hi, s, c, jhi) - interp_from(lo, s, c, jlo)) / np_max(hi - lo, 1e-9);
}

// The best gap of every sample of car t over every other car, in car order. Only a sample
// that could improve its best is tested for pace, which changes no result: the pace of the
// car ahead at one time does not depend on any other sample.
std::vector<double> gaps_of(const std::vector<Car>& cars, size_t t, double pace_min) {
  const Car& T = cars[t];
  std::vector<double> best(T.s.size(), INF);
  for (size_t e = 0; e < cars.size(); ++e) {
    if (e == t) continue;
    const Car& E = cars[e];
    // Samples outside the other car's time range never qualify.
    auto k0 = static_cast<size_t>(std::lower_bound(T.s.begin(), T.s.end(), E.s.front()) - T.s.begin());
    auto k1 = static_cast<size_t>(std::upper_bound(T.s.begin(), T.s.end(), E.s.back()) - T.s.begin());
    size_t js = 0, jc = 0, jlo = 0, jhi = 0;
    for (size_t k = k0; k < k1; ++k) {
      double q = std::floor(interp_from(T.s[k], E.s, E.c, js) - T.f[k]) + T.f[k];
      if (!(q >= E.c.front())) continue;
      double te = interp_from(q, E.c, E.s, jc);
      double g = T.s[k] - te;
      if (!(g >= 0) || !(g < best[k])) continue;
      if (pace_min != 0 && !(pace_at(E.s, E.c, te, PACE_WIN_S, jlo, jhi) >= pace_min * T.own[k])) continue;
      best[k] = g;
    }
  }
  return best;
}

}  // namespace

double np_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b > a ? b : a;
}

double np_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b < a ? b : a;
}

std::vector<size_t> by_driver_utc(const telemetry::Tel& tel, const std::function<bool(size_t)>& keep) {
  std::vector<size_t> idx;
  for (size_t i = 0; i < tel.len(); ++i)
    if (keep(i)) idx.push_back(i);
  // Keys are text and integers: a strict weak order, so the library's stable sort is safe.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    int c = tel.driver[a].compare(tel.driver[b]);
    if (c != 0) return c < 0;
    return tel.utc[a] < tel.utc[b];
  });
  return idx;
}

std::vector<std::span<const size_t>> driver_runs(const telemetry::Tel& tel, std::span<const size_t> idx) {
  std::vector<std::span<const size_t>> runs;
  size_t start = 0;
  for (size_t i = 1; i <= idx.size(); ++i) {
    if (i == idx.size() || tel.driver[idx[i]] != tel.driver[idx[start]]) {
      runs.push_back(idx.subspan(start, i - start));
      start = i;
    }
  }
  return runs;
}

Result<Line> racing_line(const telemetry::Tel& tel, const LapSet& clean, int n, double ds) {
  auto rows = by_driver_utc(tel, [&](size_t i) {
    if (!tel.x[i] || !tel.y[i] || !tel.lap_frac[i] || !tel.lap[i]) return false;
    // A non-finite coordinate or fraction would become a point nobody drove.
    if (!std::isfinite(widen(*tel.x[i])) || !std::isfinite(widen(*tel.y[i])) ||
        !std::isfinite(widen(*tel.lap_frac[i])))
      return false;
    return clean.contains({tel.driver[i], static_cast<int64_t>(*tel.lap[i])});
  });
  size_t targets = n > 0 ? static_cast<size_t>(n) : 0;
  std::vector<double> f(targets);
  for (size_t j = 0; j < targets; ++j) f[j] = (static_cast<double>(j) + 0.5) / static_cast<double>(n);
  std::vector<std::vector<double>> xs(targets), ys(targets);

  std::map<std::pair<std::string, int64_t>, std::vector<size_t>> groups;
  for (size_t i : rows) groups[{tel.driver[i], static_cast<int64_t>(*tel.lap[i])}].push_back(i);
  std::vector<double> fv, gx, gy;
  for (const auto& [key, members] : groups) {
    fv.clear(), gx.clear(), gy.clear();
    for (size_t i : members) {
      fv.push_back(widen(*tel.lap_frac[i]));
      gx.push_back(widen(*tel.x[i]));
      gy.push_back(widen(*tel.y[i]));
    }
    size_t count = fv.size(), k = 0;
    for (size_t j = 0; j < targets; ++j) {
      while (k + 1 < count && fv[k + 1] < f[j]) ++k;
      if (k + 1 < count && fv[k] <= f[j] && f[j] <= fv[k + 1] && fv[k + 1] > fv[k]) {
        double w = (f[j] - fv[k]) / (fv[k + 1] - fv[k]);
        xs[j].push_back(gx[k] + (gx[k + 1] - gx[k]) * w);
        ys[j].push_back(gy[k] + (gy[k + 1] - gy[k]) * w);
      }
    }
  }

  std::vector<double> px, pyv, pf, per_target;
  for (size_t j = 0; j < targets; ++j) {
    if (xs[j].empty()) continue;
    double mx = *py::median(xs[j]), my = *py::median(ys[j]);
    px.push_back(mx), pyv.push_back(my), pf.push_back(f[j]);
    std::vector<double> d(xs[j].size());
    for (size_t i = 0; i < d.size(); ++i) d[i] = pymath::hypot2(xs[j][i] - mx, ys[j][i] - my);
    per_target.push_back(*py::median(d));
  }
  if (px.size() < targets / 2 || px.empty())
    return std::unexpected(py::value_error("too few clean laps with position data for a racing line"));
  double spread = *py::median(per_target);
  return resample(px, pyv, pf, ds, spread);
}

Result<Line> resample(std::span<const double> px, std::span<const double> py, std::span<const double> pf, double ds,
                      double spread) {
  size_t m = px.size();
  if (py.size() != m || pf.size() != m) return fail("resample needs lists of one length");
  // A spacing that is not positive would never reach the end of the polyline.
  if (!(ds > 0)) return fail("resample needs a positive spacing");
  Line line;
  line.spread_m = spread;
  if (m == 0) return fail("list index out of range");
  std::vector<double> seg(m);
  for (size_t i = 0; i < m; ++i) {
    size_t j = (i + 1) % m;
    seg[i] = pymath::hypot2(px[j] - px[i], py[j] - py[i]);
  }
  double total = py::sum(seg);
  // A polyline of one repeated point (or a NaN one) would give a line without points.
  if (!(total > 1e-9)) return std::unexpected(py::value_error("the polyline for the racing line has no length"));
  double acc = 0.0, s = 0.0;
  size_t i = 0;
  while (s < total - 1e-9) {
    while (acc + seg[i] < s) {
      acc += seg[i];
      if (++i == m) return fail("list index out of range");
    }
    double w = seg[i] == 0 ? 0.0 : (s - acc) / seg[i];
    size_t j = (i + 1) % m;
    line.x.push_back(px[i] + (px[j] - px[i]) * w);
    line.y.push_back(py[i] + (py[j] - py[i]) * w);
    double fj = j == 0 ? pf[j] + 1 : pf[j];
    line.frac.push_back(py::fmod(pf[i] + (fj - pf[i]) * w, 1.0));
    s += ds;
  }
  line.ds = total / static_cast<double>(line.x.size());
  return line;
}

std::vector<double> curvature(const Line& line, double h) {
  size_t n = line.size();
  std::vector<double> kappa(n);
  if (n == 0) return kappa;
  int64_t k = std::max<int64_t>(py::round_int(h / line.ds), 1);
  int64_t c = std::max<int64_t>(k / 2, 1);
  std::vector<double> theta(n);
  for (size_t i = 0; i < n; ++i) {
    auto ii = static_cast<int64_t>(i);
    size_t a = wrap(ii + c, n), b = wrap(ii - c, n);
    theta[i] = std::atan2(line.y[a] - line.y[b], line.x[a] - line.x[b]);
  }
  const double pi = std::numbers::pi;
  double denom = 2.0 * static_cast<double>(k) * line.ds;
  for (size_t i = 0; i < n; ++i) {
    auto ii = static_cast<int64_t>(i);
    double dtheta = theta[wrap(ii + k, n)] - theta[wrap(ii - k, n)];
    kappa[i] = (py::fmod(dtheta + pi, 2 * pi) - pi) / denom;
  }
  return kappa;
}

std::pair<size_t, double> nearest(const Line& line, double x, double y) {
  size_t best = 0;
  double best_d = 0.0;
  for (size_t i = 0; i < line.size(); ++i) {
    double d = py::pow(line.x[i] - x, 2) + py::pow(line.y[i] - y, 2);
    if (i == 0 || d < best_d) best = i, best_d = d;
  }
  return {best, pymath::hypot2(line.x[best] - x, line.y[best] - y)};
}

bool stale(std::span<const double> s, std::span<const double> v, std::span<const double> thr,
           const std::vector<bool>& brake) {
  size_t n = std::min({s.size(), v.size(), thr.size(), brake.size()});
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j + 1 < n && v[j + 1] == v[i]) ++j;
    if (j > i && v[i] > 60) {
      double dur = s[j] - s[i];
      bool br = false, full = false;
      for (size_t q = i; q <= j; ++q) br = br || brake[q], full = full || thr[q] >= 99;
      bool pedal = br || full;
      bool moving = br || (v[i] < 250 && full);
      if ((dur >= STALE_LONG_S && pedal) || (dur >= STALE_S && moving)) return true;
    }
    i = j + 1;
  }
  return false;
}

std::optional<double> Gaps::get(std::string_view d, int64_t u) const {
  size_t lo = 0, hi = driver.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = driver[mid].compare(d);
    if (c < 0 || (c == 0 && utc[mid] < u)) lo = mid + 1;
    else hi = mid;
  }
  if (lo < driver.size() && driver[lo] == d && utc[lo] == u) return gap_s[lo];
  return std::nullopt;
}

Gaps gap_ahead(const telemetry::Tel& tel, double pace_min, GapOptions options) {
  // A NaN fraction would stay in the running maximum for the rest of the car's track.
  auto rows = by_driver_utc(tel, [&](size_t i) {
    return tel.lap[i] && tel.lap_frac[i] && std::isfinite(widen(*tel.lap_frac[i]));
  });
  std::vector<Car> cars;
  for (auto run : driver_runs(tel, rows)) {
    Car car;
    car.driver = tel.driver[run.front()];
    double m = -INF;
    for (size_t k = 0; k < run.size(); ++k) {
      size_t i = run[k];
      double f = widen(*tel.lap_frac[i]);
      car.s.push_back(static_cast<double>(tel.utc[i]) / 1000.0);
      car.f.push_back(f);
      // Cumulative laps made strictly increasing: the running maximum plus k nanolaps.
      m = np_max(m, static_cast<double>(*tel.lap[i]) + f);
      car.c.push_back(m + static_cast<double>(k) * 1e-9);
      car.utc.push_back(tel.utc[i]);
    }
    car.own.resize(car.s.size());
    size_t jlo = 0, jhi = 0;
    for (size_t k = 0; k < car.s.size(); ++k) car.own[k] = pace_at(car.s, car.c, car.s[k], PACE_WIN_S, jlo, jhi);
    cars.push_back(std::move(car));
  }
  std::vector<size_t> targets(cars.size());
  for (size_t t = 0; t < cars.size(); ++t) targets[t] = t;
  auto best = pool::map(
      targets, [&](size_t t) -> Result<std::vector<double>> { return gaps_of(cars, t, pace_min); },
      pool::Options{.threads = options.threads});

  Gaps out;
  for (size_t t = 0; t < cars.size(); ++t) {
    const Car& car = cars[t];
    const std::vector<double>& g = (*best)[t];
    for (size_t k = 0; k < car.s.size(); ++k) {
      if (!out.driver.empty() && out.driver.back() == car.driver && out.utc.back() == car.utc[k]) {
        out.gap_s.back() = g[k];
        continue;
      }
      out.driver.push_back(car.driver);
      out.utc.push_back(car.utc[k]);
      out.gap_s.push_back(g[k]);
    }
  }
  return out;
}

}  // namespace kvt::track
