// The energy pack: the per-lap metrics of a telemetry value (whatever the Position feed), the
// driver means over clean laps that have telemetry (five needed), and the lap cells.
#include "packs/energy.h"

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/py.h"
#include "numerics/pymath.h"
#include "packs/core.h"
#include "tables/driving.h"

namespace kvt::packs::energy {
namespace {

using grid::K;
using grid::codec::PerLap;
using pq::Cell;

laps::Lap lap(std::string driver, int64_t n, bool clean = true) {
  laps::Lap l;
  l.driver = std::move(driver);
  l.lap = n;
  l.lap_time = 90.0;
  l.clean = clean;
  return l;
}

const Cell& cell(const grid::Owned& o, grid::Key key, const std::string& name) {
  static const Cell none;
  const grid::Row* r = o.get(key);
  const Cell* c = r ? r->get(name) : nullptr;
  return c ? *c : none;
}

grid::Key dkey(const std::string& d) { return {K::of(d)}; }
grid::Key lkey(const std::string& d, int64_t n) { return {K::of(d), K::of(n)}; }

// One car at 250 km/h, full throttle for ten samples, then off both pedals: Lift & Coast seconds
// on the second half; rows without a lap count for none.
telemetry::Tel samples() {
  telemetry::Tel t;
  for (int k = 0; k < 20; ++k) {
    t.driver.push_back("16");
    t.lap.push_back(k < 18 ? std::optional<int32_t>(1 + k / 10) : std::nullopt);
    t.utc.push_back(1000 + 250 * k);
    t.t.push_back(250 * k);
    t.speed.push_back(250.0f);
    t.rpm.push_back(std::nullopt);
    t.gear.push_back(std::nullopt);
    t.throttle.push_back(static_cast<int8_t>(k < 10 ? 100 : 0));
    t.brake.push_back(false);
    for (auto* col : {&t.x, &t.y, &t.z, &t.dist, &t.lap_dist, &t.lap_frac}) col->push_back(std::nullopt);
  }
  return t;
}

TEST(EnergyDriving, PerLapOfTheTelemetryWhateverTheFeed) {
  const auto tel = std::make_shared<const telemetry::Tel>(samples());
  const driving::PerLap want = driving::per_lap(*tel);
  ASSERT_EQ(want.size(), 2u);
  for (bool feed_ok : {true, false}) {
    SCOPED_TRACE(feed_ok ? "usable Position feed" : "broken Position feed");
    const PerLap got = driving_({tel, feed_ok, feed_ok});
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.entries()[i].first, (std::pair<std::string, int64_t>{want[i].driver, want[i].lap}));
      EXPECT_EQ(got.entries()[i].second, (std::pair<double, double>{want[i].clip_s, want[i].coast_s}));
    }
    EXPECT_GT(got.entries()[1].second.second, 1.0);  // lap 2 coasts
  }
  EXPECT_TRUE(driving_({std::nullopt, true, std::nullopt}).empty());
  EXPECT_TRUE(driving_({std::make_shared<const telemetry::Tel>(), true, true}).empty());
}

