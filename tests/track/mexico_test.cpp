// The track model on the real 2025 Mexico City Qualifying, from the telemetry the session
// tables build: the line's length against the circuit's 4,304 m, a plausible set of corners
// and bends, the main straight the longest, and no labels (circuit "65" is not catalogued).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/corners.h"

namespace kvt::track {
namespace {

struct Mexico {
  telemetry::Tel tel;
  LapSet clean;
};

const Mexico& mexico() {
  static const Mexico m = [] {
    Mexico out;
    auto& pulled = testing::PulledSession::get();
    auto lf = laps::build(testing::MEXICO_Q, pulled.root.path());
    EXPECT_TRUE(lf.has_value()) << lf.error().message();
    if (!lf) return out;
    auto built = telemetry::build(testing::MEXICO_Q, pulled.root.path(), *lf);
    EXPECT_TRUE(built.has_value()) << built.error().message();
    if (!built) return out;
    out.tel = std::move(built->first);
    for (const laps::Lap& l : *lf)
      if (l.clean) out.clean.insert({l.driver, l.lap});
    return out;
  }();
  return m;
}

TEST(MexicoQualifying, LineCornersAndStraights) {
  const Mexico& m = mexico();
  ASSERT_GT(m.tel.len(), 100'000u);
  ASSERT_GT(m.clean.size(), 50u);
  auto line = racing_line(m.tel, m.clean);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_NEAR(line->length(), 4304.0, 0.02 * 4304.0);
  EXPECT_LT(line->spread_m, 3.0);

  auto cs = corners(*line, curvature(*line, SMOOTH_M));
  auto bs = bends(*line, cs);
  size_t records = cs.size() + bs.size();
  EXPECT_GE(records, 12u);
  EXPECT_LE(records, 20u);
  for (const auto* list : {&cs, &bs}) {
    for (const Corner& c : *list) {
      SCOPED_TRACE(c.kind + " " + std::to_string(c.number));
      EXPECT_GT(c.radius_m, 10.0);
      EXPECT_LT(c.radius_m, c.kind == "corner" ? MAX_RADIUS_M * 1.5 : BEND_RADIUS_M * 1.5);
      EXPECT_GE(std::fabs(c.angle_deg), MIN_ANGLE_DEG);
      EXPECT_LT(std::fabs(c.angle_deg), 200.0);
      EXPECT_GT(c.length_m, 0.0);
    }
  }

  // The main straight, through the finish line, is the longest.
  auto ss = straights(*line, cs);
  ASSERT_FALSE(ss.empty());
  auto longest = std::max_element(ss.begin(), ss.end(), [](const Straight& a, const Straight& b) { return a.length_m < b.length_m; });
  ASSERT_TRUE(longest->frac_start && longest->frac_end);
  EXPECT_GT(*longest->frac_start, *longest->frac_end) << "it runs over the line";
  EXPECT_GT(longest->length_m, 800.0);

  // Circuit "65" is not in the catalogue: nothing is labelled.
  label(*line, cs, "65");
  label(*line, bs, "65");
  for (const auto* list : {&cs, &bs})
    for (const Corner& c : *list) {
      EXPECT_TRUE(c.turns.empty());
      EXPECT_FALSE(c.name.has_value());
    }
}

}  // namespace
}  // namespace kvt::track
