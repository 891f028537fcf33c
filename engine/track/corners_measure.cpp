// Per-lap measurements through the corners and along the straights, and the brake gates.
#include <cmath>
#include <limits>
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "numerics/nd.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "track/corners_segment.h"

namespace kvt::corners {

namespace {

// One driver's samples with an x coordinate, in time order.
struct Drv {
  std::string driver;
  minisectors::Track track;
  // This and the vectors below run parallel to track.u; an empty slot means the sample lacks that
  // value.
  std::vector<std::optional<double>> v;
  std::vector<std::optional<int64_t>> lap;
  std::vector<std::optional<double>> thr;
  std::vector<std::optional<bool>> brake;
  std::vector<std::optional<double>> gap;  // empty without a gap map
};

// One pass over the rows with an x, in (driver, utc) order: every driver's series. The rows
// keep the order of minisectors::rows_by_driver_utc.
std::vector<Drv> series(const telemetry::Tel& tel, const std::vector<std::span<const size_t>>& runs,
                        const Ahead* ahead) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<Drv> out;
  out.reserve(runs.size());
  for (auto run : runs) {
    Drv& d = out.emplace_back();
    d.driver = tel.driver[run.front()];
    const size_t n = run.size();
    // The track's row span is left empty: it would outlive the index list.
    d.track.u.resize(n);
    d.track.xd.resize(n);
    d.track.yd.resize(n);
    d.v.resize(n);
    d.lap.resize(n);
    d.thr.resize(n);
    d.brake.resize(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t r = run[k];
      // Times stay in milliseconds here; code that needs seconds divides by 1000.
      d.track.u[k] = static_cast<double>(tel.utc[r]);
      // Read without a test because the runs hold only rows that have an x.
      d.track.xd[k] = static_cast<double>(*tel.x[r]);
      // A missing y becomes NaN instead of removing the sample, which would shift the parallel
      // vectors against each other.
      d.track.yd[k] = tel.y[r] ? static_cast<double>(*tel.y[r]) : NaN;
      if (tel.speed[r]) d.v[k] = *tel.speed[r];
      if (tel.lap[r]) d.lap[k] = *tel.lap[r];
      if (tel.throttle[r]) d.thr[k] = *tel.throttle[r];
      d.brake[k] = tel.brake[r];
    }
    if (!ahead) continue;
    // The gap table is sorted like the samples: walk this driver's stretch alongside.
    auto range = std::equal_range(ahead->driver.begin(), ahead->driver.end(), d.driver);
    size_t g = static_cast<size_t>(range.first - ahead->driver.begin());
    const size_t g_end = static_cast<size_t>(range.second - ahead->driver.begin());
    d.gap.resize(n);
    for (size_t k = 0; k < n; ++k) {
      // Both sides ascend in time, so g only moves forward. A gap is taken on an exact timestamp
      // match alone, and g stays put afterwards, so samples sharing a timestamp get the same gap.
      const int64_t u = tel.utc[run[k]];
      while (g < g_end && ahead->utc[g] < u) ++g;
      if (g < g_end && ahead->utc[g] == u) d.gap[k] = ahead->gap_s[g];
    }
  }
  return out;
}

bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k]) return false;
  return true;
}

std::vector<Drv> series(const telemetry::Tel& tel, const Ahead* ahead) {
  // The session tables come in driver and time order: the kept rows and the drivers' runs are
  // then found in one pass (a short inline test for the common same-driver case); any other
  // order goes through the sorted index.
  std::vector<size_t> idx;
  idx.reserve(tel.len());
  std::vector<size_t> starts;
  // Ordered means that time never falls within a driver and that driver names strictly rise from
  // run to run. Rows for A, B, A fail at the third, because a returning driver would otherwise be
  // split into two runs.
  bool ordered = true;
  for (size_t i = 0; i < tel.len() && ordered; ++i) {
    if (!tel.x[i]) continue;
    if (!idx.empty()) {
      // The comparison is with the last kept row, since rows without an x in between do not count.
      const size_t p = idx.back();
      if (same_text(tel.driver[p], tel.driver[i])) {
        ordered = tel.utc[p] <= tel.utc[i];
      } else {
        ordered = tel.driver[p].compare(tel.driver[i]) < 0;
        starts.push_back(idx.size());
      }
    } else {
      starts.push_back(0);
    }
    idx.push_back(i);
  }
  if (!ordered) {
    // The scan stopped early, so its partial index is replaced as a whole.
    idx = minisectors::rows_by_driver_utc(tel, [&](size_t i) { return tel.x[i].has_value(); });
    return series(tel, track::driver_runs(tel, idx), ahead);
  }
  std::vector<std::span<const size_t>> runs;
  runs.reserve(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : idx.size();
    // The spans look into idx, which must stay alive and unchanged until the series are built.
    runs.push_back(std::span<const size_t>(idx).subspan(starts[k], end - starts[k]));
  }
  return series(tel, runs, ahead);
}

