// The lap-bound step on hand-made traces: interpolation, the finish line's probes, crossings,
// snapping, bounds across missing laps, distances and the clean-lap checks.
#include "tables/telemetry_laps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace kvt::telemetry {
namespace {

constexpr int64_t BASE = 1000000;

// Rows of cars given as (driver, u, x, y, dist); other channels empty.
struct Row {
  std::string driver;
  int64_t u;
  std::optional<double> x, y;
  double dist;
};

Car make_car(const std::vector<Row>& rows) {
  Car c;
  for (const Row& r : rows) {
    c.driver.push_back(r.driver);
    c.u.push_back(r.u);
    c.x.push_back(r.x);
    c.y.push_back(r.y);
    c.z.push_back(0.0);
    c.dist.push_back(r.dist);
    c.speed.push_back(200.0);
    c.rpm.emplace_back();
    c.gear.emplace_back();
    c.throttle.emplace_back();
    c.brake.emplace_back();
  }
  return c;
}

// A car passing x = 0 heading +x at each time in `ends` (UTC ms): rows 1000 ms before, at and
// after, at x = -half, 0 and +half, with y = `y`; distance grows 100 m a row.
std::vector<Row> passes(const std::string& driver, const std::vector<int64_t>& ends, double half = 20.0,
                        double y = 0.0) {
  std::vector<Row> rows;
  double d = 0.0;
  for (int64_t e : ends)
    for (int k = -1; k <= 1; ++k) {
      rows.push_back({driver, e + k * 1000, k * half, y, d});
      d += 100.0;
    }
  return rows;
}

LapMark mark(std::string driver, int64_t lap, std::optional<int64_t> t_start, int64_t t_end,
             std::optional<double> lap_time = std::nullopt, bool clean = false) {
  return {std::move(driver), lap, t_start, t_end, lap_time, clean};
}

TEST(At, Interpolation) {
  std::vector<int64_t> t = {0, 10, 10, 20, 30, 40};
  std::vector<std::optional<double>> v = {0.0, 1.0, 3.0, std::nullopt, 5.0, 6.0};
  struct Case {
    const char* name;
    RowRange run;
    double u;
    std::optional<double> want;
  } cases[] = {
      {"empty run", {2, 2}, 10, std::nullopt},
      {"before the first time", {0, 6}, -0.5, std::nullopt},
      {"after the last time", {0, 6}, 40.5, std::nullopt},
      {"first time", {0, 6}, 0, 0.0},
      {"last time", {0, 6}, 40, 6.0},
      {"between", {0, 2}, 2.5, 0.25},
      {"present then absent gives the present", {2, 6}, 15, 3.0},
      {"absent then present gives the present", {3, 6}, 25, 5.0},
      {"one row", {4, 5}, 30, 5.0},
      {"within a sub-run", {4, 6}, 35, 5.5},
  };
  for (const Case& c : cases) EXPECT_EQ(at(t, v, c.run, c.u), c.want) << c.name;
  // Equal times: w = 0 takes the left value.
  std::vector<int64_t> same = {5, 5};
  std::vector<double> dv = {1.0, 9.0};
  EXPECT_EQ(at(same, dv, {0, 2}, 5.0), 1.0);
}

TEST(FinishLine, NeedsFiveUsableEnds) {
  for (size_t n : {4u, 5u}) {
    std::vector<int64_t> ends;
    std::vector<LapMark> laps;
    for (size_t k = 0; k < n; ++k) {
      ends.push_back(BASE + 100000 * static_cast<int64_t>(k + 1));
      laps.push_back(mark("1", static_cast<int64_t>(k + 1), k ? std::nullopt : std::optional<int64_t>(0),
                          100000 * static_cast<int64_t>(k + 1)));
    }
    Car car = make_car(passes("1", ends));
    auto e = lap_ends(laps, BASE, car, groups(car.driver));
    auto line = finish_line(car, e);
    if (n == 4) {
      EXPECT_FALSE(line.has_value());
      auto lb = lap_bounds(laps, BASE, car, groups(car.driver));
      EXPECT_EQ(lb.note, "finish line not found; lap ends use TimingData times");
      EXPECT_EQ(lb.laps_unsnapped, 4u);
    } else {
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(*line, (Line{0.0, 0.0, 1.0, 0.0}));
    }
  }
}

TEST(FinishLine, ProbesLongerThanFiveMetres) {
  // Four ends with a long probe pair and one whose pair is 5.0 m (not used) or 5.01 m (used):
  // rows +-half at +-1000 ms give probes +-half / 2 at +-500 ms.
  for (double half : {5.0, 5.01}) {
    std::vector<Row> rows = passes("1", {BASE + 1000, BASE + 10000, BASE + 20000, BASE + 30000});
    for (Row r : passes("2", {BASE + 5000}, half)) rows.push_back(r);
    Car car = make_car(rows);
    std::vector<LapMark> laps = {mark("1", 1, 0, 1000), mark("1", 2, {}, 10000), mark("1", 3, {}, 20000),
                                 mark("1", 4, {}, 30000), mark("2", 1, 0, 5000)};
    auto line = finish_line(car, lap_ends(laps, BASE, car, groups(car.driver)));
    EXPECT_EQ(line.has_value(), half > 5.0) << half;
  }
}

TEST(FinishLine, CentreIsTheMedianAndDirectionTheNearSum) {
  // Ends at y = 0, 10, 20, 30 and one 400 m away: the centre is (0, 20); the far one's
  // direction (+y) is left out, the near ones' (+x) give the direction.
  std::vector<Row> rows;
  int64_t e = BASE;
  for (double y : {0.0, 10.0, 20.0, 30.0}) {
    for (Row r : passes("1", {e += 10000}, 20.0, y)) rows.push_back(r);
  }
  for (Row r : passes("1", {e += 10000}, 20.0, 40.0)) rows.push_back({r.driver, r.u, 400.0, 40.0 + *r.x, r.dist});
  Car car = make_car(rows);
  std::vector<LapMark> laps;
  for (int k = 1; k <= 5; ++k) laps.push_back(mark("1", k, k == 1 ? std::optional<int64_t>(0) : std::nullopt, k * 10000));
  auto line = finish_line(car, lap_ends(laps, BASE, car, groups(car.driver)));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, (Line{0.0, 20.0, 1.0, 0.0}));
}

