// The qualifying parts of the real 2025 Mexico City Qualifying: three changes of part in its
// TimingData, and the usual knock-out of 20 drivers to 15 and then 10.
#include <gtest/gtest.h>

#include <set>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "tables/laps.h"
#include "track/corners_laps.h"
#include "track/minisectors.h"

namespace kvt::corners {
namespace {

// Reads the part starts and the lap facts separately, then joins them with parts_of; reach and
// lap_info both work from that joined value, so an error in the join shows up in the knock-out
// counts and in the hours.
TEST(MexicoQualifyingParts, ThreePartsAndTheKnockOut) {
  auto& pulled = testing::PulledSession::get();
  auto parts = session_parts(testing::MEXICO_Q, pulled.root.path());
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*parts)[i].second, static_cast<int64_t>(i) + 1);
  EXPECT_LT((*parts)[0].first, (*parts)[1].first);
  EXPECT_LT((*parts)[1].first, (*parts)[2].first);

  auto lf = laps::build(testing::MEXICO_Q, pulled.root.path());
  ASSERT_TRUE(lf) << lf.error().message();
  EXPECT_TRUE(minisectors::is_quali(*lf));
  auto lp = parts_of(*lf, *parts);
  ASSERT_TRUE(lp);
  auto r = reach(*lf, lp);
  std::set<std::string> drivers;
  for (const laps::Lap& l : *lf) drivers.insert(l.driver);
  size_t in2 = 0, in3 = 0;
  for (const auto& [d, p] : r) {
    // The counts are cumulative: a driver with p = 3 adds one to in2 and one to in3, so the 15
    // includes the 10.
    in2 += p >= 2;
    in3 += p >= 3;
  }
  EXPECT_EQ(drivers.size(), 20u);
  EXPECT_EQ(r.size(), 20u);
  EXPECT_EQ(in2, 15u);
  EXPECT_EQ(in3, 10u);

  auto mates = mates_of(*lf);
  EXPECT_EQ(mates.size(), 20u);
  for (const auto& [d, m] : mates) EXPECT_EQ(mates.at(m), d);
  auto info = lap_info(*lf, lp);
  // Starting at 1.0 makes the check fail when no lap has hours, since lowest then stays 1.0
  // instead of reaching exactly 0.0.
  double lowest = 1.0;
  for (const auto& [k, v] : info)
    if (v.hours) lowest = std::min(lowest, *v.hours);
  EXPECT_EQ(lowest, 0.0);
}

}  // namespace
}  // namespace kvt::corners
