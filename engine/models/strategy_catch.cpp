// Race pressure (how often a green lap ended within 1.0 s of the car ahead or behind) and the
// catch forecast: 300 seeded paths of a chaser's gap over the next 10 laps, closing by fixed
// priors on the snapshot's shrunk pair pace plus a banded one-lap residual from ZB.
#include <cmath>
#include <map>
#include <unordered_map>

#include "models/strategy.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath_random.h"

namespace kvt::strategy {

namespace {

bool green(const laps::Lap& l) { return l.lap > 1 && !l.neutral && !l.inout; }
bool same_lap(const laps::Lap& l) { return !l.interval_laps || *l.interval_laps == 0; }

double pct(int64_t k, int64_t n) { return py::round(static_cast<double>(100 * k) / static_cast<double>(n), 2); }

// The line times, bad laps and intervals of the lap facts given, by (driver, lap).
struct GapTools {
  std::map<std::pair<std::string, int64_t>, const laps::Lap*> rows;

  explicit GapTools(const laps::Laps& laps) {
    for (const auto& l : laps) rows[{l.driver, l.lap}] = &l;
  }
  const laps::Lap* row(const std::string& d, int64_t lap) const {
    auto it = rows.find({d, lap});
    return it == rows.end() ? nullptr : it->second;
  }
};

double line_s(const laps::Lap& l) { return static_cast<double>(l.t_end) / 1000.0; }

// The median closing of the last three laps net of both cars' taxes; none when a lap is missing or bad.
std::optional<double> recent(const GapTools& gt, const Snapshot& snap, const std::string& c, const std::string& a,
                             int64_t n) {
  std::array<double, RECENT_LAPS> x{};
  for (int i = 0; i < RECENT_LAPS; ++i) {
    const int64_t l = n - i;
    const laps::Lap* cl = gt.row(c, l);
    const laps::Lap* al = gt.row(a, l);
    const laps::Lap* cp = gt.row(c, l - 1);
    const laps::Lap* ap = gt.row(a, l - 1);
    if (!cl || !al || !cp || !ap) return std::nullopt;
    if (cl->inout || cl->neutral || al->inout || al->neutral) return std::nullopt;
    const double g0 = line_s(*cp) - line_s(*ap);
    x[static_cast<size_t>(i)] = g0 - (line_s(*cl) - line_s(*al)) + snap.tax_of(g0) - snap.tax_of(ap->interval_s);
  }
  return py::median(x);
}

}  // namespace

ByDriver<Pressure> pressure(const laps::Laps& laps) {
  std::map<std::pair<int64_t, int64_t>, std::vector<const laps::Lap*>> behind_of;
  for (const auto& l : laps)
    if (l.position) behind_of[{l.lap, *l.position - 1}].push_back(&l);
  struct Count {
    int64_t laps = 0, either = 0, ahead = 0, behind = 0;
  };
  std::vector<std::pair<std::string, Count>> counts;
  std::unordered_map<std::string, size_t> at;
  for (const auto& r : laps) {
    if (!green(r) || !r.position) continue;
    const bool ahead = r.interval_s && *r.interval_s < CATCH_AT && same_lap(r);
    std::vector<const laps::Lap*> cars{nullptr};
    if (auto it = behind_of.find({r.lap, *r.position}); it != behind_of.end()) cars = it->second;
    for (const laps::Lap* b : cars) {
      const bool behind = b && b->interval_s && *b->interval_s < CATCH_AT && !b->inout && same_lap(*b);
      auto [it, fresh] = at.emplace(r.driver, counts.size());
      if (fresh) counts.emplace_back(r.driver, Count{});
      Count& k = counts[it->second].second;
      k.laps += 1;
      if (ahead || behind) k.either += 1;
      if (ahead) k.ahead += 1;
      if (behind) k.behind += 1;
    }
  }
  ByDriver<Pressure> out;
  for (const auto& [d, k] : counts)
    out.emplace_back(d, Pressure{k.laps, pct(k.either, k.laps), pct(k.ahead, k.laps), pct(k.behind, k.laps)});
  return out;
}

Result<std::vector<CatchIn>> catch_inputs(const laps::Laps& laps, const Snapshot& snap, int64_t n) {
  std::vector<CatchIn> out;
  const State st = state(laps, n);
  if (st.empty()) return out;
  for (const auto& [d, row] : st)
    if (row.neutral) return out;
  auto ps = pairs(st, snap);
  if (!ps) return std::unexpected(ps.error());
  const auto prior = pair_prior(*ps);
  const GapTools gt(laps);
  for (const auto& [c, p] : *ps) {
    const double g = static_cast<double>(p.chaser_row.t_end - p.target_row.t_end) / 1000.0;
    if (g > GAP_MAX) continue;
    CatchIn in;
    in.c = c;
    in.a = p.target;
    in.g = g;
    in.pp = shrunk(p.pp, prior);
    in.tax_a = snap.tax_of(p.target_row.interval_s);
    if (g > CATCH_AT) in.r = recent(gt, snap, c, p.target, n);
    in.noise = std::sqrt(py::pow(snap.sd_of(c), 2.0) + py::pow(snap.sd_of(p.target), 2.0));
    out.push_back(std::move(in));
  }
  return out;
}

CatchOut forecast(const CatchIn& in, double tax1, double tax2, int64_t lap) {
  auto rng = pymath::Random::from_str("catch:" + in.c + ":" + in.a + ":" + std::to_string(lap));
  const PairPace& pp = in.pp;
  const double beta = pp.v > 0.0 ? pp.c / pp.v : 0.0;
  const double s_sd = std::sqrt(py::max(pp.vs - beta * pp.c, 0.0));
  const double mean = in.r ? CATCH_A + CATCH_B * pp.d + CATCH_C * *in.r : CATCH_A0 + CATCH_B0 * pp.d;
  const double w = in.r ? CATCH_B : CATCH_B0;
  const double sd_d = std::sqrt(pp.v);
  // Each band's residuals as the paths use them, (z * noise) * k: the loop's chain from one lap's
  // gap to the next then holds a table look-up instead of two products.
  std::array<std::array<double, 100>, KB.size()> scaled;
  for (size_t b = 0; b < KB.size(); ++b)
    for (size_t r = 0; r < 100; ++r) scaled[b][r] = ZB[b][r] * in.noise * KB[b];
  std::array<int64_t, HORIZON + 1> counts{};
  for (int path = 0; path < DRAWS; ++path) {
    const double d_star = rng.gauss(pp.d, sd_d);
    const double s_star = pp.s + beta * (d_star - pp.d) + rng.gauss(0.0, s_sd);
    const double base = mean + w * (d_star - pp.d) + rng.gauss(0.0, CATCH_U_SD);
    double gap = in.g;
    int k = HORIZON;
    for (int j = 1; j <= HORIZON; ++j) {
      const double tax_c = gap < 2.0 ? tax2 : 0.0;
      // The first band whose edge the gap is within, counted without branches: the edges rise,
      // so the edges it is beyond come first (a NaN gap is beyond them all, as in a search).
      size_t band = 0;
      for (double edge : CATCH_BANDS) band += static_cast<size_t>(!(gap <= edge));
      const auto rank = static_cast<size_t>(std::floor(rng.random() * 100.0));
      const double e = scaled[band][rank];
      gap = gap - (base + w * s_star * static_cast<double>(j - 1) - tax_c + in.tax_a + e);
      if (gap < CATCH_AT) {
        k = j - 1;
        break;
      }
    }
    counts[static_cast<size_t>(k)] += 1;
  }
  std::array<double, HORIZON + 1> dist{}, cum{};
  double run = 0.0;
  for (size_t k = 0; k <= HORIZON; ++k) {
    dist[k] = static_cast<double>(counts[k]) / static_cast<double>(DRAWS);
    run += dist[k];
    cum[k] = run;
  }
  cum[HORIZON] = 1.0;
  auto q = [&](double p) -> int64_t {
    for (size_t k = 0; k <= HORIZON; ++k)
      if (cum[k] >= p) return static_cast<int64_t>(k) + 1;
    return HORIZON + 1;
  };
  auto within = [](int64_t v) { return v <= HORIZON ? std::optional<int64_t>(v) : std::nullopt; };
  const double tail = (1.0 - PI) / 2.0;  // the double 0.09999999999999998
  const int64_t median = q(0.5);
  CatchOut out;
  out.laps = within(median);
  out.lo = within(q(tail));
  out.hi = within(q(1.0 - tail));
  const int64_t k_net = median <= HORIZON ? median : 1;
  const double adv = mean + w * pp.s * static_cast<double>(k_net - 1) + in.tax_a;
  out.p = py::round(1.0 - dist[HORIZON], 3);
  out.tax_s = py::round(tax1, 3);
  out.net_s = py::round(adv - tax1, 3);
  out.target = in.a;
  return out;
}

Result<ByDriver<CatchOut>> catch_forecast(const laps::Laps& laps, const Snapshot& snap, int64_t n) {
  auto ins = catch_inputs(laps, snap, n);
  if (!ins) return std::unexpected(ins.error());
  ByDriver<CatchOut> out;
  for (const auto& in : *ins) {
    if (in.g <= CATCH_AT) {
      out.emplace_back(in.c, CatchOut{0, 0, 0, 1.0, py::round(snap.tax1, 3), std::nullopt, in.a});
      continue;
    }
    out.emplace_back(in.c, forecast(in, snap.tax1, snap.tax2, n));
  }
  return out;
}

}  // namespace kvt::strategy
