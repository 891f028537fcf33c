// The racing line, resampling, curvature, nearest point, frozen speed and the gap to the car
// ahead on small hand-worked fixtures: coverage bounds, rounding of the window, the heading
// jump across ±pi, ties, the frozen-speed rules, and damaged telemetry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "numerics/error.h"
#include "track/track.h"

namespace kvt::track {
namespace {

constexpr double PI = std::numbers::pi;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Row {
  std::string driver;
  std::optional<int32_t> lap;
  int64_t utc = 0;
  std::optional<float> x, y, frac;
};

telemetry::Tel table(const std::vector<Row>& rows) {
  telemetry::Tel t;
  for (const Row& r : rows) {
    t.driver.push_back(r.driver);
    t.lap.push_back(r.lap);
    t.utc.push_back(r.utc);
    t.t.push_back(r.utc);
    t.speed.push_back(std::nullopt);
    t.rpm.push_back(std::nullopt);
    t.gear.push_back(std::nullopt);
    t.throttle.push_back(std::nullopt);
    t.brake.push_back(std::nullopt);
    t.x.push_back(r.x);
    t.y.push_back(r.y);
    t.z.push_back(std::nullopt);
    t.dist.push_back(std::nullopt);
    t.lap_dist.push_back(std::nullopt);
    t.lap_frac.push_back(r.frac);
  }
  return t;
}

// One lap of a circle of radius 100 m, samples at fractions k / 2000 for k = 0 .. last.
std::vector<Row> circle_lap(const std::string& driver, int32_t lap, int last, int64_t t0 = 0) {
  std::vector<Row> rows;
  for (int k = 0; k <= last; ++k) {
    float f = static_cast<float>(k) / 2000.0f;
    double a = 2 * PI * static_cast<double>(f);
    rows.push_back({driver, lap, t0 + k * 50, static_cast<float>(100 * std::cos(a)), static_cast<float>(100 * std::sin(a)), f});
  }
  return rows;
}

TEST(RacingLine, CoverageBound) {
  // Targets are (j + 0.5) / 2000: a lap up to 0.4995 covers 999 of them, up to 0.5 covers 1000.
  struct Case {
    const char* name;
    int last;
    bool built;
  } cases[] = {{"999 fractions", 999, false}, {"1000 fractions", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = racing_line(table(circle_lap("1", 1, c.last)), {{"1", 1}});
    ASSERT_EQ(line.has_value(), c.built);
    if (!c.built) {
      EXPECT_EQ(line.error().message(), "too few clean laps with position data for a racing line");
      EXPECT_EQ(line.error().kind(), Error::Kind::Value);
    } else {
      // One lap per target: the median is its point, at distance 0.
      EXPECT_EQ(line->spread_m, 0.0);
      EXPECT_EQ(line->x.size(), line->frac.size());
    }
  }
  // A lap outside the clean set contributes nothing.
  auto none = racing_line(table(circle_lap("1", 1, 1999)), {{"1", 2}});
  ASSERT_FALSE(none.has_value());
}

TEST(RacingLine, CircleLength) {
  // A whole lap of a 100 m circle: the median line is the sampled polygon, about 2 pi 100 m.
  auto line = racing_line(table(circle_lap("1", 1, 1999)), {{"1", 1}});
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_NEAR(line->length(), 2 * PI * 100, 0.01);
  EXPECT_NE(line->ds, DS_M);
  EXPECT_NEAR(line->ds, DS_M, 0.01);
}

// Two laps of one polygon, the second shifted by (6.65625, 12.09375): every target's median
// point lies halfway, so each lap is hypot(3.328125, 6.046875) = 6.90225421737348 from it (the
// correctly rounded norm; the C library's hypot is one ulp above). Each polygon point is held
// over two samples either side of its target, so the targets take it without interpolation.
TEST(RacingLine, SpreadIsTheCorrectlyRoundedNorm) {
  std::vector<Row> rows;
  for (int lap = 0; lap < 2; ++lap)
    for (int j = 0; j < 2000; ++j) {
      const double a = 2 * PI * (j + 0.5) / 2000;
      const auto x = static_cast<float>(std::round(100 * std::cos(a) * 64) / 64 + (lap ? 6.65625 : 0.0));
      const auto y = static_cast<float>(std::round(100 * std::sin(a) * 64) / 64 + (lap ? 12.09375 : 0.0));
      for (double at : {0.25, 0.75})
        rows.push_back({"1", lap + 1, lap * 200000 + j * 100 + static_cast<int64_t>(at * 100), x, y,
                        static_cast<float>((j + at) / 2000)});
    }
  auto line = racing_line(table(rows), {{"1", 1}, {"1", 2}});
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(line->spread_m, 6.90225421737348);
}

TEST(RacingLine, DamagedLapChangesNothing) {
  // Three identical clean laps and a damaged one: the median of [a, a, a, b] is a, so the
  // line must equal the line of the three good laps, whatever the damaged lap holds.
  std::vector<Row> good;
  for (const char* d : {"1", "2", "3"}) {
    auto lap = circle_lap(d, 1, 1999);
    good.insert(good.end(), lap.begin(), lap.end());
  }
  LapSet clean = {{"1", 1}, {"2", 1}, {"3", 1}};
  auto want = racing_line(table(good), clean);
  ASSERT_TRUE(want.has_value());

  std::vector<Row> bad = good;
  auto lap = circle_lap("4", 1, 1999);
  lap[100].x = static_cast<float>(NaN);                   // NaN coordinate
  lap[200].y = std::nullopt;                              // x without y
  lap[300].frac = static_cast<float>(NaN);                // NaN fraction
  lap[400].utc = lap[399].utc;                            // repeated time stamp
  std::swap(lap[600].frac, lap[601].frac);                // fraction running backwards
  lap[700].x = 1e6f;                                      // a wild fix stays one voice in four
  bad.insert(bad.end(), lap.begin(), lap.end());
  bad.push_back({"5", 1, 0, 1.0f, 1.0f, 0.5f});           // a car with three samples
  bad.push_back({"5", 1, 10, 2.0f, 2.0f, 0.6f});
  bad.push_back({"5", 1, 20, std::nullopt, std::nullopt, 0.7f});
  LapSet with_bad = clean;
  with_bad.insert({"4", 1});
  auto got = racing_line(table(bad), with_bad);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->x, want->x);
  EXPECT_EQ(got->y, want->y);
  EXPECT_EQ(got->frac, want->frac);
  EXPECT_EQ(got->spread_m, want->spread_m);
}

TEST(Resample, LengthSpacingAndWrap) {
  // A square of side 201.3 m: 805.2 m, 403 points at 2 m, so ds = 805.2 / 403.
  std::vector<double> px = {0, 201.3, 201.3, 0}, py = {0, 0, 201.3, 201.3}, pf = {0.1, 0.35, 0.6, 0.85};
  auto line = resample(px, py, pf, 2.0, 1.5);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  ASSERT_EQ(line->size(), 403u);
  EXPECT_DOUBLE_EQ(line->ds, 805.2 / 403);
  EXPECT_NEAR(line->length(), 805.2, 1e-9);
  EXPECT_EQ(line->spread_m, 1.5);
  // The closing segment runs from 0.85 through 1 to 0.1: points past 60 % of it wrap to
  // fractions near 0, none reaches 1.
  for (size_t i = 0; i < line->size(); ++i) {
    ASSERT_GE(line->frac[i], 0.0) << i;
    ASSERT_LT(line->frac[i], 1.0) << i;
  }
  EXPECT_NEAR(line->frac.back(), 0.1 - 0.25 * (805.2 - 804.0) / 201.3, 1e-12);
  EXPECT_LT(line->frac.back(), 0.1);
  EXPECT_NEAR(line->frac[0], 0.1, 1e-15);
}

TEST(Resample, Errors) {
  // Segments of 1e16, eight of 1 and 1e16: the compensated total is 2e16 + 8, the running
  // sum stays at 2e16, so the point at 2e16 + 4 lies past the last segment (CPython agrees:
  // math.fsum gives 2.000000000000001e+16, the loop 2e+16).
  std::vector<double> px = {0, 1e16}, py = {0, 0};
  for (int k = 1; k <= 8; ++k) px.push_back(1e16), py.push_back(k);
  std::vector<double> pf(px.size(), 0.0);
  auto past = resample(px, py, pf, 2e16 + 4, 0.0);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "list index out of range");
  EXPECT_NE(past.error().kind(), Error::Kind::Value);

