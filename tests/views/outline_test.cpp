/*
 * Builds small laps and telemetry tables in memory, runs outline() on them and checks which lap
 * becomes the reference and what its points hold. The of() helper joins the two steps, and at()
 * reads one number out of a resulting point. Most cases start from a straight lap of 270 fixes and
 * change one thing, so a different result can be put down to that change. The rejection tests
 * expect no outline or a slower lap; the others compare single elements of the points.
 */
#include "views/outline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "views/view_tables.h"

namespace kvt::views {
namespace {

using testing::Fix;
using testing::LapRow;
using testing::laps_table;
using testing::straight_lap;
using testing::telemetry_table;

// Gives nullopt when no lap qualifies, so callers assert on the result before they read its
// fields.
std::optional<Outline> of(const std::vector<LapRow>& laps, const std::vector<Fix>& fixes) {
  return outline(laps_table(laps), telemetry_table(fixes));
}

// Element k of point i: 0 is x, 1 is y, 2 the averaged height, 3 the speed and 4 the lap fraction.
double at(const Outline& o, size_t i, size_t k) { return o.points.at(i).as_arr().at(k).number(); }

// At 90 s the density rule asks for 3 * 90 = 270 fixes, the count the other tests use. At 2 s it
// would ask for only 6, so the floor of 10 decides.
TEST(Outline, DensityAndLeastFixes) {
  struct Case {
    double lap_time;
    size_t fixes;
    bool found;
  } cases[] = {
      {90, 269, false}, {90, 270, true},  // 3 valid fixes per second of lap time
      {2, 9, false},    {2, 10, true},    // and never fewer than 10
  };
  for (const Case& c : cases) {
    auto o = of({{.lap_time = c.lap_time}}, straight_lap("1", 1, c.fixes));
    ASSERT_EQ(o.has_value(), c.found) << c.lap_time << " s, " << c.fixes;
    if (!o) continue;
    EXPECT_EQ(o->points.size(), c.fixes);
    EXPECT_EQ(o->driver, "1");
    EXPECT_EQ(o->tla, "AAA");
    EXPECT_EQ(o->lap, 1);
    EXPECT_EQ(o->lap_time, c.lap_time);
  }
}

TEST(Outline, LapTimesAtOrBelowZeroAreNoCandidates) {
  // NaN compares false with everything, so a check that only rejects values <= 0 would let it
  // through.
  for (double bad : {0.0, -1.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    // Without fixes such a lap would pass the density test and win the sort.
    auto o = of({{.driver = "9", .lap_time = bad}, {.driver = "1", .lap_time = 90}}, straight_lap("1", 1, 270));
    ASSERT_TRUE(o) << bad;
    EXPECT_EQ(o->driver, "1") << bad;
    EXPECT_EQ(o->points.size(), 270u);
  }
}

TEST(Outline, NoCleanLap) {
  struct Case {
    LapRow row;
  } cases[] = {{{.lap_time = std::nullopt}}, {{.pit_in = true}}, {{.pit_out = true}},
               {{.pit_in = std::nullopt}},   {{.driver = std::nullopt}}, {{.lap = std::nullopt}}};
  // Each row differs from the default clean lap in one field. An unknown pit flag counts against
  // the lap just as a true one does.
  for (const Case& c : cases) EXPECT_FALSE(of({c.row}, straight_lap("1", 1, 270)));
}

TEST(Outline, GapOver120MetresRejectsTheCandidate) {
  struct Case {
    double gap_m;
    int64_t reference;
  } cases[] = {{120.0, 1}, {121.0, 2}};
  for (const Case& c : cases) {
    std::vector<Fix> fixes = straight_lap("1", 1, 270);
    // Fixes are 10 m apart, so moving fix 100 and all later ones by gap_m - 10 opens a single gap
    // of exactly gap_m. The limit itself, 120, still passes.
    for (size_t i = 100; i < fixes.size(); ++i) *fixes[i].x += c.gap_m - 10.0;
    for (Fix f : straight_lap("1", 2, 270, 100000)) fixes.push_back(f);
    // Lap 1 is faster and wins unless its gap rejects it; only then does lap 2 get its turn.
    auto o = of({{.lap = 1, .lap_time = 80}, {.lap = 2, .lap_time = 90}}, fixes);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->lap, c.reference) << c.gap_m;
  }
}

TEST(Outline, AllZeroFixIsIgnoredButZEqualFiveCounts) {
  struct Case {
    double z;
    size_t points;
  } cases[] = {{0.0, 270}, {5.0, 271}};
  for (const Case& c : cases) {
    std::vector<Fix> fixes = straight_lap("1", 1, 270);
    // Placed 10 m before the first fix, so the gap rule stays out of it and only the point count
    // can change.
    fixes.insert(fixes.begin(), Fix{.t = -100, .x = 0.0, .y = 0.0, .z = c.z, .lap_frac = 0.0});
    auto o = of({{}}, fixes);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->points.size(), c.points) << c.z;
  }
}

TEST(Outline, NonFiniteCoordinatesAreNoFixes) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), inf, -inf}) {
    std::vector<Fix> fixes = straight_lap("1", 1, 270);
    fixes.push_back(Fix{.t = 27000, .x = bad, .y = 0.0, .lap_frac = 0.5});
    fixes.push_back(Fix{.t = 27100, .x = 10.0, .y = bad, .lap_frac = 0.5});
    fixes.push_back(Fix{.t = 27200, .x = 10.0, .y = 0.0, .z = bad, .lap_frac = 0.5});
    auto o = of({{}}, fixes);
    ASSERT_TRUE(o) << bad;
    EXPECT_EQ(o->points.size(), 270u);
    *fixes[0].x = bad;  // now 269 valid fixes: too thin
    // The table still has 272 rows here; the density rule must count the valid ones alone.
    EXPECT_FALSE(of({{}}, fixes)) << bad;
  }
}