TEST(Crossings, DirectionSideAndGaps) {
  const Line line{0.0, 0.0, 1.0, 0.0};
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<double> want;
  } cases[] = {
      {"forward", {{"1", 0, -10.0, 0.0, 0}, {"1", 1000, 30.0, 0.0, 0}}, {250.0}},
      {"onto the line counts", {{"1", 0, -10.0, 0.0, 0}, {"1", 1000, 0.0, 0.0, 0}}, {1000.0}},
      {"off the line does not", {{"1", 0, 0.0, 0.0, 0}, {"1", 1000, 10.0, 0.0, 0}}, {}},
      {"backward", {{"1", 0, 10.0, 0.0, 0}, {"1", 1000, -10.0, 0.0, 0}}, {}},
      {"59.9 m to the side", {{"1", 0, -10.0, 59.9, 0}, {"1", 1000, 10.0, 59.9, 0}}, {500.0}},
      {"60 m to the side", {{"1", 0, -10.0, 60.0, 0}, {"1", 1000, 10.0, 60.0, 0}}, {}},
      {"60 m before only", {{"1", 0, -10.0, -60.0, 0}, {"1", 1000, 10.0, 0.0, 0}}, {}},
      {"a gap forgets the previous",
       {{"1", 0, -10.0, 0.0, 0}, {"1", 500, std::nullopt, 0.0, 0}, {"1", 1000, 10.0, 0.0, 0}},
       {}},
      {"two laps",
       {{"1", 0, -10.0, 0.0, 0}, {"1", 1000, 10.0, 0.0, 0}, {"1", 2000, -10.0, 0.0, 0}, {"1", 2500, 30.0, 0.0, 0}},
       {500.0, 2125.0}},
  };
  for (const Case& c : cases) {
    Car car = make_car(c.rows);
    EXPECT_EQ(crossings(car, {0, car.u.size()}, line), c.want) << c.name;
  }
}