// The speed at u interpolated as a + (b - a) * w (corners).
std::optional<double> speed_w(const Drv& d, double u) {
  const auto& us = d.track.u;
  // Finds the first sample at or after u, so the sample before it is strictly earlier and the
  // divisor is not zero. A time at or before the first sample, or after the last, gives none. With
  // 200 km/h at 1000 ms and 180 at 1250, u = 1100 gives w = 0.4 and 192 km/h.
  size_t i = py::bisect_left(us, u);
  if (i == 0 || i >= us.size() || !d.v[i - 1] || !d.v[i]) return std::nullopt;
  double a = *d.v[i - 1], b = *d.v[i];
  double w = (u - us[i - 1]) / (us[i] - us[i - 1]);
  return a + (b - a) * w;
}

// The speed at u interpolated as a + ((b - a) * (u - t0)) / (t1 - t0) (straights).
std::optional<double> speed_q(const Drv& d, double u) {
  const auto& us = d.track.u;
  size_t i = py::bisect_left(us, u);
  if (i == 0 || i >= us.size() || !d.v[i - 1] || !d.v[i]) return std::nullopt;
  double a = *d.v[i - 1], b = *d.v[i];
  // Multiplies before dividing, unlike speed_w. The two agree mathematically but can differ in the
  // last digits, so swapping one for the other can change results.
  return a + ((b - a) * (u - us[i - 1])) / (us[i] - us[i - 1]);
}

// The times of samples i - 1, i, i + 1 relative to sample i, in seconds.
std::array<double, 3> rel_times(const Drv& d, size_t i) {
  // Needs a sample on both sides of i, which the callers check first. Times relative to the middle
  // sample stay small, so vertex can square them without losing precision.
  const auto& us = d.track.u;
  return {(us[i - 1] - us[i]) / 1000.0, 0.0, (us[i + 1] - us[i]) / 1000.0};
}