  // Inputs that would loop for ever or give a line without points.
  struct Case {
    const char* name;
    std::vector<double> px, py;
    double ds;
    const char* error;
  } cases[] = {
      {"lists of unequal length", {0, 1}, {0}, 2.0, "resample needs lists of one length"},
      {"zero spacing", {0, 10, 10}, {0, 0, 10}, 0.0, "resample needs a positive spacing"},
      {"negative spacing", {0, 10, 10}, {0, 0, 10}, -2.0, "resample needs a positive spacing"},
      {"NaN spacing", {0, 10, 10}, {0, 0, 10}, NaN, "resample needs a positive spacing"},
      {"one repeated point", {5, 5, 5}, {1, 1, 1}, 2.0, "the polyline for the racing line has no length"},
      {"a NaN point", {0, NaN, 10}, {0, 0, 10}, 2.0, "the polyline for the racing line has no length"},
      {"no points", {}, {}, 2.0, "list index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> pf(c.px.size(), 0.0);
    auto r = resample(c.px, c.py, pf, c.ds, 0.0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A counter-clockwise square of side 200 m with points every 2 m: corners at 0, 100, 200, 300.
Line square() {
  Line l;
  auto add = [&](double x, double y) { l.x.push_back(x), l.y.push_back(y), l.frac.push_back(l.x.size() / 400.0); };
  for (int i = 0; i < 100; ++i) add(2.0 * i, 0);
  for (int i = 0; i < 100; ++i) add(200, 2.0 * i);
  for (int i = 0; i < 100; ++i) add(200 - 2.0 * i, 200);
  for (int i = 0; i < 100; ++i) add(0, 200 - 2.0 * i);
  l.ds = 2.0;
  return l;
}

TEST(Curvature, WindowRoundingAndHeadingJump) {
  // A polygon vertex turning by a changes the heading only where the chord of ±c and the
  // difference of ±k straddle it: 2 (k + c) - 1 points, summing to a. With k = c = 1 the
  // three values are a / 4ds, a / 2ds, a / 4ds.
  struct Case {
    const char* name;
    double h;
    size_t support;  // non-zero points per corner
  } cases[] = {
      {"h/ds 0.4 gives k 1, c 1", 0.8, 3},
      {"h/ds 12.5 ties to even: k 12, c 6", 25.0, 35},
      {"h/ds 12: k 12, c 6", 24.0, 35},
      {"h/ds 24: k 24, c 12", 48.0, 71},
  };
  Line l = square();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kappa = curvature(l, c.h);
    ASSERT_EQ(kappa.size(), 400u);
    size_t nonzero = 0;
    double total = 0;
    for (double k : kappa) nonzero += k != 0.0, total += k * 2.0;
    EXPECT_EQ(nonzero, 4 * c.support);
    // Every corner turns left by pi/2, including the one where the heading passes from pi
    // to -pi/2: the total is 2 pi, never a corner of -3 pi/2.
    EXPECT_NEAR(total, 2 * PI, 1e-9);
    for (double k : kappa) EXPECT_GE(k, 0.0);
  }
  auto k1 = curvature(l, 0.8);
  EXPECT_NEAR(k1[300], PI / 2 / 4, 1e-12);  // the corner after the heading pi
  EXPECT_NEAR(k1[299], PI / 2 / 8, 1e-12);
  EXPECT_NEAR(k1[301], PI / 2 / 8, 1e-12);
  EXPECT_NEAR(k1[0], PI / 2 / 4, 1e-12);  // index -1 wraps to 399
  EXPECT_TRUE(curvature(Line{}, 24.0).empty());
}

TEST(Nearest, TiesAndScale) {
  struct Case {
    const char* name;
    std::vector<double> x, y;
    double qx, qy;
    size_t index;
    double distance;
  } cases[] = {
      {"equal distance keeps the lower index", {0, 10}, {0, 0}, 5, 0, 0, 5},
      {"equal distance, reversed points", {10, 0}, {0, 0}, 5, 0, 0, 5},
      {"a later strictly closer point wins", {3, 1, 1}, {0, 0, 0}, 0, 0, 1, 1},
      // Squares overflow to infinity for both points: a tie, and the distance is still exact.
      {"squares beyond the double range", {1e200, 2e200}, {0, 0}, 0, 0, 0, 1e200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line l;
    l.x = c.x, l.y = c.y, l.frac.assign(c.x.size(), 0.0), l.ds = 1;
    auto [i, d] = nearest(l, c.qx, c.qy);
    EXPECT_EQ(i, c.index);
    EXPECT_EQ(d, c.distance);
  }
}

// Distances and segment lengths are the correctly rounded norm (the compensated hypot, as
// CPython's math.hypot gives it): for (198.081, 202.427) that is 283.2185955935803, where the C
// library's hypot lands one ulp above.
TEST(Nearest, DistanceAndSegmentsAreTheCorrectlyRoundedNorm) {
  const double norm = 283.2185955935803;
  Line l;
  l.x = {0.0}, l.y = {0.0}, l.frac = {0.0}, l.ds = 1;
  EXPECT_EQ(nearest(l, -198.081, 202.427).second, norm);
  // Two points and a spacing beyond the loop: one point, and ds is the loop's length 2 × norm.
  std::vector<double> px = {0.0, 198.081}, py = {0.0, 202.427}, pf = {0.0, 0.5};
  auto line = resample(px, py, pf, 1000.0, 0.0);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  ASSERT_EQ(line->size(), 1u);
  EXPECT_EQ(line->ds, 2.0 * norm);
}

TEST(NpMinMax, NaNAndEquality) {
  EXPECT_TRUE(std::isnan(np_max(NaN, 1)));
  EXPECT_TRUE(std::isnan(np_max(1, NaN)));
  EXPECT_TRUE(std::isnan(np_min(1, NaN)));
  EXPECT_EQ(np_max(2, 1), 2);
  EXPECT_EQ(np_min(2, 1), 1);
  EXPECT_TRUE(std::signbit(np_max(-0.0, 0.0)));  // equality keeps the first
  EXPECT_FALSE(std::signbit(np_min(0.0, -0.0)));
}

TEST(Stale, FrozenSpeedRules) {
  struct Case {
    const char* name;
    double v;
    double seconds;
    double throttle;
    int brake_at;  // sample with the brake on, -1 for none
    bool frozen;
  } cases[] = {
      {"150 km/h for 2.0 s with the brake on in one sample", 150, 2.0, 0, 2, true},
      {"150 km/h for 1.5 s with the brake", 150, 1.5, 0, 2, false},
      {"260 km/h for 3 s at full throttle", 260, 3.0, 100, -1, false},
      {"260 km/h for 4 s at full throttle", 260, 4.0, 100, -1, true},
      {"200 km/h for 2 s at full throttle", 200, 2.0, 99, -1, true},
      {"200 km/h for 10 s at part throttle", 200, 10.0, 98, -1, false},
      {"50 km/h for 10 s with the brake", 50, 10.0, 100, 0, false},
      {"60 km/h is not above 60", 60, 10.0, 100, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Samples every 0.5 s over the stretch, between two different speeds.
    std::vector<double> s, v, thr;
    std::vector<bool> brake;
    s.push_back(-0.5), v.push_back(c.v + 7), thr.push_back(0), brake.push_back(false);
    int n = static_cast<int>(std::lround(c.seconds / 0.5)) + 1;
    for (int i = 0; i < n; ++i) {
      s.push_back(0.5 * i), v.push_back(c.v), thr.push_back(c.throttle), brake.push_back(i == c.brake_at);
    }
    s.push_back(c.seconds + 0.5), v.push_back(c.v - 7), thr.push_back(0), brake.push_back(false);
    EXPECT_EQ(stale(s, v, thr, brake), c.frozen);
  }
  // A qualifying run after a harmless one is still found; one sample is never a run.
  std::vector<double> s = {0, 1, 2, 3, 4, 5}, v = {100, 100, 120, 120, 120, 130}, thr = {0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(stale(s, v, thr, {false, false, false, true, false, false}));
  EXPECT_FALSE(stale(std::vector<double>{0}, std::vector<double>{200}, std::vector<double>{100}, {true}));
  EXPECT_FALSE(stale({}, {}, {}, {}));
}

// A car going round at a constant 0.01 laps per second, sampled every 250 ms from t0 for
// `seconds`, its lap fraction kept as the feed keeps it (f32).
std::vector<Row> lapping(const std::string& driver, int64_t t0_ms, double seconds, double pace = 0.01) {
  std::vector<Row> rows;
  for (int64_t t = 0; t <= static_cast<int64_t>(seconds * 1000); t += 250) {
    double c = 1.0 + pace * static_cast<double>(t) / 1000.0;
    auto lap = static_cast<int32_t>(std::floor(c));
    rows.push_back({driver, lap, t0_ms + t, 0.0f, 0.0f, static_cast<float>(c - lap)});
  }
  return rows;
}

TEST(GapAhead, TwoCarsAndPace) {
  // "2" follows "1" by 2.5 s at the same pace; "3" runs alone an hour later.
  std::vector<Row> rows = lapping("1", 0, 300);
  auto b = lapping("2", 2500, 300);
  rows.insert(rows.end(), b.begin(), b.end());
  auto alone = lapping("3", 3'600'000, 100);
  rows.insert(rows.end(), alone.begin(), alone.end());
  auto gaps = gap_ahead(table(rows), TOW_PACE);
  ASSERT_EQ(gaps.size(), rows.size());
  size_t finite = 0;
  for (size_t i = 0; i < gaps.size(); ++i) {
    SCOPED_TRACE(gaps.driver[i] + " " + std::to_string(gaps.utc[i]));
    if (gaps.driver[i] == "3") {
      EXPECT_EQ(gaps.gap_s[i], INF);
    } else if (gaps.driver[i] == "2" && gaps.utc[i] <= 300'000) {
      // The car ahead's fractions are f32: the time at a fraction is off by microseconds.
      EXPECT_NEAR(gaps.gap_s[i], 2.5, 1e-3);
      ++finite;
    } else if (gaps.driver[i] == "1" && gaps.utc[i] < 100'000) {
      EXPECT_EQ(gaps.gap_s[i], INF);  // nobody was there before it
    } else if (gaps.driver[i] == "1" && gaps.utc[i] > 100'000) {
      EXPECT_NEAR(gaps.gap_s[i], 97.5, 1e-3);  // "2" a lap earlier, once it had got there
    }
  }
  EXPECT_GT(finite, 1000u);
  ASSERT_TRUE(gaps.get("2", 102'500).has_value());
  EXPECT_NEAR(*gaps.get("2", 102'500), 2.5, 1e-3);
  EXPECT_FALSE(gaps.get("2", 1).has_value());

  // A car ahead at 0.8 of the pace counts only when the pace test is off.
  std::vector<Row> slow = lapping("1", 0, 300, 0.008);
  auto fast = lapping("2", 20'000, 100);
  slow.insert(slow.end(), fast.begin(), fast.end());
  auto towed = gap_ahead(table(slow), TOW_PACE);
  auto any = gap_ahead(table(slow), 0.0);
  auto at = [](const Gaps& g, int64_t utc) { return *g.get("2", utc); };
  EXPECT_EQ(at(towed, 50'000), INF);
  EXPECT_NEAR(at(any, 50'000), 12.5, 1e-3);  // "1" was at 0.30 at 37.5 s
}

TEST(GapAhead, DamagedRows) {
  std::vector<Row> rows = lapping("1", 0, 60);
  auto b = lapping("2", 2000, 60);
  b[10].frac = static_cast<float>(NaN);  // no entry, and the rest of the car unaffected
  b[20].utc = b[19].utc;                 // two samples, one key: the later one stays
  b[30].lap = std::nullopt;              // no lap: no entry
  rows.insert(rows.end(), b.begin(), b.end());
  rows.push_back({"3", 1, 5000, 0.0f, 0.0f, 0.1f});  // a car of three samples
  rows.push_back({"3", 1, 5250, 0.0f, 0.0f, 0.2f});
  rows.push_back({"3", 1, 5500, 0.0f, 0.0f, 0.3f});
  auto gaps = gap_ahead(table(rows), TOW_PACE);
  EXPECT_EQ(gaps.size(), rows.size() - 3);
  EXPECT_FALSE(gaps.get("2", b[10].utc).has_value());
  EXPECT_FALSE(gaps.get("2", b[30].utc).has_value());
  // The repeated key holds the later sample, a quarter second further on: 1.75 s.
  EXPECT_NEAR(*gaps.get("2", b[19].utc), 1.75, 2e-3);
  for (size_t i = 0; i < gaps.size(); ++i)
    if (gaps.driver[i] == "2" && gaps.utc[i] > 3000 && gaps.utc[i] < 60'000 && gaps.utc[i] != b[19].utc) {
      EXPECT_NEAR(gaps.gap_s[i], 2.0, 2e-3) << gaps.utc[i];
    }
}

TEST(DriverRuns, SplitsBySortedDriver) {
  auto t = table({{"2", 1, 30}, {"10", 1, 20}, {"2", 1, 10}, {"10", 1, 5}, {"2", 1, 10}});
  auto idx = by_driver_utc(t, [](size_t) { return true; });
  // "10" sorts before "2" as text; equal keys keep table order.
  EXPECT_EQ(idx, (std::vector<size_t>{3, 1, 2, 4, 0}));
  auto runs = driver_runs(t, idx);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[1].size(), 3u);
  EXPECT_TRUE(driver_runs(t, {}).empty());
  EXPECT_EQ(by_driver_utc(t, [](size_t i) { return i % 2 == 0; }), (std::vector<size_t>{2, 4, 0}));
}

}  // namespace
}  // namespace kvt::track
