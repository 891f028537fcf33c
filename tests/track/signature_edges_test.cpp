// Corner signature edge cases on small race fixtures: the minimum laps, a missing entry speed,
// flat shares, a lone driver's delta, a towed straight and the driver order.
#include <gtest/gtest.h>

#include "track/corners_signature.h"

namespace kvt::corners {
namespace {

laps::Laps race_laps(const std::vector<std::string>& drivers, int64_t n) {
  laps::Laps ls;
  for (const auto& d : drivers)
    for (int64_t l = 1; l <= n; ++l) {
      laps::Lap x;
      x.driver = d;
      x.lap = l;
      x.clean = true;
      x.lap_time = 80.0;
      x.interval_s = 5.0;  // clear air, and a race (a clean lap with an interval)
      ls.push_back(x);
    }
  return ls;
}

CMeas pass(std::string d, int64_t lap, int64_t corner, double v) {
  CMeas c;
  c.driver = std::move(d);
  c.lap = lap;
  c.corner = corner;
  c.entry_kmh = v + 50.0;
  c.min_kmh = v;
  c.exit_kmh = v + 30.0;
  return c;
}

TEST(SignatureRace, MinimumLapsMissingEntryFlatShareAndDeltas) {
  laps::Laps ls = race_laps({"2", "10"}, 5);
  std::vector<CMeas> cs;
  for (int64_t l = 1; l <= 5; ++l) {
    cs.push_back(pass("2", l, 1, 100.0 + static_cast<double>(l)));
    CMeas c = pass("10", l, 1, 110.0 + static_cast<double>(l));
    if (l == 3) c.entry_kmh.reset();
    if (l <= 2) c.flat = l == 1;
    cs.push_back(c);
    if (l <= 4) cs.push_back(pass("10", l, 2, 150.0));  // 4 laps: no row
    cs.push_back(pass("2", l, 3, 210.0));                // only one driver here
  }
  Signature s = signature(cs, ls, std::nullopt, std::nullopt, std::nullopt, {}, EVO_TERMS);
  ASSERT_EQ(s.corners.size(), 3u);
  // Sorted by driver text: "10" first.
  const PerCorner& a = s.corners[0];
  EXPECT_EQ(a.driver, "10");
  EXPECT_EQ(a.corner, 1);
  EXPECT_FALSE(a.entry_kmh);
  EXPECT_FALSE(a.entry_se);
  EXPECT_FALSE(a.entry_delta);
  EXPECT_EQ(a.min_kmh, 113.0);
  EXPECT_EQ(a.flat_share, 0.5);
  EXPECT_EQ(a.min_delta, 5.0);  // against the median of 113 and 103
  const PerCorner& b = s.corners[1];
  EXPECT_EQ(b.driver, "2");
  EXPECT_FALSE(b.flat_share);
  const PerCorner& c = s.corners[2];
  EXPECT_EQ(c.corner, 3);
  EXPECT_EQ(c.min_delta, 0.0);
  ASSERT_EQ(s.scores.size(), 2u);
  EXPECT_EQ(*s.scores[0].get("driver"), pq::Cell(std::string("10")));
  EXPECT_EQ(s.scores[0].get("reach"), nullptr);  // not qualifying
  EXPECT_EQ(*s.scores[1].get("high_laps"), pq::Cell(int64_t{5}));
  EXPECT_EQ(*s.scores[0].get("high_laps"), pq::Cell(int64_t{0}));
}

TEST(SignatureRace, TowedStraightLapDropsOnlyThatStraight) {
  laps::Laps ls = race_laps({"1", "4"}, 5);
  std::vector<SMeas> ss;
  for (const char* d : {"1", "4"})
    for (int64_t l = 1; l <= 5; ++l)
      for (int64_t st = 1; st <= 2; ++st) {
        SMeas m;
        m.driver = d;
        m.lap = l;
        m.straight = st;
        m.top_kmh = 300.0 + static_cast<double>(l) + (d[0] == '4' ? 2.0 : 0.0);
        if (d[0] == '1' && l == 5 && st == 1) m.ahead_s = 1.0;
        ss.push_back(m);
      }
  Signature s = signature({}, ls, ss, std::nullopt, ss, {}, EVO_TERMS);
  ASSERT_EQ(s.straights.size(), 3u);  // driver 1 has 4 laps left on straight 1
  EXPECT_EQ(s.straights[0].driver, "1");
  EXPECT_EQ(s.straights[0].straight, 2);
  EXPECT_EQ(s.straights[0].n, 5);
  ASSERT_EQ(s.scores.size(), 2u);
  EXPECT_EQ(*s.scores[0].get("straight_laps"), pq::Cell(int64_t{5}));  // straight 2 still counts
  EXPECT_EQ(s.scores[0].get("low_kmh"), nullptr);
}

TEST(SignatureRace, NothingMeasuredNothingOut) {
  EXPECT_EQ(signature({}, {}, std::nullopt, std::nullopt, std::nullopt, {}, EVO_TERMS), Signature{});
}

}  // namespace
}  // namespace kvt::corners
