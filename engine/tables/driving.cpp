// Energy Clip and Lift & Coast: runs, windowed speed slopes, flags and per-lap sums.
#include "tables/driving.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <span>
#include <utility>

#include "numerics/py_seq.h"

namespace kvt::driving {

namespace {

// Multiplying by this replaces dividing by 1000; the last bit follows the product.
constexpr double MS_TO_S = 1.0 / 1000.0;
constexpr int8_t FULL_THROTTLE = 99;
constexpr int8_t LIFTED_THROTTLE = 1;
constexpr double MAX_RISE_KMH = 1.0;

// The windowed slopes of one run of samples, each the minimum of the windows that hold it.
void run_slopes(const std::vector<double>& s, const std::vector<std::optional<double>>& v, size_t a, size_t b,
                std::vector<std::optional<double>>& slope) {
  const size_t m = b - a, w = SLOPE_WINDOW;
  std::vector<std::optional<double>> ss(m), vv(m), sv(m), s2(m);
  for (size_t j = 0; j < m; ++j) {
    const double sj = s[a + j];
    ss[j] = sj;
    vv[j] = v[a + j];
    if (v[a + j]) sv[j] = sj * *v[a + j];
    s2[j] = sj * sj;
  }
  const auto st = py::pl_rolling_sum(ss, w), svs = py::pl_rolling_sum(vv, w), stv = py::pl_rolling_sum(sv, w),
             stt = py::pl_rolling_sum(s2, w);
  std::vector<std::optional<double>> window(m);
  const double n = static_cast<double>(w);
  for (size_t j = 0; j < m; ++j) {
    if (!st[j] || !svs[j] || !stv[j] || !stt[j]) continue;
    const double num_a = n * *stv[j], num_b = *st[j] * *svs[j];
    const double den_a = n * *stt[j], den_b = *st[j] * *st[j];
    window[j] = (num_a - num_b) / (den_a - den_b);
  }
  const auto rmin = py::pl_rolling_min(window, w);
  std::optional<double> carried;
  for (size_t j = 0; j < m; ++j) {
    if (j + w - 1 < m && rmin[j + w - 1]) carried = rmin[j + w - 1];
    slope[a + j] = carried;
  }
}

}  // namespace

namespace {

// The samples of one driver's rows (`rows`, in time order) from row `from` on, which starts a run,
// appended to out; the starts of the runs from there on appended to `starts` when given.
void group_samples(const telemetry::Tel& tel, std::span<const size_t> rows, size_t from, std::vector<Sample>& out,
                   std::vector<size_t>* starts) {
  const size_t n = rows.size();
  if (from >= n) return;
  // Indices below are local to [from, n): k - from.
  const size_t m = n - from;
  auto row = [&](size_t j) { return rows[from + j]; };

  const int64_t u0 = tel.utc[rows[0]];  // sorted: the group's smallest
  std::vector<double> s(m);
  std::vector<std::optional<double>> v(m);
  std::vector<bool> on(m);
  for (size_t j = 0; j < m; ++j) {
    const size_t r = row(j);
    s[j] = static_cast<double>(tel.utc[r] - u0) * MS_TO_S;
    const bool braking = tel.brake[r] && *tel.brake[r];
    on[j] = tel.throttle[r] && *tel.throttle[r] >= FULL_THROTTLE && !braking && tel.speed[r] &&
            *tel.speed[r] > CLIP_MIN_KMH;
    if (tel.speed[r]) v[j] = static_cast<double>(*tel.speed[r]);
  }

  std::vector<double> dt(m, 0.0);
  for (size_t j = 0; j + 1 < m; ++j) {
    double d = s[j + 1] - s[j];
    if (d < 0.0) d = 0.0;
    dt[j] = d <= MAX_DT_S ? d : 0.0;
  }

  std::vector<std::optional<double>> slope(m);
  for (size_t a = 0; a < m;) {
    size_t b = a + 1;
    while (b < m && !(s[b] - s[b - 1] > MAX_DT_S) && on[b] == on[b - 1]) ++b;
    run_slopes(s, v, a, b, slope);
    if (starts) starts->push_back(from + a);
    a = b;
  }

  for (size_t j = 0; j < m; ++j) {
    const size_t r = row(j);
    std::optional<double> rise;
    if (j + 1 < m && v[j] && v[j + 1]) rise = *v[j + 1] - *v[j];
    const bool braking = tel.brake[r] && *tel.brake[r];
    Sample smp{.row = r, .dt = dt[j], .slope = slope[j]};
    smp.clip = on[j] && slope[j] && *slope[j] < CLIP_SLOPE_KMH_S && rise && *rise <= MAX_RISE_KMH;
    smp.coast = tel.throttle[r] && *tel.throttle[r] <= LIFTED_THROTTLE && !braking && v[j] && *v[j] >= COAST_MIN_KMH;
    out.push_back(smp);
  }
}

}  // namespace

std::vector<Sample> per_sample(const telemetry::Tel& tel) {
  std::vector<size_t> order(tel.len());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (tel.driver[a] != tel.driver[b]) return tel.driver[a] < tel.driver[b];
    return tel.utc[a] < tel.utc[b];
  });

  std::vector<Sample> out;
  out.reserve(order.size());
  for (size_t g = 0; g < order.size();) {
    size_t ge = g;
    while (ge < order.size() && tel.driver[order[ge]] == tel.driver[order[g]]) ++ge;
    group_samples(tel, std::span<const size_t>(order).subspan(g, ge - g), 0, out, nullptr);
    g = ge;
  }
  return out;
}

