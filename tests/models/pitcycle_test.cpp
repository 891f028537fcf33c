// Pit-cycle churn on small hand-made races: which windows are quiet (lap 1, the last laps, busy
// laps on either end, slow and missing laps, missing positions, a replaced row), the 20-window
// minimum and the root mean square of hand-worked moves.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "models/pitcycle.h"

namespace kvt::pitcycle {
namespace {

laps::Lap row(const std::string& driver, int64_t lap, int64_t position) {
  laps::Lap l;
  l.driver = driver;
  l.lap = lap;
  l.position = position;
  l.lap_time = 90.0;
  l.clean = true;
  return l;
}

// Two cars over laps 1..10 holding their places: windows at laps 2..7, six per car.
laps::Laps two_cars() {
  laps::Laps out;
  for (int64_t lap = 1; lap <= 10; ++lap) {
    out.push_back(row("1", lap, 1));
    out.push_back(row("44", lap, 2));
  }
  return out;
}

laps::Lap& at(laps::Laps& laps, const std::string& driver, int64_t lap) {
  for (auto& l : laps)
    if (l.driver == driver && l.lap == lap) return l;
  throw std::logic_error("no such row");
}

TEST(PitcycleWindows, WhichWindowsAreQuiet) {
  const double bound = SLOW * 90.0;
  struct Row {
    const char* name;
    std::function<void(laps::Laps&)> edit;
    int64_t windows;
  };
  const std::vector<Row> rows = {
      {"green race: laps 2..7 for each car (lap 1 and the last three never start one)", [](laps::Laps&) {}, 12},
      {"safety car on lap 5 for one car removes every car's windows at 2..6",
       [](laps::Laps& x) { at(x, "44", 5).neutral = true; }, 2},
      {"neutral last lap removes the windows at 6 and 7 (lap l + 4)",
       [](laps::Laps& x) { at(x, "1", 10).neutral = true; }, 8},
      {"a pit-in on lap 8 is lap l + 4 of the window at 4",
       [](laps::Laps& x) { at(x, "1", 8).pit_in = true; }, 4},
      {"a pit-out on lap 2 is lap l - 1 of the window at 3",
       [](laps::Laps& x) { at(x, "44", 2).pit_out = true; }, 8},
      {"a lap exactly at 1.15 x the median keeps the window",
       [bound](laps::Laps& x) {
         at(x, "1", 5).lap_time = bound;
         at(x, "1", 5).clean = false;
       },
       12},
      {"a lap just above the bound drops that car's windows at 2..5",
       [bound](laps::Laps& x) {
         at(x, "1", 5).lap_time = std::nextafter(bound, 200.0);
         at(x, "1", 5).clean = false;
       },
       8},
      {"a missing lap time drops that car's windows at 2..5",
       [](laps::Laps& x) {
         at(x, "1", 5).lap_time.reset();
         at(x, "1", 5).clean = false;
       },
       8},
      {"the lap time of lap l - 1 is not tested",
       [](laps::Laps& x) {
         at(x, "1", 1).lap_time = 200.0;
         at(x, "1", 1).clean = false;
       },
       12},
      {"a missing position on lap 4 drops that car's windows at 2..5",
       [](laps::Laps& x) { at(x, "44", 4).position.reset(); }, 8},
      {"a missing row on lap 4 does the same", [](laps::Laps& x) { std::erase_if(x, [](const laps::Lap& l) { return l.driver == "44" && l.lap == 4; }); }, 8},
      {"a later row of the same lap replaces the earlier one",
       [](laps::Laps& x) {
         auto l = row("44", 4, 2);
         l.position.reset();
         x.push_back(l);
       },
       8},
      {"no clean laps: no median, no window",
       [](laps::Laps& x) {
         for (auto& l : x) l.clean = false;
       },
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    laps::Laps x = two_cars();
    r.edit(x);
    const Churn c = churn(x);
    EXPECT_EQ(c.windows, r.windows);
    EXPECT_FALSE(c.churn.has_value());  // all under 20
  }
  EXPECT_EQ(churn({}), (Churn{std::nullopt, 0}));
}

// One car over `laps` laps: windows at 2..laps-3, moves 2 and -2 at the first two, 0 elsewhere.
laps::Laps one_car(int64_t laps) {
  laps::Laps out;
  for (int64_t lap = 1; lap <= laps; ++lap) out.push_back(row("7", lap, lap == 1 ? 12 : lap == 2 ? 8 : 10));
  return out;
}

TEST(PitcycleChurn, MinimumAndRootMeanSquare) {
  EXPECT_EQ(churn(one_car(23)), (Churn{std::nullopt, 19}));
  const Churn c = churn(one_car(24));
  EXPECT_EQ(c.windows, 20);
  ASSERT_TRUE(c.churn);
  EXPECT_EQ(*c.churn, std::sqrt(8.0 / 20.0));
  // The order of drivers and rows does not change the result.
  laps::Laps two = one_car(24);
  for (auto l : one_car(24)) {
    l.driver = "3";
    two.insert(two.begin(), l);
  }
  EXPECT_EQ(churn(two), (Churn{std::sqrt(16.0 / 40.0), 40}));
}

}  // namespace
}  // namespace kvt::pitcycle
