// The kept segmentation against a full one of the same buffer: a small made-up session (three
// cars lapping a circle, a pit stop, a car whose car data starts late, spikes, glitches, rows and
// fixes out of time order) cut at awkward points, and the real 2025 Mexico City Qualifying cut
// at lap ends and mid-lap; every cut's table and report must be the same bits.
#include "tables/telemetry_segmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>

#include "archive/archive_server.h"
#include "feed/cache.h"
#include "mexico_session.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "telemetry_fixtures.h"

namespace kvt::telemetry {
namespace {

using namespace fixtures;

// The same bits, optionals present alike (NaN equals NaN, 0.0 differs from -0.0).
template <class T>
bool same_bits(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, std::string>) return a == b;
  else return std::memcmp(&a, &b, sizeof(T)) == 0;
}
template <class T>
bool same_bits(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}
template <class T>
bool same_column(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

// The first column whose bits differ, or "" when the tables are the same.
std::string differing(const Tel& a, const Tel& b) {
  const std::vector<std::pair<const char*, bool>> columns = {
      {"driver", same_column(a.driver, b.driver)},     {"lap", same_column(a.lap, b.lap)},
      {"utc", same_column(a.utc, b.utc)},              {"t", same_column(a.t, b.t)},
      {"speed", same_column(a.speed, b.speed)},        {"rpm", same_column(a.rpm, b.rpm)},
      {"gear", same_column(a.gear, b.gear)},           {"throttle", same_column(a.throttle, b.throttle)},
      {"brake", same_column(a.brake, b.brake)},        {"x", same_column(a.x, b.x)},
      {"y", same_column(a.y, b.y)},                    {"z", same_column(a.z, b.z)},
      {"dist", same_column(a.dist, b.dist)},           {"lap_dist", same_column(a.lap_dist, b.lap_dist)},
      {"lap_frac", same_column(a.lap_frac, b.lap_frac)},
  };
  for (const auto& [name, same] : columns)
    if (!same) return name;
  return "";
}

// The laps completed by stream time t.
laps::Laps done_by(const laps::Laps& all, int64_t t) {
  laps::Laps out;
  for (const auto& l : all)
    if (l.t_end <= t) out.push_back(l);
  return out;
}

// Feeds the messages in order and, at each cut (a stream time), compares a kept segmentation
// with a full one of the buffer so far, with the laps done by then.
void expect_cuts_equal(const std::string& name, const std::vector<std::pair<int64_t, std::function<void(Samples&)>>>& messages,
                       const laps::Laps& all, std::vector<int64_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  Samples s;
  Segmenter kept;
  size_t next = 0;
  for (int64_t cut : cuts) {
    while (next < messages.size() && messages[next].first <= cut) messages[next++].second(s);
    const laps::Laps lf = done_by(all, cut);
    auto want = s.frame(lf);
    auto got = kept.frame(s, lf);
    ASSERT_EQ(want.has_value(), got.has_value()) << name << " at " << cut;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << name << " at " << cut;
      continue;
    }
    EXPECT_EQ(differing(got->first, want->first), "") << name << " at " << cut;
    EXPECT_EQ(got->second, want->second) << name << " at " << cut;
  }
}

constexpr int64_t LAP_MS = 20000;
constexpr double RADIUS_M = 150.0;
constexpr int LAPS = 6;

struct Made {
  std::vector<std::pair<int64_t, std::function<void(Samples&)>>> messages;  // by arrival
  laps::Laps laps;
  int64_t pit_from = 0;     // car 44 stands still from here
  int64_t late_start = 0;   // car 7's first car data
  int64_t disorder_at = 0;  // car 16's rows and fixes out of order arrive here
};

// Three cars lapping a circle anticlockwise from its rightmost point (the finish line), car data
// every 270 ms and fixes every 220 ms; car 44 stops for 2.5 s in its third lap, car 7's car data
// begins in its third lap (its fixes from the start), car 1 has a speed spike and glitches, and
// car 16 gets a late row, a repeated time and a late fix.
Made made_session() {
  Made m;
  const std::vector<std::pair<std::string, int64_t>> cars = {{"1", 0}, {"16", 700}, {"44", 1400}, {"7", 2100}};
  const double kmh = 2.0 * std::numbers::pi * RADIUS_M / (LAP_MS / 1000.0) * 3.6;
  m.pit_from = 1400 + 2 * LAP_MS + 9000;
  m.late_start = 2100 + 2 * LAP_MS + 4000;
  m.disorder_at = 700 + 3 * LAP_MS + 5000;
  const int64_t end = 2100 + LAPS * LAP_MS + 1000;
  for (const auto& [number, t0] : cars) {
    const std::string driver = number;
    auto angle = [t0](int64_t t) { return 2.0 * std::numbers::pi * static_cast<double>(t - t0) / LAP_MS; };
    const bool pit = driver == "44";
    auto stopped = [&](int64_t t) { return pit && t >= m.pit_from && t < m.pit_from + 2500; };
    for (int64_t t = t0; t < end; t += 270) {
      if (driver == "7" && t < m.late_start) continue;
      Ch c{.speed = stopped(t) ? 3.0 : kmh, .rpm = 11000, .gear = 7, .throttle = 100, .brake = 0};
      if (driver == "1" && (t - t0) / 270 == 40) c.speed = kmh + 90.0;       // a spike
      if (driver == "1" && (t - t0) / 270 == 60) c.gear = 9, c.throttle = 104;  // glitches
      if (driver == "1" && (t - t0) / 270 == 61) c.rpm = 15500;
      m.messages.emplace_back(t, [driver, t, c](Samples& s) { car(s, driver, t, c); });
    }
    for (int64_t t = t0 + 100; t < end; t += 220) {
      if (stopped(t)) continue;  // no fixes while it stands: the last one is carried
      const double a = angle(t);
      const double x = RADIUS_M * std::cos(a), y = RADIUS_M * std::sin(a);
      m.messages.emplace_back(t, [driver, t, x, y](Samples& s) { fix(s, driver, t, x, y); });
    }
    for (int lap = 1; lap <= LAPS; ++lap) {
      laps::Lap l;
      l.driver = driver;
      l.lap = lap;
      if (lap == 1) l.t_start = t0;
      l.t_end = t0 + lap * LAP_MS + 37;  // the timing feed's end, a little off the line
      l.lap_time = LAP_MS / 1000.0 + (pit && lap == 3 ? 2.5 : 0.0);
      l.clean = !(pit && lap == 3);
      l.pit_in = pit && lap == 3;
      m.laps.push_back(l);
    }
  }
  std::stable_sort(m.messages.begin(), m.messages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Car 16: a row 2 s late, a row at a time it already had (the later arrival wins), a late fix.
  const int64_t d = m.disorder_at;
  auto at = std::find_if(m.messages.begin(), m.messages.end(), [d](const auto& e) { return e.first > d; });
  at = m.messages.insert(at, {d, [d](Samples& s) { car(s, "16", d - 2000 + 3, {.speed = 140.0, .throttle = 50}); }});
  at = m.messages.insert(at + 1, {d, [](Samples& s) { car(s, "16", 700 + 3 * LAP_MS + 2 * 270, {.speed = 120.0}); }});
  m.messages.insert(at + 1, {d, [d](Samples& s) { fix(s, "16", d - 1500, 10.0, 20.0); }});
  std::sort(m.laps.begin(), m.laps.end(), [](const laps::Lap& a, const laps::Lap& b) {
    return a.t_end != b.t_end ? a.t_end < b.t_end : a.driver < b.driver;
  });
  return m;
}

TEST(Segmenter, MadeSessionCutAtAwkwardPoints) {
  const Made m = made_session();
  std::vector<int64_t> every_seventh, boundaries, mid_laps;
  for (size_t i = 0; i < m.messages.size(); i += 7) every_seventh.push_back(m.messages[i].first);
  for (const auto& l : m.laps) {
    boundaries.push_back(l.t_end);
    mid_laps.push_back(l.t_end - LAP_MS / 2);
  }
  struct Row {
    const char* name;
    std::vector<int64_t> cuts;
  };
  const std::vector<Row> rows = {
      {"every seventh message", every_seventh},
      {"at each lap end", boundaries},
      {"mid-lap", mid_laps},
      {"before a car's first car data, then after", {m.late_start - 3000, m.late_start - 1, m.late_start, m.late_start + 300}},
      {"inside the pit stop", {m.pit_from - 200, m.pit_from + 100, m.pit_from + 1000, m.pit_from + 2400, m.pit_from + 2600}},
      {"around the rows out of order", {m.disorder_at - 1, m.disorder_at, m.disorder_at + 500}},
      {"nothing yet, then everything at once", {-1, 1'000'000}},
  };
  for (const Row& r : rows) expect_cuts_equal(r.name, m.messages, m.laps, r.cuts);
}

TEST(Segmenter, AnotherBufferStartsAfresh) {
  const Made m = made_session();
  Segmenter kept;
  Samples first;
  for (const auto& [t, feed] : m.messages) feed(first);
  ASSERT_TRUE(kept.frame(first, m.laps));
  // A smaller buffer (another session's) is segmented on its own.
  Samples second;
  for (size_t i = 0; i < m.messages.size() / 3; ++i) m.messages[i].second(second);
  auto want = second.frame(m.laps);
  auto got = kept.frame(second, m.laps);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(differing(got->first, want->first), "");
  EXPECT_EQ(got->second, want->second);
  // Without car data there is no base, as with frame.
  Segmenter fresh;
  auto none = fresh.frame(Samples(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no CarData yet");
}

TEST(Segmenter, RealQualifyingCutAtLapEndsAndMidLap) {
  const auto& root = testing::mexico_root({"CarData.z", "Position.z", "SessionStatus", "TrackStatus", "TimingAppData",
                                           "TimingData", "DriverList", "Heartbeat", "SessionInfo"});
  auto lf = laps::build(testing::MEXICO_Q, root);
  ASSERT_TRUE(lf.has_value()) << lf.error().message();
  auto car_msgs = cache::read_messages(testing::MEXICO_Q, "CarData", root);
  auto pos_msgs = cache::read_messages(testing::MEXICO_Q, "Position", root);
  ASSERT_TRUE(car_msgs && pos_msgs);
  // Both feeds merged by stream time, car data first on ties.
  std::vector<std::pair<int64_t, std::function<void(Samples&)>>> messages;
  for (const auto& [t, v] : *car_msgs) messages.emplace_back(t, [&v, t](Samples& s) { ASSERT_TRUE(s.car_data(t, v)); });
  for (const auto& [t, v] : *pos_msgs) messages.emplace_back(t, [&v](Samples& s) { ASSERT_TRUE(s.position(v)); });
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Every 40th lap end, and 45 s after it.
  std::vector<int64_t> cuts;
  for (size_t i = 0; i < lf->size(); i += 40) {
    cuts.push_back((*lf)[i].t_end);
    cuts.push_back((*lf)[i].t_end + 45'000);
  }
  cuts.push_back(messages.back().first);
  expect_cuts_equal("Mexico City Qualifying", messages, *lf, cuts);
}

}  // namespace
}  // namespace kvt::telemetry