// One driver's corner passes, appended to out. Resets the driver's non-finite gaps (corner
// passes read only finite ones; the straights skip them anyway).
void corner_passes(Drv& d, std::span<const CornerRec> records, std::span<const Gate> entry,
                   std::span<const Gate> exit, const Ahead* ahead, std::vector<CMeas>& out) {
  // This return comes before the gaps are reset, so straight_passes cannot count on finite gaps
  // and tests them itself.
  if (records.empty() || entry.empty() || exit.empty()) return;
  const auto& us = d.track.u;
  const size_t n = us.size();
  // Corner passes read only finite gaps.
  if (ahead)
    for (auto& g : d.gap)
      if (g && !std::isfinite(*g)) g.reset();
  // Holds the gap at the first sample of each lap, even when that gap is absent; later samples do
  // not fill it in.
  std::map<int64_t, std::optional<double>> start_gap;
  std::map<int64_t, bool> frozen;
  if (ahead) {
    // try_emplace: no node is made for a lap already seen (nearly every sample).
    for (size_t i = 0; i < n; ++i)
      if (d.lap[i]) start_gap.try_emplace(*d.lap[i], d.gap[i]);
    struct LapSamples {
      std::vector<double> s, v, thr;
      std::vector<bool> brake;
    };
    std::map<int64_t, LapSamples> by_lap;
    LapSamples* at = nullptr;  // the last sample's lap: the next one is nearly always on it
    int64_t at_lap = 0;
    for (size_t i = 0; i < n; ++i) {
      // Samples without a speed are left out of the staleness test, while a missing throttle
      // counts as 0 and a missing brake as off.
      if (!d.lap[i] || !d.v[i]) continue;
      if (!at || at_lap != *d.lap[i]) {
        at_lap = *d.lap[i];
        // Map entries do not move when others are added, so the pointer stays valid across laps.
        at = &by_lap[at_lap];
      }
      LapSamples& l = *at;
      l.s.push_back(us[i] / 1000.0);
      l.v.push_back(*d.v[i]);
      l.thr.push_back(d.thr[i].value_or(0.0));
      l.brake.push_back(d.brake[i].value_or(false));
    }
    for (const auto& [lap, l] : by_lap) frozen[lap] = track::stale(l.s, l.v, l.thr, l.brake);
  }
  for (size_t c = 0; c < records.size() && c < entry.size() && c < exit.size(); ++c) {
    std::vector<double> xs = minisectors::crossings(d.track, exit[c]);
    for (double ue : minisectors::crossings(d.track, entry[c])) {
      // Pairs the entry with the first exit strictly after it. The time limit keeps an entry that
      // has no exit of its own from being joined to a much later one.
      size_t k = py::bisect_right(xs, ue);
      if (k >= xs.size() || xs[k] - ue > MAX_CORNER_S * 1000.0) continue;
      const double ux = xs[k];
      // The range lo to hi takes in the samples from the entry time to the exit time, both ends
      // included.
      size_t lo = py::bisect_left(us, ue), hi = py::bisect_right(us, ux);
      // The strict comparison keeps the earliest sample when several share the lowest speed.
      std::optional<size_t> slow;
      for (size_t i = lo; i < hi; ++i)
        if (d.v[i] && (!slow || *d.v[i] < *d.v[*slow])) slow = i;
      if (!slow) continue;
      const size_t i = *slow;
      const double vi = *d.v[i];
      double m = vi;
      // The minimum is refined only when both neighbours are faster by more than the speed
      // resolution; a shallower dip keeps the sampled value.
      if (i > 0 && i + 1 < n && d.v[i - 1] && d.v[i + 1] && py::min(*d.v[i - 1], *d.v[i + 1]) - vi > SPEED_RES_KMH) {
        auto t = rel_times(d, i);
        auto r = vertex(t[0], t[1], t[2], *d.v[i - 1], vi, *d.v[i + 1]);
        // The fitted minimum is used only when it does not exceed the sample, so min_kmh is never
        // above min_raw_kmh.
        m = (r && *r <= vi) ? *r : vi;
      }
      if (!d.lap[i]) continue;
      // The slowest sample decides the lap, which matters when a corner spans a change of lap.
      const int64_t lap = *d.lap[i];
      // Has three states: true at full throttle without braking throughout, false otherwise, and
      // absent when any throttle value is missing.
      std::optional<bool> flat = true;
      for (size_t j = lo; j < hi; ++j) {
        if (!d.thr[j]) {
          flat.reset();
          break;
        }
        // The loop goes on after a false, because a missing throttle further along must still make
        // the answer unknown.
        if (!(*d.thr[j] >= FLAT_THROTTLE) || d.brake[j].value_or(false)) *flat = false;
      }
      if (lo >= hi) flat.reset();
      std::optional<double> near;
      if (ahead)
        for (size_t j = lo; j < hi; ++j)
          if (d.gap[j]) near = near ? py::min(*near, *d.gap[j]) : *d.gap[j];
      CMeas row;
      row.driver = d.driver;
      row.lap = lap;
      row.corner = records[c].corner;
      // Gate speeds are interpolated and may be absent on their own; the pass is kept all the
      // same.
      row.entry_kmh = speed_w(d, ue);
      row.min_kmh = m;
      row.min_raw_kmh = vi;
      row.exit_kmh = speed_w(d, ux);
      row.flat = flat;
      row.ahead_s = near;
      // Without a gap map the starting gap and the staleness stay absent, which corner_laps treats
      // as no objection.
      if (ahead) {
        auto sg = start_gap.find(lap);
        if (sg != start_gap.end()) row.start_ahead_s = sg->second;
        auto fz = frozen.find(lap);
        if (fz != frozen.end()) row.stale = fz->second;
      }
      out.push_back(std::move(row));
    }
  }
}

