// Strategy regret. The draws move every stint's (m, b) jointly by its sampling covariance, every
// stint by the fuel effect's share, every shrunk deg with its compound's target, and each car's
// own deviation from the target; the bias correction is 2 R - mean R* over the draws.
#include "models/strategy_regret.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "numerics/lapack.h"
#include "numerics/nd.h"
#include "numerics/nprand.h"
#include "numerics/py.h"
#include "numerics/pymath.h"

namespace kvt::strategy {

namespace {

// x when NaN or above 0, else +0.0.
double max0(double x) { return (std::isnan(x) || x > 0.0) ? x : 0.0; }

// The positive error is required because deg_targets weights by 1 / b_se².
bool own_slope(const StintPace& p) { return !p.pooled && p.b_se > 0.0; }

// The snapshot's covariance when its matrix has the size its keys give (a damaged cached value
// may not); none otherwise, so the diagonal rules apply instead of reading past the matrix.
const StintCov* cov_of(const Snapshot& snap) {
  if (!snap.cov) return nullptr;
  const size_t d = 2 * snap.cov->keys.size();
  return snap.cov->v.size() == d * d ? &*snap.cov : nullptr;
}

const DegTarget* target_of(const DegTargets& targets, const std::string& compound) {
  for (const auto& [c, t] : targets)
    if (c == compound) return &t;
  return nullptr;
}

// Per key: what the pace rule needs of it.
struct KeyShrink {
  double f = 1.0;
  double tau = 0.0;
  size_t comp = 0;
};

// The (m, floored shrunk b) of `rows` parameter rows (row-major rows x 2S), with z (rows x S)
// moving each car's own deviation from its target when given.
void paces(const std::vector<double>& params, size_t rows, const std::vector<KeyShrink>& ks,
           const std::vector<double>& mt, size_t c, const std::vector<double>* z, std::vector<double>& m_out,
           std::vector<double>& b_out) {
  const size_t s = ks.size(), d = 2 * s;
  std::vector<double> means;
  // Each row gets its own compound targets, recomputed from that row's slopes, so a draw that
  // moves the group's slopes moves the target with them.
  if (c > 0) means = lapack::mm({params, rows, d}, {mt, d, c, true});
  m_out.assign(rows * s, 0.0);
  b_out.assign(rows * s, 0.0);
  for (size_t r = 0; r < rows; ++r)
    for (size_t i = 0; i < s; ++i) {
      const double m = params[r * d + 2 * i];
      const double b = params[r * d + 2 * i + 1];
      const KeyShrink& k = ks[i];
      double bs = b;
      // A factor of 1 means no target applies, and comp is then not a meaningful index.
      if (k.f < 1.0) {
        const double mu = c > 0 ? means[r * c + k.comp] : 0.0;
        bs = (1.0 - k.f) * mu + k.f * b;
      }
      if (z) bs = bs + (1.0 - k.f) * k.tau * (*z)[r * s + i];
      m_out[r * s + i] = m;
      // The floor comes last, after shrinkage and the car's own deviation, so no draw has a tyre
      // gaining pace with age. NaN passes through and is caught in regret.
      b_out[r * s + i] = max0(bs);
    }
}

}  // namespace

std::vector<Window> regret_windows(const laps::Laps& laps, const std::vector<Stop>& stops) {
  int64_t last = 0;
  bool any = false;
  std::set<int64_t> neutral;
  std::map<std::pair<std::string, int64_t>, const laps::Lap*> rows;
  for (const auto& l : laps) {
    last = any ? std::max(last, l.lap) : l.lap;
    any = true;
    if (l.neutral) neutral.insert(l.lap);
    rows[{l.driver, l.lap}] = &l;
  }
  std::map<std::string, std::vector<Stop>> by_driver;
  for (const auto& s : stops) by_driver[s.driver].push_back(s);

  std::vector<Window> out;
  for (auto& [driver, list] : by_driver) {
    std::stable_sort(list.begin(), list.end(), [](const Stop& a, const Stop& b) { return a.lap < b.lap; });
    for (size_t i = 0; i < list.size(); ++i) {
      const int64_t n = list[i].lap;
      auto in = rows.find({driver, n});
      auto outl = rows.find({driver, n + 1});
      if (in == rows.end() || outl == rows.end()) continue;
      if (!in->second->tyre_age || !outl->second->tyre_age || list[i].neutral) continue;
      // The earliest candidate leaves the previous stint's first lap behind: after a stop on lap
      // 10 it is lap 12, and with no earlier stop it is lap 2.
      const int64_t lo = i > 0 ? list[i - 1].lap + 2 : 2;
      const int64_t end = i + 1 < list.size() ? list[i + 1].lap : last;
      Window w{driver, n, {}, {}, *in->second->tyre_age, *outl->second->tyre_age,
               {in->second->stint, outl->second->stint}};
      // A stop at the end of lap k puts laps k + 1 to end on the new tyres, so stopping at end - 2
      // keeps at least two laps there. With the next stop on lap 40 the last candidate is 38. A
      // neutral lap on either side of the stop rules the candidate out.
      for (int64_t k = std::max(lo, n - REGRET_WINDOW); k <= std::min(end - 2, n + REGRET_WINDOW); ++k)
        if (!neutral.contains(k) && !neutral.contains(k + 1)) w.ks.push_back(k);
      // The actual lap must itself be a candidate, since regret looks it up in ks and measures
      // every alternative against it.
      if (w.ks.size() < 2 || std::find(w.ks.begin(), w.ks.end(), n) == w.ks.end()) continue;
      // Laps before the first candidate are on the old tyres whichever candidate is taken, so they
      // cancel and are left out.
      for (int64_t l = w.ks.front(); l <= end; ++l)
        if (!neutral.contains(l)) w.laps.push_back(l);
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Reduces each candidate to lap counts and age totals for the old and new tyres. With linear pace,
// a candidate's time is then four products, so regret need not walk the laps again for every draw.
std::vector<std::array<double, 4>> age_sums(const Window& w) {
  std::vector<std::array<double, 4>> out;
  out.reserve(w.ks.size());
  for (int64_t k : w.ks) {
    int64_t n_old = 0, s_old = 0, n_new = 0, s_new = 0;
    for (int64_t l : w.laps) {
      if (l <= k) {
        ++n_old;
        // Ages are counted back or forward from the actual stop: age 15 on lap 20 means 13 on lap
        // 18.
        s_old += w.age_in + l - w.lap;
      } else {
        ++n_new;
        // The new tyres start at age_out on lap k + 1, wherever the stop is moved. With age_out 1
        // and k 18, lap 20 has age 2.
        s_new += w.age_out + l - k - 1;
      }
    }
    out.push_back({static_cast<double>(n_old), static_cast<double>(s_old), static_cast<double>(n_new),
                   static_cast<double>(s_new)});
  }
  return out;
}

DegTargets deg_targets(const Snapshot& snap) {
  std::vector<std::pair<std::string, std::vector<const std::pair<StintKey, StintPace>*>>> groups;
  for (const auto& e : snap.stints) {
    if (!own_slope(e.second)) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == e.second.compound; });
    if (it == groups.end()) {
      groups.push_back({e.second.compound, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(&e);
  }
  DegTargets out;
  for (const auto& [compound, group] : groups) {
    const size_t n = group.size();
    // A compound with too few own slopes gets no target, and shrink then returns 1 for its stints.
    if (n < TARGET_MIN) continue;
    std::vector<double> w, wb, w2;
    for (const auto* e : group) w.push_back(1.0 / py::pow(e->second.b_se, 2.0));
    const double ww = py::sum(w);
    for (size_t k = 0; k < n; ++k) {
      wb.push_back(w[k] * group[k]->second.b);
      w2.push_back(w[k] * w[k]);
    }
    const double mu = py::sum(wb) / ww;

    std::vector<double> ve;
    std::optional<std::vector<size_t>> at;
    const StintCov* cov = cov_of(snap);
    if (cov) {
      const auto index = cov->index();
      std::vector<size_t> idx;
      for (const auto* e : group) {
        auto it = index.find(e->first);
        // One key without a covariance entry sends the whole compound to the independent formula,
        // so the two rules are never mixed within a group.
        if (it == index.end()) break;
        idx.push_back(it->second);
      }
      if (idx.size() == n) at = std::move(idx);
    }
    if (at) {
      const size_t d = 2 * cov->keys.size();
      std::vector<double> g(d, 0.0);
      // g picks out the weighted mean of the slopes, so h below is slope k minus that mean and
      // h·V·hᵀ is the sampling variance of the deviation, correlations between stints included.
      for (size_t k = 0; k < n; ++k) g[2 * (*at)[k] + 1] = w[k] / ww;
      for (size_t k = 0; k < n; ++k) {
        std::vector<double> h(d);
        for (size_t j = 0; j < d; ++j) h[j] = -g[j];
        h[2 * (*at)[k] + 1] += 1.0;
        const auto hv = lapack::mm({h, 1, d}, {cov->v, d, d});
        ve.push_back(lapack::mm({hv, 1, d}, {h, d, 1})[0]);
      }
    } else {
      // For independent slopes the same variance reduces to this: b_se² - 2 / ww + 1 / ww, because
      // the mean contains the slope itself.
      for (const auto* e : group) ve.push_back(py::pow(e->second.b_se, 2.0) - 1.0 / ww);
    }
    std::vector<double> dev;
    for (const auto* e : group) dev.push_back(py::pow(e->second.b - mu, 2.0));
    // Deviations from a mean fitted to the same slopes understate the true spread, and kappa is
    // the share that survives. Four equal weights give 1 - 0.5 + 0.25 = 0.75.
    const double kappa = 1.0 - 2.0 / static_cast<double>(n) + py::sum(w2) / py::pow(ww, 2.0);
    const double tau2 =
        py::max((pymath::fmean(dev) - pymath::fmean(ve)) / kappa, py::pow(DEG_TAU_FLOOR, 2.0));
    DegTarget t;
    t.tau2 = tau2;
    // The weights are stored unnormalised; regret_draws divides them by their sum when it builds
    // mt.
    for (size_t k = 0; k < n; ++k) t.w.push_back({group[k]->first, w[k]});
    out.push_back({compound, std::move(t)});
  }
  return out;
}

// Gives the share of a stint's own slope that is kept, the rest going to the target. With tau2
// 0.0004 and b_se 0.01 it is 0.0004 / 0.0005 = 0.8.
double shrink(const StintPace& p, const DegTargets& targets) {
  const DegTarget* t = target_of(targets, p.compound);
  if (!t || !own_slope(p)) return 1.0;
  return t->tau2 / (t->tau2 + py::pow(p.b_se, 2.0));
}

uint32_t regret_seed(std::string_view text) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

Result<RegretDraws> regret_draws(const laps::Laps& laps, const Snapshot& snap, const std::optional<Snapshot>& lo,
                                 const std::optional<Snapshot>& hi, const std::vector<Stop>& stops) {
  RegretDraws out;
  const DegTargets targets = deg_targets(snap);
  for (auto& w : regret_windows(laps, stops))
    if (snap.stint(w.driver, w.stints.first) && snap.stint(w.driver, w.stints.second))
      out.windows.push_back(std::move(w));
  // Returning here also guards the seed text below, which reads the first key.
  if (out.windows.empty()) return out;

  // The set's sorted order fixes the parameter layout, and with it which random number reaches
  // which stint.
  std::set<StintKey> keyset;
  for (const auto& w : out.windows) {
    keyset.insert({w.driver, *w.stints.first});
    keyset.insert({w.driver, *w.stints.second});
  }
  // Every member of a target is drawn, even one with no window, because the target is a weighted
  // mean over all of them.
  for (const auto& [c, t] : targets)
    for (const auto& [k, wk] : t.w) keyset.insert(k);
  std::vector<StintPace> pace;
  for (const auto& k : keyset)
    if (auto p = snap.stint(k.first, k.second)) {
      out.keys.push_back(k);
      pace.push_back(*p);
    }
  const size_t s = out.keys.size(), d = 2 * s;
  std::map<StintKey, size_t> idx;
  for (size_t i = 0; i < s; ++i) idx[out.keys[i]] = i;
  for (const auto& p : pace) {
    out.theta.push_back(p.m);
    out.theta.push_back(p.b);
  }

  std::vector<double> v(d * d, 0.0);
  bool full = false;
  if (const StintCov* cov = cov_of(snap)) {
    const auto index = cov->index();
    std::vector<size_t> sel;
    for (const auto& k : out.keys) {
      auto it = index.find(k);
      if (it == index.end()) break;
      sel.push_back(2 * it->second);
      sel.push_back(2 * it->second + 1);
    }
    // The joint covariance is used only if it covers every key; otherwise the matrix is still all
    // zeros here and the diagonal fallback fills it.
    if (sel.size() == d) {
      full = true;
      const size_t cd = 2 * cov->keys.size();
      for (size_t i = 0; i < d; ++i)
        for (size_t j = 0; j < d; ++j) v[i * d + j] = cov->v[sel[i] * cd + sel[j]];
    }
  }
  if (!full)
    for (size_t i = 0; i < s; ++i) {
      v[2 * i * d + 2 * i] = pace[i].m_var;
      v[(2 * i + 1) * d + 2 * i + 1] = py::pow(pace[i].b_se, 2.0);
    }
  // Averaging with the transpose removes rounding asymmetry before the symmetric eigensolver.
  out.w.resize(d * d);
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) out.w[i * d + j] = (v[i * d + j] + v[j * d + i]) / 2.0;
  auto eig = lapack::eigh(out.w, d);
  if (!eig) return fail("Eigenvalues did not converge");
  out.values = std::move(eig->values);
  out.vectors = std::move(eig->vectors);
  // Scaling the eigenvectors by root eigenvalues gives l with l·lᵀ equal to the covariance. Unlike
  // a Cholesky factor this also works for a singular matrix, and slightly negative eigenvalues
  // count as zero.
  out.l = out.vectors;
  for (size_t j = 0; j < d; ++j) {
    const double scale = std::sqrt(max0(out.values[j]));
    for (size_t i = 0; i < d; ++i) out.l[i * d + j] *= scale;
  }

  // Half the difference between the hi and lo fits is the shift for one standard normal unit. If
  // either snapshot or any stint is absent, the shift stays zero for all stints.
  out.dtheta.assign(d, 0.0);
  if (lo && hi) {
    std::vector<double> dt;
    for (const auto& k : out.keys) {
      auto pl = lo->stint(k.first, k.second);
      auto ph = hi->stint(k.first, k.second);
      if (!pl || !ph) break;
      dt.push_back((ph->m - pl->m) / 2.0);
      dt.push_back((ph->b - pl->b) / 2.0);
    }
    if (dt.size() == d) out.dtheta = std::move(dt);
  }

  std::vector<const std::pair<std::string, DegTarget>*> sorted;
  for (const auto& t : targets) sorted.push_back(&t);
  // Sorting by compound name fixes the rows of mt, which comp indexes.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  const size_t c = sorted.size();
  out.mt.assign(c * d, 0.0);
  for (size_t i = 0; i < c; ++i) {
    std::vector<double> ws;
    for (const auto& [k, wk] : sorted[i]->second.w) ws.push_back(wk);
    const double ww = py::sum(ws);
    for (const auto& [k, wk] : sorted[i]->second.w)
      if (auto it = idx.find(k); it != idx.end()) out.mt[i * d + 2 * it->second + 1] = wk / ww;
  }
  std::vector<KeyShrink> ks(s);
  for (size_t i = 0; i < s; ++i) {
    ks[i].f = shrink(pace[i], targets);
    if (ks[i].f < 1.0) {
      for (size_t j = 0; j < c; ++j)
        if (sorted[j]->first == pace[i].compound) {
          ks[i].comp = j;
          ks[i].tau = std::sqrt(sorted[j]->second.tau2);
        }
    }
  }

  const auto& first = out.keys.front();
  // Changing any part of this text changes the seed and so every draw. The same snapshot lap,
  // window count and first key give the same numbers again.
  const std::string text = "regret:" + std::to_string(snap.lap) + ":" + std::to_string(out.windows.size()) + ":('" +
                           first.first + "', " + std::to_string(first.second) + ")";
  out.seed = regret_seed(text);
  nprand::Rng rng(out.seed);
  const size_t r = REGRET_DRAWS;
  out.z.resize(r * d);
  out.zf.resize(r);
  out.zt.resize(r * s);
  // The three fills share one stream, so their order and sizes are part of the result: swapping
  // two loops would change the draws.
  for (double& x : out.z) x = rng.standard_normal();
  for (double& x : out.zf) x = rng.standard_normal();
  for (double& x : out.zt) x = rng.standard_normal();
  out.eps = lapack::mm({out.z, r, d}, {out.l, d, d, true});
  std::vector<double> params(r * d);
  // One zf per draw is shared by all stints, so the fuel shift moves them together, while eps
  // carries the sampling error.
  for (size_t row = 0; row < r; ++row)
    for (size_t t = 0; t < d; ++t)
      params[row * d + t] = (out.theta[t] + out.eps[row * d + t]) + out.zf[row] * out.dtheta[t];
  paces(params, r, ks, out.mt, c, &out.zt, out.m_f, out.b_f);
  std::vector<double> m0;
  // The same rule applied to the unperturbed estimates gives the point slopes, with no deviation
  // term because z is null.
  paces(out.theta, 1, ks, out.mt, c, nullptr, m0, out.b0);
  return out;
}

Result<std::vector<RegretOut>> regret(const laps::Laps& laps, const Snapshot& snap, const std::optional<Snapshot>& lo,
                                      const std::optional<Snapshot>& hi, const std::vector<Stop>& stops) {
  auto dr = regret_draws(laps, snap, lo, hi, stops);
  if (!dr) return std::unexpected(dr.error());
  const size_t s = dr->keys.size();
  std::map<StintKey, size_t> idx;
  for (size_t i = 0; i < s; ++i) idx[dr->keys[i]] = i;
  std::vector<RegretOut> out;
  for (const auto& w : dr->windows) {
    const auto sums = age_sums(w);
    // Both lookups succeed because regret_draws keeps only windows whose two stints have a pace,
    // and it puts those stints in the keys.
    const size_t io = idx.at({w.driver, *w.stints.first}), in = idx.at({w.driver, *w.stints.second});
    const StintPace po = *snap.stint(w.driver, w.stints.first), pn = *snap.stint(w.driver, w.stints.second);
    const double bo0 = dr->b0[io], bn0 = dr->b0[in];
    auto [r_hat, best] = regret_of(
        w, [&](double a) { return po.m + bo0 * (a - po.xbar); }, [&](double a) { return pn.m + bn0 * (a - pn.xbar); });
    const size_t at = static_cast<size_t>(std::find(w.ks.begin(), w.ks.end(), w.lap) - w.ks.begin());
    std::vector<double> draws(REGRET_DRAWS);
    for (size_t r = 0; r < draws.size(); ++r) {
      const double bo = dr->b_f[r * s + io], bn = dr->b_f[r * s + in];
      // Rewrites the line from its value at mean age to its value at age zero, so the counts and
      // age totals of age_sums can be applied directly.
      const double co = dr->m_f[r * s + io] - bo * po.xbar, cn = dr->m_f[r * s + in] - bn * pn.xbar;
      double t_at = 0.0, t_min = 0.0;
      bool nan = false;
      for (size_t k = 0; k < sums.size(); ++k) {
        const auto& a = sums[k];
        const double t = co * a[0] + bo * a[1] + cn * a[2] + bn * a[3];
        // Comparisons with NaN are false, so the minimum could silently pass over one; the flag
        // makes the whole draw NaN instead.
        if (std::isnan(t)) nan = true;
        if (k == 0 || t < t_min) t_min = t;
        if (k == at) t_at = t;
      }
      // The actual lap is among the candidates, so a draw is zero or more and is zero when the
      // actual stop was the fastest.
      draws[r] = nan ? std::nan("") : t_at - t_min;
    }
    RegretOut o;
    o.driver = w.driver;
    o.lap = w.lap;
    o.best_lap = best;
    // Taking a minimum over noisy times inflates regret, and the draws' mean excess over the point
    // value estimates by how much. With 0.8 and a mean of 1.1 the result is 0.5; it can fall below
    // zero.
    o.regret_s = 2.0 * r_hat - nd::mean(draws);
    o.regret_se = nd::std(draws, 0.0);
    // A best lap on the window's border may only be the best within reach. The actual lap is not
    // flagged, even when it is on the border.
    o.at_edge = best != w.lap && (best == w.ks.front() || best == w.ks.back());
    o.draws = std::move(draws);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace kvt::strategy
