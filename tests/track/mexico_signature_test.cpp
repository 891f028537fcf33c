// The corner signature of the real 2025 Mexico City Qualifying, qualifying branch end to end:
// evolution fits per corner, pooled straights, team-mate gaps and each driver's furthest part.
#include <gtest/gtest.h>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "track/mexico_layout.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/corners_segment.h"
#include "track/corners_signature.h"

namespace kvt::corners {
namespace {

// Takes laps and segment from the shared layout but reads the part starts itself, because the
// layout does not carry them, and feeds the lot to one signature call whose three tables are then
// checked in turn.
TEST(MexicoQualifyingSignature, QualifyingBranchEndToEnd) {
  auto& pulled = testing::PulledSession::get();
  auto layout = testing::mexico_layout();
  ASSERT_TRUE(layout) << layout.error().message();
  const laps::Laps* lf = &layout->laps;
  const corners::Segment* seg = &layout->seg;
  auto parts = session_parts(testing::MEXICO_Q, pulled.root.path());
  ASSERT_TRUE(parts);
  Signature s = signature(seg->cmeas, *lf, seg->smeas, std::nullopt, seg->smeas, *parts, EVO_TERMS);

  ASSERT_FALSE(s.corners.empty());
  size_t with_min = 0;
  for (const PerCorner& r : s.corners) {
    // The level, its error and its delta come together or not at all, so a reader that finds
    // min_kmh may use the other two.
    EXPECT_EQ(r.min_kmh.has_value(), r.min_se.has_value());
    EXPECT_EQ(r.min_kmh.has_value(), r.min_delta.has_value());
    with_min += r.min_kmh.has_value();
  }
  EXPECT_GT(with_min, s.corners.size() / 2) << "the evolution fits give most corners a level";
  ASSERT_FALSE(s.straights.empty());
  for (const PerStraight& r : s.straights) EXPECT_TRUE(r.top_delta.has_value());
  // std::tie compares the driver first and the corner second; equal neighbours pass.
  for (size_t i = 1; i < s.corners.size(); ++i)
    EXPECT_LE(std::tie(s.corners[i - 1].driver, s.corners[i - 1].corner), std::tie(s.corners[i].driver, s.corners[i].corner));

  ASSERT_GE(s.scores.size(), 15u);
  size_t in3 = 0, gaps = 0;
  for (const rows::Row& row : s.scores) {
    ASSERT_EQ(row.entries()[0].first, "driver");
    // Asserting that the second column is "reach" also guards the dereference of get("reach")
    // below, which would otherwise follow a null pointer.
    ASSERT_EQ(row.entries()[1].first, "reach");
    if (*row.get("reach") == pq::Cell(int64_t{3})) ++in3;
    // A gap counts only if the column exists and its cell differs from a default-constructed one,
    // so one row adds between zero and two.
    if (const pq::Cell* g = row.get("low_mate_kmh"); g && *g != pq::Cell()) ++gaps;
    if (const pq::Cell* g = row.get("medium_mate_kmh"); g && *g != pq::Cell()) ++gaps;
  }
  EXPECT_EQ(in3, 10u);
  EXPECT_GT(gaps, 0u) << "two-car teams get team-mate gaps";
}

}  // namespace
}  // namespace kvt::corners