// One driver's straight passes, appended to out.
void straight_passes(const Drv& d, std::span<const StraightRec> straights, std::span<const Gate> start,
                     std::span<const Gate> end, const Ahead* ahead, std::span<const std::optional<Gate>> brake,
                     std::vector<SMeas>& out) {
  const auto& us = d.track.u;
  const size_t n = us.size();
  for (size_t j = 0; j < straights.size() && j < start.size() && j < end.size(); ++j) {
    std::vector<double> es = minisectors::crossings(d.track, end[j]);
    std::vector<double> bs = minisectors::crossings(d.track, j < brake.size() ? brake[j] : std::nullopt);
    for (double u0 : minisectors::crossings(d.track, start[j])) {
      size_t k = py::bisect_right(es, u0);
      if (k >= es.size() || es[k] - u0 > MAX_STRAIGHT_S * 1000.0) continue;
      const double ue = es[k];
      // A brake crossing counts only when it falls after the start and no later than the end of
      // this same pass.
      size_t kb = py::bisect_right(bs, u0);
      std::optional<double> ub;
      if (kb < bs.size() && bs[kb] <= ue) ub = bs[kb];
      size_t lo = py::bisect_left(us, u0), hi = py::bisect_right(us, ue);
      std::optional<size_t> fast;
      for (size_t i = lo; i < hi; ++i)
        if (d.v[i] && (!fast || *d.v[i] > *d.v[*fast])) fast = i;
      if (!fast) continue;
      const size_t i = *fast;
      if (!d.lap[i]) continue;
      const double vi = *d.v[i];
      double top = vi;
      if (i > 0 && i + 1 < n && d.v[i - 1] && d.v[i + 1] && vi - py::max(*d.v[i - 1], *d.v[i + 1]) > SPEED_RES_KMH) {
        auto t = rel_times(d, i);
        // The fit finds minima only, so the speeds are negated to turn the peak into a valley and
        // the result is negated back. Like the corner minimum, it is used only when it is at least
        // as extreme as the sample.
        auto r = vertex(t[0], t[1], t[2], -*d.v[i - 1], -vi, -*d.v[i + 1]);
        if (r && -*r >= vi) top = -*r;
      }
      std::optional<double> near;
      if (ahead)
        for (size_t q = lo; q < hi; ++q)
          if (d.gap[q] && std::isfinite(*d.gap[q])) near = near ? py::min(*near, *d.gap[q]) : *d.gap[q];
      SMeas row;
      row.driver = d.driver;
      // The lap of the fastest sample, so a straight crossing the finish line belongs to the side
      // where the car peaked.
      row.lap = *d.lap[i];
      row.straight = straights[j].straight;
      row.top_kmh = top;
      row.top_raw_kmh = vi;
      row.ahead_s = near;
      // The time runs from the start gate to the brake gate, not to the end of the straight.
      // Without a brake crossing both the time and the starting speed stay absent.
      if (ub) {
        row.time_s = (*ub - u0) / 1000.0;
        row.v0_kmh = speed_q(d, u0);
      }
      out.push_back(std::move(row));
    }
  }
}

}  // namespace

// Puts a parabola through the three points and returns its lowest value, not the time of it. Times
// -1, 0, 1 with values 102, 100, 104 give a = 3, b = 1, c = 100, a lowest point at t = -1/6 and a
// value of about 99.92.
std::optional<double> vertex(double t0, double t1, double t2, double y0, double y1, double y2) {
  double d = (t0 - t1) * (t0 - t2) * (t1 - t2);
  // Two equal times leave the parabola undefined.
  if (d == 0.0) return std::nullopt;
  double a = (t2 * (y1 - y0) + t1 * (y0 - y2) + t0 * (y2 - y1)) / d;
  double b = (t2 * t2 * (y0 - y1) + t1 * t1 * (y2 - y0) + t0 * t0 * (y1 - y2)) / d;
  // Rejects straight lines, curves that open downwards and NaN, none of which has a usable
  // minimum.
  if (!(a > 0.0)) return std::nullopt;
  double tv = -b / (2.0 * a);
  // A lowest point outside the three samples would be extrapolation.
  if (!(t0 <= tv && tv <= t2)) return std::nullopt;
  double c = y0 - a * t0 * t0 - b * t0;
  return a * tv * tv + b * tv + c;
}

std::vector<CMeas> measure(const telemetry::Tel& tel, std::span<const CornerRec> records, std::span<const Gate> entry,
                           std::span<const Gate> exit, const Ahead* ahead) {
  std::vector<CMeas> out;
  for (Drv& d : series(tel, ahead)) corner_passes(d, records, entry, exit, ahead, out);
  return out;
}

std::vector<SMeas> measure_straights(const telemetry::Tel& tel, std::span<const StraightRec> straights,
                                     std::span<const Gate> start, std::span<const Gate> end, const Ahead* ahead,
                                     std::span<const std::optional<Gate>> brake) {
  std::vector<SMeas> out;
  for (const Drv& d : series(tel, ahead)) straight_passes(d, straights, start, end, ahead, brake, out);
  return out;
}

