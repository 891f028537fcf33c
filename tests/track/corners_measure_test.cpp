// Corner and straight measurements, brake gates and the layout's records on small hand-made
// fixtures: one car on a straight line with gates across it, speeds chosen per sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/codec.h"
#include "track/corners_segment.h"

namespace kvt::corners {
namespace {

// Drives one or two cars along the x axis through gates placed across it and checks the corner and
// straight measurements taken between those gates. Speed lists become sample rows, the rows become
// a column-wise telemetry table, and that table goes to the measuring functions with records and
// gates matched by position in their lists. Lap fraction is x / 1000 throughout, so a gate at x =
// 100 and a record fraction of 0.1 mean the same place. The later tests turn braking points into
// gate fractions, build the layout's records from detected corners and straights, and send the
// results through the codec and back.
constexpr double INF = std::numeric_limits<double>::infinity();

// Expected values are compared exactly, so the rows use small whole numbers that give exact
// results. "vertex beyond t2" is (t - 3)² sampled at 0, 1, 2: it opens upward, but its minimum at
// t = 3 lies outside the samples and is refused.
TEST(Vertex, HandWorkedParabolas) {
  struct Row {
    const char* name;
    double t0, t1, t2, y0, y1, y2;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"y = t² + 1", -1, 0, 1, 2, 1, 2, 1.0},
      {"y = t² on 0, 1, 2", 0, 1, 2, 0, 1, 4, 0.0},
      {"opens downward", -1, 0, 1, 0, 1, 0, std::nullopt},
      {"a straight line", 0, 1, 2, 1, 2, 3, std::nullopt},
      {"vertex beyond t2", 0, 1, 2, 9, 4, 1, std::nullopt},
      {"two equal times", 0, 0, 1, 1, 2, 3, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(vertex(r.t0, r.t1, r.t2, r.y0, r.y1, r.y2), r.want) << r.name;
  // Times -0.1, 0, 0.1 and speeds v + 1.01, v, v + 2: a = 150.5, b = 4.95, minimum v - b²/4a.
  auto m = vertex(-0.1, 0.0, 0.1, 101.01, 100.0, 102.0);
  ASSERT_TRUE(m);
  EXPECT_NEAR(*m, 100.0 - 4.95 * 4.95 / (4 * 150.5), 1e-9);
}

// One sample, with utc in milliseconds. A row given only time, position and speed is on lap 1 at
// full throttle without braking, so flat-out running is the default and a test changes just the
// field it is about.
struct S {
  int64_t utc;
  double x;
  std::optional<float> v;
  std::optional<int32_t> lap = 1;
  std::optional<int8_t> thr = 100;
  std::optional<bool> brake = false;
};

// Each row pushes one entry to every column, absent values included, because the columns are
// parallel and are read by row index. A column left out here would be shorter than the others.
telemetry::Tel table(const std::vector<S>& rows, const std::string& driver = "4") {
  telemetry::Tel t;
  for (const S& s : rows) {
    t.driver.push_back(driver);
    t.lap.push_back(s.lap);
    t.utc.push_back(s.utc);
    t.t.push_back(s.utc);
    t.speed.push_back(s.v);
    t.rpm.push_back(std::nullopt);
    t.gear.push_back(std::nullopt);
    t.throttle.push_back(s.thr);
    t.brake.push_back(s.brake);
    t.x.push_back(static_cast<float>(s.x));
    t.y.push_back(0.0f);
    t.z.push_back(std::nullopt);
    t.dist.push_back(std::nullopt);
    t.lap_dist.push_back(std::nullopt);
    // Ties fractions to positions: x = 150 becomes 0.15. The value is stored as a float, so tests
    // that derive results from it compare with a tolerance.
    t.lap_frac.push_back(static_cast<float>(s.x / 1000.0));
  }
  return t;
}

// The second pair is the unit vector along +x, the way the fixture cars drive.
Gate at(double x) { return {{x, 0.0}, {1.0, 0.0}}; }

CornerRec rec(int64_t n) {
  CornerRec r;
  r.corner = n;
  return r;
}

// Samples at x = 90, 100, ..., 210 every `dt` ms with speeds v[k] (entry gate at 100 and exit
// gate at 200 are hit exactly by the samples).
std::vector<S> pass(std::vector<float> v, int64_t dt = 100) {
  std::vector<S> out;
  for (size_t k = 0; k < v.size(); ++k) out.push_back({static_cast<int64_t>(k) * dt, 90.0 + 10.0 * k, v[k]});
  return out;
}

TEST(Measure, PairingWindowAndMinimum) {
  const std::vector<float> flat(13, 150.0f);
  struct Row {
    const char* name;
    int64_t dt;
    size_t rows;
  };
  // Entry at sample 1, exit at sample 11: ten steps.
  const Row rows[] = {{"exit exactly 30 s later", 3000, 1}, {"30.001 s later", 3001, 0}};
  for (const Row& r : rows)
    EXPECT_EQ(measure(table(pass(flat, r.dt)), std::vector{rec(1)}, std::vector{at(100)}, std::vector{at(200)}, nullptr).size(),
              r.rows)
        << r.name;

  struct MinRow {
    const char* name;
    float left, mid, right;
    bool refined;
  };
  // Refinement needs the lowest sample to be more than 1.0 km/h below both neighbours. In the
  // first row the right side is 2 below but the left is exactly 1.0, which is not enough.
  const MinRow mins[] = {
      {"1.0 km/h below both neighbours", 101.0f, 100.0f, 102.0f, false},
      {"1.01 km/h below", 101.01f, 100.0f, 102.0f, true},
  };
  for (const MinRow& r : mins) {
    std::vector<float> v(13, 150.0f);
    v[5] = r.left;
    v[6] = r.mid;
    v[7] = r.right;
    auto m = measure(table(pass(v)), std::vector{rec(3)}, std::vector{at(100)}, std::vector{at(200)}, nullptr);
    ASSERT_EQ(m.size(), 1u) << r.name;
    EXPECT_EQ(m[0].corner, 3);
    EXPECT_EQ(m[0].min_raw_kmh, 100.0);
    // The parabola through 101.01, 100, 102 bottoms out at 100 - 4.95² / 602, about 99.959, so a
    // margin of 0.03 proves refinement took place. The raw minimum stays at the sample's own 100.
    if (r.refined) EXPECT_LT(m[0].min_kmh, 100.0 - 0.03) << r.name;
    else EXPECT_EQ(m[0].min_kmh, 100.0) << r.name;
    EXPECT_EQ(m[0].entry_kmh, 150.0) << "on sample 1 the interpolation ends at its own speed";
  }
  {
    SCOPED_TRACE("minimum next to a sample without speed, or at the series' end, is not refined");
    std::vector<float> v(13, 150.0f);
    // The left neighbour is 50 km/h faster, so depth alone would allow refinement; the speed
    // removed from sample 7 is what prevents it.
    v[6] = 100.0f;
    auto rows = pass(v);
    rows[7].v.reset();
    auto m = measure(table(rows), std::vector{rec(1)}, std::vector{at(100)}, std::vector{at(200)}, nullptr);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].min_kmh, 100.0);
  }
}

TEST(Measure, ExitAtTheEntryTimeIsNotItsPair) {
  // Exit gate on the entry gate: the first exit crossing is at the entry's time; the car comes
  // round again 5 s later and crosses both once more.
  std::vector<S> rows;
  // Crosses x = 100 at 200 ms; the second loop does so at 5200 ms. Between them the position jumps
  // back from 120 to 80, which must not count as a crossing, or the pass would end before reaching
  // any 140 km/h sample.
  for (int k = 0; k < 5; ++k) rows.push_back({k * 100, 80.0 + 10.0 * k, 150.0f});
  for (int k = 0; k < 5; ++k) rows.push_back({5000 + k * 100, 80.0 + 10.0 * k, 140.0f});
  auto m = measure(table(rows), std::vector{rec(1)}, std::vector{at(100)}, std::vector{at(100)}, nullptr);
  ASSERT_EQ(m.size(), 1u) << "the second entry has no later exit";
  EXPECT_EQ(m[0].min_raw_kmh, 140.0) << "the pass runs to the next lap's crossing";
}

TEST(Measure, FlatGapsAndTheirAbsence) {
  std::vector<float> v(13, 200.0f);
  auto rows = pass(v);
  // Returns a default CMeas when nothing was measured, so a failed size check does not lead to
  // indexing an empty vector. The check is an EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  auto one = [&](const std::vector<S>& r, const Ahead* ahead) {
    auto m = measure(table(r), std::vector{rec(1)}, std::vector{at(100)}, std::vector{at(200)}, ahead);
    EXPECT_EQ(m.size(), 1u);
    return m.empty() ? CMeas{} : m[0];
  };
  EXPECT_EQ(one(rows, nullptr).flat, true);
  auto missing = rows;
  // `flat` has three states: a gap in the throttle data inside the pass makes it unknown, not
  // false. Sample 4 is at x = 130, well between the gates.
  missing[4].thr.reset();
  EXPECT_EQ(one(missing, nullptr).flat, std::nullopt) << "a missing throttle sample";
  auto braking = rows;
  braking[4].brake = true;
  EXPECT_EQ(one(braking, nullptr).flat, false);
  auto part = rows;
  // 98 is already too little throttle to count as flat.
  part[4].thr = 98;
  EXPECT_EQ(one(part, nullptr).flat, false);

