// The segmentation: from the raw buffer to the telemetry table and its report.
#include "tables/telemetry_segments.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "numerics/py.h"
#include "tables/telemetry_laps.h"

namespace kvt::telemetry {

namespace {

// A sample is moving above this speed (km/h).
constexpr double MOVING_KMH = 50.0;
constexpr int64_t MAX_THROTTLE = 100;
// Multiplying by these replaces dividing by 3.6 and 1000; the last bits follow the products.
constexpr double KMH_TO_MS = 1.0 / 3.6;
constexpr double MS_TO_S = 1.0 / 1000.0;

template <class T>
std::vector<T> gather(const std::vector<T>& column, const std::vector<size_t>& index) {
  std::vector<T> out;
  out.reserve(index.size());
  for (size_t i : index) out.push_back(column[i]);
  return out;
}

template <class T>
std::vector<std::optional<T>> gather(const Maybes<T>& column, const std::vector<size_t>& index) {
  std::vector<std::optional<T>> out;
  out.reserve(index.size());
  for (size_t i : index) out.push_back(column[i]);
  return out;
}

std::optional<float> narrow(const std::optional<double>& v) {
  return v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt;
}

// A channel beyond its column's range (a gear of -200, an rpm of -2^31 - 1) is absent rather
// than its wrapped low bits.
template <class T>
std::optional<T> narrow_int(const std::optional<int64_t>& v) {
  auto in = py::fits<T>(v);
  return in ? std::optional<T>(static_cast<T>(*in)) : std::nullopt;
}

Fixes position_fixes(const Samples& s, Report& report) {
  Fixes f;
  std::vector<size_t> order = unique_last(s.pos_who(), s.drivers(), s.pos_u());
  std::optional<uint32_t> prev_driver;
  double prev_x = 0.0, prev_y = 0.0;
  for (size_t i : order) {
    const uint32_t who = s.pos_who()[i];
    const std::string& driver = s.drivers()[who];
    double x = s.pos_x()[i], y = s.pos_y()[i];
    // A repeat of the previous visited fix is a stale one; z is not compared.
    bool stale = prev_driver == who && prev_x == x && prev_y == y;
    prev_driver = who;
    prev_x = x;
    prev_y = y;
    if (stale) continue;
    if (f.cars.empty() || f.cars.back().first != driver) f.cars.push_back({driver, {f.u.size(), f.u.size()}});
    f.u.push_back(s.pos_u()[i]);
    f.x.push_back(x);
    f.y.push_back(y);
    f.z.push_back(s.pos_z()[i]);
    f.cars.back().second.second = f.u.size();
  }
  report.stale_position = order.size() - f.u.size();
  return f;
}

}  // namespace

void place(Car& car, RowRange rows, const Fixes& f, RowRange fixes) {
  const auto first = f.u.begin() + static_cast<std::ptrdiff_t>(fixes.first);
  const auto last = f.u.begin() + static_cast<std::ptrdiff_t>(fixes.second);
  for (size_t i = rows.first; i < rows.second; ++i) {
    const int64_t u = car.u[i];
    auto hi = std::lower_bound(first, last, u);  // first fix at or after u
    auto lo = std::upper_bound(first, last, u);  // one past the last fix at or before u
    std::optional<size_t> j0, j1;
    if (lo != first) j0 = static_cast<size_t>(lo - f.u.begin()) - 1;
    if (hi != last) j1 = static_cast<size_t>(hi - f.u.begin());
    if (j0 && j1 && u - f.u[*j0] <= MAX_GAP_MS && f.u[*j1] - u <= MAX_GAP_MS) {
      const int64_t u0 = f.u[*j0], u1 = f.u[*j1];
      double w = u0 == u1 ? 0.0 : static_cast<double>(u - u0) / static_cast<double>(u1 - u0);
      car.x.set(i, f.x[*j0] + (f.x[*j1] - f.x[*j0]) * w);
      car.y.set(i, f.y[*j0] + (f.y[*j1] - f.y[*j0]) * w);
      car.z.set(i, f.z[*j0] + (f.z[*j1] - f.z[*j0]) * w);
      continue;
    }
    std::optional<size_t> j;
    const bool stopped = car.speed[i] && *car.speed[i] <= STOPPED_KMH;
    if (j0 && (u - f.u[*j0] <= MAX_EDGE_MS || stopped)) j = j0;
    else if (j1 && f.u[*j1] - u <= MAX_EDGE_MS) j = j1;
    if (j) {
      car.x.set(i, f.x[*j]);
      car.y.set(i, f.y[*j]);
      car.z.set(i, f.z[*j]);
    }
  }
}

namespace {

// The cleaned integer channels of one raw row, counting its glitches.
struct Channels {
  std::optional<int64_t> rpm, gear, throttle;
  std::optional<bool> brake;
};

Channels channels(const Samples& s, size_t r, Report& report) {
  Channels c;
  const std::optional<int64_t> gear = s.car_gear()[r], rpm = s.car_rpm()[r], throttle = s.car_throttle()[r],
                               brake = s.car_brake()[r];
  if (gear && *gear > MAX_GEAR) ++report.gear_glitches;
  else c.gear = gear;
  if (rpm && *rpm > MAX_RPM) ++report.rpm_glitches;
  else c.rpm = rpm;
  if (throttle) {
    if (*throttle > MAX_THROTTLE) ++report.throttle_104;
    c.throttle = std::clamp<int64_t>(*throttle, 0, MAX_THROTTLE);
  }
  if (brake) c.brake = *brake > 0;
  return c;
}

}  // namespace

TelChannels tel_channels(const Samples& s, size_t r, Report& report) {
  const Channels c = channels(s, r, report);
  return {narrow_int<int32_t>(c.rpm), narrow_int<int8_t>(c.gear), narrow_int<int8_t>(c.throttle), c.brake};
}

bool is_spike(double v, double p, double q) {
  return (v - p) * (v - q) > 0.0 && std::fabs(v - p) > SPIKE_KMH && std::fabs(v - q) > SPIKE_KMH;
}

double step_m(const std::optional<double>& v, const std::optional<double>& p, int64_t dt_ms) {
  if (!v || !p) return 0.0;
  const double dt = static_cast<double>(dt_ms);
  return (((*v + *p) * 0.5) * KMH_TO_MS) * (dt * MS_TO_S);
}

namespace {

// Steps 2, 4, 5 and 6 over the rows kept by step 1: everything but the integer channels.
// `consumed`, when given, is `s` itself, whose position rows are let go once the fixes are taken.
Car cleaned(const Samples& s, const std::vector<size_t>& rows, Report& report, Samples* consumed = nullptr) {
  const size_t n = rows.size();
  // 4 (first part). The fixes, before the cleaned columns take their room.
  const Fixes fixes = position_fixes(s, report);
  if (consumed) consumed->release_positions();
  Car car;
  car.driver.reserve(n);
  for (size_t r : rows) car.driver.push_back(s.drivers()[s.car_who()[r]]);
  car.u = gather(s.car_u(), rows);
  // Raw values are read through the index; only the cleaned ones are stored.
  auto raw_speed = [&](size_t i) { return s.car_speed()[rows[i]]; };
  const std::vector<RowRange> runs = groups(car.driver);
  report.samples = n;

  // 2. Speed spikes, always tested on the raw neighbours.
  car.speed = gather(s.car_speed(), rows);
  for (const auto& [a, b] : runs)
    for (size_t i = a + 1; i + 1 < b; ++i) {
      const auto &v = raw_speed(i), &p = raw_speed(i - 1), &q = raw_speed(i + 1);
      if (!v || !p || !q) continue;
      if (is_spike(*v, *p, *q)) {
        ++report.speed_spikes;
        car.speed[i] = (*p + *q) * 0.5;
      }
    }

  // 4 and 5. A position for every sample of a car that has fixes.
  car.x.resize(n);
  car.y.resize(n);
  car.z.resize(n);
  {
    size_t f = 0;
    for (const RowRange& run : runs) {
      const std::string& driver = car.driver[run.first];
      while (f < fixes.cars.size() && fixes.cars[f].first < driver) ++f;
      if (f < fixes.cars.size() && fixes.cars[f].first == driver) place(car, run, fixes, fixes.cars[f].second);
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (!car.x[i]) ++report.no_position;

  // 6. Distance, integrated in row order.
  car.dist.assign(n, 0.0);
  for (const auto& [a, b] : runs)
    for (size_t i = a + 1; i < b; ++i) car.dist[i] = car.dist[i - 1] + step_m(car.speed[i], car.speed[i - 1], car.u[i] - car.u[i - 1]);
  return car;
}

}  // namespace

std::vector<size_t> unique_last(std::span<const std::string> drivers, std::span<const int64_t> times) {
  // Number the few distinct drivers as they come, so rows are bucketed by integers instead of
  // compared as texts.
  const size_t n = drivers.size();
  std::unordered_map<std::string_view, uint32_t> seen;
  std::vector<std::string> names;
  std::vector<uint32_t> id(n);
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = seen.try_emplace(drivers[i], static_cast<uint32_t>(names.size()));
    if (fresh) names.emplace_back(drivers[i]);
    id[i] = it->second;
  }
  return unique_last(id, names, times);
}

std::vector<size_t> unique_last(std::span<const uint32_t> id, std::span<const std::string> names,
                                std::span<const int64_t> times) {
  // Rank the drivers in byte order, then bucket the rows by rank.
  const size_t n = id.size();
  std::vector<uint32_t> by_name(names.size());
  for (uint32_t k = 0; k < by_name.size(); ++k) by_name[k] = k;
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  std::vector<uint32_t> rank(names.size());
  for (uint32_t r = 0; r < by_name.size(); ++r) rank[by_name[r]] = r;

  // A stable bucket pass by rank keeps each car's rows in arrival order.
  std::vector<size_t> start(names.size() + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[rank[id[i]] + 1];
  for (size_t r = 0; r < names.size(); ++r) start[r + 1] += start[r];
  std::vector<size_t> order(n);
  {
    std::vector<size_t> at(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) order[at[rank[id[i]]]++] = i;
  }

  // Each car's rows by time; a stable sort keeps equal times in arrival order, so the last of
  // each run of equal times is the last arrival. Rows mostly arrive in time order already.
  auto by_time = [&](size_t a, size_t b) { return times[a] < times[b]; };
  std::vector<size_t> out;
  out.reserve(n);
  for (size_t r = 0; r < names.size(); ++r) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(start[r]);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(start[r + 1]);
    if (!std::is_sorted(first, last, by_time)) std::stable_sort(first, last, by_time);
    for (auto k = first; k != last; ++k)
      if (k + 1 == last || times[*(k + 1)] != times[*k]) out.push_back(*k);
  }
  return out;
}

std::vector<RowRange> groups(std::span<const std::string> drivers) {
  std::vector<RowRange> out;
  for (size_t i = 0; i < drivers.size(); ++i) {
    if (i == 0 || drivers[i] != drivers[i - 1]) out.push_back({i, i});
    out.back().second = i + 1;
  }
  return out;
}

Car cars(const Samples& s, Report& report) {
  // 1. One row per distinct car and time, the last arrival winning.
  const std::vector<size_t> rows = unique_last(s.car_who(), s.drivers(), s.car_u());
  Car car = cleaned(s, rows, report);
  // 3. Glitches, counted on the raw values.
  const size_t n = rows.size();
  car.rpm.resize(n);
  car.gear.resize(n);
  car.throttle.resize(n);
  car.brake.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Channels c = channels(s, rows[i], report);
    car.rpm[i] = c.rpm;
    car.gear[i] = c.gear;
    car.throttle[i] = c.throttle;
    car.brake[i] = c.brake;
  }
  return car;
}

std::pair<Tel, Report> finish(Car& car, bool keep, Report report, int64_t base, std::span<const LapMark> laps,
                              const std::function<void(Tel&, Report&)>& channels) {
  const size_t n = car.u.size();
  const std::vector<RowRange> runs = groups(car.driver);

  // 7. Lap bounds snapped to the finish line.
  LapBounds lb = lap_bounds(laps, base, car, runs);
  report.laps_snapped = lb.laps_snapped;
  report.laps_unsnapped = lb.laps_unsnapped;
  report.line_jitter_ms = lb.line_jitter_ms;
  report.lap_length_m = lb.lap_length_m;
  report.lap_time_error_ms = lb.lap_time_error_ms;
  if (lb.note) report.notes.push_back(*lb.note);

  // 8. The lap of each row, and the output. The columns that are plain copies of the cleaned
  // ones are made after the lap pass, each as its cleaned column is let go, so the two sets
  // are never held whole at once.
  Tel tel;
  tel.lap.resize(n);
  tel.t.resize(n);
  tel.lap_dist.resize(n);
  tel.lap_frac.resize(n);
  uint64_t moving = 0, positioned = 0, laps_moving = 0, laps_complete = 0;
  size_t bi = 0;
  for (const RowRange& run : runs) {
    const std::string& driver = car.driver[run.first];
    while (bi < lb.bounds.size() && lb.bounds[bi].driver < driver) ++bi;
    size_t be = bi;
    while (be < lb.bounds.size() && lb.bounds[be].driver == driver) ++be;
    const auto first = lb.bounds.begin() + static_cast<std::ptrdiff_t>(bi);
    const auto last = lb.bounds.begin() + static_cast<std::ptrdiff_t>(be);
    std::map<int64_t, std::pair<uint64_t, uint64_t>> lap_counts;  // lap -> (moving, positioned)
    std::pair<uint64_t, uint64_t>* counts_of = nullptr;
    int64_t counts_lap = 0;
    // The first bound starting after the row: bounds are by start and a car's rows by time, so
    // it only moves forward.
    auto next = first;
    for (size_t i = run.first; i < run.second; ++i) {
      const double u = static_cast<double>(car.u[i]);
      while (next != last && !(u < next->start)) ++next;
      if (next != first && u <= std::prev(next)->end) {
        const Bound& b = *std::prev(next);
        tel.lap[i] = narrow_int<int32_t>(b.lap);
        if (b.dist_start) {
          tel.lap_dist[i] = static_cast<float>(car.dist[i] - *b.dist_start);
          if (b.dist_end) tel.lap_frac[i] = static_cast<float>((car.dist[i] - *b.dist_start) / (*b.dist_end - *b.dist_start));
        }
        if (car.speed[i] && *car.speed[i] > MOVING_KMH) {
          // A car's rows run lap after lap: look the lap up only when it changes.
          if (!counts_of || counts_lap != b.lap) {
            counts_of = &lap_counts[b.lap];
            counts_lap = b.lap;
          }
          ++counts_of->first;
          if (car.x[i]) ++counts_of->second;
        }
      }
      tel.t[i] = car.u[i] - base;
    }
    for (const auto& [lap, counts] : lap_counts) {
      moving += counts.first;
      positioned += counts.second;
      ++laps_moving;
      if (static_cast<double>(counts.second) / static_cast<double>(counts.first) >= COMPLETE_LAP) ++laps_complete;
    }
    bi = be;
  }

  // Every row belongs to one run, so these passes fill what the lap pass would have.
  auto narrowed = [n, keep](std::vector<std::optional<float>>& out, std::vector<std::optional<double>>& from) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = narrow(from[i]);
    if (!keep) std::vector<std::optional<double>>().swap(from);
  };
  narrowed(tel.speed, car.speed);
  for (auto [out, from] : {std::pair{&tel.x, &car.x}, std::pair{&tel.y, &car.y}, std::pair{&tel.z, &car.z}}) {
    out->resize(n);
    for (size_t i = 0; i < n; ++i) (*out)[i] = narrow((*from)[i]);
    if (!keep) *from = Maybes<double>();
  }
  tel.dist.resize(n);
  for (size_t i = 0; i < n; ++i) tel.dist[i] = static_cast<float>(car.dist[i]);
  if (!keep) std::vector<double>().swap(car.dist);
  channels(tel, report);
  if (keep) {
    tel.driver = car.driver;
    tel.utc = car.u;
  } else {
    tel.driver = std::move(car.driver);
    tel.utc = std::move(car.u);
  }

