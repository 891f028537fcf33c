// Mini-sector gates, crossings, times and profile, and the shared clear-air and spread rules.
#include "track/minisectors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "models/dirty_air.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"
#include "tables/telemetry_laps.h"

namespace kvt::minisectors {

namespace {

// Turns raw telemetry into timing lines across the track, then into per-driver mini-sector times
// and a summary of who is fastest where. Gates come first: medians of the clean laps' interpolated
// positions give each line a point and a direction. The times step then looks for forward passes
// of each car over those gates and pairs passes of neighbouring gates. The profile keeps the
// clear-air laps, takes medians with robust standard errors, and compares drivers. No state is
// shared between the steps; each result is handed on by the caller, and telemetry must be in
// driver and time order before runs are cut, which the row helper ensures.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Points collected at each wanted fraction; the fractions sorted ascending, found exactly.
struct Wanted {
  std::vector<double> fracs;
  std::vector<std::vector<double>> xs, ys;

  // Exact equality after the binary search works because stored and requested fractions both come
  // out of frac_key. It relies on fracs being sorted and on xs and ys having one entry per
  // fraction.
  const std::vector<double>* find(double w, bool y) const {
    size_t i = py::bisect_left(fracs, w);
    if (i >= fracs.size() || fracs[i] != w) return nullptr;
    return y ? &ys[i] : &xs[i];
  }
};

}  // namespace

std::vector<size_t> rows_by_driver_utc(const telemetry::Tel& tel, const std::function<bool(size_t)>& keep) {
  std::vector<size_t> idx;
  idx.reserve(tel.len());
  bool ordered = true;
  for (size_t i = 0; i < tel.len(); ++i) {
    if (!keep(i)) continue;
    if (ordered && !idx.empty()) {
      const size_t p = idx.back();
      // Each kept row is compared with the last kept one, not with its table neighbour, so skipped
      // rows cannot spoil the order. Equal times count as ordered.
      int c = tel.driver[p].compare(tel.driver[i]);
      ordered = c < 0 || (c == 0 && tel.utc[p] <= tel.utc[i]);
    }
    idx.push_back(i);
  }
  // A stable sort leaves an ordered list as it is.
  if (ordered) return idx;
  // The filter is run afresh here, so keep must give the same answer for a row each time it is
  // asked.
  return track::by_driver_utc(tel, keep);
}

// The rounding lets sums that differ only in binary noise, such as 0.02 + 0.004 and 0.024, meet
// under one key.
double frac_key(double f) { return py::round(py::fmod(f, 1.0), 6); }

Result<std::vector<Gate>> gates_at(const telemetry::Tel& tel, const LapSet& clean, std::span<const double> fracs) {
  std::vector<Gate> out;
  if (fracs.empty()) return out;
  auto idx = rows_by_driver_utc(tel, [&](size_t i) { return tel.x[i] && tel.lap_frac[i] && tel.lap[i]; });
  auto runs = track::driver_runs(tel, idx);

  Wanted want;
  for (double f : fracs)
    for (double e : {-GATE_DIR_OFFSET, 0.0, GATE_DIR_OFFSET}) {
      // Each gate needs three positions: its own and one on either side for the direction. A gate
      // at 0.02 asks for 0.016, 0.02 and 0.024.
      double w = frac_key(f + e);
      bool seen = false;
      for (double v : want.fracs) seen = seen || v == w;
      if (!seen) want.fracs.push_back(w);
    }
  // Sorting must come before the point lists are sized and filled, since they are matched to fracs
  // by index and find searches by bisection.
  py::stable_sort(want.fracs, [](double a, double b) { return a < b; });
  want.xs.resize(want.fracs.size());
  want.ys.resize(want.fracs.size());

  std::map<std::string, std::vector<int64_t>> laps_of;  // sorted, unique: the set's order
  for (const auto& [d, l] : clean) laps_of[d].push_back(l);

  std::vector<double> us, xs, ys;
  for (auto run : runs) {
    auto it = laps_of.find(tel.driver[run.front()]);
    if (it == laps_of.end()) continue;
    us.clear();
    xs.clear();
    ys.clear();
    for (size_t r : run) {
      // Lap number plus fraction makes one running coordinate, so a point near the finish can be
      // interpolated between 3.99 and 4.01 across two laps.
      us.push_back(static_cast<double>(*tel.lap[r]) + static_cast<double>(*tel.lap_frac[r]));
      xs.push_back(static_cast<double>(*tel.x[r]));
      // A missing y keeps its place as NaN so that us, xs and ys stay aligned.
      ys.push_back(tel.y[r] ? static_cast<double>(*tel.y[r]) : NaN);
    }
    const size_t n = us.size();
    for (int64_t lap : it->second) {
      for (size_t k = 0; k < want.fracs.size(); ++k) {
        double u = static_cast<double>(lap) + want.fracs[k];
        size_t jr = py::bisect_right(us, u);
        if (jr == 0) continue;
        size_t j = jr - 1;
        // Samples are ordered by time, not by this coordinate, so the bracket found by bisection
        // is checked again. A point before the first sample or beyond the last one is skipped.
        if (j + 1 >= n || !(us[j] <= u && u <= us[j + 1])) continue;
        double span = us[j + 1] - us[j];
        // A wide hole in the samples yields no point, because a straight line across it could cut
        // a corner. Equal coordinates are also refused, which keeps the division below from being
        // by zero.
        if (!(0.0 < span && span < MAX_GAP_FRAC)) continue;
        // With samples at 7.018 and 7.023 and u at 7.020, t is 0.4, so x values of 100 and 110
        // give 104.
        double t = (u - us[j]) / span;
        want.xs[k].push_back(xs[j] + (xs[j + 1] - xs[j]) * t);
        want.ys[k].push_back(ys[j] + (ys[j + 1] - ys[j]) * t);
      }
    }
  }

  static const std::vector<double> none;
  auto med = [&](double g, bool y) -> Result<double> {
    const std::vector<double>* pts = want.find(frac_key(g), y);
    return py::median_or_err(pts ? *pts : none);
  };
  out.reserve(fracs.size());
  for (double f : fracs) {
    auto xp = med(f + GATE_DIR_OFFSET, false);
    if (!xp) return std::unexpected(xp.error());
    auto xm = med(f - GATE_DIR_OFFSET, false);
    if (!xm) return std::unexpected(xm.error());
    auto yp = med(f + GATE_DIR_OFFSET, true);
    if (!yp) return std::unexpected(yp.error());
    auto ym = med(f - GATE_DIR_OFFSET, true);
    if (!ym) return std::unexpected(ym.error());
    auto x0 = med(f, false);
    if (!x0) return std::unexpected(x0.error());
    auto y0 = med(f, true);
    if (!y0) return std::unexpected(y0.error());
    double dx = *xp - *xm, dy = *yp - *ym;
    double norm = pymath::hypot2(dx, dy);
    // Coinciding medians leave the direction at (0, 0) instead of NaN. Along-track values at such
    // a gate are never negative, so it records no crossings.
    if (norm == 0.0) norm = 1.0;
    out.push_back({{*x0, *y0}, {dx / norm, dy / norm}});
  }
  return out;
}

Result<std::vector<Gate>> gates(const telemetry::Tel& tel, const LapSet& clean, int64_t n) {
  std::vector<double> fracs;
  // The half step puts the lap boundary between two gates: with 25 of them the last is at 0.98 and
  // the first at 0.02, so the last mini-sector spans the finish.
  for (int64_t k = 0; k < n; ++k) fracs.push_back((static_cast<double>(k) + 0.5) / static_cast<double>(n));
  return gates_at(tel, clean, fracs);
}

Track Track::of(const telemetry::Tel& tel, std::span<const size_t> run) {
  Track t;
  // Only a view is kept, so the row indices behind run must outlive the track.
  t.rows = run;
  t.u.reserve(run.size());
  t.x.reserve(run.size());
  t.y.reserve(run.size());
  for (size_t r : run) {
    t.u.push_back(static_cast<double>(tel.utc[r]));
    t.x.push_back(tel.x[r] ? std::optional<double>(*tel.x[r]) : std::nullopt);
    t.y.push_back(tel.y[r] ? std::optional<double>(*tel.y[r]) : std::nullopt);
    t.xd.push_back(t.x.back().value_or(NaN));
    t.yd.push_back(t.y.back().value_or(NaN));
  }
  return t;
}

// Projects each sample onto the gate's direction and reports a change from negative to zero or
// positive. A sample exactly on the line ends a crossing but cannot start another, so it is not
// counted twice.
std::vector<double> crossings(const Track& track, const std::optional<Gate>& gate) {
  std::vector<double> out;
  if (!gate) return out;
  const auto [px, py] = gate->first;
  const auto [dx, dy] = gate->second;
  const double half = telemetry::LINE_HALF_WIDTH_M;
  const size_t n = track.u.size();
  std::vector<double> own_x, own_y;
  const std::vector<double>* xs = &track.xd;
  const std::vector<double>* ys = &track.yd;
  if (xs->size() != n || ys->size() != n) {
    own_x.reserve(n);
    own_y.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      own_x.push_back(track.x[i].value_or(NaN));
      own_y.push_back(track.y[i].value_or(NaN));
    }
    xs = &own_x;
    ys = &own_y;
  }
  // A sample without position (NaN here) clears the previous one: its along-track value is NaN,
  // which is never negative, and its own crossing test fails the same way. The sideways
  // distances matter only where the sign changes: computed there, for both samples.
  auto side = [&](size_t i) { return std::fabs(((*xs)[i] - px) * dy - ((*ys)[i] - py) * dx); };
  // The along-track values go block by block through a small buffer, two at a time in SSE2
  // (each value the same expression, so the same bits); a block without a backward-to-forward
  // sign change, nearly every one, is passed over after one test.
  constexpr size_t B = 256;
  double buf[B + 1];  // buf[0]: the last value of the block before
  const double* X = xs->data();
  const double* Y = ys->data();
  buf[0] = NaN;
  for (size_t s = 0; s < n; s += B) {
    const size_t m = std::min(B, n - s);
    double* along = buf + 1;
    bool hit = false;
#ifdef __SSE2__
    // Only full blocks take this path; the shorter tail uses the scalar loop below.
    if (m == B) {
      const __m128d vpx = _mm_set1_pd(px), vpy = _mm_set1_pd(py), vdx = _mm_set1_pd(dx), vdy = _mm_set1_pd(dy);
      const __m128d zero = _mm_setzero_pd();
      __m128d last = _mm_set1_pd(buf[0]), h = zero;
      for (size_t k = 0; k < B; k += 2) {
        const __m128d ax = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(X + s + k), vpx), vdx);
        const __m128d ay = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(Y + s + k), vpy), vdy);
        const __m128d cur = _mm_add_pd(ax, ay);
        _mm_storeu_pd(along + k, cur);
        const __m128d prev = _mm_shuffle_pd(last, cur, 0b01);  // (last[1], cur[0])
        // Comparisons with NaN are false, so missing positions set no bit here. The bits gather
        // over the block and are read once after the loop.
        h = _mm_or_pd(h, _mm_and_pd(_mm_cmplt_pd(prev, zero), _mm_cmple_pd(zero, cur)));
        last = cur;
      }
      hit = _mm_movemask_pd(h) != 0;
    } else
