// Energy Clip and Lift & Coast on hand-worked tables: windowed slopes and their carry, runs
// and gaps, the 1000 ms boundary's bits, thresholds, absent channels and the per-lap map.
#include "tables/driving.h"

#include <gtest/gtest.h>

namespace kvt::driving {
namespace {

using telemetry::Tel;

}  // namespace

void PrintTo(const LapSeconds& l, std::ostream* os) {
  *os << "{" << l.driver << ", " << l.lap << ", " << l.clip_s << ", " << l.coast_s << "}";
}

namespace {

struct Row {
  std::string driver;
  int64_t utc;
  std::optional<int32_t> lap;
  std::optional<float> speed;
  std::optional<int8_t> throttle;
  std::optional<bool> brake;
};

Tel table(const std::vector<Row>& rows) {
  Tel t;
  for (const Row& r : rows) {
    t.driver.push_back(r.driver);
    t.lap.push_back(r.lap);
    t.utc.push_back(r.utc);
    t.t.push_back(r.utc);
    t.speed.push_back(r.speed);
    t.rpm.emplace_back();
    t.gear.emplace_back();
    t.throttle.push_back(r.throttle);
    t.brake.push_back(r.brake);
    for (auto* c : {&t.x, &t.y, &t.z, &t.dist, &t.lap_dist, &t.lap_frac}) c->emplace_back();
  }
  return t;
}

// n samples 1 s apart at full throttle, speed from `speeds` (km/h).
std::vector<Row> full_throttle(const std::vector<float>& speeds, int32_t lap = 1, std::string driver = "1") {
  std::vector<Row> rows;
  for (size_t k = 0; k < speeds.size(); ++k)
    rows.push_back({driver, static_cast<int64_t>(k) * 1000, lap, speeds[k], int8_t{100}, false});
  return rows;
}

TEST(PerSample, SteadyLossAtFullThrottleIsClip) {
  // 300, 298, ... 278 over 12 s: every window's slope is exactly -2 km/h/s (integer sums).
  std::vector<float> v;
  for (int k = 0; k < 12; ++k) v.push_back(static_cast<float>(300 - 2 * k));
  auto samples = per_sample(table(full_throttle(v)));
  ASSERT_EQ(samples.size(), 12u);
  for (size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(samples[k].slope, -2.0) << k;
    EXPECT_EQ(samples[k].clip, k < 11) << k;  // the last has no rise
    EXPECT_EQ(samples[k].dt, k < 11 ? 1.0 : 0.0) << k;
  }
  auto laps = per_lap(table(full_throttle(v)));
  EXPECT_EQ(laps, (PerLap{{"1", 1, 11.0, 0.0}}));
}

TEST(PerSample, SlopeIsTheSteepestWindowThroughTheSample) {
  // 300, 299, ..., 292, then 281: window 0..8 has slope -1, window 1..9 has -900 / 540.
  std::vector<float> v;
  for (int k = 0; k < 9; ++k) v.push_back(static_cast<float>(300 - k));
  v.push_back(281.0f);
  auto samples = per_sample(table(full_throttle(v)));
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_EQ(samples[0].slope, -1.0);
  EXPECT_FALSE(samples[0].clip);  // -1 is not below -1.5
  for (size_t k = 1; k < 10; ++k) EXPECT_EQ(samples[k].slope, -900.0 / 540.0) << k;
  for (size_t k = 1; k < 9; ++k) EXPECT_TRUE(samples[k].clip) << k;
  EXPECT_FALSE(samples[9].clip);
}

TEST(PerSample, ShortRunsHaveNoSlope) {
  // Eight samples: no window of nine, so no clip; lifted samples still coast.
  std::vector<Row> rows = full_throttle({300, 290, 280, 270, 260, 250, 240, 230});
  rows.push_back({"1", 8000, 1, 220.0f, int8_t{0}, false});
  auto samples = per_sample(table(rows));
  for (const Sample& s : samples) {
    EXPECT_FALSE(s.slope.has_value());
    EXPECT_FALSE(s.clip);
  }
  EXPECT_TRUE(samples[8].coast);
}

TEST(PerSample, RunsBreakOnGapsAndThrottleChanges) {
  // Ten full-throttle samples losing speed, with a 1.5 s gap after the fifth: two runs of five,
  // no window, no clip; the sample before the gap stands for no time.
  std::vector<Row> rows = full_throttle({300, 298, 296, 294, 292, 290, 288, 286, 284, 282});
  for (size_t k = 5; k < rows.size(); ++k) rows[k].utc += 500;
  auto samples = per_sample(table(rows));
  EXPECT_EQ(samples[4].dt, 0.0);
  EXPECT_EQ(samples[3].dt, 1.0);
  EXPECT_EQ(samples[5].dt, 1.0);
  for (const Sample& s : samples) EXPECT_FALSE(s.slope.has_value());

  // A throttle change in the middle splits the run the same way.
  rows = full_throttle({300, 298, 296, 294, 292, 290, 288, 286, 284, 282});
  rows[5].throttle = 98;
  samples = per_sample(table(rows));
  for (const Sample& s : samples) EXPECT_FALSE(s.slope.has_value());
}

TEST(PerSample, TimeSteps) {
  struct Case {
    const char* name;
    std::vector<int64_t> utc;
    std::vector<double> dt;
  } cases[] = {
      {"exactly one second from the first sample", {0, 1000}, {1.0, 0.0}},
      // 0.001 and 1.001 after the products: their difference is just above 1.0.
      {"one second between 1 ms and 1001 ms", {0, 1, 1001}, {0.001, 0.0, 0.0}},
      {"same time", {0, 0, 500}, {0.0, 0.5, 0.0}},
      {"gap", {0, 1500}, {0.0, 0.0}},
      {"unsorted rows are sorted first", {500, 0}, {0.0, 0.5}},
  };
  for (const Case& c : cases) {
    std::vector<Row> rows;
    for (int64_t u : c.utc) rows.push_back({"1", 5000 + u, 1, 100.0f, int8_t{0}, false});
    auto samples = per_sample(table(rows));
    ASSERT_EQ(samples.size(), c.dt.size()) << c.name;
    // Samples come in time order; dt belongs to the time-sorted position.
    std::vector<double> got;
    std::vector<int64_t> order;
    for (const Sample& s : samples) {
      got.push_back(s.dt);
      order.push_back(rows[s.row].utc);
    }
    std::vector<double> want = c.dt;
    if (std::string(c.name).starts_with("unsorted")) want = {0.5, 0.0};
    EXPECT_EQ(got, want) << c.name;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.name;
  }
}

TEST(PerSample, Thresholds) {
  struct Case {
    const char* name;
    std::optional<float> speed;
    std::optional<int8_t> throttle;
    std::optional<bool> brake;
    bool coast;
  } cases[] = {
      {"150 coasts", 150.0f, int8_t{0}, false, true},
      {"149.9 does not", 149.9f, int8_t{0}, false, false},
      {"throttle 1 is lifted", 200.0f, int8_t{1}, false, true},
      {"throttle 2 is not", 200.0f, int8_t{2}, false, false},
      {"no throttle", 200.0f, std::nullopt, false, false},
      {"braking", 200.0f, int8_t{0}, true, false},
      {"no brake is not braking", 200.0f, int8_t{0}, std::nullopt, true},
      {"no speed", std::nullopt, int8_t{0}, false, false},
  };
  for (const Case& c : cases) {
    auto samples = per_sample(table({{"1", 0, 1, c.speed, c.throttle, c.brake}}));
    EXPECT_EQ(samples[0].coast, c.coast) << c.name;
  }

  // Full throttle: speed strictly above 200 (200 exactly never clips), throttle 99 counts,
  // absent brake counts as not braking, absent throttle as not full.
  struct Full {
    const char* name;
    float start;  // speeds fall 2 km/h a second from here
    int count;
    std::optional<int8_t> throttle;
    std::optional<bool> brake;
    size_t clips;
  } fulls[] = {
      {"above 200", 224.0f, 12, int8_t{99}, std::nullopt, 11},
      // 226 .. 198: the samples at 200 and 198 are not full throttle; 202 still clips.
      {"through 200", 226.0f, 15, int8_t{100}, false, 13},
      {"no throttle", 250.0f, 12, std::nullopt, false, 0},
      {"braking", 250.0f, 12, int8_t{100}, true, 0},
  };
  for (const Full& f : fulls) {
    std::vector<Row> rows;
    for (int k = 0; k < f.count; ++k)
      rows.push_back({"1", k * 1000, 1, f.start - static_cast<float>(2 * k), f.throttle, f.brake});
    size_t clips = 0;
    for (const Sample& s : per_sample(table(rows))) clips += s.clip;
    EXPECT_EQ(clips, f.clips) << f.name;
  }
}

TEST(PerLap, KeysAndZeros) {
  std::vector<Row> rows = {
      {"4", 0, 2, 160.0f, int8_t{0}, false},     {"4", 500, 2, 160.0f, int8_t{0}, false},
      {"4", 1000, 2, 160.0f, int8_t{0}, false},  {"4", 1250, 1, 100.0f, int8_t{50}, false},
      {"4", 1500, std::nullopt, 160.0f, int8_t{0}, false},
      {"16", 0, 7, 100.0f, int8_t{50}, false},   {"16", 400, 7, 100.0f, int8_t{50}, false},
  };
  auto laps = per_lap(table(rows));
  // "16" sorts before "4"; lap 1 before lap 2; the row without a lap counts nowhere; lap 1 of
  // "4" and lap 7 of "16" had no qualifying sample. Lap 2's last coast sample stands for the
  // 250 ms up to the next sample, which lies in lap 1.
  EXPECT_EQ(laps, (PerLap{{"16", 7, 0.0, 0.0}, {"4", 1, 0.0, 0.0}, {"4", 2, 0.0, 1.25}}));
  EXPECT_TRUE(per_lap(Tel()).empty());
  EXPECT_TRUE(per_sample(Tel()).empty());
}

}  // namespace
}  // namespace kvt::driving

