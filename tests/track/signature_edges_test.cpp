// Corner signature edge cases on small fixtures: in a race the minimum laps, a missing entry
// speed, flat shares, a lone driver's delta, a towed straight and the driver order; in
// qualifying two push laps per driver, and a field too small for its fit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  ASSERT_NE(s.scores[0].get("driver"), nullptr);
  EXPECT_EQ(*s.scores[0].get("driver"), pq::Cell(std::string("10")));
  EXPECT_EQ(s.scores[0].get("reach"), nullptr);  // not qualifying
  ASSERT_NE(s.scores[1].get("high_laps"), nullptr);
  EXPECT_EQ(*s.scores[1].get("high_laps"), pq::Cell(int64_t{5}));
  ASSERT_NE(s.scores[0].get("high_laps"), nullptr);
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
  ASSERT_NE(s.scores[0].get("straight_laps"), nullptr);
  EXPECT_EQ(*s.scores[0].get("straight_laps"), pq::Cell(int64_t{5}));  // straight 2 still counts
  EXPECT_EQ(s.scores[0].get("low_kmh"), nullptr);
}

// Qualifying laps: clean, no interval, the same lap time (all push laps), no tyre ages, run one
// after another so that the hours differ.
laps::Laps quali_laps(int drivers, int64_t n) {
  laps::Laps ls;
  for (int d = 0; d < drivers; ++d)
    for (int64_t l = 1; l <= n; ++l) {
      laps::Lap x;
      x.driver = std::to_string(d + 1);
      x.lap = l;
      x.team = "T" + std::to_string(d + 1);
      x.clean = true;
      x.lap_time = 80.0;
      x.t_start = (l * 600 + d * 30) * 1000;
      ls.push_back(x);
    }
  return ls;
}

TEST(SignatureQualifying, TwoPushLapsAndTooFewResidualDegreesOfFreedom) {
  // Without evolution terms or tyre ages the fit is one level per driver: its mean, with the
  // pooled residual error; degrees of freedom = laps − drivers.
  struct Row {
    const char* name;
    int drivers;
    int64_t laps;
    bool fitted;
  };
  const Row rows[] = {
      {"4 drivers × 2 push laps: 4 dof", 4, 2, true},
      {"3 drivers × 2 push laps: 3 dof", 3, 2, true},
      {"2 drivers × 2 push laps: 2 dof", 2, 2, false},
      {"1 push lap each: no row", 4, 1, false},
  };
  for (const Row& r : rows) {
    laps::Laps ls = quali_laps(r.drivers, r.laps);
    std::vector<CMeas> cs;
    // Driver d's laps at d·10 + 100 ± 1 (lap 1 low, lap 2 high).
    for (const laps::Lap& l : ls) cs.push_back(pass(l.driver, l.lap, 7, 100.0 + 10.0 * std::stod(l.driver) + (l.lap == 1 ? -1.0 : 1.0)));
    Signature s = signature(cs, ls, std::nullopt, std::nullopt, std::nullopt, {}, {});
    if (r.laps < MIN_LAPS_Q) {
      EXPECT_TRUE(s.corners.empty()) << r.name;
      EXPECT_TRUE(s.scores.empty()) << r.name;
      continue;
    }
    ASSERT_EQ(s.corners.size(), static_cast<size_t>(r.drivers)) << r.name;
    // Residuals ±1 on every lap: sig = √(laps / dof), each level's error sig / √2.
    const double laps_n = static_cast<double>(r.drivers * r.laps);
    const double se = std::sqrt(laps_n / (laps_n - r.drivers)) / std::sqrt(2.0);
    for (const PerCorner& c : s.corners) {
      EXPECT_EQ(c.n, 2) << r.name;
      EXPECT_EQ(c.min_kmh.has_value(), r.fitted) << r.name;
      EXPECT_EQ(c.min_delta.has_value(), r.fitted) << r.name;
      EXPECT_EQ(c.entry_kmh.has_value(), r.fitted) << r.name;
      if (!r.fitted) continue;
      EXPECT_DOUBLE_EQ(*c.min_kmh, 100.0 + 10.0 * std::stod(c.driver)) << r.name;
      EXPECT_DOUBLE_EQ(*c.min_se, se) << r.name;
    }
    ASSERT_EQ(s.scores.size(), static_cast<size_t>(r.drivers)) << r.name;
    for (const rows::Row& row : s.scores) {
      ASSERT_NE(row.get("reach"), nullptr) << r.name;
      EXPECT_EQ(*row.get("reach"), pq::Cell()) << r.name << ": no qualifying parts";
      if (!r.fitted) {
        // No minimum speed, no reference, no class: the row holds only "driver" and "reach".
        EXPECT_EQ(row.entries().size(), 2u) << r.name;
        continue;
      }
      // The corner's reference (120 or 125 km/h) is medium: its class fit has the same rows.
      ASSERT_NE(row.get("medium_kmh"), nullptr) << r.name;
      EXPECT_NE(*row.get("medium_kmh"), pq::Cell()) << r.name;
      ASSERT_NE(row.get("medium_laps"), nullptr) << r.name;
      EXPECT_EQ(*row.get("medium_laps"), pq::Cell(int64_t{2})) << r.name;
      ASSERT_NE(row.get("medium_mate_kmh"), nullptr) << r.name;
      EXPECT_EQ(*row.get("medium_mate_kmh"), pq::Cell()) << r.name << ": a one-car team has no team-mate";
      for (const char* g : {"low", "high"}) {
        const std::string c(g);
        ASSERT_NE(row.get(c + "_kmh"), nullptr) << r.name << " " << g;
        EXPECT_EQ(*row.get(c + "_kmh"), pq::Cell()) << r.name << " " << g;
        ASSERT_NE(row.get(c + "_se"), nullptr) << r.name << " " << g;
        EXPECT_EQ(*row.get(c + "_se"), pq::Cell()) << r.name << " " << g;
        ASSERT_NE(row.get(c + "_laps"), nullptr) << r.name << " " << g;
        EXPECT_EQ(*row.get(c + "_laps"), pq::Cell(int64_t{0})) << r.name << " " << g;
        EXPECT_EQ(row.get(c + "_mate_kmh"), nullptr) << r.name << ": an empty class has no team-mate columns";
      }
    }
  }
}