  // 9. The position-feed verdict.
  if (moving > 0) {
    report.position_share = py::round(static_cast<double>(positioned) / static_cast<double>(moving), 4);
    report.complete_laps = py::round(static_cast<double>(laps_complete) / static_cast<double>(laps_moving), 4);
    if (!report.feed_ok())
      report.notes.push_back(fmt::format(
          "Position feed broken: {:.0f}% of laps have a complete position trace; x/y-based metrics are skipped for this session",
          py::round(*report.complete_laps * 100.0, 0)));
  }
  return {std::move(tel), std::move(report)};
}

namespace {

std::pair<Tel, Report> segment(const Samples& s, Samples* consumed, int64_t base, std::span<const LapMark> laps) {
  Report report;
  // Step 1, then the cleaned rows without their integer channels: those go straight into the
  // table at the end.
  const std::vector<size_t> rows = unique_last(s.car_who(), s.drivers(), s.car_u());
  Car car = cleaned(s, rows, report, consumed);
  return finish(car, false, std::move(report), base, laps, [&](Tel& tel, Report& r) {
    const size_t n = rows.size();
    tel.rpm.resize(n);
    tel.gear.resize(n);
    tel.throttle.resize(n);
    tel.brake.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const TelChannels c = tel_channels(s, rows[i], r);
      tel.rpm[i] = c.rpm;
      tel.gear[i] = c.gear;
      tel.throttle[i] = c.throttle;
      tel.brake[i] = c.brake;
    }
  });
}

}  // namespace

std::pair<Tel, Report> segments(const Samples& s, int64_t base, std::span<const LapMark> laps) {
  return segment(s, nullptr, base, laps);
}

std::pair<Tel, Report> segments(Samples&& s, int64_t base, std::span<const LapMark> laps) {
  return segment(s, &s, base, laps);
}

std::vector<LapMark> marks(const laps::Laps& laps) {
  std::vector<LapMark> out;
  out.reserve(laps.size());
  for (const laps::Lap& l : laps) out.push_back({l.driver, l.lap, l.t_start, l.t_end, l.lap_time, l.clean});
  return out;
}

Result<std::pair<Tel, Report>> Samples::frame(const laps::Laps& laps, std::optional<int64_t> base) const {
  if (!base) base = this->base();
  if (!base) return std::unexpected(Error("no CarData yet", Error::Kind::Value));
  return segments(*this, *base, marks(laps));
}

}  // namespace kvt::telemetry
