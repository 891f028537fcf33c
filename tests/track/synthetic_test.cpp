// The track model on the synthetic circuit, whose geometry and timing are known: the line's
// length, each corner's radius and angle, the gentle arcs found as bends inside straights,
// straight lengths, the gap to the car ahead against the imposed start offsets, the frozen
// speed stretch, and the gap split over workers equal to the serial result bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "numerics/py.h"
#include "testing/synthetic_circuit.h"
#include "track/corners.h"

namespace kvt::track {
namespace {

const testing::SyntheticCircuit& session() {
  static const testing::SyntheticCircuit sc = testing::circuit();
  return sc;
}

const Line& line() {
  static const Line l = [] {
    LapSet clean;
    for (const auto& lap : session().laps)
      if (lap.clean) clean.insert({lap.driver, lap.lap});
    auto built = racing_line(session().tel, clean);
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return built ? *built : Line{};
  }();
  return l;
}

// The piece of the loop at lap fraction f.
const testing::Piece& piece_at(double f) {
  const auto& truth = session().truth;
  double s = f * truth.perimeter_m;
  for (const auto& p : truth.pieces)
    if (s >= p.s_start && s < p.s_end) return p;
  return truth.pieces.back();
}

TEST(SyntheticCircuit, LineLength) {
  ASSERT_GT(line().size(), 0u);
  const double perimeter = session().truth.perimeter_m;
  EXPECT_NEAR(line().length(), perimeter, 0.005 * perimeter);
  EXPECT_LT(line().spread_m, 0.5) << "the median of 60 laps lies much closer than the 0.5 m noise";
}

TEST(SyntheticCircuit, CornersBendsAndStraights) {
  auto cs = corners(line(), curvature(line(), SMOOTH_M));
  // Every arc tighter than 250 m holds exactly one corner apex; the gentler ones none.
  std::map<const testing::Piece*, const Corner*> found;
  for (const Corner& c : cs) {
    const testing::Piece& p = piece_at(c.frac_apex);
    ASSERT_TRUE(p.arc) << "corner " << c.number << " has its apex on a straight";
    EXPECT_LT(p.radius_m, MAX_RADIUS_M);
    EXPECT_EQ(found.count(&p), 0u);
    found[&p] = &c;
  }
  for (const auto& p : session().truth.pieces) {
    if (!p.arc) continue;
    SCOPED_TRACE("arc R " + std::to_string(p.radius_m) + " at " + std::to_string(p.s_start));
    ASSERT_EQ(found.count(&p), p.radius_m < MAX_RADIUS_M ? 1u : 0u);
    if (p.radius_m >= MAX_RADIUS_M || std::fabs(p.angle_deg) < 60) continue;  // the chicane's halves are short
    const Corner& c = *found[&p];
    if (p.radius_m >= 80) {
      EXPECT_NEAR(c.radius_m, p.radius_m, 0.05 * p.radius_m);
    }
    // The 24 m window spreads an arc's curvature over its ends; the extent stops at 0.35 of
    // the peak, which cuts off 3.44 m of the arc's curvature at each end (box of 24 m for the
    // heading chord, box of 48 m for the difference, edge at their CDF 0.35).
    double tail_deg = 2 * 3.44 / p.radius_m * 180 / M_PI;
    EXPECT_NEAR(c.angle_deg, p.angle_deg - tail_deg, 3.0);
    EXPECT_EQ(c.direction, p.angle_deg > 0 ? "L" : "R");
  }

  auto ss = straights(line(), cs);
  ASSERT_EQ(ss.size(), cs.size());
  const double perimeter = session().truth.perimeter_m;
  for (size_t k = 0; k < ss.size(); ++k) {
    if (ss[k].length_m < 150) continue;  // only the chicane's middle
    const testing::Piece& from = piece_at(cs[k].frac_apex);
    const testing::Piece& to = piece_at(cs[(k + 1) % cs.size()].frac_apex);
    double truth = py::fmod(to.s_start - from.s_end, perimeter);
    EXPECT_NEAR(ss[k].length_m, truth, 0.02 * truth) << "after corner " << *ss[k].after;
  }

  // The 300 m arc and the 450 m kink are bends, and each lies inside a straight.
  auto bs = bends(line(), cs);
  ASSERT_EQ(bs.size(), 2u);
  std::vector<double> radii;
  for (const Corner& b : bs) {
    const testing::Piece& p = piece_at(b.frac_apex);
    ASSERT_TRUE(p.arc);
    radii.push_back(p.radius_m);
    EXPECT_EQ(b.kind, "bend");
    bool inside = false;
    for (const Straight& s : ss)
      inside = inside || py::fmod(b.s_apex - s.s_start, line().length()) <= py::fmod(s.s_end - s.s_start, line().length());
    EXPECT_TRUE(inside) << "bend " << b.number;
  }
  std::sort(radii.begin(), radii.end());
  EXPECT_EQ(radii, (std::vector<double>{300, 450}));
}

TEST(SyntheticCircuit, GapToTheCarAhead) {
  const auto& sc = session();
  auto gaps = gap_ahead(sc.tel, TOW_PACE);
  ASSERT_EQ(gaps.size(), sc.tel.len());
  std::map<std::string, const testing::CarTruth*> by_driver;
  for (const auto& car : sc.truth.cars) by_driver[car.driver] = &car;
  const double lap_s = sc.truth.lap_time_s;
  size_t checked = 0;
  for (size_t k = 0; k < sc.truth.cars.size(); ++k) {
    const testing::CarTruth& car = sc.truth.cars[k];
    if (!car.gap_s) continue;
    // While the car started before it is on track, that car is the one ahead; the slow car
    // (0.8 of the pace) never counts.
    const testing::CarTruth& ahead = sc.truth.cars[k - 1];
    double ahead_end_ms = static_cast<double>(ahead.start_ms) + 3 * lap_s * 1000;
    for (size_t i = 0; i < gaps.size(); ++i) {
      if (gaps.driver[i] != car.driver) continue;
      double t = static_cast<double>(gaps.utc[i] - testing::SYNTHETIC_BASE_MS);
      // Before the car ahead's first sample at this spot, or after its last, it is not there.
      if (t > ahead_end_ms || t - *car.gap_s * 1000 < static_cast<double>(ahead.start_ms) + 1000 / 3.7) continue;
      ASSERT_NEAR(gaps.gap_s[i], *car.gap_s, 0.010) << car.driver << " at " << t;
      ++checked;
    }
  }
  EXPECT_GT(checked, 15'000u);
  // The first car on its first lap: nobody was there before it.
  const testing::CarTruth& first = sc.truth.cars[0];
  size_t alone = 0;
  for (size_t i = 0; i < gaps.size(); ++i) {
    double t = static_cast<double>(gaps.utc[i] - testing::SYNTHETIC_BASE_MS);
    if (gaps.driver[i] == first.driver && t < static_cast<double>(first.start_ms) + lap_s * 1000) {
      EXPECT_EQ(gaps.gap_s[i], std::numeric_limits<double>::infinity());
      ++alone;
    }
  }
  EXPECT_GT(alone, 300u);
}

TEST(SyntheticCircuit, WorkersGiveTheSerialBits) {
  const auto& tel = session().tel;
  for (double pace_min : {TOW_PACE, 0.0}) {
    auto serial = gap_ahead(tel, pace_min, {.threads = 1});
    for (int threads : {2, 4}) {
      auto split = gap_ahead(tel, pace_min, {.threads = threads});
      ASSERT_EQ(split.driver, serial.driver);
      ASSERT_EQ(split.utc, serial.utc);
      ASSERT_EQ(split.gap_s.size(), serial.gap_s.size());
      EXPECT_EQ(std::memcmp(split.gap_s.data(), serial.gap_s.data(), serial.gap_s.size() * sizeof(double)), 0)
          << threads << " workers, pace_min " << pace_min;
    }
  }
}

TEST(SyntheticCircuit, StaleFlagsOnlyTheFrozenStretch) {
  const auto& sc = session();
  ASSERT_TRUE(sc.truth.frozen.has_value());
  std::map<std::pair<std::string, int64_t>, std::vector<size_t>> laps;
  for (size_t i = 0; i < sc.tel.len(); ++i)
    if (sc.tel.lap[i]) laps[{sc.tel.driver[i], *sc.tel.lap[i]}].push_back(i);
  size_t frozen = 0;
  for (const auto& [key, rows] : laps) {
    std::vector<double> s, v, thr;
    std::vector<bool> brake;
    for (size_t i : rows) {
      s.push_back(static_cast<double>(sc.tel.utc[i]) / 1000.0);
      v.push_back(static_cast<double>(*sc.tel.speed[i]));
      thr.push_back(sc.tel.throttle[i] ? *sc.tel.throttle[i] : 0);
      brake.push_back(sc.tel.brake[i].value_or(false));
    }
    bool got = stale(s, v, thr, brake);
    EXPECT_EQ(got, key == *sc.truth.frozen) << key.first << " lap " << key.second;
    frozen += got;
  }
  EXPECT_EQ(frozen, 1u);
}

}  // namespace
}  // namespace kvt::track
