// The traffic pack: each lap's band from its start gap, the session's field-wide taxes, the
// per-driver fit and its columns (no fit, no eligible driver, the fall-back model), the cached
// value's bytes, and the synthetic race's known cost of a lap begun under 1 s behind.
#include "packs/traffic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "base/pool.h"
#include "graph/run.h"
#include "graph/tables.h"
#include "models/dirty_air.h"
#include "numerics/py.h"
#include "packs/pace.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::packs::traffic {
namespace {

using grid::K;
using pq::Cell;

laps::Lap lap(std::string driver, int64_t n, std::optional<double> interval, std::optional<int64_t> interval_laps = 0) {
  laps::Lap l;
  l.driver = std::move(driver);
  l.lap = n;
  l.interval_s = interval;
  l.interval_laps = interval_laps;
  l.lap_time = 90.0;
  l.clean = true;
  l.stint = 1;
  return l;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::string air(const grid::Owned& o, const std::string& driver, int64_t n) {
  const grid::Row* r = o.get({K::of(driver), K::of(n)});
  if (!r) return "missing";
  return std::get<std::string>(r->get("air")->value());
}

TEST(TrafficLapAir, BandOfTheStartGap) {
  // The start gap of lap n is the interval at the end of lap n - 1.
  laps::Laps lf = {lap("1", 1, 0.999), lap("1", 2, 1.0),     lap("1", 3, 2.0),  lap("1", 4, 2.001),
                   lap("1", 5, 0.5, 1), lap("1", 6, 0.5),     lap("1", 8, 0.5),  lap("1", 9, std::nullopt)};
  const grid::Owned o = lap_air(lf);
  struct Case {
    const char* name;
    int64_t lap;
    const char* band;
  } cases[] = {
      {"lap 1 has no start gap", 1, "clear"},
      {"0.999 s", 2, "<1"},
      {"exactly 1.0 s", 3, "1-2"},
      {"exactly 2.0 s", 4, "1-2"},
      {"2.001 s", 5, "clear"},
      {"the lap before was a lap behind", 6, "clear"},
      {"after a missing lap", 8, "clear"},
      {"0.5 s", 9, "<1"},
  };
  for (const auto& c : cases) EXPECT_EQ(air(o, "1", c.lap), c.band) << c.name;
  ASSERT_EQ(o.size(), lf.size());
  EXPECT_EQ(o.entries()[0].first, (grid::Key{K::of(std::string("1")), K::of(1)}));

  // A later fact for the same driver and lap replaces the row in its first place.
  lf.push_back(lap("1", 2, std::nullopt));
  lf.back().interval_s = 0.2;
  lf[0].interval_s = 3.0;  // lap 2 now begins clear of the car ahead
  const grid::Owned again = lap_air(lf);
  ASSERT_EQ(again.size(), lf.size() - 1);
  EXPECT_EQ(again.entries()[1].first, (grid::Key{K::of(std::string("1")), K::of(2)}));
  EXPECT_EQ(air(again, "1", 2), "clear");
  EXPECT_EQ(air(again, "1", 3), "<1");
}

TEST(TrafficSession, FieldWideTaxCells) {
  model::Fit both, fallback;
  both.coef = {{"tax1-2", {0.14951, 0.0625}}, {"tax<1", {0.40049, 0.0315}}};
  fallback.coef = {{"deg:SOFT", {0.05, 0.01}}};
  struct Case {
    const char* name;
    std::optional<model::Fit> fit;
    std::vector<Cell> cells;
  } cases[] = {
      {"no fit", std::nullopt, {Cell(), Cell(), Cell(), Cell()}},
      {"the fall-back fit has no dirty-air terms", fallback, {Cell(), Cell(), Cell(), Cell()}},
      {"both terms", both, {Cell(0.4), Cell(0.032), Cell(0.15), Cell(0.062)}},
  };
  const std::vector<std::string> names = {"dirty_air_tax_s", "dirty_air_tax_se", "dirty_air_tax_1_2_s",
                                          "dirty_air_tax_1_2_se"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const grid::Owned o = session_dirty_air(c.fit);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_TRUE(o.entries()[0].first.empty());
    const grid::Row& r = o.entries()[0].second;
    ASSERT_EQ(r.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r.entries()[i].first, names[i]);
      EXPECT_EQ(r.entries()[i].second, c.cells[i]) << names[i];
    }
  }
}

// Drivers "2" and "10" begin every lap after the first 0.5 s behind ("2" first in the fit's
// list, so first in dirty_n although "10" sorts before it); no stint has a clear lap, so
// nobody is eligible and no second fit is made.
TEST(TrafficDriver, DirtyLapsWithoutAnEligibleDriver) {
  laps::Laps lf;
  for (int64_t n = 1; n <= 6; ++n)
    for (const char* d : {"10", "2"}) lf.push_back(lap(d, n, 0.5));
  model::Fit fit;
  for (int64_t n = 1; n <= 6; ++n)
    for (const char* d : {"2", "10"}) fit.laps.push_back({d, n, true, 90.0, 0.0});
  fit.laps.push_back({"2", 7, true, 90.0, 0.0});   // no lap fact: not counted
  fit.laps[4].used = false;                        // "2" lap 3, left out of the final fit
  auto v = dirty_air_driver(lf, 0.03, fit);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->fitted);
  EXPECT_TRUE(v->tax.empty());
  ASSERT_EQ(v->dirty_n.size(), 2u);
  EXPECT_EQ(v->dirty_n.entries()[0], (std::pair<std::string, int64_t>{"2", 4}));
  EXPECT_EQ(v->dirty_n.entries()[1], (std::pair<std::string, int64_t>{"10", 5}));

