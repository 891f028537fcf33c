// The pace pack's fuel, stint-model and fuel-corrected nodes: the calibration's session row
// outside and inside races, fuel-corrected laps, too little data, the fall-back fit without
// dirty-air terms, a fit without degrees of freedom, and the nodes over the synthetic race.
#include "packs/pace.h"

#include <gtest/gtest.h>

#include <cmath>

#include "graph/run.h"
#include "models/dirty_air.h"
#include "models/stint_se.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"
#include "numerics/pymath_random.h"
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
// and both errors, and the stints' median lap and slope errors, over seeded sessions (large and
// small fields, no fit, a noiseless driver).
TEST(PaceGolden, ConsistencyTruePaceAndDegMatchTheTableBits) {
  const auto all = cases::read(testing::read_file(testing::source_dir() / "tests/oracles/pace_pack.tsv"));
  ASSERT_EQ(all.size(), 8u);
  size_t estimates = 0, abs_ses = 0;
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const auto got = cases::answer(c);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]);
    for (const auto& l : got) {
      estimates += l.starts_with("cons") && cases::split(l)[2].size() == 16;
      abs_ses += l.starts_with("deg") && cases::split(l)[5].size() == 16;
    }
  }
  EXPECT_GE(estimates, 30u);
  EXPECT_GE(abs_ses, 60u);
}

}  // namespace
}  // namespace kvt::packs::pace

namespace kvt::packs::pace {
namespace {

// One driver's laps 1..n of stint `stint`, all clean at 90 s, and the fit's rows for them.
struct Built {
  laps::Laps laps;
  model::Fit fit;
};

void add(Built& b, const std::string& d, int64_t stint, const std::vector<double>& res, bool used = true,
         bool fitted_stint = true, int64_t first_lap = 1) {
  for (size_t i = 0; i < res.size(); ++i) {
    laps::Lap l;
    l.driver = d;
    l.lap = first_lap + static_cast<int64_t>(i);
    l.lap_time = 90.0;
    l.clean = true;
    l.stint = stint;
    b.laps.push_back(l);
    b.fit.laps.push_back({d, l.lap, used, 90.0 - res[i], res[i]});
  }
  if (fitted_stint) {
    model::StintFit s;
    s.driver = d;
    s.stint = stint;
    s.pooled = true;
    b.fit.stints.push_back(s);
  }
}

TEST(PaceConsistency, EdgeCases) {
  const double k2 = stint_se::trunc_var(CUT_SD), infl = cut_inflation(CUT_SD);
  // One driver, one pooled stint (1 own parameter): every used lap has m = 1, so it adds 0 to
  // w and 1 to nu's subtracted part; the refit's dropped laps weigh 1 and add no 1/m.
  auto solo = [&](const std::vector<double>& used, const std::vector<double>& dropped) {
    Built b;
    add(b, "7", 1, used);
    add(b, "7", 1, dropped, false, false, 100);
    return consistency(b.laps, b.fit).entries().at(0).second;
  };
  auto solo_want = [&](const std::vector<double>& all, double w) {
    std::vector<double> sq;
    for (double r : all) sq.push_back(r * r);
    const double v = py::sum(sq) / k2 / w;  // nu = w = dropped laps - 1, no leak with one car
    auto V = [&](double x) { return infl * 2.0 * ((x * w) * (x * w)) / w / (w * w); };
    const double est = std::sqrt(v) * (1.0 + V(v) / (8.0 * v * v));
    return std::pair<double, double>{est, std::sqrt(V(est * est)) / (2.0 * est)};
  };
  {
    SCOPED_TRACE("a single car: m = 1, dropped laps weigh 1, no shrinkage under 3 drivers");
    const std::vector<double> used = {0.1, -0.2, 0.05, 0.15, -0.1, 0.0}, dropped = {0.2, -0.15, 0.1, -0.05};
    auto [s, se] = solo(used, dropped);
    std::vector<double> all = used;
    all.insert(all.end(), dropped.begin(), dropped.end());
    auto [ws, wse] = solo_want(all, 3.0);
    ASSERT_TRUE(s && se);
    EXPECT_DOUBLE_EQ(*s, ws);
    EXPECT_DOUBLE_EQ(*se, wse);
    // Every lap used: w = -1, no estimate.
    Built b;
    add(b, "7", 1, all);
    EXPECT_EQ(consistency(b.laps, b.fit).entries().at(0).second, (std::pair<std::optional<double>, std::optional<double>>{}));
  }
  struct Case {
    const char* name;
    std::vector<double> used, dropped;
    bool zero;
  } cut_cases[] = {
      // A zero MAD floors the robust scale at 0.001 s: the cut is 0.0035 s.
      {"all kept residuals 0", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, true},
      {"a residual exactly at the floored cut is kept", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0.0035}, false},
      {"just beyond the cut it is left out", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0.0036}, true},
  };
  for (const auto& c : cut_cases) {
    SCOPED_TRACE(c.name);
    auto [s, se] = solo(c.used, c.dropped);
    ASSERT_TRUE(s && se);
    if (c.zero) {
      EXPECT_EQ(*s, 0.0);
      EXPECT_EQ(*se, 0.0);
    } else {
      EXPECT_GT(*s, 0.0);
    }
  }
  {
    SCOPED_TRACE("clean laps of a stint the fit dropped give no residual; rows in text order");
    Built b;
    add(b, "2", 1, {0.1, -0.1, 0.2, -0.2});
    add(b, "2", 2, {0.1, -0.1, 0.2, -0.2, 0.3, 0.1}, true, false, 10);
    add(b, "10", 1, {0.1, -0.1, 0.2, -0.2, 0.0, 0.1, 0.05, -0.05, 0.1, 0.2}, false);
    const Consistency c = consistency(b.laps, b.fit);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c.entries()[0].first, "10");
    EXPECT_TRUE(c.entries()[0].second.first);
    EXPECT_EQ(c.entries()[1].first, "2");
    EXPECT_FALSE(c.entries()[1].second.first);
    const grid::Owned cols = consistency_cols(c);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols.entries()[0].first, grid::Key{grid::K::of(std::string("10"))});
    EXPECT_EQ(*cols.entries()[0].second.get("consistency_s"), Cell(py::round(*c.entries()[0].second.first, 3)));
    EXPECT_EQ(*cols.entries()[1].second.get("consistency_se"), Cell());
  }
  // The constants of the cut at 3.5.
  EXPECT_NEAR(k2, 0.993888, 1e-6);
  EXPECT_NEAR(infl, 1.043761, 1e-6);
  EXPECT_EQ(k2, 1.0 - 2.0 * 3.5 * std::exp(-(3.5 * 3.5) / 2.0) / std::sqrt(2.0 * M_PI) / pymath::m_erf(3.5 / std::sqrt(2.0)));
}

