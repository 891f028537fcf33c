// Race snapshots: the stint model refitted on the laps complete at the end of one lap, with the
// dirty-air bands and a fuel effect calibrated from those laps alone, reduced to each stint's
// pace and degradation, the field's taxes, each driver's spread and the in- and out-laps' residuals.
#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>
#include <unordered_map>

#include "base/pool.h"
#include "models/dirty_air.h"
#include "models/fuel.h"
#include "models/model.h"
#include "models/strategy.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"

namespace kvt::strategy {

// Reduces a lap table to one fitted picture of the race per lap. The path starts in snapshots,
// which lists the laps to model and runs a pool task for each: upto cuts the table, the fuel
// effect is calibrated from that cut, and snapshot fits and condenses it. A stint's pace is a line
// centred on its mean tyre age, which base, at and var evaluate. The lookups on Snapshot fall back
// to defaults, so callers need not test for absent drivers or bands.
double StintPace::base() const { return m - b * xbar; }
double StintPace::at(double age) const { return m + b * (age - xbar); }
double StintPace::var(double age) const { return m_var + py::pow(b_se * (age - xbar), 2.0); }

double Snapshot::tax_of(std::optional<double> gap_s) const {
  const std::string_view b = dirty_air::band(gap_s);
  if (b == "<1") return tax1;
  if (b == "1-2") return tax2;
  return 0.0;
}

// Hands back a copy, so a caller such as forecast_pace can overwrite the slope without touching
// the snapshot. A lap without a stint number matches nothing.
std::optional<StintPace> Snapshot::stint(std::string_view driver, std::optional<int64_t> number) const {
  if (!number) return std::nullopt;
  for (const auto& [k, p] : stints)
    if (k.second == *number && k.first == driver) return p;
  return std::nullopt;
}

double Snapshot::sd_of(std::string_view driver) const {
  auto it = sd.find(std::string(driver));
  return it == sd.end() ? sigma : it->second;
}

namespace {

bool eligible(const laps::Lap& l) { return l.lap > 1 && l.lap_time && !l.neutral && !l.inout; }

}  // namespace

// Clean flags are judged afresh from medians of the kept laps alone, replacing the incoming flags,
// so laps after n cannot influence which laps count as clean.
laps::Laps upto(const laps::Laps& laps, int64_t n) {
  laps::Laps kept;
  for (const auto& l : laps)
    if (l.lap <= n) kept.push_back(l);
  std::unordered_map<std::string, std::vector<double>> times;
  for (const auto& l : kept)
    if (eligible(l)) times[l.driver].push_back(*l.lap_time);
  std::unordered_map<std::string, double> median;
  for (const auto& [d, ts] : times)
    if (auto m = py::pl_median(ts)) median.emplace(d, *m);
  for (auto& l : kept) {
    auto it = median.find(l.driver);
    // eligible must come first: it establishes that lap_time is present before the comparison
    // dereferences it.
    l.clean = eligible(l) && it != median.end() && *l.lap_time < it->second * laps::CLEAN_FACTOR;
  }
  return kept;
}

// The lap argument only labels the result; the caller must already have cut the table. An empty
// optional means no model could be fitted, while errors other than value errors are passed on.
Result<std::optional<Snapshot>> snapshot(const laps::Laps& laps, double f, int64_t lap, bool cov) {
  laps::Laps sorted = laps;
  // The stable sort keeps duplicate rows of a driver's lap in input order, so by_key below ends up
  // pointing at the last of them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const laps::Lap& a, const laps::Lap& b) { return std::tie(a.driver, a.lap) < std::tie(b.driver, b.lap); });
  const std::vector<model::MRow> rows = dirty_air::with_gap_start(sorted);

  bool banded = true;
  auto fitted = model::fit(rows, f, dirty_air::field());
  if (!fitted) {
    // Only a value error triggers the retry without dirty-air terms; banded remembers which form
    // succeeded, for stint_cov.
    if (!py::is_value_error(fitted.error())) return std::unexpected(fitted.error());
    banded = false;
    fitted = model::fit(rows, f);
    if (!fitted) {
      if (py::is_value_error(fitted.error())) return std::optional<Snapshot>();
      return std::unexpected(fitted.error());
    }
  }
  if (!*fitted) return std::optional<Snapshot>();
  const model::Fit& fit = **fitted;

  std::map<std::pair<std::string, int64_t>, const laps::Lap*> by_key;
  for (const auto& l : sorted) by_key[{l.driver, l.lap}] = &l;

  Snapshot s;
  s.lap = lap;
  s.f = f;
  s.sigma = fit.sigma;
  std::map<StintKey, std::pair<int64_t, int64_t>> used;  // stint -> (laps, age sum)
  std::map<std::string, std::vector<double>> residuals;
  for (const auto& p : fit.laps) {
    auto it = by_key.find({p.driver, p.lap});
    if (it == by_key.end()) continue;
    const laps::Lap& row = *it->second;
    if (p.used) {
      auto& u = used[{p.driver, row.stint.value_or(0)}];
      u.first += 1;
      u.second += row.tyre_age.value_or(0);
      residuals[p.driver].push_back(p.residual_s.value_or(0.0));
    }
    // Kept whether or not the fit used the lap, because stop_losses adds these residuals to price
    // a stop.
    if ((row.pit_in || row.pit_out) && p.residual_s) s.resid[{p.driver, p.lap}] = *p.residual_s;
  }
  const double s2 = py::pow(fit.sigma, 2.0);
  for (const auto& st : fit.stints) {
    auto it = used.find({st.driver, st.stint});
    if (it == used.end() || it->second.first == 0) continue;
    const auto [n, ages] = it->second;
    StintPace p;
    p.xbar = static_cast<double>(ages) / static_cast<double>(n);
    // Moves the level from age 0 to the mean age. With base 90.0, slope 0.05 and ages 2, 3, 4 and
    // 5, xbar is 3.5 and m is 90.175; base() recovers 90.0.
    p.m = st.base_s + st.deg_s_per_lap * p.xbar;
    p.m_var = s2 / static_cast<double>(n);
    p.b = st.deg_s_per_lap;
    p.b_se = st.deg_se;
    p.n = n;
    p.compound = st.compound;
    p.pooled = st.pooled;
    s.stints.emplace_back(StintKey{st.driver, st.stint}, std::move(p));
  }
  for (const auto& [driver, e] : residuals) {
    std::vector<double> sq;
    sq.reserve(e.size());
    for (double x : e) sq.push_back(py::pow(x, 2.0));
    // Adds SD_PRIOR_LAPS notional laps at the field's variance, so a driver with few used laps
    // stays close to sigma.
    const double ss = py::sum(sq) + static_cast<double>(SD_PRIOR_LAPS) * s2;
    s.sd[driver] = std::sqrt(ss / static_cast<double>(static_cast<int64_t>(e.size()) + SD_PRIOR_LAPS));
  }
  if (auto it = fit.coef.find("tax<1"); it != fit.coef.end()) s.tax1 = it->second.first;
  if (auto it = fit.coef.find("tax1-2"); it != fit.coef.end()) s.tax2 = it->second.first;
  if (cov) s.cov = stint_cov(rows, fit, banded);
  return std::optional<Snapshot>(std::move(s));
}

Result<std::map<int64_t, Snapshot>> snapshots(const laps::Laps& laps, std::optional<int64_t> total_laps,
                                              std::optional<int> threads, std::optional<double> distance_km) {
  std::set<int64_t> neutral;
  int64_t last = 0;
  for (const auto& l : laps) {
    // One neutral row from any car rules the lap number out for everybody.
    if (l.neutral) neutral.insert(l.lap);
    last = std::max(last, l.lap);
  }
  std::vector<int64_t> todo;
  for (int64_t n = MIN_LAP; n <= last; ++n)
    if (!neutral.contains(n)) todo.push_back(n);
  auto each = pool::map(
      todo,
      [&](int64_t n) -> Result<std::optional<Snapshot>> {
        const laps::Laps x = upto(laps, n);
        const double f = fuel::calibrate(py::pl_median(fuel::clean_lap_times(x)), total_laps, distance_km).s_per_lap;
        auto s = snapshot(x, f, n, false);
        if (!s) return std::unexpected(s.error().context("snapshot of lap " + std::to_string(n)));
        return s;
      },
      pool::Options{.threads = threads});
  if (!each) return std::unexpected(each.error());
  std::map<int64_t, Snapshot> out;
  for (size_t i = 0; i < todo.size(); ++i)
    if ((*each)[i]) out.emplace(todo[i], std::move(*(*each)[i]));
  return out;
}

}  // namespace kvt::strategy
