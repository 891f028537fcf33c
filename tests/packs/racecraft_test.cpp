// The racecraft pack: Pit Cycle Net around a stop (places gained and lost, a stop too late to
// read, a position of 0, the stint ending at the flag, outside a race), the churn's yardstick
// (under and from 20 quiet windows, outside a race) and the track-limit strikes.
#include "packs/racecraft.h"

#include <gtest/gtest.h>

#include "models/pitcycle.h"
#include "numerics/py.h"

namespace kvt::packs::racecraft {
namespace {

using grid::K;
using pq::Cell;

laps::Lap lap(std::string driver, int64_t n, std::optional<int64_t> position, int64_t stint, bool pit_in = false) {
  laps::Lap l;
  l.driver = std::move(driver);
  l.lap = n;
  l.position = position;
  l.stint = stint;
  l.pit_in = pit_in;
  l.lap_time = 90.0;
  l.clean = true;
  return l;
}

Cell net(const grid::Owned& o, const std::string& d, int64_t stint) {
  const grid::Row* r = o.get({K::of(d), K::of(stint)});
  EXPECT_TRUE(r) << d << " stint " << stint;
  return r ? *r->get("pit_cycle_net") : Cell(std::string("missing"));
}

// One driver's race: stint 1 ends with an in-lap on `in_lap`, stint 2 runs to the last lap;
// positions by lap as given (laps not listed have position 7).
laps::Laps stop_race(const std::string& d, int64_t in_lap, int64_t last, std::map<int64_t, std::optional<int64_t>> pos) {
  laps::Laps out;
  for (int64_t n = 1; n <= last; ++n) {
    auto p = pos.contains(n) ? pos[n] : std::optional<int64_t>(7);
    out.push_back(lap(d, n, p, n <= in_lap ? 1 : 2, n == in_lap));
  }
  return out;
}

TEST(RacecraftPitNet, PlacesAroundTheStop) {
  struct Case {
    const char* name;
    laps::Laps laps;
    bool race;
    Cell stint1;
  } cases[] = {
      {"8th before, 6th three laps after: 2", stop_race("1", 20, 40, {{19, 8}, {23, 6}}), true, Cell(int64_t{2})},
      {"5th before, 9th after: -4", stop_race("1", 20, 40, {{19, 5}, {23, 9}}), true, Cell(int64_t{-4})},
      {"a stop in the last three laps", stop_race("1", 38, 40, {}), true, Cell()},
      {"position 0 on the lap before", stop_race("1", 20, 40, {{19, 0}}), true, Cell()},
      {"position 0 three laps after", stop_race("1", 20, 40, {{23, 0}}), true, Cell()},
      {"no position three laps after", stop_race("1", 20, 40, {{23, std::nullopt}}), true, Cell()},
      {"not a race", stop_race("1", 20, 40, {{19, 8}, {23, 6}}), false, Cell()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const grid::Owned o = pit_net(c.laps, c.race);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(net(o, "1", 1), c.stint1);
    EXPECT_EQ(net(o, "1", 2), Cell());  // the stint that ends at the flag has no in-lap
  }
  // Drivers in text order, stints ascending; a lap without a stint makes no row; a later fact
  // of the same lap number gives the position.
  laps::Laps lf = stop_race("2", 10, 20, {{9, 4}, {13, 3}});
  for (auto& l : stop_race("10", 5, 20, {})) lf.push_back(l);
  lf.push_back(lap("2", 13, 1, 2));
  lf.push_back(lap("2", 21, 1, 0));
  lf.back().stint.reset();
  const grid::Owned o = pit_net(lf, true);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o.entries()[0].first, (grid::Key{K::of(std::string("10")), K::of(1)}));
  EXPECT_EQ(o.entries()[2].first, (grid::Key{K::of(std::string("2")), K::of(1)}));
  EXPECT_EQ(net(o, "2", 1), Cell(int64_t{3}));
  EXPECT_EQ(net(o, "10", 1), Cell(int64_t{0}));
  EXPECT_TRUE(pit_net({}, true).empty());
}

// n quiet windows of one driver's 4-lap spans: a driver with n + 4 green laps.
laps::Laps quiet(int64_t windows) {
  laps::Laps out;
  for (int64_t n = 1; n <= windows + 4; ++n) out.push_back(lap("1", n, 1 + (n / 4) % 2, 1));
  return out;
}

TEST(RacecraftChurn, WindowsAndTheYardstick) {
  struct Case {
    const char* name;
    int64_t windows;
    bool race;
    Cell places, count;
  } cases[] = {
      {"19 quiet windows: no places", 19, true, Cell(), Cell(int64_t{19})},
      {"20 quiet windows", 20, true, Cell(py::round(*pitcycle::churn(quiet(20)).churn, 3)), Cell(int64_t{20})},
      {"not a race", 20, false, Cell(), Cell()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pitcycle::churn(quiet(c.windows)).windows, c.windows);
    const grid::Owned o = churn(quiet(c.windows), c.race);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_TRUE(o.entries()[0].first.empty());
    const grid::Row& r = o.entries()[0].second;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.entries()[0].first, "pit_churn_places");
    EXPECT_EQ(*r.get("pit_churn_places"), c.places);
    EXPECT_EQ(*r.get("pit_churn_windows"), c.count);
  }
  // Every window moves one place (1st and 2nd swap every four laps): an RMS of 1.
  EXPECT_EQ(*churn(quiet(20), true).entries()[0].second.get("pit_churn_places"), Cell(1.0));
}

TEST(RacecraftStrikes, TrackLimitsPerDriver) {
  grid::Rows drivers(3);
  drivers[0].append("driver", Cell("1"));
  drivers[1].append("driver", Cell("16"));
  drivers[2].append("driver", Cell("44"));
  auto ev = [](std::string kind, std::optional<std::string> driver) {
    events::Event e;
    e.kind = std::move(kind);
    e.driver = std::move(driver);
    return e;
  };
  const events::Events some = {ev("track_limits", "16"), ev("track_limits", "16"), ev("track_limits", std::nullopt),
                               ev("pit_stop", "1"), ev("track_limits", "44")};
  struct Case {
    const char* name;
    std::optional<events::Events> events;
    std::vector<Cell> want;
  } cases[] = {
      {"no events table", std::nullopt, {Cell(), Cell(), Cell()}},
      {"a table without track limits", events::Events{ev("pit_stop", "1")}, {Cell(int64_t{0}), Cell(int64_t{0}), Cell(int64_t{0})}},
      {"a driverless event is not counted", some, {Cell(int64_t{0}), Cell(int64_t{2}), Cell(int64_t{1})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const grid::Owned o = strikes(c.events, drivers);
    ASSERT_EQ(o.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(o.entries()[i].first, drivers[i].get("driver") ? grid::Key{K::of(std::get<std::string>(drivers[i].get("driver")->value()))} : grid::Key{});
      EXPECT_EQ(*o.entries()[i].second.get("track_limit_strikes"), c.want[i]) << i;
    }
  }
}

}  // namespace
}  // namespace kvt::packs::racecraft