namespace kvt::driving {
namespace {

// Two drivers braking hard and lifting in turns, 250 ms apart, lap n every 40 samples (with a
// gap of 1.5 s in the middle of driver 44's lap 2): a table long enough for runs, windows and
// carried slopes on both sides of every cut.
std::vector<Row> two_drivers(size_t per_driver) {
  std::vector<Row> rows;
  for (const std::string driver : {"1", "44"}) {
    int64_t u = 0;
    for (size_t k = 0; k < per_driver; ++k) {
      const size_t phase = k % 20;
      const bool lifting = phase >= 14 && phase < 17;
      const float v = phase < 12 ? 300.0f - 3.0f * static_cast<float>(phase) : 230.0f + static_cast<float>(phase);
      const int32_t lap = static_cast<int32_t>(k / 40) + 1;
      rows.push_back({driver, u, lap, v, int8_t{lifting ? int8_t{0} : int8_t{100}}, phase == 17});
      u += driver == "44" && k == 60 ? 1500 : 250;
    }
  }
  return rows;
}

TEST(Extender, EqualsPerLapAsTheTableGrowsAndChanges) {
  const std::vector<Row> all = two_drivers(200);
  // Each step is the table an extender is handed next: prefixes of each driver's rows cut
  // mid-run and mid-lap, a tail row changed (a spike repaired once its next row came), the laps
  // moved by a row (the finish line moved), a lap split by a row of another lap, and a shorter
  // table again.
  auto prefix = [&](size_t n1, size_t n44) {
    std::vector<Row> out;
    size_t seen1 = 0, seen44 = 0;
    for (const Row& r : all) {
      if (r.driver == "1" && seen1++ < n1) out.push_back(r);
      if (r.driver == "44" && seen44++ < n44) out.push_back(r);
    }
    return out;
  };
  struct Step {
    const char* name;
    std::vector<Row> rows;
  };
  std::vector<Step> steps;
  steps.push_back({"empty", {}});
  steps.push_back({"one driver, a few rows", prefix(5, 0)});
  steps.push_back({"both drivers mid-run", prefix(33, 17)});
  steps.push_back({"both drivers at a lap end", prefix(80, 40)});
  {
    auto rows = prefix(95, 71);
    rows[94].speed = 101.0f;
    steps.push_back({"the last row of driver 1 changed", rows});
  }
  steps.push_back({"that row back and more", prefix(120, 100)});
  {
    const auto was = prefix(150, 130);
    auto rows = was;
    for (size_t i = 1; i < rows.size(); ++i)
      if (was[i].driver == was[i - 1].driver && was[i].lap != was[i - 1].lap) rows[i].lap = was[i - 1].lap;
    steps.push_back({"every lap one row longer", rows});
  }
  {
    auto rows = prefix(160, 140);
    rows[20].lap = 3;
    steps.push_back({"a row of another lap inside lap 1", rows});
  }
  steps.push_back({"rows without a lap", [&] {
                     auto rows = prefix(170, 150);
                     rows[5].lap.reset();
                     return rows;
                   }()});
  steps.push_back({"the whole table", all});
  steps.push_back({"a shorter table again", prefix(60, 60)});
  {
    auto rows = prefix(70, 70);
    std::swap(rows[0], rows[75]);
    steps.push_back({"rows not grouped by driver", rows});
  }
  steps.push_back({"grouped again", prefix(90, 90)});

  Extender ext;
  for (const Step& s : steps) {
    const Tel t = table(s.rows);
    EXPECT_EQ(ext.per_lap(t), per_lap(t)) << s.name;
  }
}

}  // namespace
}  // namespace kvt::driving