  grid::Rows drivers(4);
  drivers[0].append("driver", Cell("10"));
  drivers[1].append("driver", Cell("2"));
  drivers[2].append("driver", Cell("5"));
  drivers[3].append("driver", Cell(int64_t{7}));  // not a text: the empty driver
  const grid::Owned cols = dirty_air_cols(*v, drivers);
  ASSERT_EQ(cols.size(), 4u);
  const std::vector<std::pair<std::string, Cell>> want = {
      {"10", Cell(int64_t{5})}, {"2", Cell(int64_t{4})}, {"5", Cell(int64_t{0})}, {"", Cell(int64_t{0})}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(cols.entries()[i].first, grid::Key{K::of(want[i].first)});
    const grid::Row& r = cols.entries()[i].second;
    EXPECT_EQ(*r.get("dirty_air_tax_s"), Cell());
    EXPECT_EQ(*r.get("dirty_air_tax_se"), Cell());
    EXPECT_EQ(*r.get("dirty_air_laps"), want[i].second);
  }

  // Without a stint model: not fitted, empty maps, three nulls per driver.
  auto none = dirty_air_driver(lf, 0.03, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, DirtyAirDriver{});
  const grid::Owned null_cols = dirty_air_cols(*none, drivers);  // a temporary would die before the loop
  ASSERT_EQ(null_cols.size(), drivers.size());
  for (const auto& [key, r] : null_cols.entries())
    for (const auto& [name, c] : r.entries()) EXPECT_EQ(c, Cell()) << name;
}