  CMeas no_map = one(rows, nullptr);
  EXPECT_FALSE(no_map.ahead_s || no_map.start_ahead_s || no_map.stale) << "no gap map";

  Ahead ahead;
  for (const S& s : rows) {
    ahead.driver.push_back("4");
    ahead.utc.push_back(s.utc);
    // Rows match the telemetry by driver and utc. The pass runs from 100 to 1100 ms, so the 0.8 at
    // 500 ms is its smallest gap, against 1.5 elsewhere; the infinite gap at 0 ms lies before the
    // entry and affects only the lap's start value.
    ahead.gap_s.push_back(s.utc == 500 ? 0.8 : (s.utc == 0 ? INF : 1.5));
  }
  CMeas m = one(rows, &ahead);
  EXPECT_EQ(m.ahead_s, 0.8);
  EXPECT_EQ(m.start_ahead_s, std::nullopt) << "the lap's first sample has an infinite gap";
  EXPECT_EQ(m.stale, false);
  for (double& g : ahead.gap_s) g = INF;
  m = one(rows, &ahead);
  EXPECT_EQ(m.ahead_s, std::nullopt) << "no field ever holds an infinite gap";
}

StraightRec srec(int64_t n, double a, double b) {
  StraightRec s;
  s.straight = n;
  s.start_frac = a;
  s.end_frac = b;
  return s;
}