PerLap per_lap(const telemetry::Tel& tel) {
  std::map<std::pair<std::string, int64_t>, std::pair<std::vector<double>, std::vector<double>>> terms;
  for (const Sample& smp : per_sample(tel)) {
    if (!tel.lap[smp.row]) continue;
    auto& [clip, coast] = terms[{tel.driver[smp.row], int64_t{*tel.lap[smp.row]}}];
    clip.push_back(smp.dt * (smp.clip ? 1.0 : 0.0));
    coast.push_back(smp.dt * (smp.coast ? 1.0 : 0.0));
  }
  PerLap out;
  out.reserve(terms.size());
  for (const auto& [key, lists] : terms)
    out.push_back({key.first, key.second, py::pl_kahan(lists.first), py::pl_kahan(lists.second)});
  return out;
}

PerLap Extender::per_lap(const telemetry::Tel& tel) {
  std::lock_guard lock(mu_);
  const size_t n = tel.len();
  // The telemetry table is built grouped by driver and in time order; any other table is
  // classified afresh.
  for (size_t i = 1; i < n; ++i) {
    const int c = tel.driver[i].compare(tel.driver[i - 1]);
    if (c < 0 || (c == 0 && tel.utc[i] < tel.utc[i - 1])) {
      cars_.clear();
      return driving::per_lap(tel);
    }
  }

  std::map<std::pair<std::string, int64_t>, std::pair<double, double>> sums;
  std::map<std::string, Car> next;
  std::vector<size_t> rows;
  std::vector<Sample> fresh;
  for (size_t g = 0; g < n;) {
    size_t ge = g;
    while (ge < n && tel.driver[ge] == tel.driver[g]) ++ge;
    const size_t len = ge - g;
    Car car;
    if (auto it = cars_.find(tel.driver[g]); it != cars_.end()) car = std::move(it->second);

    // The rows that are the same as last time; a sample depends on the rows up to a window past
    // it, so those a window short of the first new row stay, from the start of their run on.
    size_t same = 0;
    const size_t had = std::min(car.utc.size(), len);
    while (same < had && car.utc[same] == tel.utc[g + same] && car.speed[same] == tel.speed[g + same] &&
           car.throttle[same] == tel.throttle[g + same] && car.brake[same] == tel.brake[g + same])
      ++same;
    size_t from = 0;
    if (same > SLOPE_WINDOW) {
      auto it = std::upper_bound(car.starts.begin(), car.starts.end(), same - SLOPE_WINDOW);
      from = *std::prev(it);  // starts begins with 0
    }
    car.starts.erase(std::lower_bound(car.starts.begin(), car.starts.end(), from), car.starts.end());
    car.samples.resize(from);
    rows.resize(len);
    std::iota(rows.begin(), rows.end(), g);
    fresh.clear();
    group_samples(tel, rows, from, fresh, &car.starts);
    for (const Sample& smp : fresh) car.samples.push_back({smp.row - g, smp.dt, smp.clip, smp.coast, smp.slope});
    car.utc.resize(same);
    car.speed.resize(same);
    car.throttle.resize(same);
    car.brake.resize(same);
    car.utc.insert(car.utc.end(), tel.utc.begin() + static_cast<std::ptrdiff_t>(g + same), tel.utc.begin() + static_cast<std::ptrdiff_t>(ge));
    car.speed.insert(car.speed.end(), tel.speed.begin() + static_cast<std::ptrdiff_t>(g + same), tel.speed.begin() + static_cast<std::ptrdiff_t>(ge));
    car.throttle.insert(car.throttle.end(), tel.throttle.begin() + static_cast<std::ptrdiff_t>(g + same), tel.throttle.begin() + static_cast<std::ptrdiff_t>(ge));
    car.brake.insert(car.brake.end(), tel.brake.begin() + static_cast<std::ptrdiff_t>(g + same), tel.brake.begin() + static_cast<std::ptrdiff_t>(ge));

    // Each lap's rows; a lap whose rows are one run, the same as last time, and all before the
    // first redone sample keeps its sums.
    std::map<int64_t, Span> spans;
    for (size_t k = 0; k < len; ++k) {
      if (!tel.lap[g + k]) continue;
      auto [it, first] = spans.try_emplace(int64_t{*tel.lap[g + k]}, Span{k, k + 1});
      if (first) continue;
      if (it->second.last == k) it->second.last = k + 1;
      else it->second.whole = false;
    }
    for (auto& [lap, span] : spans) {
      auto old = car.laps.find(lap);
      if (span.whole && old != car.laps.end() && old->second.whole && old->second.first == span.first &&
          old->second.last == span.last && span.last <= from) {
        span.clip_s = old->second.clip_s;
        span.coast_s = old->second.coast_s;
      } else {
        std::vector<double> clip, coast;
        for (size_t k = span.first; k < len; ++k) {
          if (!tel.lap[g + k] || *tel.lap[g + k] != lap) continue;
          const Sample& smp = car.samples[k];
          clip.push_back(smp.dt * (smp.clip ? 1.0 : 0.0));
          coast.push_back(smp.dt * (smp.coast ? 1.0 : 0.0));
          if (span.whole && k + 1 == span.last) break;
        }
        span.clip_s = py::pl_kahan(clip);
        span.coast_s = py::pl_kahan(coast);
      }
      sums[{tel.driver[g], lap}] = {span.clip_s, span.coast_s};
    }
    car.laps = std::move(spans);
    next.emplace(tel.driver[g], std::move(car));
    g = ge;
  }
  cars_ = std::move(next);

  PerLap out;
  out.reserve(sums.size());
  for (const auto& [key, s] : sums) out.push_back({key.first, key.second, s.first, s.second});
  return out;
}

}  // namespace kvt::driving