// Eligibility counts only stints with both kinds: six dirty laps in a stint without a clear
// lap do not count, whatever the other stints hold.
TEST(TrafficDriver, EligibleOnlyOverStintsWithBothKinds) {
  std::vector<dirty_air::UsedLap> used;
  for (int i = 0; i < 6; ++i) used.emplace_back("1", 1, 0.4);
  for (int i = 0; i < 10; ++i) used.emplace_back("1", 2, std::nullopt);
  for (int i = 0; i < 5; ++i) used.emplace_back("2", 1, 0.999);
  for (int i = 0; i < 5; ++i) used.emplace_back("2", 1, i % 2 ? std::optional<double>(2.001) : std::nullopt);
  EXPECT_EQ(dirty_air::eligible(used), (std::set<std::string>{"2"}));
  // The per-driver covariate names.
  const auto cov = dirty_air::per_driver({"2"});
  model::MRow row;
  struct Case {
    const char* driver;
    std::optional<double> gap;
    std::vector<std::pair<std::string, double>> terms;
  } cases[] = {
      {"2", 0.5, {{"tax<1:2", 1.0}}},
      {"1", 0.5, {{"tax<1:other", 1.0}}},
      {"2", 1.5, {{"tax1-2", 1.0}}},
      {"2", 2.5, {}},
  };
  for (const auto& c : cases) {
    row.driver = c.driver;
    row.gap_start = c.gap;
    EXPECT_EQ(cov(row), c.terms) << c.driver << " " << *c.gap;
  }
}

// The stint model fell back to the fit without dirty-air terms: the session's cells are null,
// while the per-driver value is still built on the fit.
TEST(TrafficDriver, FallBackModel) {
  laps::Laps lf = testing::lap_facts(testing::simulate({.seed = 9, .sigma_s = 0.1}));
  for (auto& l : lf) {
    l.interval_s = 0.5;
    l.interval_laps = 0;
  }
  auto fit = pace::stint_model(lf, 0.0454);
  ASSERT_TRUE(fit && *fit);
  ASSERT_FALSE((*fit)->coef.contains("tax<1"));
  const grid::Owned session = session_dirty_air(*fit);  // held: the loop reads into it
  for (const auto& [name, c] : session.entries()[0].second.entries()) EXPECT_EQ(c, Cell()) << name;
  auto v = dirty_air_driver(lf, 0.0454, *fit);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->fitted);
  EXPECT_TRUE(v->tax.empty());  // every lap is dirty: nobody has clear laps
  int64_t dirty = 0;
  for (const auto& [d, n] : v->dirty_n.entries()) dirty += n;
  int64_t used_after_lap1 = 0;
  for (const auto& p : (*fit)->laps) used_after_lap1 += p.used && p.lap > 1;
  EXPECT_EQ(dirty, used_after_lap1);
}

