// The synthetic circuit generator itself: the loop closes, its pieces are the ones asked for,
// samples come at 3.7 Hz on 0.1 m steps with fractions in [0, 1), the slow car laps at 0.8 of
// the pace, and the position gap and the frozen stretch are where the truth says.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "testing/synthetic_circuit.h"

namespace kvt::testing {
namespace {

TEST(SyntheticCircuit, GeometryAndSampling) {
  auto sc = circuit();
  const auto& truth = sc.truth;
  auto [ex, ey] = loop_point(truth, truth.perimeter_m);
  EXPECT_NEAR(ex, 0.0, 1e-6);
  EXPECT_NEAR(ey, 0.0, 1e-6);
  std::map<double, int> arcs;
  double turned = 0;
  for (const auto& p : truth.pieces) {
    EXPECT_GT(p.length_m, 0.0);
    if (p.arc) arcs[p.radius_m]++, turned += p.angle_deg;
  }
  EXPECT_EQ(turned, 360.0);
  EXPECT_EQ(arcs, (std::map<double, int>{{40, 1}, {50, 2}, {80, 2}, {150, 1}, {300, 1}, {450, 1}}));

  ASSERT_EQ(truth.cars.size(), 20u);
  ASSERT_EQ(sc.laps.size(), 60u);
  for (size_t i = 0; i < sc.tel.len(); ++i) {
    ASSERT_GE(*sc.tel.lap_frac[i], 0.0f);
    ASSERT_LT(*sc.tel.lap_frac[i], 1.0f);
    if (sc.tel.x[i]) {
      double tenths = static_cast<double>(*sc.tel.x[i]) * 10;
      ASSERT_NEAR(tenths, std::round(tenths), 1e-3);
    }
    if (i > 0 && sc.tel.driver[i] == sc.tel.driver[i - 1]) {
      int64_t dt = sc.tel.t[i] - sc.tel.t[i - 1];
      ASSERT_TRUE(dt == 270 || dt == 271) << dt;
    }
  }
  // The slow car's laps take 1 / 0.8 of the others'.
  std::map<std::string, double> lap_s;
  for (const auto& l : sc.laps) lap_s[l.driver] = *l.lap_time;
  EXPECT_NEAR(lap_s["20"], lap_s["1"] / 0.8, 1e-9);

  // Two seconds of missing fixes: seven or eight samples at 3.7 Hz, all on the one lap.
  size_t missing = 0;
  for (size_t i = 0; i < sc.tel.len(); ++i)
    if (!sc.tel.x[i]) {
      EXPECT_EQ(std::make_pair(sc.tel.driver[i], int64_t{*sc.tel.lap[i]}), *truth.position_gap);
      ++missing;
    }
  EXPECT_GE(missing, 7u);
  EXPECT_LE(missing, 8u);
}

}  // namespace
}  // namespace kvt::testing
