// Estimators of the corner signature.
#include "track/corners_signature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "numerics/nd.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"
#include "track/minisectors.h"

namespace kvt::corners {

std::pair<double, double> med_se(std::span<const double> values) {
  double med = *py::median(values);
  double se = std::sqrt(std::numbers::pi / 2.0) * minisectors::robust_sd(values) /
              std::sqrt(static_cast<double>(values.size()));
  return {med, se};
}

EstList pooled(const std::vector<std::pair<std::string, std::vector<double>>>& values, int64_t min_laps) {
  std::vector<const std::pair<std::string, std::vector<double>>*> kept;
  int64_t dof = 0;
  for (const auto& kv : values)
    if (static_cast<int64_t>(kv.second.size()) >= min_laps) {
      kept.push_back(&kv);
      dof += static_cast<int64_t>(kv.second.size()) - 1;
    }
  EstList out;
  if (dof < 3) return out;
  std::vector<double> per;
  std::vector<double> means;
  for (const auto* kv : kept) {
    double m = pymath::fmean(kv->second);
    means.push_back(m);
    std::vector<double> sq;
    for (double v : kv->second) sq.push_back(py::pow(v - m, 2.0));
    per.push_back(py::sum(sq));
  }
  double sig = std::sqrt(py::sum(per) / static_cast<double>(dof));
  for (size_t i = 0; i < kept.size(); ++i) {
    auto n = static_cast<int64_t>(kept[i]->second.size());
    out.emplace_back(kept[i]->first, std::tuple{means[i], sig / std::sqrt(static_cast<double>(n)), n});
  }
  return out;
}

std::optional<std::string_view> corner_class(double min_kmh) {
  for (const SpeedClass& c : CLASSES)
    if (min_kmh >= c.lo && min_kmh < c.hi) return c.name;
  return std::nullopt;
}

std::optional<std::pair<double, double>> EvoFit::gap(const std::string& x, const std::string& y) const {
  auto i = idx.find(x), j = idx.find(y);
  if (i == idx.end() || j == idx.end()) return std::nullopt;
  size_t p = i->second, q = j->second;
  double v = a.at(p, p) + a.at(q, q) - 2.0 * a.at(p, q);
  return std::pair{b[p] - b[q], sig * std::sqrt(py::max(v, 0.0))};
}

namespace {

// True when the columns' cross-product less δ·I has a Cholesky factor, δ = max(1e-8,
// 100·(c² + r)·ε)·‖X‖²_F: far above what rounding in forming XᵀX and in the factorisation
// can reach, so the smallest singular value of X is at least √(δ/2), more than 1e4 times
// matrix_rank's tolerance r·ε·s_max (s_max ≤ ‖X‖_F), and its SVD counts every column. Only a
// shortcut: when it says no (a term near or below the threshold, a non-finite entry) the SVD
// decides.
bool clearly_full_rank(const std::vector<std::vector<double>>& cols) {
  const size_t c = cols.size(), r = cols.empty() ? 0 : cols[0].size();
  if (c == 0 || r < c) return false;
  // XᵀX over each column's non-zero rows (the car indicators hold a few each); a NaN or an
  // infinity is non-zero and makes the trace ‖X‖²_F non-finite.
  std::vector<std::vector<size_t>> nz(c);
  for (size_t i = 0; i < c; ++i)
    for (size_t k = 0; k < r; ++k)
      if (cols[i][k] != 0.0) nz[i].push_back(k);
  std::vector<double> g(c * c);  // lower triangle, row-major
  double f2 = 0.0;
  for (size_t i = 0; i < c; ++i)
    for (size_t j = 0; j <= i; ++j) {
      const size_t sparse = nz[i].size() <= nz[j].size() ? i : j, other = sparse == i ? j : i;
      double acc = 0.0;
      for (size_t k : nz[sparse]) acc += cols[sparse][k] * cols[other][k];
      g[i * c + j] = acc;
      if (i == j) f2 += acc;
    }
  if (!(f2 > 0.0) || !std::isfinite(f2)) return false;
  const double eps = std::numeric_limits<double>::epsilon();
  const double delta = std::max(1e-8, 100.0 * (static_cast<double>(c * c) + static_cast<double>(r)) * eps) * f2;
  for (size_t i = 0; i < c; ++i) g[i * c + i] -= delta;
  for (size_t j = 0; j < c; ++j) {
    double d = g[j * c + j];
    for (size_t k = 0; k < j; ++k) d -= g[j * c + k] * g[j * c + k];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    g[j * c + j] = d;
    for (size_t i = j + 1; i < c; ++i) {
      double v = g[i * c + j];
      for (size_t k = 0; k < j; ++k) v -= g[i * c + k] * g[j * c + k];
      g[i * c + j] = v / d;
    }
  }
  return true;
}

// A · Xᵀ for the design's columns (q car indicators, then the terms), as the BLAS product sums
// it: each element from +0 over the columns in increasing order, one product per column. An
// indicator's zero entries add ±0, which changes no such sum while A is finite, so only the
// row's own car and the terms are added; a non-finite A takes the BLAS product itself.
nd::Mat a_xt(const nd::Mat& a, const std::vector<std::vector<double>>& cols, std::span<const size_t> car_col, size_t q) {
  const size_t c = cols.size(), n = car_col.size();
  if (!std::all_of(a.d.begin(), a.d.end(), [](double v) { return std::isfinite(v); }))
    return a.mm(nd::Mat::from_cols(cols).t());
  nd::Mat out = nd::Mat::zeros(c, n);
  for (size_t i = 0; i < c; ++i) {
    const double* ai = a.d.data() + i * c;
    double* oi = out.d.data() + i * n;
    for (size_t j = 0; j < n; ++j) {
      double acc = 0.0 + ai[car_col[j]];  // × 1.0; the car columns come before every term
      for (size_t t = q; t < c; ++t) acc += ai[t] * cols[t][j];
      oi[j] = acc;
    }
  }
  return out;
}

}  // namespace

std::optional<EvoFit> fit(const FitIn& laps, int64_t min_laps,
                          std::span<const std::string> terms) {
  struct Row {
    const std::string* car;
    double y;
    std::optional<double> hours, used;
  };
  std::vector<Row> rows;
  for (const auto& [car, ls] : laps) {
    if (static_cast<int64_t>(ls.size()) < min_laps) continue;
    for (const FitLap& l : ls)
      if (l.value) rows.push_back({&car, *l.value, l.hours, l.used});
  }
  if (rows.empty()) return std::nullopt;
  EvoFit f;
  for (const Row& r : rows) f.idx.emplace(*r.car, 0);  // std::map: ascending text order
  size_t k = 0;
  for (auto& [car, col] : f.idx) col = k++;
  size_t n = rows.size();
  std::vector<std::vector<double>> cols(f.idx.size(), std::vector<double>(n, 0.0));
  std::vector<int64_t> counts(f.idx.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    size_t c = f.idx.at(*rows[i].car);
    cols[c][i] = 1.0;
    ++counts[c];
  }
  auto named = [&](std::string_view t) { return std::find(terms.begin(), terms.end(), t) != terms.end(); };
  std::vector<std::pair<const char*, std::vector<double>>> cands;
  if (std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.hours.has_value(); })) {
    std::vector<double> h;
    for (const Row& r : rows) h.push_back(*r.hours);
    if (named("line")) {
      double m = nd::mean(h);
      std::vector<double> c;
      for (double x : h) c.push_back(x - m);
      cands.emplace_back("line", std::move(c));
    }
    if (named("hinge")) {
      double m = nd::median(h);
      std::vector<double> c;
      for (double x : h) {
        double d = x - m;
        c.push_back(std::isnan(d) ? d : std::max(d, 0.0));
      }
      cands.emplace_back("hinge", std::move(c));
    }
  }
  if (std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.used.has_value(); })) {
    std::vector<double> u;
    for (const Row& r : rows) u.push_back(*r.used);
    cands.emplace_back("used", std::move(u));
  }
  // Each candidate with a spread joins when the SVD counts one more rank. When the design with
  // all of them is clearly of full rank, so is every design on the way there (dropping columns
  // never lowers the smallest singular value, nor raises the tolerance), and all join at once.
  std::vector<size_t> spread;
  for (size_t k = 0; k < cands.size(); ++k)
    if (nd::ptp(cands[k].second) > 0.0) spread.push_back(k);
  const size_t base = cols.size();
  for (size_t k : spread) cols.push_back(cands[k].second);
  if (clearly_full_rank(cols)) {
    for (size_t k : spread) f.terms.emplace_back(cands[k].first);
  } else {
    cols.resize(base);
    for (size_t k : spread) {
      cols.push_back(cands[k].second);
      if (!clearly_full_rank(cols) && nd::matrix_rank(nd::Mat::from_cols(cols)) != cols.size())
        cols.pop_back();
      else
        f.terms.emplace_back(cands[k].first);
    }
  }
  nd::Mat x = nd::Mat::from_cols(cols);
  if (n < cols.size() || n - cols.size() < 3) return std::nullopt;
  std::vector<double> y;
  for (const Row& r : rows) y.push_back(r.y);
  f.a = nd::pinv(x.gram());
  std::vector<size_t> car_col(n);
  for (size_t i = 0; i < n; ++i) car_col[i] = f.idx.at(*rows[i].car);
  f.b = a_xt(f.a, cols, car_col, f.idx.size()).mv(y);
  std::vector<double> fitted = x.mv(f.b);
  std::vector<double> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = y[i] - fitted[i];
  f.sig = std::sqrt(nd::dot(e, e) / static_cast<double>(n - cols.size()));
  for (const auto& [car, c] : f.idx) f.est.emplace(car, std::tuple{f.b[c], f.sig * std::sqrt(f.a.at(c, c)), counts[c]});
  return f;
}

Est evolved(const FitIn& laps, int64_t min_laps, std::span<const std::string> terms) {
  auto f = fit(laps, min_laps, terms);
  return f ? f->est : Est{};
}

}  // namespace kvt::corners
