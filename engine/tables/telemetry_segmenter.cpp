// The kept segmentation: each car's cleaned rows extended with what arrived since the last call.
#include "tables/telemetry_segmenter.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

namespace kvt::telemetry {

namespace {

constexpr size_t NONE = std::numeric_limits<size_t>::max();

// The rows of one car in the buffer's columns (`who` and `times`), as unique_last keeps them:
// by time, the last arrival of each time.
std::vector<size_t> kept(const std::vector<uint32_t>& who, const std::vector<int64_t>& times, uint32_t car) {
  std::vector<size_t> all;
  for (size_t i = 0; i < who.size(); ++i)
    if (who[i] == car) all.push_back(i);
  std::stable_sort(all.begin(), all.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
  std::vector<size_t> out;
  out.reserve(all.size());
  for (size_t k = 0; k < all.size(); ++k)
    if (k + 1 == all.size() || times[all[k + 1]] != times[all[k]]) out.push_back(all[k]);
  return out;
}

uint64_t absent(const Maybes<double>& column, size_t a, size_t b) {
  uint64_t n = 0;
  for (size_t i = a; i < b; ++i) n += column.has(i) ? 0 : 1;
  return n;
}

}  // namespace

void Segmenter::redo_rows(const Samples& s, uint32_t who, Track& t) const {
  t.rows = kept(s.car_who(), s.car_u(), who);
  t.car = Car{};
  t.channels.clear();
  t.spike.clear();
  t.counts = Report{};
  t.no_position = 0;
  for (size_t r : t.rows) {
    t.car.u.push_back(s.car_u()[r]);
    t.car.speed.push_back(s.car_speed()[r]);
    t.channels.push_back(tel_channels(s, r, t.counts));
  }
}

void Segmenter::redo_fixes(const Samples& s, uint32_t who, Track& t) const {
  t.fixes = Fixes{};
  t.visited = 0;
  t.last_visited_u.reset();
  for (size_t i : kept(s.pos_who(), s.pos_u(), who)) {
    const double x = s.pos_x()[i], y = s.pos_y()[i];
    // A repeat of the previous visited fix is a stale one; z is not compared.
    const bool stale = t.visited > 0 && x == t.last_x && y == t.last_y;
    ++t.visited;
    t.last_visited_u = s.pos_u()[i];
    t.last_x = x;
    t.last_y = y;
    if (stale) continue;
    t.fixes.u.push_back(s.pos_u()[i]);
    t.fixes.x.push_back(x);
    t.fixes.y.push_back(y);
    t.fixes.z.push_back(s.pos_z()[i]);
  }
}

void Segmenter::extend(const Samples& s) {
  const std::vector<uint32_t>& who = s.car_who();
  const std::vector<uint32_t>& pos_who = s.pos_who();
  if (who.size() < car_seen_ || pos_who.size() < pos_seen_ || s.drivers().size() < tracks_.size()) {
    tracks_.clear();
    car_seen_ = pos_seen_ = 0;
  }
  const size_t m = s.drivers().size();
  tracks_.resize(m);
  // Per car: the first row appended now (NONE: none), whether a row or fix came out of time
  // order (the car is read again whole), and the time after which rows may take new fixes.
  std::vector<size_t> from(m, NONE);
  std::vector<char> redo(m, 0), redo_fix(m, 0), new_fix(m, 0);
  std::vector<std::optional<int64_t>> fixed_until(m);

  for (size_t i = car_seen_; i < who.size(); ++i) {
    const uint32_t w = who[i];
    Track& t = tracks_[w];
    if (redo[w]) continue;
    const int64_t u = s.car_u()[i];
    if (!t.car.u.empty() && u <= t.car.u.back()) {
      redo[w] = 1;
      continue;
    }
    if (from[w] == NONE) from[w] = t.car.u.size();
    t.rows.push_back(i);
    t.car.u.push_back(u);
    t.car.speed.push_back(s.car_speed()[i]);
    t.channels.push_back(tel_channels(s, i, t.counts));
  }
  for (size_t i = pos_seen_; i < pos_who.size(); ++i) {
    const uint32_t w = pos_who[i];
    Track& t = tracks_[w];
    if (redo_fix[w]) continue;
    const int64_t u = s.pos_u()[i];
    if (t.last_visited_u && u <= *t.last_visited_u) {
      redo_fix[w] = 1;
      continue;
    }
    if (!new_fix[w]) {
      new_fix[w] = 1;
      if (!t.fixes.u.empty()) fixed_until[w] = t.fixes.u.back();
    }
    const double x = s.pos_x()[i], y = s.pos_y()[i];
    const bool stale = t.visited > 0 && x == t.last_x && y == t.last_y;
    ++t.visited;
    t.last_visited_u = u;
    t.last_x = x;
    t.last_y = y;
    if (stale) continue;
    t.fixes.u.push_back(u);
    t.fixes.x.push_back(x);
    t.fixes.y.push_back(y);
    t.fixes.z.push_back(s.pos_z()[i]);
  }
  car_seen_ = who.size();
  pos_seen_ = pos_who.size();

  for (uint32_t w = 0; w < m; ++w) {
    Track& t = tracks_[w];
    if (redo[w]) {
      redo_rows(s, w, t);
      from[w] = 0;
    }
    if (redo_fix[w]) redo_fixes(s, w, t);
    const size_t n = t.car.u.size();
    // A new row changes the spike test, position and distance of the row before it.
    const size_t redone = from[w] == NONE ? n : from[w] == 0 ? 0 : from[w] - 1;
    size_t place_from = redone;
    if (redo_fix[w]) {
      place_from = 0;
    } else if (new_fix[w]) {
      // Fixes later than every earlier one change only the rows after the last earlier fix.
      size_t after = 0;
      if (fixed_until[w])
        after = static_cast<size_t>(std::upper_bound(t.car.u.begin(), t.car.u.end(), *fixed_until[w]) - t.car.u.begin());
      place_from = std::min(place_from, after);
    }
    if (redone == n && place_from == n) continue;

    // 2. Speed spikes, on the raw neighbours.
    t.spike.resize(n, false);
    for (size_t i = redone; i < n; ++i) {
      if (t.spike[i]) --t.counts.speed_spikes;
      t.spike[i] = false;
      const std::optional<double> v = s.car_speed()[t.rows[i]];
      t.car.speed[i] = v;
      if (i == 0 || i + 1 >= n || !v) continue;
      const std::optional<double> p = s.car_speed()[t.rows[i - 1]], q = s.car_speed()[t.rows[i + 1]];
      if (p && q && is_spike(*v, *p, *q)) {
        t.spike[i] = true;
        ++t.counts.speed_spikes;
        t.car.speed[i] = (*p + *q) * 0.5;
      }
    }

    // 4 and 5. Positions.
    if (place_from < n) {
      const size_t had = std::min(place_from, t.car.x.size());
      t.no_position -= absent(t.car.x, had, t.car.x.size());
      for (Maybes<double>* c : {&t.car.x, &t.car.y, &t.car.z}) {
        c->truncate(had);
        c->resize(n);
      }
      if (!t.fixes.u.empty()) place(t.car, {place_from, n}, t.fixes, {0, t.fixes.u.size()});
      t.no_position += absent(t.car.x, place_from, n);
    }

    // 6. Distance.
    t.car.dist.resize(n);
    if (redone == 0 && n > 0) t.car.dist[0] = 0.0;
    for (size_t i = std::max<size_t>(redone, 1); i < n; ++i)
      t.car.dist[i] = t.car.dist[i - 1] + step_m(t.car.speed[i], t.car.speed[i - 1], t.car.u[i] - t.car.u[i - 1]);
  }
}

Result<std::pair<Tel, Report>> Segmenter::frame(const Samples& samples, const laps::Laps& laps,
                                                std::optional<int64_t> base) {
  extend(samples);
  if (!base) base = samples.base();
  if (!base) return std::unexpected(Error("no CarData yet", Error::Kind::Value));

  const std::vector<std::string>& names = samples.drivers();
  std::vector<uint32_t> order(tracks_.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });

  Report report;
  size_t n = 0;
  for (const Track& t : tracks_) n += t.car.u.size();
  // The whole is made in the same columns each time: their room, once touched, is kept (and
  // grows by doubling, not to each frame's exact size).
  Car& car = whole_;
  car.driver.clear();
  car.u.clear();
  car.speed.clear();
  for (Maybes<double>* c : {&car.x, &car.y, &car.z}) c->truncate(0);
  car.dist.clear();
  for (uint32_t w : order) {
    const Track& t = tracks_[w];
    report.stale_position += t.visited - t.fixes.u.size();
    const size_t k = t.car.u.size();
    if (k == 0) continue;
    car.driver.insert(car.driver.end(), k, names[w]);
    car.u.insert(car.u.end(), t.car.u.begin(), t.car.u.end());
    car.speed.insert(car.speed.end(), t.car.speed.begin(), t.car.speed.end());
    for (size_t i = 0; i < k; ++i) {
      car.x.push_back(t.car.x[i]);
      car.y.push_back(t.car.y[i]);
      car.z.push_back(t.car.z[i]);
    }
    car.dist.insert(car.dist.end(), t.car.dist.begin(), t.car.dist.end());
    report.speed_spikes += t.counts.speed_spikes;
    report.gear_glitches += t.counts.gear_glitches;
    report.rpm_glitches += t.counts.rpm_glitches;
    report.throttle_104 += t.counts.throttle_104;
    report.no_position += t.no_position;
  }
  report.samples = n;
  return finish(car, true, std::move(report), *base, marks(laps), [&](Tel& tel, Report&) {
    tel.rpm.reserve(n);
    tel.gear.reserve(n);
    tel.throttle.reserve(n);
    tel.brake.reserve(n);
    for (uint32_t w : order)
      for (const TelChannels& c : tracks_[w].channels) {
        tel.rpm.push_back(c.rpm);
        tel.gear.push_back(c.gear);
        tel.throttle.push_back(c.throttle);
        tel.brake.push_back(c.brake);
      }
  });
}

}  // namespace kvt::telemetry