TEST(SignatureRace, ReferenceOutsideEveryClassScoresNowhere) {
  // Measured speeds never give a reference below 0, NaN or from 1e9 upward; such a corner keeps
  // its rows but joins no class, so its laps count in no class score.
  struct Row {
    const char* name;
    double min_kmh;
  };
  const Row rows[] = {{"below 0", -5.0}, {"NaN", std::numeric_limits<double>::quiet_NaN()}, {"1e9", 1e9}};
  for (const Row& r : rows) {
    laps::Laps ls = race_laps({"1", "4"}, 5);
    std::vector<CMeas> cs;
    for (const char* d : {"1", "4"})
      for (int64_t l = 1; l <= 5; ++l) {
        cs.push_back(pass(d, l, 1, 150.0));
        CMeas odd = pass(d, l, 2, 150.0);
        odd.min_kmh = r.min_kmh;
        cs.push_back(odd);
      }
    Signature s = signature(cs, ls, std::nullopt, std::nullopt, std::nullopt, {}, EVO_TERMS);
    ASSERT_EQ(s.corners.size(), 4u) << r.name;
    ASSERT_EQ(s.scores.size(), 2u) << r.name;
    for (const rows::Row& row : s.scores) {
      ASSERT_NE(row.get("medium_laps"), nullptr) << r.name;
      EXPECT_EQ(*row.get("medium_laps"), pq::Cell(int64_t{5})) << r.name;
      ASSERT_NE(row.get("medium_kmh"), nullptr) << r.name;
      EXPECT_EQ(*row.get("medium_kmh"), pq::Cell(0.0)) << r.name;
      ASSERT_NE(row.get("low_laps"), nullptr) << r.name;
      EXPECT_EQ(*row.get("low_laps"), pq::Cell(int64_t{0})) << r.name;
      ASSERT_NE(row.get("high_laps"), nullptr) << r.name;
      EXPECT_EQ(*row.get("high_laps"), pq::Cell(int64_t{0})) << r.name;
    }
  }
}

TEST(SignatureRace, NothingMeasuredNothingOut) {
  EXPECT_EQ(signature({}, {}, std::nullopt, std::nullopt, std::nullopt, {}, EVO_TERMS), Signature{});
}

}  // namespace
}  // namespace kvt::corners
