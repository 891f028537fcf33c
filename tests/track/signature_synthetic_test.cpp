// The corner signature on synthetic passes whose truth is known: qualifying push laps with a
// track-evolution slope and a used-tyre penalty through the evolution fits, and a race through
// the median branch. Estimates land within 3 standard errors of the truth, and the errors are
// honest: about two thirds of the estimates lie within one of them.
#include <gtest/gtest.h>

#include <cmath>

#include "testing/synthetic_circuit.h"
#include "track/corners_signature.h"

namespace kvt::corners {
namespace {

// Standardised errors of many estimates: none far out, and the share within 1 SE near 68%.
struct ZTally {
  std::string what;
  int n = 0, within1 = 0, beyond3 = 0;
  double worst = 0.0;
  void add(double est, double se, double truth) {
    ASSERT_GT(se, 0.0) << what;
    double z = std::abs(est - truth) / se;
    ++n;
    within1 += z < 1.0;
    beyond3 += z >= 3.0;
    worst = std::max(worst, z);
  }
  void check(int min_n) const {
    ASSERT_GE(n, min_n) << what;
    // 3 SE holds for 99.7% of honest estimates: of a few hundred, a stray one or two may not.
    EXPECT_LE(beyond3, std::max(1, n / 100)) << what << ": worst " << worst << " SE";
    EXPECT_LT(worst, 4.5) << what;
    if (n >= 40) {
      double share = static_cast<double>(within1) / n;
      EXPECT_GT(share, 0.5) << what << ": errors too small";
      EXPECT_LT(share, 0.85) << what << ": errors too large";
    }
  }
};

const double* pick(const PerCorner& r, int which) {
  const std::optional<double>* v[] = {&r.entry_kmh, &r.min_kmh, &r.exit_kmh};
  return v[which]->has_value() ? &**v[which] : nullptr;
}
const double* pick_se(const PerCorner& r, int which) {
  const std::optional<double>* v[] = {&r.entry_se, &r.min_se, &r.exit_se};
  return v[which]->has_value() ? &**v[which] : nullptr;
}
constexpr double OFFSET[] = {40.0, 0.0, 20.0};  // entry and exit against the minimum

TEST(SignatureSynthetic, QualifyingEvolutionAndUsedTyresWithinThreeSe) {
  const testing::PushPlan plan;
  const testing::PushSession ps = testing::push_laps(plan);
  Signature s = signature(ps.cmeas, ps.laps, ps.smeas, std::nullopt, ps.smeas, {}, EVO_TERMS);

  // Every push lap passes every corner, so every fit centres on the same mean hours.
  double hbar = 0.0;
  for (const auto& [key, hu] : ps.truth.lap) hbar += hu.first;
  hbar /= static_cast<double>(ps.truth.lap.size());

  const size_t cars = static_cast<size_t>(plan.cars), corners = ps.truth.corner_kmh.size();
  ASSERT_EQ(s.corners.size(), cars * corners);
  ZTally levels{"corner levels"};
  for (const PerCorner& r : s.corners) {
    EXPECT_EQ(r.n, 2 * plan.runs) << "only the push laps count";
    double level = ps.truth.pace.at(r.driver) * ps.truth.corner_kmh[static_cast<size_t>(r.corner - 1)] + plan.slope_kmh_h * hbar;
    for (int w = 0; w < 3; ++w) {
      ASSERT_TRUE(pick(r, w) && pick_se(r, w)) << r.driver << " corner " << r.corner;
      levels.add(*pick(r, w), *pick_se(r, w), level + OFFSET[w]);
    }
  }
  levels.check(static_cast<int>(3 * cars * corners));

  // The fits themselves: the slope and the penalty come back.
  std::vector<CMeas> cl = corner_laps(ps.cmeas, ps.laps, true, ps.smeas);
  ZTally slope{"evolution slope"}, penalty{"used-tyre penalty"};
  for (const CornerDesign& d : quali_designs(cl, lap_info(ps.laps, std::nullopt))) {
    auto f = fit(d.laps, MIN_LAPS_Q, EVO_TERMS);
    ASSERT_TRUE(f) << "corner " << d.corner;
    ASSERT_EQ(f->terms, (std::vector<std::string>{"line", "hinge", "used"})) << "corner " << d.corner;
    size_t c = f->idx.size();
    // The hinge's true coefficient is 0, so the line alone carries the slope.
    slope.add(f->b[c], f->sig * std::sqrt(f->a.at(c, c)), plan.slope_kmh_h);
    penalty.add(f->b[c + 2], f->sig * std::sqrt(f->a.at(c + 2, c + 2)), -plan.used_kmh);
  }
  slope.check(static_cast<int>(3 * corners));
  penalty.check(static_cast<int>(3 * corners));

  // Straights are pooled means: no evolution or tyres in their truth.
  ZTally tops{"straight tops"};
  for (const PerStraight& r : s.straights) {
    EXPECT_EQ(r.n, 2 * plan.runs);
    tops.add(r.top_kmh, r.top_se, ps.truth.pace.at(r.driver) * ps.truth.straight_kmh[static_cast<size_t>(r.straight - 1)]);
  }
  tops.check(static_cast<int>(cars * ps.truth.straight_kmh.size()));

  // Two-car teams give every driver a team-mate gap in the classes that have corners.
  ASSERT_EQ(s.scores.size(), cars);
  for (const rows::Row& row : s.scores) {
    EXPECT_NE(*row.get("medium_mate_kmh"), pq::Cell());
    EXPECT_NE(*row.get("high_mate_kmh"), pq::Cell());
    EXPECT_EQ(*row.get("reach"), pq::Cell()) << "no qualifying parts";
  }
}

TEST(SignatureSynthetic, RaceThroughTheMedianBranch) {
  testing::PushPlan plan;
  plan.race = true;
  const testing::PushSession ps = testing::push_laps(plan);
  Signature s = signature(ps.cmeas, ps.laps, ps.smeas, std::nullopt, ps.smeas, {}, EVO_TERMS);
  const size_t cars = static_cast<size_t>(plan.cars), corners = ps.truth.corner_kmh.size();
  ASSERT_EQ(s.corners.size(), cars * corners);
  ZTally levels{"race corner medians"};
  for (const PerCorner& r : s.corners) {
    EXPECT_EQ(r.n, plan.race_laps - 1) << "the lap begun 1.0 s behind a car is out";
    double level = ps.truth.pace.at(r.driver) * ps.truth.corner_kmh[static_cast<size_t>(r.corner - 1)];
    for (int w = 0; w < 3; ++w) {
      ASSERT_TRUE(pick(r, w) && pick_se(r, w));
      levels.add(*pick(r, w), *pick_se(r, w), level + OFFSET[w]);
    }
  }
  levels.check(static_cast<int>(3 * cars * corners));
  ZTally tops{"race straight medians"};
  for (const PerStraight& r : s.straights)
    tops.add(r.top_kmh, r.top_se, ps.truth.pace.at(r.driver) * ps.truth.straight_kmh[static_cast<size_t>(r.straight - 1)]);
  tops.check(static_cast<int>(cars * ps.truth.straight_kmh.size()));
  for (const rows::Row& row : s.scores) {
    EXPECT_EQ(row.get("reach"), nullptr);
    EXPECT_EQ(row.get("high_mate_kmh"), nullptr);
    EXPECT_EQ(*row.get("high_laps"), pq::Cell(int64_t{plan.race_laps - 1}));
  }
}

}  // namespace
}  // namespace kvt::corners