std::pair<std::vector<CMeas>, std::vector<SMeas>> measure_all(
    const telemetry::Tel& tel, std::span<const CornerRec> records, std::span<const Gate> entry,
    std::span<const Gate> exit, std::span<const StraightRec> straights, std::span<const Gate> start,
    std::span<const Gate> end, std::span<const std::optional<Gate>> brake, const Ahead* ahead) {
  std::pair<std::vector<CMeas>, std::vector<SMeas>> out;
  // Corner passes go first and may clear non-finite gaps in the shared series. Straight passes
  // ignore those gaps anyway, so the results match measuring the two separately.
  for (Drv& d : series(tel, ahead)) {
    corner_passes(d, records, entry, exit, ahead, out.first);
    straight_passes(d, straights, start, end, ahead, brake, out.second);
  }
  return out;
}

std::vector<std::optional<double>> brake_fracs(const telemetry::Tel& tel, const LapSet& clean,
                                               std::span<const StraightRec> straights, double line_length_m) {
  const double L = line_length_m;
  std::vector<std::vector<double>> shares(straights.size());
  auto idx = minisectors::rows_by_driver_utc(tel, [&](size_t i) { return tel.lap_frac[i] && tel.speed[i]; });
  std::vector<double> u;
  std::vector<float> v;
  std::vector<bool> br;
  for (auto run : track::driver_runs(tel, idx)) {
    const std::string& driver = tel.driver[run.front()];
    u.clear();
    v.clear();
    br.clear();
    std::set<int64_t> laps;
    for (size_t r : run) {
      const double f = static_cast<double>(*tel.lap_frac[r]);
      // Lap and fraction form one rising coordinate: lap 7 at 0.25 becomes 7.25, which lets a
      // search run across the finish line.
      u.push_back(tel.lap[r] ? static_cast<double>(*tel.lap[r]) + f : std::nan(""));
      v.push_back(*tel.speed[r]);
      br.push_back(tel.brake[r].value_or(false));
      // Only clean laps contribute shares, though the samples of the others stay in the vectors.
      if (tel.lap[r] && clean.count({driver, *tel.lap[r]})) laps.insert(*tel.lap[r]);
    }
    for (int64_t lap : laps) {
      const double lf = static_cast<double>(lap);
      for (size_t s = 0; s < straights.size(); ++s) {
        const StraightRec& st = straights[s];
        // A straight over the finish line starts before zero. From 0.9 to 0.1 it gets a = -0.1 and
        // b = 0.1, so lap 7 is searched from 6.9 to 7.1.
        double a = st.end_frac < st.start_frac ? st.start_frac - 1.0 : st.start_frac;
        double b = st.end_frac;
        size_t lo = py::bisect_left(u, lf + a), hi = py::bisect_left(u, lf + b);
        // At least three samples are required; adding to lo avoids the wraparound that subtracting
        // unsigned values could cause.
        if (hi < lo + 3) continue;
        size_t i = lo;
        for (size_t q = lo + 1; q < hi; ++q)
          if (v[q] > v[i]) i = q;  // single precision, as sampled
        std::optional<size_t> j;
        // The search starts at the fastest sample, so braking before the speed peak is ignored.
        for (size_t q = i; q < hi; ++q)
          if (br[q]) {
            j = q;
            break;
          }
        // The share of the straight covered when braking starts, or 1 when there is no braking.
        // With a = -0.1 and b = 0.1 on lap 7, braking at 7.05 gives 0.15 / 0.2 = 0.75.
        shares[s].push_back(j ? ((u[*j] - lf) - a) / (b - a) : 1.0);
      }
    }
  }
  std::vector<std::optional<double>> out;
  for (size_t s = 0; s < straights.size(); ++s) {
    // Too few usable laps give no brake gate, but the slot is still filled so the result matches
    // the straights by index.
    if (shares[s].size() < MIN_BRAKE_SHARES) {
      out.push_back(std::nullopt);
      continue;
    }
    const StraightRec& st = straights[s];
    double span = py::fmod(st.end_frac - st.start_frac, 1.0);
    // The chosen quantile of the shares is scaled to a lap fraction counted from the start of the
    // straight, then moved earlier by a margin in metres divided by the line length.
    double f = nd::quantile(shares[s], BRAKE_Q) * span - BRAKE_MARGIN_M / L;
    // A gate too close to the start would leave too short a stretch to time, so there is none.
    // Otherwise the offset is added to the start fraction and wrapped at a full lap.
    if (f * L >= MIN_TIMED_M) out.push_back(py::fmod(st.start_frac + f, 1.0));
    else out.push_back(std::nullopt);
  }
  return out;
}

}  // namespace kvt::corners
