// The catch and undercut forecasts over every snapshot lap of the shared races (the 2025 Miami and
// 2023 Azerbaijan sprints from the local archive, the 2024 Brazil, 2024 Qatar and 2025 Austin
// sprint recordings) stay within what a race can produce: an undercut moves the gap by no more
// than the stop cost plus the lap's spread, and no car closes by more than a few seconds a lap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "archive/archive_server.h"
#include "feed/cache.h"
#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "models/fuel.h"
#include "models/strategy.h"
#include "numerics/py_seq.h"
#include "tables/laps.h"
#include "models/shared_sprints.h"
#include "tables/pulled_sessions.h"

namespace kvt::strategy {
namespace {

// Closing faster than this, seconds a lap, is beyond any real pair of cars (a car on new tyres
// closes at 3.3 s a lap on one that stayed out at the end of the 2023 Azerbaijan sprint).
constexpr double MAX_CLOSING_S = 5.0;

using Race = testing::SharedRace;

const std::vector<Race>& races() { return testing::shared_sprints(); }

// The spread of one lap: its slowest green lap time less its fastest.
double lap_spread(const laps::Laps& laps, int64_t n) {
  std::vector<double> ts;
  for (const auto& l : laps)
    if (l.lap == n && l.lap_time && l.lap > 1 && !l.neutral && !l.inout) ts.push_back(*l.lap_time);
  if (ts.size() < 2) return 0.0;
  return *std::max_element(ts.begin(), ts.end()) - *std::min_element(ts.begin(), ts.end());
}

TEST(ForecastBounds, EveryLapOfTheSharedRaces) {
  size_t undercuts = 0, catches = 0;
  std::vector<double> moves, closings;
  for (const Race& race : races()) {
    SCOPED_TRACE(race.name);
    ASSERT_FALSE(race.laps.empty());
    int64_t last = 0;
    for (const auto& l : race.laps) last = std::max(last, l.lap);
    auto snaps = snapshots(race.laps, last, std::nullopt, fuel::distance_km(race.info, last));
    ASSERT_TRUE(snaps) << snaps.error().message();
    ASSERT_FALSE(snaps->empty());
    const std::vector<Stop> no_stops;
    for (const auto& [n, s] : *snaps) {
      SCOPED_TRACE("lap " + std::to_string(n));
      const laps::Laps x = upto(race.laps, n);
      auto in = UndercutInputs::at(x, s, n, no_stops);
      if (!in) continue;  // a fitted lap without a tyre age: the forecasts of that lap fail as a whole
      auto u = undercut(x, s, n, no_stops);
      ASSERT_TRUE(u) << u.error().message();
      const double bound = (*in ? (*in)->loss : PRIOR_LOSS) + lap_spread(x, n);
      for (const auto& [d, o] : *u) {
        ++undercuts;
        const double move = o.after_s - o.gap_s;
        moves.push_back(move);
        EXPECT_LE(std::fabs(move), bound) << d << " behind " << o.target << " by " << o.gap_s << ": after " << o.after_s;
      }
      auto c = catch_forecast(x, s, n);
      ASSERT_TRUE(c) << c.error().message();
      for (const auto& [d, o] : *c) {
        ++catches;
        if (!o.net_s) continue;
        closings.push_back(*o.net_s);
        EXPECT_LE(std::fabs(*o.net_s), MAX_CLOSING_S) << d << " on " << o.target << ": " << *o.net_s << " s/lap";
      }
    }
  }
  auto q = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
  };
  std::vector<double> abs_moves;
  for (double m : moves) abs_moves.push_back(std::fabs(m));
  size_t over10 = 0;
  for (double m : abs_moves) over10 += m > 10.0;
  std::printf("undercut rows %zu: |after - gap| median %.3f, 95th %.3f, max %.3f, %zu over 10 s\n", undercuts,
              q(abs_moves, 0.5), q(abs_moves, 0.95), q(abs_moves, 1.0), over10);
  std::printf("catch rows %zu, %zu with a closing: median %.3f, min %.3f, max %.3f s/lap\n", catches, closings.size(),
              q(closings, 0.5), q(closings, 0.0), q(closings, 1.0));
  EXPECT_GT(undercuts, 0u);
  EXPECT_GT(closings.size(), 0u);
}

}  // namespace
}  // namespace kvt::strategy