#endif
    {
      for (size_t k = 0; k < m; ++k) along[k] = (X[s + k] - px) * dx + (Y[s + k] - py) * dy;
      for (size_t k = 0; k < m; ++k) hit = hit || (buf[k] < 0.0 && 0.0 <= buf[k + 1]);
    }
    if (hit)
      for (size_t k = 0; k < m; ++k) {
        const double prev = buf[k], cur = buf[k + 1];
        const size_t i = s + k;
        // Both samples must lie within the half width, since the gate's line extends endlessly and
        // may also meet another stretch of track. For the very first sample prev is NaN, which
        // fails before side(i - 1) could index below zero.
        if (prev < 0.0 && 0.0 <= cur && side(i) < half && side(i - 1) < half) {
          const double pu = track.u[i - 1];
          // The crossing time is linear between the samples: with prev at -3 and cur at 1, w is
          // 0.75, so times 1000 and 1200 give 1150.
          double w = -prev / (cur - prev);
          out.push_back(pu + (track.u[i] - pu) * w);
        }
      }
    // Carrying the last value over lets a crossing between two blocks be found.
    buf[0] = buf[m];
  }
  return out;
}

size_t nearest(std::span<const double> us, double u) {
  const size_t n = us.size();
  size_t i = py::bisect_left(us, u);
  // For samples at 100 and 200, u = 150 finds index 1, but 50 < 50 fails and index 0 is returned.
  // Past the last sample the answer is the last index.
  size_t ans = (i < n && (i == 0 || us[i] - u < u - us[i - 1])) ? i : (i == 0 ? 0 : i - 1);
  return ans >= n ? n - 1 : ans;
}