// Driver "1": exactly five clean laps with metrics (and a clean lap the car data missed, and a
// lap with metrics that is not clean). Driver "10": four clean laps with metrics. Driver "2":
// no metrics at all.
TEST(EnergyColumns, FiveCleanLapsWithTelemetry) {
  laps::Laps lf;
  for (int64_t n = 1; n <= 7; ++n) lf.push_back(lap("1", n, n != 6));
  for (int64_t n = 1; n <= 4; ++n) lf.push_back(lap("10", n));
  lf.push_back(lap("2", 1));
  PerLap d;
  const double clip[] = {0.5, 0.25, 0.125, 1.0, 0.0};
  const double coast[] = {1.5, 2.0, 0.0, 0.0, 0.1};
  int64_t k = 0;
  for (int64_t n : {1, 2, 3, 4, 5})  // lap 7 is clean but absent; lap 6 is present but not clean
    d.append({"1", n}, {clip[k], coast[k]}), ++k;
  d.append({"1", 6}, {99.0, 99.0});
  for (int64_t n = 1; n <= 4; ++n) d.append({"10", n}, {0.3, 0.4});
  // Sorted by key as the node's map is: "1" < "10" < "2".
  const grid::Owned o = energy_cols(lf, d);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.entries()[0].first, dkey("1"));
  EXPECT_EQ(o.entries()[1].first, dkey("10"));
  EXPECT_EQ(o.entries()[2].first, dkey("2"));
  const std::vector<double> c(std::begin(clip), std::end(clip)), s(std::begin(coast), std::end(coast));
  EXPECT_EQ(cell(o, dkey("1"), "energy_clip_s"), Cell(py::round(pymath::mean(c), 3)));
  EXPECT_EQ(cell(o, dkey("1"), "energy_clip_se"), Cell(py::round(pymath::stdev(c) / std::sqrt(5.0), 3)));
  EXPECT_EQ(cell(o, dkey("1"), "lift_coast_s"), Cell(py::round(pymath::mean(s), 3)));
  EXPECT_EQ(cell(o, dkey("1"), "lift_coast_se"), Cell(py::round(pymath::stdev(s) / std::sqrt(5.0), 3)));
  EXPECT_EQ(cell(o, dkey("1"), "energy_clip_s"), Cell(0.375));
  for (const char* driver : {"10", "2"})
    for (const char* col : {"energy_clip_s", "energy_clip_se", "lift_coast_s", "lift_coast_se"})
      EXPECT_EQ(cell(o, dkey(driver), col), Cell()) << driver << " " << col;

  // The lap cells: every lap, clean or not; Null without telemetry; 0.0 without either condition.
  const grid::Owned l = lap_energy(lf, d);
  ASSERT_EQ(l.size(), lf.size());
  EXPECT_EQ(l.entries()[0].first, lkey("1", 1));
  EXPECT_EQ(cell(l, lkey("1", 1), "energy_clip_s"), Cell(0.5));
  EXPECT_EQ(cell(l, lkey("1", 3), "lift_coast_s"), Cell(0.0));
  EXPECT_EQ(cell(l, lkey("1", 5), "energy_clip_s"), Cell(0.0));
  EXPECT_EQ(cell(l, lkey("1", 6), "energy_clip_s"), Cell(99.0));  // not clean: still its cells
  EXPECT_EQ(cell(l, lkey("1", 7), "energy_clip_s"), Cell());      // no telemetry
  EXPECT_EQ(cell(l, lkey("1", 7), "lift_coast_s"), Cell());
  EXPECT_EQ(cell(l, lkey("2", 1), "lift_coast_s"), Cell());
  EXPECT_EQ(cell(l, lkey("10", 4), "lift_coast_s"), Cell(0.4));
}

TEST(EnergyLaps, RoundingAndRepeatedLapFacts) {
  laps::Laps lf = {lap("4", 2), lap("4", 1), lap("4", 2)};
  lf[2].clean = false;
  PerLap d;
  d.append({"4", 1}, {0.12345, 2.0005});
  d.append({"4", 2}, {1.0, 1.0});
  const grid::Owned l = lap_energy(lf, d);
  // A later fact for the same lap keeps the first one's place; the order is the lap facts'.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l.entries()[0].first, lkey("4", 2));
  EXPECT_EQ(l.entries()[1].first, lkey("4", 1));
  EXPECT_EQ(cell(l, lkey("4", 1), "energy_clip_s"), Cell(0.123));
  EXPECT_EQ(cell(l, lkey("4", 1), "lift_coast_s"), Cell(py::round(2.0005, 3)));
  // No lap facts: no rows; lap facts without metrics: Null cells everywhere.
  EXPECT_TRUE(energy_cols({}, d).empty());
  // (kept in a local: a range over a temporary's entries() reads freed rows)
  const grid::Owned bare = energy_cols(lf, PerLap{});
  EXPECT_FALSE(bare.entries().empty());
  for (const auto& [key, row] : bare.entries())
    for (const auto& [n, c] : row.entries()) EXPECT_EQ(c, Cell()) << n;
}

}  // namespace
}  // namespace kvt::packs::energy
