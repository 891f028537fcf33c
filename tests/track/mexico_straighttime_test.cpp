// The time on straights of the real 2025 Mexico City Qualifying, qualifying branch end to end:
// the layout's straight measurements into the estimate, with the split into acceleration and
// exit speed and the acceleration error never under its model term.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "track/mexico_layout.h"
#include "numerics/pymath.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/corners_segment.h"
#include "track/minisectors.h"
#include "track/straighttime.h"

namespace kvt::straighttime {
namespace {

TEST(MexicoQualifyingStraightTime, QualifyingBranchEndToEnd) {
  auto layout = testing::mexico_layout();
  ASSERT_TRUE(layout) << layout.error().message();
  const laps::Laps* lf = &layout->laps;
  const corners::Segment* seg = &layout->seg;
  ASSERT_TRUE(minisectors::is_quali(*lf));

  const Estimate e = estimate(seg->smeas, *lf);
  EXPECT_EQ(e, estimate(seg->smeas, *lf, true)) << "the lap facts say qualifying";
  ASSERT_GE(e.size(), 15u) << "most of the field has two clear push laps";

  const std::vector<std::string> keys{"straight_time_s",  "straight_time_se",  "straight_time_laps",
                                      "straight_accel_s", "straight_accel_se", "straight_exit_s"};
  std::vector<double> times, accels;
  for (const auto& [driver, cols] : e.entries()) {
    SCOPED_TRACE(driver);
    std::vector<std::string> got;
    for (const auto& [k, v] : cols.entries()) {
      got.push_back(k);
      EXPECT_TRUE(v.has_value()) << k;
    }
    ASSERT_EQ(got, keys);
    const double t = **cols.get("straight_time_s"), a = **cols.get("straight_accel_s");
    EXPECT_GE(**cols.get("straight_accel_se"), ACCEL_MODEL_S);
    EXPECT_GT(**cols.get("straight_time_se"), 0.0);
    EXPECT_GE(**cols.get("straight_time_laps"), static_cast<double>(MIN_LAPS_Q));
    EXPECT_EQ(**cols.get("straight_exit_s"), t - a);
    EXPECT_LT(std::fabs(t), 1.5) << "a second and a half a lap on the straights would be absurd";
    times.push_back(t);
    accels.push_back(a);
  }
  // Both columns are against the mean estimated car.
  EXPECT_NEAR(pymath::fmean(times), 0.0, 1e-12);
  EXPECT_NEAR(pymath::fmean(accels), 0.0, 1e-12);
  // Drivers in the order of their first counted lap: the measurements' own order of drivers.
  std::vector<std::string> first;
  for (const corners::SMeas& m : seg->smeas)
    if (e.get(m.driver) && std::find(first.begin(), first.end(), m.driver) == first.end()) first.push_back(m.driver);
  std::vector<std::string> order;
  for (const auto& [d, c] : e.entries()) order.push_back(d);
  EXPECT_EQ(order, first);
}

}  // namespace
}  // namespace kvt::straighttime