// A per-driver fit that is singular while the stint model is not. Driver "1" is eligible (laps
// 2-7 begun 0.5 s behind, 8-16 clear); "2" begins every lap after the first 0.5 s behind; "3"
// runs in clear air. The field-wide "tax<1" column is "1"'s dirty laps plus all of "2"'s, which
// no stint or lap column spans, so the stint model keeps it. Split per driver, "tax<1:other"
// is "2"'s laps alone: the very column of "2"'s stint intercept, and the constraints (on the
// lap effects only) cannot tell the two apart. The per-driver fit must give an empty tax.
TEST(TrafficDriver, SingularPerDriverFit) {
  laps::Laps lf;
  for (const char* d : {"1", "2", "3"})
    for (int64_t n = 1; n <= 16; ++n) {
      laps::Lap l = lap(d, n, std::nullopt);
      const int k = d[0] - '0';
      l.clean = n > 1;
      l.compound = "MEDIUM";
      l.tyre_age = n;
      // Own base and slope per car, a lap-to-lap wiggle, fuel burning off.
      l.lap_time = 90.0 + 0.2 * k + (0.05 + 0.01 * k) * static_cast<double>(n) - 0.03 * static_cast<double>(n) +
                   0.02 * static_cast<double>((n * 7 + k * 3) % 5 - 2);
      if ((k == 1 && n <= 6) || k == 2) l.interval_s = 0.5;
      else if (k == 1) l.interval_s = 3.0;
      if (k == 1 && n >= 2 && n <= 7) l.lap_time = *l.lap_time + 0.4;
      if (k == 2 && n >= 2) l.lap_time = *l.lap_time + 0.4;
      lf.push_back(l);
    }
  auto fit = pace::stint_model(lf, 0.03);
  ASSERT_TRUE(fit) << fit.error().message();
  ASSERT_TRUE(*fit);
  ASSERT_TRUE((*fit)->coef.contains("tax<1"));  // the stint model did not fall back

  // The guard's input: "1" is eligible and the per-driver system has no unique solution.
  std::vector<dirty_air::UsedLap> used;
  const auto rows = dirty_air::with_gap_start(lf);
  std::map<std::pair<std::string, int64_t>, const model::MRow*> row_of;
  for (const auto& r : rows) row_of[{r.driver, r.lap}] = &r;
  for (const auto& p : (*fit)->laps)
    if (p.used) used.emplace_back(p.driver, row_of.at({p.driver, p.lap})->stint, row_of.at({p.driver, p.lap})->gap_start);
  ASSERT_EQ(dirty_air::eligible(used), (std::set<std::string>{"1"}));
  auto direct = model::fit(rows, 0.03, dirty_air::per_driver({"1"}));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(model::is_singular(direct.error())) << direct.error().message();

  auto v = dirty_air_driver(lf, 0.03, *fit);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->fitted);
  EXPECT_TRUE(v->tax.empty());
  int64_t dirty = 0;
  for (const auto& p : (*fit)->laps) dirty += p.used && p.driver != "3" && *row_of.at({p.driver, p.lap})->gap_start < 1.0;
  ASSERT_EQ(v->dirty_n.size(), 2u);
  EXPECT_EQ(v->dirty_n.entries()[0].first, "1");
  EXPECT_EQ(v->dirty_n.entries()[0].second + v->dirty_n.entries()[1].second, dirty);
}

TEST(TrafficCodec, GoldenBytesAndDecoding) {
  DirtyAirDriver v;
  v.tax.append("1", {0.5, 0.25});
  v.dirty_n.append("44", 3);
  v.fitted = true;
  const std::string golden = unhex(
      "0100000000000000"                    // tax: 1 entry
      "0100000000000000" "31"               // "1"
      "000000000000e03f" "000000000000d03f"  // 0.5, 0.25
      "0100000000000000"                    // dirty_n: 1 entry
      "0200000000000000" "3434"             // "44"
      "0300000000000000"                    // 3
      "01");                                // fitted
  EXPECT_EQ(grid::codec::encode(v), golden);
  EXPECT_EQ(grid::codec::decode<DirtyAirDriver>(golden), v);
  EXPECT_EQ(grid::codec::encode(DirtyAirDriver{}), unhex("0000000000000000000000000000000000"));
  EXPECT_FALSE(grid::codec::decode<DirtyAirDriver>(golden.substr(0, golden.size() - 1)));
  std::string two = golden;
  two.back() = '\x02';
  EXPECT_FALSE(grid::codec::decode<DirtyAirDriver>(two));
}

