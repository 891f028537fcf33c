// Corner, bend and straight detection on staged curvature lists along a straight line of
// 2 m points: no peaks on a circle or a straight, the plateau, merging at the 0.7 dip,
// opposite signs, the angle limit, extents across the line's start and round a whole lap,
// bends on a corner's bounds, straights, and NaN curvature.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "numerics/py.h"
#include "testing/synthetic_circuit.h"
#include "track/corners.h"

namespace kvt::track {
namespace {

// n points 2 m apart; only ds, the count and the fractions matter to corners().
Line flat(size_t n) {
  Line l;
  for (size_t i = 0; i < n; ++i) {
    l.x.push_back(2.0 * static_cast<double>(i));
    l.y.push_back(0.0);
    l.frac.push_back(static_cast<double>(i) / static_cast<double>(n));
  }
  l.ds = 2.0;
  return l;
}

// Curvature zero except the given runs: index -> value.
std::vector<double> staged(size_t n, const std::vector<std::tuple<size_t, size_t, double>>& runs) {
  std::vector<double> k(n, 0.0);
  for (auto [from, to, v] : runs)
    for (size_t i = from; i <= to; ++i) k[i % n] = v;
  return k;
}

std::vector<double> apexes(const std::vector<Corner>& cs) {
  std::vector<double> out;
  for (const Corner& c : cs) out.push_back(c.s_apex);
  return out;
}

TEST(Corners, NoPeak) {
  Line l = flat(400);
  EXPECT_TRUE(corners(l, std::vector<double>(400, 0.01)).empty()) << "a circle";
  EXPECT_TRUE(corners(l, std::vector<double>(400, -0.02)).empty()) << "a circle turning right";
  EXPECT_TRUE(corners(l, std::vector<double>(400, 0.0)).empty()) << "a straight";
  EXPECT_TRUE(corners(l, staged(400, {{100, 110, 0.0039}})).empty()) << "above 250 m";
  EXPECT_TRUE(corners(Line{}, {}).empty());
}

TEST(Corners, PlateauOfFour) {
  // 0.03 on 50..53 between shoulders of 0.005 (below 0.35 of the peak): the peak is 51, the
  // extent 50..53, the apex the middle of the span rounded down: 51.
  Line l = flat(200);
  auto cs = corners(l, staged(200, {{40, 49, 0.005}, {50, 53, 0.03}, {54, 63, 0.005}}));
  ASSERT_EQ(cs.size(), 1u);
  const Corner& c = cs[0];
  EXPECT_EQ(c.number, 1);
  EXPECT_EQ(c.direction, "L");
  EXPECT_EQ(c.kind, "corner");
  EXPECT_EQ(c.s_start, 100.0);
  EXPECT_EQ(c.s_apex, 102.0);
  EXPECT_EQ(c.s_end, 106.0);
  EXPECT_EQ(c.frac_apex, 51.0 / 200);
  EXPECT_EQ(c.length_m, 8.0);
  EXPECT_DOUBLE_EQ(c.radius_m, 1 / 0.03);
  EXPECT_DOUBLE_EQ(c.angle_deg, 13.750987083139757);  // degrees(4 * 0.03 * 2)
  EXPECT_TRUE(c.turns.empty());
  EXPECT_FALSE(c.name.has_value());
}

TEST(Corners, MergingAtTheDip) {
  // Peaks of 0.010 (index 110) and 0.008 (index 120) with 0.006 around them and the dip at 115.
  struct Case {
    const char* name;
    double second;  // the second peak's value, signed
    double dip;
    std::vector<double> apex;
    std::vector<std::string> direction;
  } cases[] = {
      {"dip 0.0056 merges, the 0.010 peak stays", 0.008, 0.0056, {220}, {"L"}},
      {"dip 0.0055 stays two corners", 0.008, 0.0055, {220, 240}, {"L", "L"}},
            // The weakest point between them (the first of the equal 0.0095s) bounds the first corner.
      {"opposite signs never merge", -0.010, 0.0095, {224, 236}, {"L", "R"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double s2 = c.second > 0 ? 1 : -1;
    auto k = staged(400, {{80, 109, 0.006},
                          {110, 110, 0.010},
                          {111, 114, c.second > 0 ? 0.006 : 0.0095},
                          {115, 115, c.dip},
                          {116, 119, c.second > 0 ? 0.006 : -0.0095},
                          {120, 120, c.second},
                          {121, 150, s2 * 0.006}});
    auto cs = corners(flat(400), k);
    EXPECT_EQ(apexes(cs), c.apex);
    std::vector<std::string> dirs;
    for (const Corner& x : cs) dirs.push_back(x.direction);
    EXPECT_EQ(dirs, c.direction);
  }
}

TEST(Corners, AngleLimitAndNumbering) {
  // Three bumps; the middle one turns 11.9 degrees and is dropped, the others are 1 and 2.
  auto k = staged(600, {{90, 99, 0.006}, {100, 100, 0.011}, {101, 110, 0.006},
                        {290, 299, 0.00464}, {300, 300, 0.011}, {301, 310, 0.00464},
                        {490, 499, -0.006}, {500, 500, -0.011}, {501, 510, -0.006}});
  auto cs = corners(flat(600), k);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].number, 1);
  EXPECT_EQ(cs[0].s_apex, 200.0);
  EXPECT_EQ(cs[1].number, 2);
  EXPECT_EQ(cs[1].s_apex, 1000.0);
  EXPECT_EQ(cs[1].direction, "R");
  EXPECT_LT(cs[1].angle_deg, -12.0);
  // The limit is an option: at 11 degrees the middle bump counts.
  EXPECT_EQ(corners(flat(600), k, {MAX_RADIUS_M, SPLIT_RATIO, EDGE_RATIO, 11.0}).size(), 3u);
}

TEST(Corners, ExtentsWrap) {
  // A corner across the line's start: its end lies before its start.
  auto across = corners(flat(300), staged(300, {{290, 309, 0.01}, {300, 300, 0.02}}));
  ASSERT_EQ(across.size(), 1u);
  EXPECT_EQ(across[0].s_start, 580.0);
  EXPECT_EQ(across[0].s_end, 18.0);
  EXPECT_LT(across[0].frac_end, across[0].frac_start);
  EXPECT_EQ(across[0].length_m, 40.0);

  // One peak on a line turning left everywhere: the extent stops just before the point half a
  // lap away, on both sides.
  std::vector<double> k(100);
  for (size_t i = 0; i < 100; ++i) k[i] = 0.005 + 0.005 * (1 - std::fabs(static_cast<double>(i) - 50) / 50);
  auto whole = corners(flat(100), k);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].s_start, 2.0);
  EXPECT_EQ(whole[0].s_end, 198.0);
  EXPECT_EQ(whole[0].s_apex, 100.0);
}