std::vector<MsTime> times(const telemetry::Tel& tel, std::span<const Gate> gates) {
  std::vector<MsTime> out;
  const int64_t n = static_cast<int64_t>(gates.size());
  if (n == 0) return out;
  auto idx = rows_by_driver_utc(tel, [&](size_t i) { return tel.x[i].has_value(); });
  std::vector<std::pair<double, int64_t>> cross;
  for (auto run : track::driver_runs(tel, idx)) {
    Track tr = Track::of(tel, run);
    cross.clear();
    for (int64_t k = 0; k < n; ++k)
      for (double u : crossings(tr, gates[static_cast<size_t>(k)])) cross.emplace_back(u, k);
    // Crossings were gathered gate by gate; sorting by time restores the order in which the car
    // met them.
    py::stable_sort(cross, [](const auto& a, const auto& b) { return a < b; });
    for (size_t c = 0; c + 1 < cross.size(); ++c) {
      auto [u0, k0] = cross[c];
      auto [u1, k1] = cross[c + 1];
      // Only a pass to the very next gate counts, with the last gate followed by gate 0. A missed
      // gate therefore drops the times on both sides of it. The negated comparison also rejects
      // NaN.
      if (k1 != (k0 + 1) % n || !(u1 - u0 <= MAX_MS_TIME_MS)) continue;
      // The lap is read at the starting gate, so a mini-sector that spans the finish belongs to
      // the lap in which it began.
      size_t s = nearest(tr.u, u0);
      const auto& lap = tel.lap[run[s]];
      if (!lap) continue;
      out.push_back({tel.driver[run[s]], *lap, k0, (u1 - u0) / 1000.0});
    }
  }
  return out;
}

