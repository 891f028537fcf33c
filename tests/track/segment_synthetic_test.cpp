// Mini-sectors and the corner layout on the synthetic circuit, where the truth is known:
// mini-sector times against the speed profile's own timing, minimum corner speeds against
// √(a_lat·R), straight top speeds and brake gates against the profile, and the position gap
// and frozen-speed stretch left out rather than invented.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "testing/synthetic_circuit.h"
#include "track/corners_segment.h"
#include "track/minisectors.h"

namespace kvt::corners {
namespace {

const testing::SyntheticCircuit& session() {
  static const testing::SyntheticCircuit sc = testing::circuit();
  return sc;
}

LapSet clean_set() {
  LapSet clean;
  for (const auto& lap : session().laps)
    if (lap.clean) clean.insert({lap.driver, lap.lap});
  return clean;
}

const Segment& seg() {
  static const Segment s = [] {
    auto r = segment(session().tel, session().laps, std::nullopt);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Segment{};
  }();
  return s;
}

const testing::CarTruth& car(const std::string& driver) {
  for (const auto& c : session().truth.cars)
    if (c.driver == driver) return c;
  return session().truth.cars.front();
}

const testing::Piece& piece_at(double f) {
  const auto& truth = session().truth;
  double s = f * truth.perimeter_m;
  for (const auto& p : truth.pieces)
    if (s >= p.s_start && s < p.s_end) return p;
  return truth.pieces.back();
}

TEST(SyntheticMinisectors, TimesFollowTheSpeedProfile) {
  const auto& truth = session().truth;
  auto gates = minisectors::gates(session().tel, clean_set());
  ASSERT_TRUE(gates.has_value()) << gates.error().message();
  ASSERT_EQ(gates->size(), 25u);
  auto times = minisectors::times(session().tel, *gates);
  ASSERT_FALSE(times.empty());
  size_t checked = 0;
  for (const auto& t : times) {
    const auto& c = car(t.driver);
    if (truth.position_gap && truth.position_gap->first == t.driver && truth.position_gap->second == t.lap) continue;
    double f0 = (static_cast<double>(t.ms) + 0.5) / 25.0, f1 = f0 + 1.0 / 25.0;
    double s0 = f0 * truth.perimeter_m, s1 = std::fmod(f1, 1.0) * truth.perimeter_m;
    double want = testing::profile_time(truth, s1) - testing::profile_time(truth, s0);
    if (want < 0) want += truth.lap_time_s;
    want /= c.pace;
    EXPECT_NEAR(t.time_s, want, 0.010) << "driver " << t.driver << " lap " << t.lap << " ms " << t.ms;
    ++checked;
  }
  // 20 cars, three laps: every pass but those across the start and the end of a car's run.
  EXPECT_GT(checked, 20u * 25u * 2u);
}

// The 2 s without fixes on lap 2 of one car lies between two mini-sector gates; a gate put
// inside it (at its middle fraction) shows how the crossings treat it. Mini-sector times
// read only the rows with a position, so the fixes either side bridge the gap (on a straight,
// within the 10 ms of every other pass); a track that keeps the fix-less rows never crosses there.
TEST(SyntheticMinisectors, PositionGapIsBridgedOnlyBetweenFixes) {
  const auto& truth = session().truth;
  ASSERT_TRUE(truth.position_gap);
  const auto& tel = session().tel;
  auto gates = minisectors::gates(tel, clean_set());
  ASSERT_TRUE(gates.has_value());
  std::vector<size_t> all, with_x;
  double gap_from = 2.0, gap_to = -1.0;
  for (size_t i = 0; i < tel.len(); ++i) {
    if (tel.driver[i] != truth.position_gap->first) continue;
    all.push_back(i);
    if (tel.x[i]) with_x.push_back(i);
    else if (*tel.lap[i] == truth.position_gap->second) {
      gap_from = std::min(gap_from, static_cast<double>(*tel.lap_frac[i]));
      gap_to = std::max(gap_to, static_cast<double>(*tel.lap_frac[i]));
    }
  }
  ASSERT_LT(gap_from, gap_to);
  const double mid = (gap_from + gap_to) / 2.0;
  auto inside = minisectors::gates_at(tel, clean_set(), std::vector<double>{mid});
  ASSERT_TRUE(inside.has_value()) << "the other laps cover it";
  const minisectors::Gate& g12 = inside->front();
  auto on_lap2 = [&](const std::vector<double>& xs) {
    size_t n = 0;
    for (double u : xs) n += u > static_cast<double>(tel.utc[all.front()]) + truth.lap_time_s * 1000.0 * 1.2 &&
                             u < static_cast<double>(tel.utc[all.front()]) + truth.lap_time_s * 1000.0 * 1.8;
    return n;
  };
  EXPECT_EQ(on_lap2(minisectors::crossings(minisectors::Track::of(tel, all), g12)), 0u);
  EXPECT_EQ(on_lap2(minisectors::crossings(minisectors::Track::of(tel, with_x), g12)), 1u);
  auto times = minisectors::times(tel, *gates);
  for (const auto& t : times) {
    if (t.driver != truth.position_gap->first || t.lap != truth.position_gap->second) continue;
    double f0 = (static_cast<double>(t.ms) + 0.5) / 25.0, f1 = f0 + 1.0 / 25.0;
    double want = testing::profile_time(truth, std::fmod(f1, 1.0) * truth.perimeter_m) -
                  testing::profile_time(truth, f0 * truth.perimeter_m);
    if (want < 0) want += truth.lap_time_s;
    EXPECT_NEAR(t.time_s, want, 0.010) << t.ms;
  }
}

TEST(SyntheticSegment, CornersMinimumSpeedsAndFlags) {
  const auto& truth = session().truth;
  const Segment& s = seg();
  ASSERT_FALSE(s.corners.empty());
  ASSERT_FALSE(s.cmeas.empty());
  std::map<int64_t, const CornerRec*> rec;
  for (const auto& r : s.corners) rec[r.corner] = &r;
  size_t checked = 0;
  for (const CMeas& m : s.cmeas) {
    const CornerRec& r = *rec.at(m.corner);
    if (r.kind != "corner") continue;
    const testing::Piece& p = piece_at(r.apex_frac);
    ASSERT_TRUE(p.arc);
    const auto& c = car(m.driver);
    bool frozen = truth.frozen && truth.frozen->first == m.driver && truth.frozen->second == m.lap;
    ASSERT_TRUE(m.stale.has_value());
    EXPECT_EQ(*m.stale, frozen) << m.driver << " lap " << m.lap;
    if (frozen) continue;
    double v = std::min(88.0, std::sqrt(40.0 * p.radius_m)) * c.pace * 3.6;
    EXPECT_NEAR(m.min_kmh, v, 1.0) << "corner " << r.label << " R " << p.radius_m << " driver " << m.driver;
    EXPECT_LE(m.min_kmh, m.min_raw_kmh);
    ASSERT_TRUE(m.entry_kmh && m.exit_kmh);
    EXPECT_GE(*m.entry_kmh, m.min_kmh - 1.0);
    EXPECT_GE(*m.exit_kmh, m.min_kmh - 1.0);
    EXPECT_TRUE(m.flat.has_value());
    if (m.ahead_s) { EXPECT_TRUE(std::isfinite(*m.ahead_s)); }
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

TEST(SyntheticSegment, StraightsTopSpeedsAndBrakeGates) {
  const auto& truth = session().truth;
  const Segment& s = seg();
  ASSERT_FALSE(s.straights.empty());
  auto brakes = testing::brake_starts(truth);
  const double P = truth.perimeter_m;
  for (const StraightRec& st : s.straights) {
    SCOPED_TRACE("straight " + std::to_string(st.straight));
    EXPECT_GE(st.length_m, MIN_STRAIGHT_M);
    // The profile's top speed along the straight, on a 0.5 m grid.
    double a = st.start_frac * P, b = st.end_frac * P;
    if (b < a) b += P;
    double top = 0.0;
    for (double x = a; x <= b; x += 0.5) top = std::max(top, testing::profile_speed(truth, std::fmod(x, P)));
    top *= 3.6;
    double best = 0.0;
    size_t passes = 0;
    for (const SMeas& m : s.smeas) {
      if (m.straight != st.straight || car(m.driver).pace != 1.0) continue;
      if (truth.frozen && truth.frozen->first == m.driver) continue;
      EXPECT_LE(m.top_kmh, top + 1.0) << m.driver << " lap " << m.lap;
      best = std::max(best, m.top_kmh);
      ++passes;
    }
    ASSERT_GT(passes, 20u);
    EXPECT_NEAR(best, top, 1.0);
    // The brake gate: 20 m before the earliest-braking tenth of the clean laps, so within a
    // sample's travel of the profile's own brake point.
    if (!st.brake_frac) continue;
    double g = *st.brake_frac * P;
    double nearest = 1e9;
    for (double bp : brakes) {
      double d = std::fmod(bp - g + 2 * P, P);
      if (d < nearest) nearest = d;
    }
    EXPECT_GT(nearest, 0.0);
    EXPECT_LT(nearest, 20.0 + 30.0);
    size_t timed = 0;
    for (const SMeas& m : s.smeas)
      if (m.straight == st.straight && m.time_s) {
        ++timed;
        EXPECT_TRUE(m.v0_kmh.has_value());
        EXPECT_GT(*m.time_s, 0.0);
      }
    EXPECT_GT(timed, 20u);
  }
  size_t with_brake = 0;
  for (const auto& st : s.straights) with_brake += st.brake_frac.has_value();
  EXPECT_GE(with_brake, 3u);
}

}  // namespace
}  // namespace kvt::corners