// The peak of 300 stands between 290 and 280, so a parabola through the three tops out at 300 + 25
// / 60, about 300.42. The time runs from the start gate to the brake gate, not to the end gate: x
// = 100 at 100 ms to x = 150 at 600 ms is 0.5 s.
TEST(MeasureStraights, WindowBrakeCrossingAndTopSpeed) {
  std::vector<float> v(13, 200.0f);
  v[6] = 300.0f;
  v[5] = 290.0f;
  v[7] = 280.0f;
  auto run = [&](std::vector<S> rows, std::optional<Gate> brake) {
    return measure_straights(table(rows), std::vector{srec(2, 0.1, 0.2)}, std::vector{at(100)}, std::vector{at(200)},
                             nullptr, std::vector{brake});
  };
  auto m = run(pass(v), at(150));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].straight, 2);
  EXPECT_EQ(m[0].top_raw_kmh, 300.0);
  EXPECT_GT(m[0].top_kmh, 300.0) << "refined: 10 km/h above both neighbours";
  ASSERT_TRUE(m[0].time_s);
  EXPECT_NEAR(*m[0].time_s, 0.5, 1e-12);
  EXPECT_EQ(m[0].v0_kmh, 200.0) << "the start crossing is exactly on the series' second sample";
  auto early = pass(v);
  // The start crossing falls on sample 1, which does have a speed, yet the start speed is still
  // absent: it is interpolated over the step from sample 0 and needs both ends.
  early[0].v.reset();
  EXPECT_EQ(run(early, at(150))[0].v0_kmh, std::nullopt) << "next to a sample without speed";

  // The samples run on to x = 210, so this brake crossing does exist, at about 1150 ms against the
  // end's 1100. The straight keeps its row and only the time is dropped.
  EXPECT_EQ(run(pass(v), at(205))[0].time_s, std::nullopt) << "brake crossing after the end crossing";
  EXPECT_EQ(run(pass(v), std::nullopt)[0].time_s, std::nullopt) << "no brake gate";
  // Straights have their own inclusive limit, twice that of corners: ten steps of 6000 ms are
  // kept, ten of 6001 ms are not.
  EXPECT_EQ(run(pass(v, 6000), at(150)).size(), 1u) << "60 s";
  EXPECT_EQ(run(pass(v, 6001), at(150)).size(), 0u) << "60.01 s";
}

