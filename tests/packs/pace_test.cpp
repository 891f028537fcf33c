// The pace pack's fuel, stint-model and fuel-corrected nodes: the calibration's session row
// outside and inside races, fuel-corrected laps, too little data, the fall-back fit without
// dirty-air terms, a fit without degrees of freedom, and the nodes over the synthetic race.
#include "packs/pace.h"

#include <gtest/gtest.h>

#include <cmath>

#include "graph/run.h"
#include "models/dirty_air.h"
#include "numerics/py.h"
#include "packs/pace_cases.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::packs::pace {
namespace {

using pq::Cell;

json::Value info(std::string_view type) { return json::Value(json::Object{{"Type", json::Value(type)}}); }

const grid::Row& session_row(const grid::Owned& o) {
  EXPECT_EQ(o.size(), 1u);
  EXPECT_TRUE(o.entries()[0].first.empty());
  return o.entries()[0].second;
}

// n clean laps of one driver at `time` seconds.
laps::Laps clean_laps(int64_t n, double time) {
  laps::Laps out;
  for (int64_t i = 1; i <= n; ++i) {
    laps::Lap l;
    l.driver = "1";
    l.lap = i;
    l.t_end = i * 90'000;
    l.lap_time = time;
    l.clean = true;
    l.stint = 1;
    l.tyre_age = i;
    out.push_back(l);
  }
  return out;
}

TEST(PaceFuel, SessionRows) {
  struct Case {
    const char* name;
    laps::Laps laps;
    json::Value info;
    std::optional<int64_t> total;
    Cell s_per_lap, sd, kg;
  } cases[] = {
      {"practice", clean_laps(30, 90.0), info("Practice"), std::nullopt, Cell(0.03), Cell(0.01), Cell()},
      {"qualifying", clean_laps(30, 90.0), info("Qualifying"), 57, Cell(0.03), Cell(0.01), Cell()},
      {"57 laps at a 90 s median", clean_laps(30, 90.0), info("Race"), 57, Cell(0.043), Cell(0.005), Cell(1.228)},
      {"a race without total laps takes its highest lap", clean_laps(57, 90.0), info("Race"), 0, Cell(0.043),
       Cell(0.005), Cell(1.228)},
      {"a race without clean laps", laps::Laps{}, info("Race"), 57, Cell(0.03), Cell(0.01), Cell()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const grid::Owned o = session_fuel(fuel::for_session(c.laps, c.info, c.total));
    const grid::Row& r = session_row(o);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.entries()[0].first, "fuel_s_per_lap");
    EXPECT_EQ(*r.get("fuel_s_per_lap"), c.s_per_lap);
    EXPECT_EQ(*r.get("fuel_s_per_lap_sd"), c.sd);
    EXPECT_EQ(*r.get("fuel_kg_per_lap"), c.kg);
  }
}

TEST(PaceFuel, FuelCorrectedLaps) {
  EXPECT_EQ(fuel_corrected_of(91.234, 0.043, 10), 91.664);
  EXPECT_EQ(fuel_corrected_of(std::nullopt, 0.043, 10), std::nullopt);
  EXPECT_EQ(fuel_corrected_of(0.0, 0.043, 10), std::nullopt);
  EXPECT_EQ(fuel_corrected_of(90.0, 0.03, 0), 90.0);
  laps::Laps lf = clean_laps(3, 91.234);
  lf[1].lap_time.reset();
  lf.push_back(lf[0]);
  lf.back().lap_time = 95.0;  // the later of two facts for one (driver, lap) wins
  laps::Lap ten = lf[0];
  ten.driver = "10";
  lf.push_back(ten);
  const Fc fc = fuel_corrected(lf, 0.043);
  ASSERT_EQ(fc.size(), 4u);
  EXPECT_EQ(fc.begin()->first, (std::pair<std::string, int64_t>{"1", 1}));
  EXPECT_EQ(fc.at({"1", 1}), 95.043);
  EXPECT_EQ(fc.at({"1", 2}), std::nullopt);
  EXPECT_EQ(fc.at({"10", 1}), 91.277);
  EXPECT_EQ(median3(std::vector<double>{1.0, 2.0, 2.0005, 9.0}), 2.0);
  EXPECT_EQ(median3(std::vector<double>{}), std::nullopt);
}

TEST(PaceModel, TooLittleDataGivesNoFitAndNulls) {
  const testing::RaceTruth race = testing::simulate({.seed = 4, .drivers = 2, .laps = 12, .safety_car = false});
  laps::Laps lf = testing::lap_facts(race);
  int64_t clean = 0;
  for (const auto& l : lf) clean += l.clean;
  ASSERT_LT(clean, 20);
  auto fit = stint_model(lf, 0.03);
  ASSERT_TRUE(fit) << fit.error().message();
  EXPECT_FALSE(*fit);
  const grid::Owned owned = session_model(*fit);
  const grid::Row& r = session_row(owned);
  EXPECT_EQ(*r.get("model_laps"), Cell());
  EXPECT_EQ(*r.get("model_sigma_s"), Cell());
}

TEST(PaceModel, DirtyAirTermsOrTheFallBackFit) {
  const testing::RaceTruth race = testing::simulate({.seed = 9, .sigma_s = 0.1});
  laps::Laps lf = testing::lap_facts(race);
  auto with = stint_model(lf, 0.0454);
  ASSERT_TRUE(with && *with);
  EXPECT_TRUE((*with)->coef.contains("tax<1"));
  EXPECT_TRUE((*with)->coef.contains("tax1-2"));
  // Every clean lap begun under 1 s behind: "tax<1" cannot be told from the stint bases.
  for (auto& l : lf) {
    l.interval_s = 0.5;
    l.interval_laps = 0;
  }
  auto first = model::fit(dirty_air::with_gap_start(lf), 0.0454, dirty_air::field());
  ASSERT_FALSE(first);
  ASSERT_TRUE(model::is_singular(first.error()));
  auto fallback = stint_model(lf, 0.0454);
  ASSERT_TRUE(fallback) << fallback.error().message();
  ASSERT_TRUE(*fallback);
  EXPECT_FALSE((*fallback)->coef.contains("tax<1"));
  EXPECT_FALSE((*fallback)->coef.contains("tax1-2"));
  EXPECT_EQ(grid::codec::encode(**fallback), grid::codec::encode(**model::fit(dirty_air::rows(lf), 0.0454)));
  const grid::Owned owned = session_model(*fallback);
  const grid::Row& r = session_row(owned);
  EXPECT_EQ(*r.get("model_laps"), Cell(static_cast<int64_t>((*fallback)->n)));
  EXPECT_EQ(*r.get("model_sigma_s"), Cell(py::round((*fallback)->sigma, 3)));
}

TEST(PaceModel, NoDegreesOfFreedomKeepsNotANumber) {
  model::Fit fit;
  fit.n = 20;
  fit.sigma = std::numeric_limits<double>::quiet_NaN();
  const grid::Owned owned = session_model(fit);
  const grid::Row& r = session_row(owned);
  const Cell& s = *r.get("model_sigma_s");
  ASSERT_EQ(s.kind(), Cell::Kind::Float);
  EXPECT_TRUE(std::isnan(std::get<double>(s.value())));
  EXPECT_EQ(*r.get("model_laps"), Cell(int64_t{20}));
}

// The nodes over the synthetic race as a session: the prior from its 57 laps, a fit with the
// dirty-air terms, fuel-corrected laps, and the cached fit served on the next run.
TEST(PaceNodes, OverTheSyntheticRace) {
  testing::TempDir root;
  ASSERT_TRUE(testing::write_session(testing::simulate({.seed = 6, .sigma_s = 0.1}), root.path()));
  grid::engine::RunOptions o{.root = root.path(), .targets = std::vector<std::string>{"session.fuel", "session.model",
                                                                                       "fuel_corrected"}};
  auto r = grid::engine::run(testing::SYNTHETIC_RACE, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->errors.empty()) << r->errors.begin()->second;
  auto f = r->get<fuel::Calibration>("fuel");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source, "prior");
  EXPECT_EQ(f->race_laps, 57);
  EXPECT_EQ(f->kg_per_lap, 1.228);
  auto fit = r->get<std::optional<model::Fit>>("stint_model");
  ASSERT_TRUE(fit && *fit);
  EXPECT_TRUE((*fit)->coef.contains("tax<1"));
  auto fc = r->get<Fc>("fuel_corrected");
  auto lf = r->get<laps::Laps>("laps");
  ASSERT_TRUE(fc && lf);
  EXPECT_EQ(fc->size(), lf->size());
  const laps::Lap& l = lf->back();
  EXPECT_EQ(fc->at({l.driver, l.lap}), fuel_corrected_of(l.lap_time, f->s_per_lap, l.lap));
  auto again = grid::engine::run(testing::SYNTHETIC_RACE, o);
  ASSERT_TRUE(again);
  EXPECT_NE(std::find(again->hits.begin(), again->hits.end(), "stint_model"), again->hits.end());
  auto cached = again->get<std::optional<model::Fit>>("stint_model");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(grid::codec::encode(**cached), grid::codec::encode(**fit));
}

// The committed table of tests/oracles/pace_pack.py: Consistency, its error, True Pace, the gap
// and both errors over seeded sessions (large and small fields, no fit, a noiseless driver).
TEST(PaceGolden, ConsistencyAndTruePaceMatchTheTableBits) {
  const auto all = cases::read(testing::read_file(testing::source_dir() / "tests/oracles/pace_pack.tsv"));
  ASSERT_EQ(all.size(), 8u);
  size_t estimates = 0;
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const auto got = cases::answer(c);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]);
    for (const auto& l : got) estimates += l.starts_with("cons") && cases::split(l)[2].size() == 16;
  }
  EXPECT_GE(estimates, 30u);
}

}  // namespace
}  // namespace kvt::packs::pace