// Fix 100 of the reference lap (at x = 1010) with neighbours of another clean lap at these
// lateral offsets and heights; the lap's own fix (offset 0, height 1) is among them.
TEST(Outline, NeighboursMedianOffsetAndHeight) {
  struct Case {
    std::vector<double> offsets, heights;
    double y, z_mean;  // point 100's y and five-fix mean height
  } cases[] = {
      // 6 offsets -1, -0.5, 0, 0.2, 0.4, 2: index 3 (0.2), not the mean of the middle two;
      // heights 1, 5, 6, 7, 8, 9: 7, so the mean over five fixes is (1 + 1 + 7 + 1 + 1) / 5.
      {{-1, -0.5, 0.2, 0.4, 2}, {5, 6, 7, 8, 9}, 0.2, 2.2},
      // 4 neighbours in all: the fix keeps its own x, y and z.
      {{-1, -0.5, 2}, {5, 6, 7}, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<Fix> fixes = straight_lap("1", 1, 270);
    // The shared lap fraction puts these fixes beside fix 100. Five fixes are far too few for
    // driver 2's lap to be the reference, yet they still count as neighbours.
    for (size_t k = 0; k < c.offsets.size(); ++k)
      fixes.push_back(Fix{.driver = "2", .t = static_cast<int64_t>(k), .x = 1010.0, .y = c.offsets[k],
                          .z = c.heights[k], .lap_frac = 100.0 / 270});
    auto o = of({{}, {.driver = "2", .lap_time = 100}}, fixes);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->driver, "1");
    EXPECT_EQ(at(*o, 100, 0), 1010.0);
    EXPECT_EQ(at(*o, 100, 1), c.y);
    EXPECT_EQ(at(*o, 100, 2), c.z_mean);
    // A neighbour's height enters the means of the fixes two either side.
    EXPECT_EQ(at(*o, 98, 2), c.z_mean);
    // The window of point 97 ends at fix 99, so it misses the changed height.
    EXPECT_EQ(at(*o, 97, 2), 1.0);
  }
}

TEST(Outline, HeightMeanWrapsAroundTheLap) {
  std::vector<Fix> fixes = straight_lap("1", 1, 270);
  for (size_t i = 0; i < fixes.size(); ++i) fixes[i].z = static_cast<double>(i);
  auto o = of({{}}, fixes);
  ASSERT_TRUE(o);
  // 540 / 5 = 108, where a window cut off at the start would give 1.
  EXPECT_EQ(at(*o, 0, 2), (268.0 + 269 + 0 + 1 + 2) / 5);
  EXPECT_EQ(at(*o, 269, 2), (267.0 + 268 + 269 + 0 + 1) / 5);
}

TEST(Outline, NullSpeedIsANullElement) {
  std::vector<Fix> fixes = straight_lap("1", 1, 270);
  // A missing speed does not drop the fix, so the later points keep their indexes.
  fixes[5].speed = std::nullopt;
  fixes[6].speed = 201.26;
  auto o = of({{}}, fixes);
  ASSERT_TRUE(o);
  const json::Array& p = o->points[5].as_arr();
  EXPECT_TRUE(p[3].is_null());
  for (size_t k : {0, 1, 2, 4}) EXPECT_TRUE(p[k].is_number()) << k;
  EXPECT_EQ(at(*o, 6, 3), 201.3);
  EXPECT_EQ(at(*o, 6, 4), 0.0222);  // 6 / 270 to 4 decimals
}

TEST(Outline, EqualLapTimesInLapsRowOrder) {
  std::vector<Fix> fixes = straight_lap("1", 1, 270);
  for (Fix f : straight_lap("2", 1, 270, 100000)) fixes.push_back(f);
  for (const char* first : {"1", "2"}) {
    // Compares as std::string, since == on two char pointers would compare addresses.
    std::string second = first == std::string("1") ? "2" : "1";
    auto o = of({{.driver = first, .tla = "FST"}, {.driver = second, .tla = std::nullopt}}, fixes);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->driver, first);
    EXPECT_EQ(o->tla, "FST");
  }
}

TEST(Outline, MissingColumnGivesNone) {
  pq::Table laps = laps_table({{}});
  pq::Table tel = telemetry_table(straight_lap("1", 1, 270));
  ASSERT_TRUE(outline(laps, tel));
  // Relies on lap_frac being the last column telemetry_table adds; the call above shows that the
  // tables work before the rename.
  tel.names[tel.names.size() - 1] = "renamed";  // lap_frac
  EXPECT_FALSE(outline(laps, tel));
}

}  // namespace
}  // namespace kvt::views
