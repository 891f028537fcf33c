// The track model on the real 2025 Mexico City Qualifying, from the telemetry the session
// tables build: the line's length against the circuit's 4,304 m, a plausible set of corners
// and bends, the main straight the longest, and the official turn numbers of circuit "65".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/corners.h"
#include "track/corners_segment.h"
#include "track/minisectors.h"
#include "graph/codec.h"

namespace kvt::track {
namespace {

// The session's tables as the tests below share them; clean holds the (driver, lap) keys of the
// laps marked clean, ready for lookups against telemetry rows.
struct Mexico {
  telemetry::Tel tel;
  LapSet clean;
  laps::Laps laps;
};

// Builds the tables once, on the first call, and hands the same object to later tests, which must
// not change it. The lambda returns a value, so it uses EXPECT and a plain return where ASSERT
// would not compile. After a failed step the result stays partly empty for the rest of the run; it
// is not built again.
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
    out.laps = *lf;
    return out;
  }();
  return m;
}

TEST(MexicoQualifying, LineCornersAndStraights) {
  const Mexico& m = mexico();
  // Stops here when the build above failed and left the tables empty.
  ASSERT_GT(m.tel.len(), 100'000u);
  ASSERT_GT(m.clean.size(), 50u);
  auto line = racing_line(m.tel, m.clean);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  // Two per cent of 4304 m is about 86 m, so lengths from roughly 4218 to 4390 m pass.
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
      // The upper limit depends on the kind and leaves half as much again over that kind's radius
      // constant.
      EXPECT_LT(c.radius_m, c.kind == "corner" ? MAX_RADIUS_M * 1.5 : BEND_RADIUS_M * 1.5);
      // The angle is signed, so its size is what gets compared.
      EXPECT_GE(std::fabs(c.angle_deg), MIN_ANGLE_DEG);
      EXPECT_LT(std::fabs(c.angle_deg), 200.0);
      EXPECT_GT(c.length_m, 0.0);
    }
  }

  // The main straight, through the finish line, is the longest.
  auto ss = straights(*line, cs);
  ASSERT_FALSE(ss.empty());
  auto longest = std::max_element(ss.begin(), ss.end(), [](const Straight& a, const Straight& b) { return a.length_m < b.length_m; });
  // Both fractions are optional and are dereferenced next, so they must be present. For a straight
  // over the finish line the fraction wraps: a start at 0.9 and an end at 0.1 would give start >
  // end.
  ASSERT_TRUE(longest->frac_start && longest->frac_end);
  EXPECT_GT(*longest->frac_start, *longest->frac_end) << "it runs over the line";
  EXPECT_GT(longest->length_m, 800.0);

  // Circuit "65" carries the official turns 1-17 without names: the detected corners take turn
  // numbers, each official turn is paired with at most one corner, and none gets a name.
  label(*line, cs, "65");
  label(*line, bs, "65");
  std::set<int64_t> seen;
  size_t numbered = 0;
  for (const Corner& c : cs) {
    SCOPED_TRACE(c.number);
    EXPECT_FALSE(c.name.has_value());
    numbered += !c.turns.empty();
    for (int64_t t : c.turns) {
      EXPECT_GE(t, 1);
      EXPECT_LE(t, 17);
      // insert reports false for a turn already in the set, so a repeat fails whether it comes
      // from another corner or from the same one.
      EXPECT_TRUE(seen.insert(t).second) << "turn " << t << " in two corners";
    }
  }
  // Eight tenths in whole numbers: with 15 corners, 12 numbered ones give 120 >= 120 and pass, 11
  // give 110 and fail.
  EXPECT_GE(numbered * 10, cs.size() * 8) << "most detected corners lie on an official turn";
  EXPECT_GE(seen.size(), 12u);
  for (const Corner& b : bs) EXPECT_FALSE(b.name.has_value());
}

// The clean laps whose every telemetry row has a position.
LapSet complete_laps(const Mexico& m) {
  std::map<std::pair<std::string, int64_t>, bool> whole;
  for (size_t i = 0; i < m.tel.len(); ++i) {
    if (!m.tel.lap[i]) continue;
    auto key = std::pair<std::string, int64_t>{m.tel.driver[i], *m.tel.lap[i]};
    if (!m.clean.count(key)) continue;
    // emplace leaves an existing entry alone, so a lap marked false by an earlier row stays false
    // when later rows do have a position.
    auto [it, fresh] = whole.emplace(key, true);
    if (!m.tel.x[i]) it->second = false;
  }
  LapSet out;
  for (const auto& [k, ok] : whole)
    if (ok) out.insert(k);
  return out;
}

