// The strategy module on the real sprints: snapshots cover the green laps from 5 on, no catch
// forecast beyond 8 s, undercut results only for slick pairs, no stops without pit-stop events,
// and what the data does about fitted stint laps without a tyre age.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "models/strategy.h"
#include "archive/archive_server.h"  // the sprints are pulled from the local archive
#include "models/strategy_sprints.h"

namespace kvt::strategy {
namespace {

TEST(StrategySprints, SnapshotsAndForecasts) {
  for (const auto& sp : testing::sprints()) {
    SCOPED_TRACE(sp.path);
    ASSERT_FALSE(sp.laps.empty());
    int64_t last = 0;
    std::set<int64_t> neutral;
    for (const auto& l : sp.laps) {
      last = std::max(last, l.lap);
      if (l.neutral) neutral.insert(l.lap);
    }
    auto snaps = snapshots(sp.laps, last);
    ASSERT_TRUE(snaps) << snaps.error().message();
    std::set<int64_t> want, got;
    for (int64_t n = MIN_LAP; n <= last; ++n)
      if (!neutral.contains(n)) want.insert(n);
    for (const auto& [n, s] : *snaps) got.insert(n);
    // Every snapshot is of a green lap from 5 on; the green laps without one are the first few,
    // where the stints are still too short for a fit.
    ASSERT_FALSE(got.empty());
    for (int64_t n : got) EXPECT_TRUE(want.contains(n)) << n;
    for (int64_t n : want)
      if (!got.contains(n)) { EXPECT_LT(n, *got.begin()) << n; }
    EXPECT_EQ(*got.rbegin(), *want.rbegin());

    const auto st = stops(sp.laps, sp.events);
    EXPECT_TRUE(st.empty());
    size_t no_age = 0;
    for (const auto& l : sp.laps) no_age += l.tyre_age ? 0 : 1;
    std::printf("%s: %zu of %zu lap facts without a tyre age\n", sp.path.c_str(), no_age, sp.laps.size());
    size_t forecasts = 0, undercuts = 0, missing_age = 0;
    std::set<int64_t> slick_laps;  // laps on which every car runs slicks
    for (const auto& [n, s] : *snaps) {
      const laps::Laps x = upto(sp.laps, n);
      // Laps so far of a fitted stint without a tyre age (the forecasts fail on one at lap n).
      for (const auto& row : x)
        if (s.stint(row.driver, row.stint) && !row.tyre_age) ++missing_age;
      auto ins = catch_inputs(x, s, n);
      if (!ins) {
        std::printf("%s lap %lld: %s\n", sp.path.c_str(), static_cast<long long>(n), ins.error().message().c_str());
        EXPECT_EQ(ins.error().message().rfind("tyre_age is None on ", 0), 0u);
        continue;
      }
      for (const auto& in : *ins) EXPECT_LE(in.g, GAP_MAX) << in.c;
      auto c = catch_forecast(x, s, n);
      ASSERT_TRUE(c);
      forecasts += c->size();
      for (const auto& [d, o] : *c) {
        EXPECT_GE(o.p, 0.0);
        EXPECT_LE(o.p, 1.0);
      }
      auto in = UndercutInputs::at(x, s, n, st);
      ASSERT_TRUE(in);
      if (*in) { EXPECT_EQ((*in)->loss, PRIOR_LOSS); }
      auto u = undercut(x, s, n, st);
      ASSERT_TRUE(u) << u.error().message();
      const State now = state(x, n);
      for (const auto& [d, o] : *u) {
        ++undercuts;
        for (const auto& [e, row] : now)
          if (e == d || e == o.target) { EXPECT_TRUE(slick(row.compound)) << e << " lap " << n; }
        EXPECT_GT(o.gap_s, 0.0);
        EXPECT_LE(o.gap_s, UC_GAP);
      }
    }
    std::printf("%s: green laps %lld-%lld, %zu snapshots, %zu catch rows, %zu undercut rows, %zu fitted laps without tyre age\n",
                sp.path.c_str(), static_cast<long long>(*want.begin()), static_cast<long long>(*want.rbegin()),
                snaps->size(), forecasts, undercuts, missing_age);
    EXPECT_GT(forecasts, 0u);
  }
}

}  // namespace
}  // namespace kvt::strategy