bool is_quali(const laps::Laps& laps) {
  bool any = false;
  for (const laps::Lap& l : laps) {
    if (!l.clean) continue;
    any = true;
    if (l.interval_s) return false;
  }
  // Without a clean lap the answer is false, which sends clear_air down its race branch.
  return any;
}

LapSet clear_air(const laps::Laps& laps, std::optional<bool> quali, const std::optional<LapSet>& towed) {
  LapSet out;
  // A value given by the caller overrides what the laps suggest.
  if (quali.value_or(is_quali(laps))) {
    std::map<std::string, double> best;
    for (const laps::Lap& l : laps) {
      if (!l.clean || !l.lap_time) continue;
      auto [it, fresh] = best.emplace(l.driver, *l.lap_time);
      // The best must be known over all laps before any is judged. Towed laps still count towards
      // it, although they are left out of the result.
      if (!fresh && *l.lap_time < it->second) it->second = *l.lap_time;
    }
    for (const laps::Lap& l : laps) {
      if (!l.clean || !l.lap_time) continue;
      // The limit is inclusive: a best of 80.0 s admits laps up to 84.0 s.
      if (!(*l.lap_time <= best[l.driver] * PUSH)) continue;
      std::pair<std::string, int64_t> key{l.driver, l.lap};
      if (towed && towed->count(key)) continue;
      out.insert(std::move(key));
    }
    return out;
  }
  auto gaps = dirty_air::gap_start(laps);
  // The gaps are read by lap index, and a lap without one counts as clear.
  for (size_t i = 0; i < laps.size(); ++i) {
    const laps::Lap& l = laps[i];
    if (l.clean && (!gaps[i] || *gaps[i] > CLEAR_AIR_S)) out.insert({l.driver, l.lap});
  }
  return out;
}