// Five cars' laps give a line at x = 0 heading +x; car "7" then carries the case.
struct Snap {
  std::vector<Row> rows;
  std::vector<LapMark> laps;
  Snap() {
    for (int k = 1; k <= 5; ++k) {
      std::string d = "9" + std::to_string(k);
      for (Row r : passes(d, {BASE + 50000})) rows.push_back(r);
      laps.push_back(mark(d, 1, 0, 50000));
    }
  }
  LapBounds run() {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return std::tie(a.driver, a.u) < std::tie(b.driver, b.u); });
    Car car = make_car(rows);
    return lap_bounds(laps, BASE, car, groups(car.driver));
  }
};

TEST(Snapping, Window) {
  struct Case {
    const char* name;
    int64_t before, after;  // car "7" goes from x -1 to +1 between these stream times
    int64_t end;            // its lap 1 end, stream ms
    bool snapped;
  } cases[] = {
      {"6000 after snaps", 20000, 20002, 26001, true},    // crossing at 20001
      {"6000 before snaps", 20000, 20002, 14001, true},
      {"6000.5 does not", 20000, 20001, 26001, false},    // crossing at 20000.5
  };
  for (const Case& c : cases) {
    Snap s;
    s.rows.insert(s.rows.end(), {{"7", BASE + 10000, -1.0, 0.0, 0.0}, {"7", BASE + c.before, -1.0, 0.0, 1.0},
                                 {"7", BASE + c.after, 1.0, 0.0, 2.0}, {"7", BASE + 40000, 1.0, 0.0, 3.0}});
    const double cross = BASE + (c.before + c.after) / 2.0;
    s.laps.push_back(mark("7", 1, 10000, c.end));
    LapBounds lb = s.run();
    ASSERT_FALSE(lb.note.has_value()) << c.name;
    ASSERT_EQ(lb.bounds.front().driver, "7") << c.name;  // "7" sorts before "91"
    const Bound& b = lb.bounds.front();
    EXPECT_EQ(b.start, BASE + 10000.0) << c.name;
    EXPECT_EQ(b.end, c.snapped ? cross : static_cast<double>(BASE + c.end)) << c.name;
    EXPECT_EQ(lb.laps_snapped, 5u + (c.snapped ? 1 : 0)) << c.name;
    EXPECT_EQ(lb.laps_unsnapped, c.snapped ? 0u : 1u) << c.name;
  }
}

TEST(Snapping, EquallyCloseTakesTheEarlier) {
  Snap s;
  // Crossings at BASE + 10000 and BASE + 14000; the lap ends at BASE + 12000.
  for (Row r : passes("7", {BASE + 10000, BASE + 14000})) s.rows.push_back(r);
  s.laps.push_back(mark("7", 1, 0, 12000));
  LapBounds lb = s.run();
  ASSERT_EQ(lb.bounds.front().driver, "7");
  EXPECT_EQ(lb.bounds.front().end, BASE + 10000.0);
  EXPECT_EQ(lb.laps_snapped, 6u);
}

