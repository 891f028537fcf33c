// The undercut threat: for each chaser within 6.0 s, the chance of leading once both cars have
// stopped if it pits at the end of the next lap and the target covers a lap later, from 300 seeded
// paths over the compound effects and degradation learnt so far, the race's stop cost and the
// dirty-air taxes of the projected running order.
#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "models/strategy.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath_random.h"

namespace kvt::strategy {

// Estimates how likely a chaser is to gain a place by stopping first. For one lap, undercut builds
// shared inputs, then undercut_pair turns each pair given by ahead into a self-contained set of
// numbers, and simulate draws paths from that set alone. Times are measured against the chaser's
// expected next lap, so both cars and the projected traffic share one scale. Compounds travel as
// indices into SLICK; index 2 is the reference with effect 0, and a current compound outside SLICK
// drops the pair. The compound degradation must be ready before forecast_pace, which borrows it
// for pooled stints.
std::optional<int> slick(const std::optional<std::string>& compound) {
  if (!compound) return std::nullopt;
  for (size_t i = 0; i < SLICK.size(); ++i)
    if (*compound == SLICK[i]) return static_cast<int>(i);
  return std::nullopt;
}

namespace {

std::optional<int> slick_of(std::string_view compound) {
  for (size_t i = 0; i < SLICK.size(); ++i)
    if (compound == SLICK[i]) return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace

// A weighted least-squares fit with a prior: A gathers precision and B precision times value, and
// each change between two slicks by one driver adds an observation of the difference in pace at
// age 0. Without such changes the result is the prior itself.
Effects compound_effects(const Snapshot& snap) {
  std::array<std::array<double, 2>, 2> A{};
  std::array<double, 2> B{};
  for (size_t i = 0; i < 2; ++i) {
    const auto [mu, sd] = PRIOR_COMP[i];
    A[i][i] += 1.0 / py::pow(sd, 2.0);
    B[i] += mu / py::pow(sd, 2.0);
  }
  // Sorting a copy puts a driver's successive stints next to each other, which the pairwise loop
  // relies on.
  auto stints = snap.stints;
  std::stable_sort(stints.begin(), stints.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t j = 1; j < stints.size(); ++j) {
    if (stints[j - 1].first.first != stints[j].first.first) continue;
    const StintPace& p = stints[j - 1].second;
    const StintPace& q = stints[j].second;
    const auto ip = slick_of(p.compound), iq = slick_of(q.compound);
    if (p.compound == q.compound || !ip || !iq) continue;
    std::array<double, 2> x{};
    // The new compound counts +1 and the old one -1, with the reference left out. A change from
    // index 1 to 0 gives {1, -1}; from 0 to 2 it gives {-1, 0}.
    if (*iq < 2) x[static_cast<size_t>(*iq)] += 1.0;
    if (*ip < 2) x[static_cast<size_t>(*ip)] -= 1.0;
    // Each stint contributes its own variance at age 0 plus 0.1 squared. Two variances of 0.04
    // make 0.08 + 0.02, so the weight is 10.
    const double w = 1.0 / (p.var(0.0) + q.var(0.0) + 2.0 * py::pow(0.1, 2.0));
    for (size_t i = 0; i < 2; ++i) B[i] += w * x[i] * (q.base() - p.base());
    for (size_t i = 0; i < 2; ++i)
      for (size_t k = 0; k < 2; ++k) A[i][k] += w * x[i] * x[k];
  }
  const double det = A[0][0] * A[1][1] - py::pow(A[0][1], 2.0);
  Effects out;
  out.cov = {{{A[1][1] / det, -A[0][1] / det}, {-A[0][1] / det, A[0][0] / det}}};
  out.e = {out.cov[0][0] * B[0] + out.cov[0][1] * B[1], out.cov[1][0] * B[0] + out.cov[1][1] * B[1]};
  return out;
}

// A stint with its own slope is returned as fitted. A pooled one keeps its level and mean age but
// takes the compound's slope and uncertainty, so it has no forecast when the compound is not a
// slick.
std::optional<StintPace> forecast_pace(const Snapshot& snap, const Deg& deg, std::string_view driver,
                                       std::optional<int64_t> stint) {
  std::optional<StintPace> p = snap.stint(driver, stint);
  if (!p || !p->pooled) return p;
  const auto i = slick_of(p->compound);
  if (!i) return std::nullopt;
  const auto [mean, var] = deg[static_cast<size_t>(*i)];
  p->b = mean;
  p->b_se = std::sqrt(var);
  return p;
}

// Averages the prior and the stints' own slopes by inverse variance, then widens the variance by
// 0.01 squared. If prior and one stint both have a deviation of 0.05, the weights are 400 each,
// the mean is the midpoint and the variance is 1/800 + 0.0001 = 0.00135.
Deg compound_deg(const Snapshot& snap) {
  Deg out{};
  for (size_t i = 0; i < SLICK.size(); ++i) {
    const auto [mu, sd] = PRIOR_DEG[i];
    double w = 1.0 / py::pow(sd, 2.0);
    double s = mu / py::pow(sd, 2.0);
    for (const auto& [k, p] : snap.stints) {
      // Pooled slopes are not a stint's own evidence, and a zero error would divide by zero.
      if (p.compound != SLICK[i] || p.pooled || !(p.b_se > 0.0)) continue;
      w += 1.0 / py::pow(p.b_se, 2.0);
      s += p.b / py::pow(p.b_se, 2.0);
    }
    out[i] = {s / w, 1.0 / w + py::pow(0.01, 2.0)};
  }
  return out;
}

// Predicts the next compound from each slick by the most frequent change seen in the given laps.
// Stops that keep the same compound are not counted, so the answer always differs from the current
// one.
std::array<int, 3> next_compounds(const laps::Laps& laps) {
  std::vector<const laps::Lap*> rows;
  rows.reserve(laps.size());
  for (const auto& l : laps) rows.push_back(&l);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const laps::Lap* a, const laps::Lap* b) { return std::tie(a->driver, a->lap) < std::tie(b->driver, b->lap); });
  std::array<std::array<int64_t, 3>, 3> seen{};
  for (size_t j = 1; j < rows.size(); ++j) {
    const laps::Lap& r = *rows[j - 1];
    const laps::Lap& n = *rows[j];
    if (r.driver != n.driver || !r.pit_in) continue;
    const auto from = slick(r.compound), to = slick(n.compound);
    if (!from || !to || *from == *to) continue;
    seen[static_cast<size_t>(*from)][static_cast<size_t>(*to)] += 1;
  }
  // Alphabetical order of the slicks, for ties: HARD, MEDIUM, SOFT.
  constexpr std::array<int, 3> ALPHA{2, 1, 0};
  // Indexed by the current compound and kept where no change from it was seen.
  constexpr std::array<int, 3> USUAL{1, 2, 1};
  std::array<int, 3> out = USUAL;
  for (size_t from = 0; from < 3; ++from) {
    // Starting at 0 with a strict comparison lets the first of equals in ALPHA win: one change
    // from MEDIUM to HARD and one to SOFT predicts HARD.
    int64_t best = 0;
    for (int to : ALPHA)
      if (seen[from][static_cast<size_t>(to)] > best) {
        best = seen[from][static_cast<size_t>(to)];
        out[from] = to;
      }
  }
  return out;
}

Result<std::optional<UndercutInputs>> UndercutInputs::at(const laps::Laps& laps, const Snapshot& snap, int64_t n,
                                                         const std::vector<Stop>& stops) {
  UndercutInputs in;
  in.st = state(laps, n);
  if (in.st.empty()) return std::optional<UndercutInputs>();
  // A single neutral row withholds the inputs for the whole field.
  for (const auto& [d, row] : in.st)
    if (row.neutral) return std::optional<UndercutInputs>();
  auto ps = pairs(in.st, snap);
  if (!ps) return std::unexpected(ps.error());
  in.prior = pair_prior(*ps);
  std::vector<Stop> done;
  // A stop's cost includes its out-lap, so that lap must be finished too: at n = 20 a stop on lap
  // 19 counts and one on lap 20 does not.
  for (const auto& s : stops)
    if (s.lap + 1 <= n) done.push_back(s);
  const std::vector<double> losses = stop_losses(snap, done);
  // Fewer than three measured stops are too few for the median, and the prior loss is used.
  in.loss = losses.size() >= 3 ? *py::median(losses) : PRIOR_LOSS;
  in.eff = compound_effects(snap);
  in.deg = compound_deg(snap);
  in.snap = snap;
  return std::optional<UndercutInputs>(std::move(in));
}

namespace {

// The dirty-air tax of a lap started at line time t0 behind the nearest projected car at j - 1
// (and the pair's other car at o when given).
double tax(const UndercutPair& pr, double t0, size_t j, std::optional<double> o) {
  // A flag marks whether a car was found because line times may be zero or negative, leaving no
  // value of best to mean "none".
  bool any = false;
  double best = 0.0;
  for (const auto& t : pr.others) {
    const double x = t[j - 1];
    if (x < t0 && (!any || x > best)) {
      best = x;
      any = true;
    }
  }
  if (o && *o < t0 && (!any || *o > best)) {
    best = *o;
    any = true;
  }
  // A lap started at 5.0 with cars at 3.4 and 1.0 has a gap of 1.6 to the nearer one and pays
  // tax2.
  const double h = any ? t0 - best : NO_CAR_AHEAD;
  if (h < 1.0) return pr.tax1;
  if (h < 2.0) return pr.tax2;
  return 0.0;
}

}  // namespace

// The seed text fixes the random stream, so the order and number of draws are part of the result:
// moving, adding or skipping one changes the later draws.
UndercutOut simulate(const UndercutPair& pr) {
  auto rng = pymath::Random::from_str("undercut:" + pr.c + ":" + pr.a + ":" + std::to_string(pr.lap) + ":" +
                                      std::to_string(pr.k));
  const PairPace& pp = pr.pp;
  // Splits the correlated pair into d and the part of s that d does not explain. With v = 0.04, c
  // = 0.01 and vs = 0.01, beta is 0.25 and s_sd is the root of 0.0075, about 0.087. The floor at 0
  // keeps rounding from producing a negative root.
  const double beta = pp.v > 0.0 ? pp.c / pp.v : 0.0;
  const double s_sd = std::sqrt(py::max(pp.vs - beta * pp.c, 0.0));
  const auto& C = pr.eff.cov;
  // Lower-triangular factor of the effects' covariance, so two independent draws z1 and z2 yield
  // correlated compound effects.
  const double l11 = std::sqrt(py::max(C[0][0], 0.0));
  const double l21 = l11 != 0.0 ? C[1][0] / l11 : 0.0;
  const double l22 = std::sqrt(py::max(C[1][1] - py::pow(l21, 2.0), 0.0));
  const double sd_d = std::sqrt(pp.v);
  const auto yc = static_cast<size_t>(pr.yc), ya = static_cast<size_t>(pr.ya);
  const double sd_yc = std::sqrt(pr.deg[yc].second), sd_ya = std::sqrt(pr.deg[ya].second);
  const double xc1 = static_cast<double>(pr.xc + 1), xa1 = static_cast<double>(pr.xa + 1);
  const auto k = static_cast<size_t>(pr.k);
  int64_t wins = 0;
  double sum = 0.0;
  for (int path = 0; path < DRAWS; ++path) {
    const double d = rng.gauss(pp.d, sd_d);
    const double s = pp.s + beta * (d - pp.d) + rng.gauss(0.0, s_sd);
    // One shift per path is shared by both cars' old and new slopes, as ba inherits it through bc.
    const double cm = rng.gauss(0.0, DEG_CM);
    const double bc = rng.gauss(pr.b, pr.b_se) + cm;
    const double ba = bc + s;
    const double z1 = rng.gauss(0.0, 1.0);
    const double z2 = rng.gauss(0.0, 1.0);
    const std::array<double, 3> e{pr.eff.e[0] + l11 * z1, pr.eff.e[1] + l21 * z1 + l22 * z2, 0.0};
    const double byc = rng.gauss(pr.deg[yc].first, sd_yc) + cm;
    // On the same new compound both cars must share one slope, or separate draws would invent a
    // difference between identical tyres.
    const double bya = ya == yc ? byc : rng.gauss(pr.deg[ya].first, sd_ya) + cm;
    // Takes the old set's wear off the reference lap and adds the compound difference. With bc =
    // 0.05, xc = 19 and a difference of 0.4, new_c is -1.0 + 0.4 = -0.6.
    const double new_c = -bc * xc1 + e[yc] - e[static_cast<size_t>(pr.xc_comp)];
    const double new_a = d - ba * xa1 + e[ya] - e[static_cast<size_t>(pr.xa_comp)];
    double tc = pr.g, ta = 0.0;
    for (size_t j = 1; j <= k + 2; ++j) {
      // Both laps are taxed from the times at their start, so neither car sees the other's update
      // within the same step.
      const double c0 = tc, a0 = ta;
      const double jm1 = static_cast<double>(j - 1);
      double lc;
      // The chaser runs its in-lap at the reference pace and pays the whole stop loss on the
      // out-lap. From lap 3 on traffic matters, with the target included only until its own
      // in-lap.
      if (j == 1) lc = 0.0;
      else if (j == 2) lc = new_c + byc * 1.0 + pr.loss + *rng.choice(STOP_DEV);
      else lc = new_c + byc * jm1 + tax(pr, c0, j, j <= k ? std::optional<double>(a0) : std::nullopt);
      double la;
      // The target stays out for laps 1 to k, comes in on k + 1 and rejoins on k + 2. With k = 1
      // its in-lap coincides with the chaser's out-lap.
      if (j <= k) la = d + ba * jm1 + tax(pr, a0, j, j >= 3 ? std::optional<double>(c0) : std::nullopt);
      else if (j == k + 1) la = d + ba * static_cast<double>(k);
      else la = new_a + bya * 1.0 + pr.loss + *rng.choice(STOP_DEV);
      tc += lc + rng.gauss(0.0, pr.nc);
      ta += la + rng.gauss(0.0, pr.na);
    }
    // A dead heat goes to the target.
    if (tc < ta) wins += 1;
    sum += tc - ta;
  }
  return {py::round(static_cast<double>(wins) / static_cast<double>(DRAWS), 3), py::round(pr.g, 3),
          py::round(sum / static_cast<double>(DRAWS), 3), pr.a};
}

// An empty result means the question does not apply: a car is missing, is on an in- or out-lap,
// lacks a slick or a pace, or the gap is not above 0 and at most UC_GAP. A failed tyre age is an
// error instead.
Result<std::optional<UndercutPair>> undercut_pair(const UndercutInputs& in, const std::string& c, const std::string& a,
                                                  int64_t k, int yc, int ya) {
  const laps::Lap* rc = nullptr;
  const laps::Lap* ra = nullptr;
  for (const auto& [d, row] : in.st) {
    if (d == c) rc = &row;
    if (d == a) ra = &row;
  }
  if (!rc || !ra || rc->inout || ra->inout) return std::optional<UndercutPair>();
  const auto xc_comp = slick(rc->compound), xa_comp = slick(ra->compound);
  if (!xc_comp || !xa_comp) return std::optional<UndercutPair>();
  const auto pc = forecast_pace(in.snap, in.deg, c, rc->stint);
  const auto pa = forecast_pace(in.snap, in.deg, a, ra->stint);
  if (!pc || !pa) return std::optional<UndercutPair>();
  const double g = static_cast<double>(rc->t_end - ra->t_end) / 1000.0;
  if (!(0.0 < g && g <= UC_GAP)) return std::optional<UndercutPair>();
  auto xc = age(*rc);
  if (!xc) return std::unexpected(xc.error());
  auto xa = age(*ra);
  if (!xa) return std::unexpected(xa.error());

  UndercutPair pr;
  pr.c = c;
  pr.a = a;
  pr.lap = in.snap.lap;
  pr.k = k;
  pr.g = g;
  pr.pp = shrunk(PairPace::of(*pc, *pa, *xc, *xa), in.prior);
  pr.b = pc->b;
  pr.b_se = pc->b_se;
  pr.xc = *xc;
  pr.xa = *xa;
  pr.xc_comp = *xc_comp;
  pr.xa_comp = *xa_comp;
  pr.yc = yc;
  pr.ya = ya;
  pr.eff = in.eff;
  pr.deg = in.deg;
  pr.loss = in.loss;
  pr.nc = in.snap.sd_of(c);
  pr.na = in.snap.sd_of(a);
  pr.tax1 = in.snap.tax1;
  pr.tax2 = in.snap.tax2;
  // The chaser's expected next lap is the zero of the time scale; simulate gives that lap a cost
  // of 0.
  const double rf = pc->at(static_cast<double>(*xc + 1));
  const double t_a0 = static_cast<double>(ra->t_end) / 1000.0;
  for (const auto& [d, row] : in.st) {
    if (d == c || d == a || row.inout) continue;
    const auto p = forecast_pace(in.snap, in.deg, d, row.stint);
    if (!p) continue;
    auto x = age(row);
    if (!x) return std::unexpected(x.error());
    // Entry j is the car's line time after j laps relative to the target's start, assuming it does
    // not stop. A car 4.0 s ahead losing 0.2 s a lap gives -4.0, -3.8, -3.6.
    std::vector<double> t{static_cast<double>(row.t_end) / 1000.0 - t_a0};
    for (int64_t j = 1; j <= k + 2; ++j) t.push_back((t.back() + p->at(static_cast<double>(*x + j))) - rf);
    pr.others.push_back(std::move(t));
  }
  return std::optional<UndercutPair>(std::move(pr));
}

Result<std::optional<UndercutOut>> undercut_one(const UndercutInputs& in, const std::string& c, const std::string& a,
                                                int64_t k, int yc, int ya) {
  auto pr = undercut_pair(in, c, a, k, yc, ya);
  if (!pr) return std::unexpected(pr.error());
  if (!*pr) return std::optional<UndercutOut>();
  return std::optional<UndercutOut>(simulate(**pr));
}

Result<ByDriver<UndercutOut>> undercut(const laps::Laps& laps, const Snapshot& snap, int64_t n,
                                       const std::vector<Stop>& stops) {
  ByDriver<UndercutOut> out;
  auto in = UndercutInputs::at(laps, snap, n, stops);
  if (!in) return std::unexpected(in.error());
  if (!*in) return out;
  const std::array<int, 3> next = next_compounds(laps);
  std::unordered_map<std::string, const laps::Lap*> rows;
  // These pointers refer into the inputs' state, which must stay alive and unchanged through the
  // loop.
  for (const auto& [d, row] : (*in)->st) rows.emplace(d, &row);
  for (const auto& [c, a] : ahead((*in)->st)) {
    const auto ic = slick(rows.at(c)->compound), ia = slick(rows.at(a)->compound);
    if (!ic || !ia) continue;
    // k = 1 lets the target answer one lap after the chaser's stop. A pair without a result is
    // left out, while an error abandons the whole lap.
    auto r = undercut_one(**in, c, a, 1, next[static_cast<size_t>(*ic)], next[static_cast<size_t>(*ia)]);
    if (!r) return std::unexpected(r.error());
    if (*r) out.emplace_back(c, std::move(**r));
  }
  return out;
}

}  // namespace kvt::strategy