// Checks the gates against the raw telemetry first, then the times and the profile built on them.
// Only complete laps must cross each gate exactly once, because a lap with missing positions may
// have a hole right at a gate.
TEST(MexicoQualifying, MiniSectorGatesCrossedOncePerCompleteLap) {
  const Mexico& m = mexico();
  auto gates = minisectors::gates(m.tel, m.clean);
  ASSERT_TRUE(gates.has_value()) << gates.error().message();
  ASSERT_EQ(gates->size(), 25u);
  LapSet complete = complete_laps(m);
  ASSERT_GT(complete.size(), 40u);
  // Rows without a position are left out, so indices into a track are not table rows; run maps
  // them back.
  auto idx = by_driver_utc(m.tel, [&](size_t i) { return m.tel.x[i].has_value(); });
  for (auto run : driver_runs(m.tel, idx)) {
    auto tr = minisectors::Track::of(m.tel, run);
    for (size_t k = 0; k < gates->size(); ++k) {
      std::map<int64_t, int> per_lap;
      for (double u : minisectors::crossings(tr, (*gates)[k])) {
        // A crossing is only a time, so it takes the lap of the sample nearest to it: nearest
        // gives the place in the track, run the table row, and that row the lap.
        const auto& lap = m.tel.lap[run[minisectors::nearest(tr.u, u)]];
        if (lap) per_lap[*lap] += 1;
      }
      for (const auto& [d, l] : complete) {
        if (d != m.tel.driver[run.front()]) continue;
        // A lap without a crossing has no entry yet; operator[] then yields 0 and the check fails
        // as it should.
        EXPECT_EQ(per_lap[l], 1) << "driver " << d << " lap " << l << " gate " << k;
      }
    }
  }

  // The profile: one row per driver and mini-sector with enough clear-air laps.
  auto times = minisectors::times(m.tel, *gates);
  ASSERT_TRUE(minisectors::is_quali(m.laps));
  auto [rows, summary] = minisectors::profile(times, m.laps, minisectors::MIN_LAPS_Q);
  ASSERT_FALSE(rows.empty());
  std::set<std::pair<std::string, int64_t>> keys;
  LapSet ok = minisectors::clear_air(m.laps);
  std::map<std::pair<std::string, int64_t>, int64_t> counts;
  // Counts the clear-air times per driver and mini-sector independently of profile, to compare
  // with the n it reports.
  for (const auto& t : times)
    if (ok.count({t.driver, t.lap})) counts[{t.driver, t.ms}] += 1;
  for (const auto& r : rows) {
    EXPECT_TRUE(keys.insert({r.driver, r.ms}).second) << "one row per driver and mini-sector";
    EXPECT_EQ(r.n, (counts[{r.driver, r.ms}]));
    EXPECT_GT(r.median_s, 1.0);
    EXPECT_LT(r.median_s, 10.0);
    ASSERT_TRUE(r.delta_s);
  }
  // counts also holds pairs with too few laps, which profile would drop, so equal sizes mean that
  // no pair fell below the minimum here.
  EXPECT_EQ(keys.size(), counts.size());
  int64_t won = 0;
  for (const auto& s : summary) won += s.fastest;
  // A mini-sector is either won by one driver or contested, so 20 wins would leave 5 contested.
  // The contested figure is read from the first row, not summed over the drivers.
  EXPECT_EQ(won + summary.front().contested, 25);
}

// Runs the full segmentation on the shared tables and checks its records, its coverage of the
// complete laps, the speeds on the main straight and the encoding.
TEST(MexicoQualifying, SegmentMeasuresEveryCleanLap) {
  const Mexico& m = mexico();
  auto seg = corners::segment(m.tel, m.laps, "65");
  ASSERT_TRUE(seg.has_value()) << seg.error().message();
  size_t n_corner = 0, n_bend = 0;
  for (const auto& r : seg->corners) (r.kind == "corner" ? n_corner : n_bend) += 1;
  EXPECT_GT(n_corner, 8u);
  EXPECT_EQ(n_corner + n_bend, seg->corners.size()) << "only corners and bends";
  ASSERT_FALSE(seg->straights.empty());
  size_t braked = 0;
  for (const auto& s : seg->straights) braked += s.brake_frac.has_value();
  EXPECT_GE(braked, 2u);
  LapSet complete = complete_laps(m);
  std::set<std::pair<std::string, int64_t>> passed;
  for (const auto& p : seg->smeas) passed.insert({p.driver, p.lap});
  // The measurements hold many entries per lap, so they are first reduced to lap keys; a complete
  // lap needs at least one entry among the straights and one among the corners.
  for (const auto& k : complete) EXPECT_TRUE(passed.count(k)) << k.first << " lap " << k.second;
  std::set<std::pair<std::string, int64_t>> cornered;
  for (const auto& p : seg->cmeas) cornered.insert({p.driver, p.lap});
  for (const auto& k : complete) EXPECT_TRUE(cornered.count(k)) << k.first << " lap " << k.second;

  // The main straight runs over the finish line; its top speeds on clean laps lie within
  // 330-360 km/h (the feed's maximum is 353).
  const corners::StraightRec* main = nullptr;
  // An end fraction below the start marks the straight that wraps over the finish line. The
  // pointer refers into seg->straights, so that vector must not change while main is in use.
  for (const auto& s : seg->straights)
    if (s.end_frac < s.start_frac) main = &s;
  ASSERT_NE(main, nullptr);
  size_t tops = 0;
  for (const auto& p : seg->smeas) {
    if (p.straight != main->straight || !m.clean.count({p.driver, p.lap})) continue;
    EXPECT_GE(p.top_kmh, 330.0) << p.driver << " lap " << p.lap;
    EXPECT_LE(p.top_kmh, 360.0) << p.driver << " lap " << p.lap;
    ++tops;
  }
  // Without this count the speed limits would also pass if no measurement had matched.
  EXPECT_GT(tops, 40u);

  std::string bytes = grid::codec::encode(*seg);
  auto back = grid::codec::decode<corners::Segment>(bytes);
  ASSERT_TRUE(back);
  // Compares encoded bytes, not the structures: what was decoded must encode to the same bytes
  // again.
  EXPECT_EQ(grid::codec::encode(*back), bytes);
}

}  // namespace
}  // namespace kvt::track