TEST(Corners, NaNCurvature) {
  // NaN never reaches a comparison that could send a sort or a walk out of the line.
  auto k = staged(200, {{40, 49, 0.01}, {50, 50, 0.02}, {51, 60, 0.01}});
  k[45] = std::numeric_limits<double>::quiet_NaN();
  k[120] = std::numeric_limits<double>::quiet_NaN();
  Line l = flat(200);
  l.frac[50] = std::numeric_limits<double>::quiet_NaN();
  auto cs = corners(l, k);
  for (const Corner& c : cs) EXPECT_GE(c.number, 1);
  std::vector<double> all_nan(200, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(corners(l, all_nan).empty());
}

TEST(Bends, OnTheSyntheticCircuitAndOnCornerBounds) {
  auto sc = testing::circuit();
  LapSet clean;
  for (const auto& lap : sc.laps) clean.insert({lap.driver, lap.lap});
  auto line = racing_line(sc.tel, clean);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  auto free = bends(*line, {});
  ASSERT_FALSE(free.empty());
  const double apex = free[0].s_apex;
  auto corner_at = [&](double from, double to) {
    Corner c;
    c.number = 1, c.s_start = from, c.s_end = to, c.kind = "corner";
    return std::vector<Corner>{c};
  };
  struct Case {
    const char* name;
    std::vector<Corner> cs;
    bool kept;
  } cases[] = {
      {"apex on the corner's start", corner_at(apex, apex + 40), false},
      {"apex on the corner's end", corner_at(apex - 40, apex), false},
      {"apex one point after the corner's end", corner_at(apex - 40, apex - line->ds), true},
      {"apex inside an extent that wraps through the start", corner_at(apex + 10, apex + 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bends(*line, c.cs);
    bool found = false;
    for (const Corner& b : got) found = found || b.s_apex == apex;
    EXPECT_EQ(found, c.kept);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].number, static_cast<int64_t>(i + 1));
      EXPECT_EQ(got[i].kind, "bend");
    }
  }
}

TEST(Straights, BetweenCorners) {
  Line l = flat(500);  // 1000 m
  EXPECT_EQ(straights(l, {}), (std::vector<Straight>{{std::nullopt, 0.0, 1000.0, std::nullopt, std::nullopt, 1000.0}}));
  Corner a, b;
  a.number = 1, a.s_start = 100, a.s_end = 150, a.frac_start = 0.1, a.frac_end = 0.15;
  b.number = 2, b.s_start = 980, b.s_end = 30, b.frac_start = 0.98, b.frac_end = 0.03;
  EXPECT_EQ(straights(l, {a}), (std::vector<Straight>{{1, 150.0, 100.0, 0.15, 0.1, 950.0}}));
  EXPECT_EQ(straights(l, {a, b}),
            (std::vector<Straight>{{1, 150.0, 980.0, 0.15, 0.98, 830.0}, {2, 30.0, 100.0, 0.03, 0.1, 70.0}}));
}

}  // namespace
}  // namespace kvt::track