// Clean laps 1..n of driver d at the given times (stint 1, tyre age = lap).
void timed(laps::Laps& lf, const std::string& d, const std::vector<std::optional<double>>& times, int64_t stint = 1) {
  for (size_t i = 0; i < times.size(); ++i) {
    laps::Lap l;
    l.driver = d;
    l.lap = static_cast<int64_t>(i) + 1;
    l.lap_time = times[i];
    l.clean = times[i].has_value();
    l.stint = stint;
    lf.push_back(l);
  }
}

TEST(PaceTruePace, EdgeCases) {
  fuel::Calibration fuel;
  fuel.s_per_lap = 0.0;
  fuel.sd = 0.01;
  laps::Laps lf;
  timed(lf, "1", {90.0, 90.2, 90.4, 90.6});              // 4 clean laps
  timed(lf, "2", {90.0, 90.2, 90.4, 90.6, 90.8});        // 5: pace 90.4
  timed(lf, "3", {90.0, 90.2, 90.4, 90.6, 90.8});        // the same laps, later in order
  timed(lf, "4", {91.0, 91.0, 91.0, 91.0, 91.0});        // Consistency exactly 0
  timed(lf, "5", {91.0, 91.1, 91.3, 91.6, 92.0, 91.2});  // no Consistency: the MAD
  Consistency c;
  for (const char* d : {"1", "2", "3", "4"}) c.append(d, {d == std::string("4") ? 0.0 : 0.2, 0.01});
  c.append("5", {std::nullopt, std::nullopt});
  const auto v = true_pace_values(lf, fuel, c, std::nullopt);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_FALSE(v[0].pace || v[0].gap || v[0].se || v[0].gap_se) << "4 clean laps";
  EXPECT_EQ(v[1].pace, 90.4);
  EXPECT_EQ(v[1].gap, 0.0);
  EXPECT_EQ(v[1].gap_se, 0.0) << "the first of two on the best pace is the reference";
  EXPECT_EQ(v[2].pace, 90.4);
  EXPECT_EQ(v[2].gap, 0.0);
  ASSERT_TRUE(v[2].gap_se);
  // Drivers 2 and 3 draw the same stream (the seed is the lap count, 5) around the same laps;
  // the gap error still adds both bootstrap errors.
  EXPECT_EQ(v[1].se, v[2].se);
  EXPECT_EQ(*v[2].gap_se, std::sqrt(2.0 * *v[1].se * *v[1].se));
  EXPECT_GT(*v[2].gap_se, 0.0);
  EXPECT_EQ(v[3].se, 0.0) << "a Consistency of 0";
  const std::vector<double> five = {91.0, 91.1, 91.3, 91.6, 92.0, 91.2};
  // median 91.25; deviations 0.25 0.15 0.05 0.35 0.75 0.05: MAD 0.2
  EXPECT_DOUBLE_EQ(*v[4].se, std::sqrt(M_PI / 2.0) * (1.4826 * *py::median(std::vector<double>{0.25, 0.15000000000000568,
                                                                                                0.04999999999999716,
                                                                                                0.34999999999999432,
                                                                                                0.75, 0.04999999999999716})) /
                                 std::sqrt(6.0));
  // The gap error of 4: both bootstrap errors (0 for 4, whose shift is 0), the shift of the
  // reference, and no fuel term with fuel-flat laps on both sides.
  ASSERT_TRUE(v[3].gap_se);

  // The bootstrap: one generator for all 200 replays, the cached second normal carried into
  // the next replay (5 draws per replay).
  const std::vector<double> sig = {1.0, 2.0, 3.0, 4.0, 5.0};
  pymath::Random rng(5);
  std::vector<double> meds;
  for (int b = 0; b < BOOT; ++b) {
    std::vector<double> r;
    for (double s : sig) r.push_back(s + rng.gauss(0.0, 0.3));
    meds.push_back(*py::median(r));
  }
  const auto [se, shift] = median_boot(sig, sig, 0.3, 5);
  EXPECT_EQ(se, pymath::pstdev(meds));
  EXPECT_EQ(shift, pymath::fmean(meds) - 3.0);
  EXPECT_EQ(median_boot(sig, sig, 0.0, 5), (std::pair<std::optional<double>, double>{0.0, 0.0}));
  EXPECT_EQ(median_boot(std::vector<double>{1, 2, 3, 4}, std::vector<double>{1, 2, 3, 4}, 0.3, 4).first, std::nullopt);
}