Profile profile(std::span<const MsTime> times, const laps::Laps& laps, int64_t min_laps, std::optional<bool> quali,
                const std::optional<LapSet>& towed) {
  LapSet ok = clear_air(laps, quali, towed);
  std::map<std::pair<std::string, int64_t>, size_t> group_of;
  std::vector<std::pair<std::string, int64_t>> keys;
  std::vector<std::vector<double>> vals;
  for (const MsTime& t : times) {
    if (!ok.count({t.driver, t.lap})) continue;
    // The map stores an index into keys and vals, which grow together, so groups stay in order of
    // first appearance.
    auto [it, fresh] = group_of.emplace(std::pair{t.driver, t.ms}, keys.size());
    if (fresh) {
      keys.emplace_back(t.driver, t.ms);
      vals.emplace_back();
    }
    vals[it->second].push_back(t.time_s);
  }
  Profile out;
  auto& rows = out.first;
  for (size_t g = 0; g < keys.size(); ++g) {
    // Small groups are dropped before the references are formed, so they do not influence the
    // field either.
    if (static_cast<int64_t>(vals[g].size()) < min_laps || vals[g].empty()) continue;
    rows.push_back({keys[g].first, keys[g].second, static_cast<int64_t>(vals[g].size()), *py::median(vals[g]),
                    k_se(vals[g]), std::nullopt});
  }
  if (rows.empty()) return out;

  std::map<int64_t, std::vector<double>> by_ms;
  for (const MsRow& r : rows) by_ms[r.ms].push_back(r.median_s);
  std::map<int64_t, double> ref;
  // The reference is a median of driver medians, so each driver weighs the same however many laps
  // he has. Medians of 3.10, 3.20 and 3.40 give 3.20 and deltas of -0.10, 0 and +0.20.
  for (const auto& [ms, meds] : by_ms) ref[ms] = py::pl_median(meds).value_or(NaN);
  for (MsRow& r : rows) r.delta_s = r.median_s - ref[r.ms];
  py::stable_sort(rows, [](const MsRow& a, const MsRow& b) {
    return a.driver != b.driver ? a.driver < b.driver : a.ms < b.ms;
  });

  auto& summary = out.second;
  std::map<std::string, size_t> at;
  for (const MsRow& r : rows)
    if (at.emplace(r.driver, summary.size()).second) summary.push_back({r.driver, 0, 0});
  int64_t contested = 0;
  for (const auto& [ms, meds] : by_ms) {
    std::vector<const MsRow*> in;
    for (const MsRow& r : rows)
      if (r.ms == ms) in.push_back(&r);
    py::stable_sort(in, [](const MsRow* a, const MsRow* b) { return a->median_s < b->median_s; });
    // A mini-sector with a single driver is neither won nor contested.
    if (in.size() < 2) continue;
    const MsRow& a = *in[0];
    const MsRow& b = *in[1];
    // A win needs a lead of more than twice the combined error: errors of 0.03 and 0.04 combine to
    // 0.05, so the lead must exceed 0.10 s.
    if (b.median_s - a.median_s > 2.0 * pymath::hypot2(a.se_s, b.se_s)) summary[at[a.driver]].fastest += 1;
    else contested += 1;
  }
  for (MsSummary& s : summary) s.contested = contested;
  // Drivers with equal wins stay in ascending name order, because the summary was built from
  // sorted rows and the sort is stable.
  py::stable_sort(summary, [](const MsSummary& a, const MsSummary& b) { return a.fastest > b.fastest; });
  return out;
}

double mad_factor(size_t n) {
  // Croux and Rousseeuw's table for the smallest samples, where the asymptotic form is too far off.
  static constexpr std::array<double, 10> SMALL{1.0, 1.0, 1.196, 1.495, 1.363, 1.206, 1.200, 1.140, 1.129, 1.107};
  if (n < SMALL.size()) return SMALL[n];
  const double x = static_cast<double>(n);
  return x / (x - 0.8);
}

// One wild value hardly matters: 1, 2, 3, 4, 100 has median 3 and deviations 2, 1, 0, 1, 97, whose
// median is 1, so the result is 1.206 × 1.4826, about 1.788.
double robust_sd(std::span<const double> values) {
  double m = py::median(values).value_or(NaN);
  std::vector<double> dev;
  dev.reserve(values.size());
  for (double v : values) dev.push_back(std::fabs(v - m));
  double mad = py::median(dev).value_or(NaN);
  return (mad_factor(values.size()) * 1.4826) * mad;
}

double k() { return 1.2533141373155001; }

double k_se(std::span<const double> values) {
  // Five values with a robust deviation of 1.788 give about 1.002. A single value has no deviation
  // from its own median, so its error is 0.
  return (k() * robust_sd(values)) / std::sqrt(static_cast<double>(values.size()));
}

}  // namespace kvt::minisectors