TEST(Bounds, MissingLapsAndStarts) {
  Snap s;
  // "5" starts its facts at lap 5; "6" has lap 1 without a start; "8" skips lap 3.
  s.laps.push_back(mark("5", 5, 1000, 3000));
  s.laps.push_back(mark("5", 6, {}, 5000));
  s.laps.push_back(mark("6", 1, {}, 3000));
  s.laps.push_back(mark("6", 2, {}, 5000));
  s.laps.push_back(mark("8", 4, {}, 9000));  // out of order in the input
  s.laps.push_back(mark("8", 1, 0, 3000));
  s.laps.push_back(mark("8", 2, {}, 5000));
  LapBounds lb = s.run();
  std::vector<std::tuple<std::string, int64_t, double, double>> got;
  for (const Bound& b : lb.bounds)
    if (b.driver[0] != '9') got.emplace_back(b.driver, b.lap, b.start, b.end);
  const double B = BASE;
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, int64_t, double, double>>{
                     {"5", 6, B + 3000, B + 5000},
                     {"6", 2, B + 3000, B + 5000},
                     {"8", 1, B + 0, B + 3000},
                     {"8", 2, B + 3000, B + 5000},
                     {"8", 4, B + 5000, B + 9000}}));
  // Cars without samples have no distances.
  for (const Bound& b : lb.bounds)
    if (b.driver[0] != '9') { EXPECT_FALSE(b.dist_start || b.dist_end); }
  EXPECT_EQ(lb.laps_unsnapped, 7u);
}

TEST(Bounds, CleanLapChecks) {
  Snap s;
  // Car "7": crossings at +10000, +20000, +30000 with distances 100, 400, 700 there.
  for (Row r : passes("7", {BASE + 10000, BASE + 20000, BASE + 30000})) s.rows.push_back(r);
  s.laps.push_back(mark("7", 1, 10000, 10100));
  s.laps.push_back(mark("7", 2, {}, 19900, 9.7, true));   // error |10000 - 9700| = 300
  s.laps.push_back(mark("7", 3, {}, 30000, std::nullopt, true));  // length only
  LapBounds lb = s.run();
  // The five probe cars have no clean laps; of "7", laps 2 and 3 are clean.
  EXPECT_EQ(lb.lap_length_m, 300.0);
  EXPECT_EQ(lb.lap_time_error_ms, 300.0);
  EXPECT_EQ(lb.line_jitter_ms, 0.0);  // lags 0 x5, 100, 100, 0: median 0

  Snap none;
  for (Row r : passes("7", {BASE + 10000, BASE + 20000})) none.rows.push_back(r);
  none.laps.push_back(mark("7", 1, 10000, 10000));
  none.laps.push_back(mark("7", 2, {}, 20000, std::nullopt, true));
  LapBounds nl = none.run();
  EXPECT_EQ(nl.lap_length_m, 300.0);
  EXPECT_FALSE(nl.lap_time_error_ms.has_value());
}

TEST(Bounds, JitterIsTheRoundedMedianLag) {
  // Lags 0 (the five probe cars), 333 and 334: the median of seven is 0.
  Snap s;
  for (Row r : passes("7", {BASE + 10000, BASE + 20000})) s.rows.push_back(r);
  s.laps.push_back(mark("7", 1, 0, 10333));
  s.laps.push_back(mark("7", 2, {}, 19666));
  LapBounds lb = s.run();
  EXPECT_EQ(lb.line_jitter_ms, 0.0);
  EXPECT_EQ(lb.laps_snapped, 7u);

  // Car "7" alone, its ends 10..60 ms after each pass: the probes put the centre at the
  // median of x = 0.2..1.2 m, 0.7 m down the road, so every crossing is 35 ms after its pass
  // (20 m/s) and the lags are 25, 15, 5, 5, 15, 25 up to float noise: 15.0 once rounded.
  Snap t;
  t.laps.clear();
  t.rows.clear();
  std::vector<int64_t> passes_at;
  for (int k = 1; k <= 6; ++k) passes_at.push_back(BASE + k * 10000);
  for (Row r : passes("7", passes_at)) t.rows.push_back(r);
  for (int k = 1; k <= 6; ++k)
    t.laps.push_back(mark("7", k, k == 1 ? std::optional<int64_t>(0) : std::nullopt, k * 10000 + k * 10));
  LapBounds lt = t.run();
  EXPECT_EQ(lt.laps_snapped, 6u);
  EXPECT_EQ(lt.line_jitter_ms, 15.0);
}

}  // namespace
}  // namespace kvt::telemetry
