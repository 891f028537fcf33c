// The fuel of the real sprints pulled from the local archive: the race fuel per kilometre over
// the sprint's distance (laps times the catalogue's lap length), not a whole race's 70 kg over a
// third of the laps, in the session row and in every fuel-corrected lap.
#include <gtest/gtest.h>

#include <cstdio>

#include "archive/archive_server.h"
#include "graph/run.h"
#include "packs/pace.h"
#include "tables/pulled_sessions.h"

namespace kvt::packs::pace {
namespace {

const char* const MIAMI = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";
const char* const BAKU = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";

const testing::PulledSessions& pulled() {
  static const testing::PulledSessions p({MIAMI, BAKU});
  return p;
}

TEST(SprintFuel, RaceFuelPerKilometreOverTheSprint) {
  struct Row {
    const char* path;
    double lap_km;
    int64_t laps;
    double kg_per_lap;
  };
  const Row rows[] = {
      {BAKU, 6.003, 17, 1.378},  // 70 kg over 17 laps would be 4.118
      {MIAMI, 5.412, 18, 1.242},  // 70 kg over 18 laps would be 3.889
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    grid::engine::RunOptions o{.root = pulled().root(),
                               .targets = std::vector<std::string>{"session.fuel", "fuel_corrected"}};
    auto run = grid::engine::run(r.path, o);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->errors.empty()) << run->errors.begin()->first << ": " << run->errors.begin()->second;
    auto f = run->get<fuel::Calibration>("fuel");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->source, "prior");
    EXPECT_EQ(f->race_laps, r.laps);
    EXPECT_EQ(f->kg_per_lap, r.kg_per_lap);
    ASSERT_TRUE(f->lap_time_s && f->s_per_kg);
    const fuel::Calibration whole = fuel::calibrate(f->lap_time_s, r.laps);
    EXPECT_EQ(*f, fuel::calibrate(f->lap_time_s, r.laps, static_cast<double>(r.laps) * r.lap_km));
    EXPECT_LT(f->s_per_lap, whole.s_per_lap * 0.4) << "about a third of the whole race's fuel a lap";
    std::printf("%s: %.3f kg/lap, %.4f s/lap (70 kg over the laps: %.3f kg/lap, %.4f s/lap)\n", r.path,
                *f->kg_per_lap, f->s_per_lap, *whole.kg_per_lap, whole.s_per_lap);

    // The session row and the fuel-corrected laps take that effect.
    const grid::Owned row = session_fuel(*f);
    EXPECT_EQ(*row.entries().front().second.get("fuel_kg_per_lap"), pq::Cell(r.kg_per_lap));
    auto fc = run->get<Fc>("fuel_corrected");
    auto lf = run->get<laps::Laps>("laps");
    ASSERT_TRUE(fc && lf);
    size_t timed = 0;
    for (const laps::Lap& l : *lf) {
      if (!l.lap_time || *l.lap_time == 0) continue;
      ++timed;
      EXPECT_EQ(fc->at({l.driver, l.lap}), fuel_corrected_of(l.lap_time, f->s_per_lap, l.lap));
    }
    EXPECT_GT(timed, 200u);
  }
}

}  // namespace
}  // namespace kvt::packs::pace