// The synthetic race charges 0.40 s for a lap begun under 1 s behind: the field-wide tax is
// within two standard errors of it, the per-driver taxes exist exactly for the drivers with 5
// dirty and 5 clear used laps in shared stints, and the cached value is served next time.
TEST(TrafficNodes, OverTheSyntheticRace) {
  testing::TempDir root;
  const testing::RaceTruth race = testing::simulate({.seed = 6, .sigma_s = 0.1});
  ASSERT_TRUE(testing::write_session(race, root.path()));
  grid::engine::RunOptions o{.root = root.path(), .targets = std::vector<std::string>{
                                                      "laps", "stint_model", "session.dirty_air", "dirty_air.cols",
                                                      "lap.air"}};
  auto r = grid::engine::run(testing::SYNTHETIC_RACE, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->errors.empty()) << r->errors.begin()->second;
  auto fit = r->get<std::optional<model::Fit>>("stint_model");
  auto v = r->get<DirtyAirDriver>("dirty_air_driver");
  auto bands = r->get<grid::Owned>("lap.air");
  ASSERT_TRUE(fit && *fit && v && bands);
  const auto [tax, se] = (*fit)->coef.at("tax<1");
  EXPECT_LE(std::fabs(tax - race.setup.tax_lt1_s), 2 * se) << tax << " ± " << se;

  // Dirty and clear used laps per (driver, stint), from the lap rows' bands.
  auto lf = r->get<laps::Laps>("laps");
  ASSERT_TRUE(lf);
  std::map<std::pair<std::string, int64_t>, int64_t> stint_of;
  for (const auto& l : *lf)
    if (l.stint) stint_of[{l.driver, l.lap}] = *l.stint;
  std::map<std::pair<std::string, int64_t>, std::pair<int, int>> counts;
  for (const auto& p : (*fit)->laps) {
    if (!p.used) continue;
    const std::string band = air(*bands, p.driver, p.lap);
    auto& [dirty, clear] = counts[{p.driver, stint_of.at({p.driver, p.lap})}];
    dirty += band == "<1";
    clear += band == "clear";
  }
  std::map<std::string, std::pair<int, int>> shared;
  for (const auto& [k, c] : counts)
    if (c.first && c.second) {
      shared[k.first].first += c.first;
      shared[k.first].second += c.second;
    }
  std::vector<std::string> want;
  for (const auto& [d, c] : shared)
    if (c.first >= 5 && c.second >= 5) want.push_back(d);
  ASSERT_FALSE(want.empty());
  std::vector<std::string> got;
  for (const auto& [d, t] : v->tax.entries()) got.push_back(d);
  EXPECT_EQ(got, want);

  auto cols = r->get<grid::Owned>("dirty_air.cols");
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->size(), race.drivers.size());
  for (const auto& [key, row] : cols->entries()) {
    const std::string d = std::get<std::string>(key[0].value);
    const auto* t = v->tax.get(d);
    EXPECT_EQ(*row.get("dirty_air_tax_s"), t ? Cell(py::round(t->first, 3)) : Cell()) << d;
    EXPECT_EQ(row.get("dirty_air_laps")->kind(), Cell::Kind::Int) << d;
  }

  auto again = grid::engine::run(testing::SYNTHETIC_RACE, o);
  ASSERT_TRUE(again);
  EXPECT_NE(std::find(again->hits.begin(), again->hits.end(), "dirty_air_driver"), again->hits.end());
  EXPECT_EQ(std::find(again->computed.begin(), again->computed.end(), "dirty_air_driver"), again->computed.end());
  auto cached = again->get<DirtyAirDriver>("dirty_air_driver");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *v);
}

// The same tables from pools of 1 and 8 threads: every draw is seeded from its inputs and every
// sum runs in a fixed order. No cache, so each run computes every node.
TEST(TrafficNodes, SameTablesWithOneOrEightThreads) {
  testing::TempDir root;
  ASSERT_TRUE(testing::write_session(testing::simulate({.seed = 6, .sigma_s = 0.1}), root.path()));
  auto tables = [&](int threads) {
    auto out = pool::map(std::vector<int>{0}, [&](int) -> Result<std::string> {
      grid::engine::RunOptions o{.root = root.path(), .cache = false};
      auto r = grid::engine::run(testing::SYNTHETIC_RACE, o);
      if (!r) return std::unexpected(r.error());
      EXPECT_TRUE(r->errors.empty());
      auto t = r->get<grid::tables::Tables>("tables");
      EXPECT_TRUE(t);
      return t ? grid::codec::encode(*t) : std::string();
    }, {.threads = threads});
    EXPECT_TRUE(out);
    return out ? (*out)[0] : std::string();
  };
  const std::string one = tables(1);
  EXPECT_FALSE(one.empty());
  EXPECT_TRUE(one == tables(8));
}

}  // namespace
}  // namespace kvt::packs::traffic