// Both measurements from one pass over two cars' samples give what the two separate calls
// give, with a gap map whose infinite and NaN gaps the corner passes drop (the straights must
// still skip them themselves), and with either side of the layout absent.
TEST(MeasureAll, OnePassGivesBothMeasurements) {
  std::vector<float> v(13, 200.0f);
  v[6] = 300.0f;
  v[5] = 290.0f;
  v[7] = 280.0f;
  telemetry::Tel tel = table(pass(v), "16");
  std::vector<float> w(13, 150.0f);
  w[4] = 120.0f;
  const telemetry::Tel other = table(pass(w, 120), "4");
  // Appends one column to another. It has to be applied to every column of the table, or the
  // second car's rows would no longer line up.
  auto add = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  add(tel.driver, other.driver);
  add(tel.lap, other.lap);
  add(tel.utc, other.utc);
  add(tel.t, other.t);
  add(tel.speed, other.speed);
  add(tel.rpm, other.rpm);
  add(tel.gear, other.gear);
  add(tel.throttle, other.throttle);
  add(tel.brake, other.brake);
  add(tel.x, other.x);
  add(tel.y, other.y);
  add(tel.z, other.z);
  add(tel.dist, other.dist);
  add(tel.lap_dist, other.lap_dist);
  add(tel.lap_frac, other.lap_frac);
  Ahead ahead;
  for (size_t i = 0; i < tel.len(); ++i) {
    ahead.driver.push_back(tel.driver[i]);
    ahead.utc.push_back(tel.utc[i]);
    // Finite gaps occur at i = 2, 5, 8 and so on, with 0.5 + 0.1i seconds. One sample in three is
    // enough for each car to have a finite gap inside even the shorter straight from x = 120 to
    // 180.
    ahead.gap_s.push_back(i % 3 == 0 ? INF : (i % 3 == 1 ? std::nan("") : 0.5 + 0.1 * static_cast<double>(i)));
  }
  const std::vector<CornerRec> recs{rec(1), rec(2)};
  const std::vector<Gate> entry{at(100), at(130)}, exit{at(200), at(170)};
  const std::vector<StraightRec> straights{srec(1, 0.1, 0.2), srec(2, 0.12, 0.18)};
  const std::vector<Gate> start{at(100), at(120)}, end{at(200), at(180)};
  const std::vector<std::optional<Gate>> brake{at(150), std::nullopt};
  struct Row {
    const char* name;
    bool corners, straights;
  };
  const Row rows[] = {{"corners and straights", true, true}, {"corners only", true, false}, {"straights only", false, true}};
  for (const Row& r : rows) {
    // An absent side is an empty span of the same element type, which keeps both branches of the
    // conditional one type. The spans point into the named vectors above, so those must outlive
    // the calls.
    const auto span_if = [](bool on, const auto& list) { return on ? std::span(list) : std::span(list).first(0); };
    auto [c, m] = measure_all(tel, span_if(r.corners, recs), span_if(r.corners, entry), span_if(r.corners, exit),
                              span_if(r.straights, straights), span_if(r.straights, start),
                              span_if(r.straights, end), span_if(r.straights, brake), &ahead);
    EXPECT_EQ(c, measure(tel, span_if(r.corners, recs), span_if(r.corners, entry), span_if(r.corners, exit), &ahead))
        << r.name;
    EXPECT_EQ(m, measure_straights(tel, span_if(r.straights, straights), span_if(r.straights, start),
                                   span_if(r.straights, end), &ahead, span_if(r.straights, brake)))
        << r.name;
    EXPECT_EQ(c.size(), r.corners ? 4u : 0u) << r.name << ": two cars, two corners";
    EXPECT_EQ(m.size(), r.straights ? 4u : 0u) << r.name << ": two cars, two straights";
    for (const SMeas& s : m)
      EXPECT_TRUE(s.ahead_s && std::isfinite(*s.ahead_s)) << r.name << ": only finite gaps are near";
  }

  // The rows in reverse (out of driver and time order, and a driver seen again after another)
  // measure the same as in order.
  telemetry::Tel back = tel;
  auto flip = [](auto& col) { std::reverse(col.begin(), col.end()); };
  flip(back.driver);
  flip(back.lap);
  flip(back.utc);
  flip(back.t);
  flip(back.speed);
  flip(back.rpm);
  flip(back.gear);
  flip(back.throttle);
  flip(back.brake);
  flip(back.x);
  flip(back.y);
  flip(back.z);
  flip(back.dist);
  flip(back.lap_dist);
  flip(back.lap_frac);
  // After the reversal, exchanging the first and last rows puts one "16" row ahead of the "4" rows
  // and one "4" row behind the "16" rows, so each driver appears in two separate runs. Lap,
  // throttle and brake are equal in both rows and need no exchange.
  std::swap(back.driver[0], back.driver[back.len() - 1]);
  std::swap(back.utc[0], back.utc[back.len() - 1]);
  std::swap(back.x[0], back.x[back.len() - 1]);
  std::swap(back.speed[0], back.speed[back.len() - 1]);
  std::swap(back.lap_frac[0], back.lap_frac[back.len() - 1]);
  // The gap map keeps its original order, so equal results also require gaps to be looked up by
  // driver and time, not by row index.
  EXPECT_EQ(measure_all(back, recs, entry, exit, straights, start, end, brake, &ahead),
            measure_all(tel, recs, entry, exit, straights, start, end, brake, &ahead));
}

