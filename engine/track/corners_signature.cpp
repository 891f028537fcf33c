// Estimators of the corner signature.
#include "track/corners_signature.h"

#include <algorithm>
#include <cmath>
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
  for (auto& [name, c] : cands) {
    if (!(nd::ptp(c) > 0.0)) continue;
    cols.push_back(c);
    if (nd::matrix_rank(nd::Mat::from_cols(cols)) != cols.size())
      cols.pop_back();
    else
      f.terms.emplace_back(name);
  }
  nd::Mat x = nd::Mat::from_cols(cols);
  if (n < cols.size() || n - cols.size() < 3) return std::nullopt;
  std::vector<double> y;
  for (const Row& r : rows) y.push_back(r.y);
  f.a = nd::pinv(x.gram());
  f.b = f.a.mm(x.t()).mv(y);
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