TEST(PaceDegAndLaps, EdgeCases) {
  fuel::Calibration fuel;
  fuel.s_per_lap = 0.05;
  fuel.sd = 0.003;
  laps::Laps lf;
  timed(lf, "1", {90.0, 90.1, std::nullopt, 90.3});
  for (auto& l : lf)
    if (l.lap == 4) l.stint = 2;
  lf[0].clean = false;
  lf[1].clean = false;  // stint 1 without a clean lap
  model::Fit fit;
  model::StintFit s1;
  s1.driver = "1";
  s1.stint = 1;
  s1.deg_s_per_lap = 0.04567;
  s1.pooled = true;
  fit.stints.push_back(s1);
  fit.lap_effects.push_back({3, 0.1234, 10});
  fit.laps.push_back({"1", 4, true, 90.25, 0.05});
  const grid::Owned d = deg(lf, fit, fuel);
  ASSERT_EQ(d.size(), 2u);
  const grid::Row& st1 = d.entries()[0].second;
  EXPECT_EQ(*st1.get("median_s"), Cell());
  EXPECT_EQ(*st1.get("deg_s_per_lap"), Cell(0.0457));
  EXPECT_EQ(*st1.get("deg_pooled"), Cell(true));
  EXPECT_EQ(st1.get("deg_se")->kind(), Cell::Kind::Float);
  const grid::Row& st2 = d.entries()[1].second;  // not in the fit
  EXPECT_EQ(*st2.get("median_s"), Cell(90.5));
  for (const char* n : {"deg_s_per_lap", "deg_se", "deg_abs_se", "deg_pooled"}) EXPECT_EQ(*st2.get(n), Cell()) << n;

  grid::Owned pace;
  pace.append({grid::K::of(std::string("1"))}, grid::Row{{"true_pace_s", Cell(90.2)}});
  const grid::Owned lp = lap_pace(lf, fuel_corrected(lf, fuel.s_per_lap), pace, fit);
  ASSERT_EQ(lp.size(), 4u);
  const grid::Row& l3 = lp.entries()[2].second;  // no time, but the field's effect of lap 3
  EXPECT_EQ(*l3.get("fuel_corrected_s"), Cell());
  EXPECT_EQ(*l3.get("delta_pace_s"), Cell());
  EXPECT_EQ(*l3.get("field_effect_s"), Cell(0.123));
  const grid::Row& l4 = lp.entries()[3].second;
  EXPECT_EQ(*l4.get("fuel_corrected_s"), Cell(90.5));
  EXPECT_EQ(*l4.get("delta_pace_s"), Cell(0.3));
  EXPECT_EQ(*l4.get("residual_s"), Cell(0.05));
  // Without a fit: fuel-corrected times and deltas, the model's cells null.
  const grid::Owned none = lap_pace(lf, fuel_corrected(lf, fuel.s_per_lap), pace, std::nullopt);
  EXPECT_EQ(*none.entries()[3].second.get("delta_pace_s"), Cell(0.3));
  EXPECT_EQ(*none.entries()[2].second.get("field_effect_s"), Cell());
}

}  // namespace
}  // namespace kvt::packs::pace