// Laps 1..n of one car over a 1000-fraction lap, braking from fraction `brake_at` (none: never).
telemetry::Tel brake_laps(int n, std::optional<double> brake_at) {
  std::vector<S> rows;
  int64_t t = 0;
  for (int lap = 1; lap <= n; ++lap)
    for (int k = 0; k < 200; ++k) {
      double f = k / 200.0;
      S s{t += 100, 1000.0 * f, static_cast<float>(300.0 - 200.0 * std::fabs(f - 0.38)), lap};
      if (brake_at && f >= *brake_at) s.brake = true;
      rows.push_back(s);
    }
  return table(rows);
}

TEST(BrakeFracs, SharesQuantileAndCounts) {
  LapSet ten, nine;
  for (int64_t l = 1; l <= 10; ++l) ten.insert({"4", l});
  for (int64_t l = 1; l <= 9; ++l) nine.insert({"4", l});
  auto tel = brake_laps(10, 0.4);
  // Straight 0.1 .. 0.5 of a 1000 m lap; the top speed comes at 0.38, so every lap's
  // share is (0.4 - 0.1) / 0.4 = 0.75; gate = 0.1 + 0.75 × 0.4 - 20 / 1000 = 0.38.
  auto b = brake_fracs(tel, ten, std::vector{srec(1, 0.1, 0.5)}, 1000.0);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(b[0]);
  EXPECT_NEAR(*b[0], 0.38, 1e-6);
  // The table still holds ten laps; only the lap set is smaller. Laps outside the set therefore
  // give no share, and nine shares are too few for a gate.
  EXPECT_EQ(brake_fracs(tel, nine, std::vector{srec(1, 0.1, 0.5)}, 1000.0)[0], std::nullopt) << "nine shares";
  // No brake application: share 1.0, as if braking at the end.
  auto never = brake_fracs(brake_laps(10, std::nullopt), ten, std::vector{srec(1, 0.1, 0.5)}, 1000.0);
  ASSERT_TRUE(never[0]);
  EXPECT_NEAR(*never[0], 0.48, 1e-6);
  // Timed stretch under 80 m: on 0.1 .. 0.2 the top speed is at its last sample (0.195),
  // braking there: 95 - 20 = 75 m.
  EXPECT_EQ(brake_fracs(brake_laps(10, 0.15), ten, std::vector{srec(1, 0.1, 0.2)}, 1000.0)[0], std::nullopt);
}

// Sets only the fractions, 0.01 either side of the apex; the distances in metres keep their
// defaults.
track::Corner corner(const char* kind, int64_t number, double apex) {
  track::Corner c;
  c.kind = kind;
  c.number = number;
  c.direction = "L";
  c.frac_start = apex - 0.01;
  c.frac_apex = apex;
  c.frac_end = apex + 0.01;
  return c;
}

track::Straight straight(std::optional<int64_t> after, double len, double a = 0.1, double b = 0.2) {
  track::Straight s;
  s.after = after;
  s.frac_start = a;
  s.frac_end = b;
  s.length_m = len;
  return s;
}

TEST(Layout, RecordsAndListedStraights) {
  // Corners and bends are merged by apex fraction: 0.1, 0.3, 0.3, 0.6. The record number runs over
  // the merged list, while the label keeps the kind's letter and its own number, so record 3 is
  // B2.
  auto recs = records({corner("corner", 1, 0.3), corner("corner", 2, 0.6)},
                      {corner("bend", 1, 0.1), corner("bend", 2, 0.3)}, 4000.0);
  ASSERT_EQ(recs.size(), 4u);
  const char* labels[] = {"B1", "C1", "B2", "C2"};
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].corner, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(recs[i].label, labels[i]) << "a corner before a bend on one apex fraction";
    EXPECT_EQ(recs[i].line_length_m, 4000.0);
  }
  // A length of 150.0 is kept and 149.9 is dropped, as is the straight that follows no corner,
  // despite its 5000 m. Numbers are given after this selection, so the straight after C3 becomes
  // number 2.
  auto ss = listed({straight(1, 150.0), straight(2, 149.9), straight(3, 900.0, 0.95, 0.05), straight(std::nullopt, 5000.0)});
  ASSERT_EQ(ss.size(), 2u);
  EXPECT_EQ(ss[0].straight, 1);
  EXPECT_EQ(ss[0].after, "C1");
  EXPECT_EQ(ss[1].straight, 2);
  EXPECT_EQ(ss[1].after, "C3");
  EXPECT_LT(ss[1].end_frac, ss[1].start_frac) << "over the finish line";
  EXPECT_EQ(ss[1].brake_frac, std::nullopt);
}

TEST(Codec, SegmentAndMiniSectorsRoundTrip) {
  Segment s;
  s.corners = records({corner("corner", 1, 0.3)}, {corner("bend", 1, 0.1)}, 4304.5);
  // Index 1 is the corner: the bend's apex at 0.1 sorts ahead of it.
  s.corners[1].turns = {4, 5};
  s.corners[1].name = "Peraltada";
  s.straights = listed({straight(1, 800.0)});
  s.straights[0].brake_frac = 0.18;
  // Mixes present, absent and false optionals, so the round trip fails if the codec confuses
  // "unknown" with false.
  s.cmeas.push_back({"10", 3, 2, 120.5, 80.25, 80.5, std::nullopt, true, 0.7, std::nullopt, false});
  s.smeas.push_back({"2", 4, 1, 330.1, 329.0, std::nullopt, 9.5, 210.0});
  std::string bytes = grid::codec::encode(s);
  auto back = grid::codec::decode<Segment>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Encoding the decoded value must reproduce the same bytes, which also catches differences that
  // the type's equality might not see.
  EXPECT_EQ(grid::codec::encode(*back), bytes);
  EXPECT_FALSE(grid::codec::decode<Segment>(bytes.substr(0, bytes.size() - 1))) << "a short input";

  grid::codec::Minisectors ms = minisectors::Profile{{{"1", 0, 5, 4.2, 0.01, -0.05}}, {{"1", 1, 3}}};
  std::string mb = grid::codec::encode(ms);
  auto mback = grid::codec::decode<grid::codec::Minisectors>(mb);
  ASSERT_TRUE(mback);
  EXPECT_EQ(*mback, ms);
  EXPECT_EQ(grid::codec::encode(*mback), mb);
}

}  // namespace
}  // namespace kvt::corners
