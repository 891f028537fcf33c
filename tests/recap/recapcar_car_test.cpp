// The car section over hand-made output tables (which rows and cells it keeps, how it rounds),
// the car fact's choice and place, and the section's guards on the session's car data: no
// Position topic, and a telemetry table whose feed was rejected.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "feed/cache.h"
#include "recap/recap_fixture.h"
#include "recap/recapcar.h"
#include "tables/telemetry.h"
#include "graph/tables.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::recapcar {
namespace {

using kvt::testing::TempDir;
using pq::Cell;
using pq::Dtype;
using recap::testing::obj;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

pq::Table table(const std::vector<std::pair<std::string, Dtype>>& schema, const std::vector<std::vector<Cell>>& rows) {
  pq::Table t = pq::Table::with_schema(schema);
  for (const auto& r : rows) t.push_row(r);
  return t;
}

void expect_json(const json::Value& got, std::string_view want) {
  EXPECT_EQ(got, obj(want)) << recap::text(got);
}

TEST(RecapCar, RoundsToNullWhenNotFinite) {
  struct Row {
    std::optional<double> v;
    json::Value one, two;
  } rows[] = {
      {std::nullopt, json::Value(), json::Value()},
      {NaN, json::Value(), json::Value()},
      {INF, json::Value(), json::Value()},
      {-INF, json::Value(), json::Value()},
      {1.25, 1.2, 1.25},     // ties to even on the exact value
      {2.675, 2.7, 2.67},    // 2.675 is 2.67499… in binary
      {-0.04, -0.0, -0.04},
      {88.06, 88.1, 88.06},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r1(r.v), r.one) << (r.v ? *r.v : -1);
    EXPECT_EQ(r2(r.v), r.two) << (r.v ? *r.v : -1);
  }
}

TEST(RecapCar, SectionOfHandMadeTables) {
  grid::tables::Tables tables;
  tables.set("session", table({{"line_length_m", Dtype::F64}, {"pit_loss_s", Dtype::F64}, {"pit_loss_n", Dtype::I64},
                               {"dirty_air_tax_s", Dtype::F64}, {"dirty_air_tax_se", Dtype::F64}, {"minisectors", Dtype::I64}},
                              {{4304.449, 21.87, 3, 0.3051, Cell(), 25}}));
  tables.set("driver",
             table({{"driver", Dtype::Str}, {"corner_low_kmh", Dtype::F64}, {"corner_low_se", Dtype::F64},
                    {"corner_medium_kmh", Dtype::F64}, {"corner_medium_se", Dtype::F64}, {"corner_high_kmh", Dtype::F64},
                    {"corner_high_se", Dtype::F64}, {"straight_kmh", Dtype::F64}, {"straight_se", Dtype::F64},
                    {"energy_clip_s", Dtype::F64}, {"lift_coast_s", Dtype::F64}, {"minisectors_fastest", Dtype::I64},
                    {"consistency_s", Dtype::F64}, {"corner_reach", Dtype::I64}, {"race_pressure_pct", Dtype::F64},
                    {"regret_total_s", Dtype::F64}},
                   {{"16", Cell(), 0.41, 160.04, 0.35, 250.16, 1.0, 320.55, 0.5, 0.123, 1.005, 7, 0.12345, 3, NaN, 1.25},
                    {Cell(), 90.0, 1.0, 150.0, 1.0, 240.0, 1.0, 310.0, 1.0, 0.1, 0.1, 1, 0.1, 1, 1.0, 1.0}}));
  tables.set("corner", table({{"corner", Dtype::I64}, {"kind", Dtype::Str}, {"label", Dtype::Str}, {"turns", Dtype::Str},
                              {"name", Dtype::Str}, {"direction", Dtype::Str}, {"apex_frac", Dtype::F64},
                              {"min_kmh", Dtype::F64}, {"speed_class", Dtype::Str}, {"flat_share", Dtype::F64}},
                             {{1, "corner", "T1", "1", "Peraltada", "right", 0.123456, 88.04, "low", 0.5},
                              {2, "bend", "T2", "2", Cell(), "left", 0.2, 280.0, "high", 1.0},
                              {Cell(), "corner", "T3", "3", Cell(), "left", 0.3, 100.0, "low", 0.0},
                              {4, "corner", Cell(), Cell(), Cell(), Cell(), Cell(), Cell(), Cell(), Cell()}}));
  tables.set("straight", table({{"straight", Dtype::I64}, {"after", Dtype::Str}, {"length_m", Dtype::F64}, {"top_kmh", Dtype::F64}},
                               {{1, "T17", 1201.26, 338.04}, {Cell(), Cell(), Cell(), INF}}));
  tables.set("driver_corner",
             table({{"driver", Dtype::Str}, {"corner", Dtype::I64}, {"n", Dtype::I64}, {"min_delta", Dtype::F64}, {"min_se", Dtype::F64}},
                   {{"44", 1, 3, 2.04, Cell()},    // a null standard error keeps its place
                    {"1", 1, 5, -1.26, 0.34},
                    {"1", 2, 1, -3.0, 0.1},        // one lap: left out
                    {"1", 3, 4, NaN, 0.1},         // no finite delta
                    {"44", 2, Cell(), 1.0, 0.1},   // no count
                    {Cell(), 4, 5, 1.0, 0.1},      // no driver
                    {"44", 5, 2, 1.0, 0.1}}));
  tables.set("minisector", table({{"driver", Dtype::Str}, {"ms", Dtype::I64}, {"n", Dtype::I64}, {"delta_s", Dtype::F64},
                                  {"se_s", Dtype::F64}},
                                 {{"1", 0, 4, 0.01234, 0.0056}, {"1", 1, 1, 0.5, 0.1}, {"1", 2, 2, -INF, 0.1}}));
  expect_json(of_tables(tables), R"({
    "corners":[{"n":1,"label":"T1","turns":"1","name":"Peraltada","dir":"right","apex":0.1235,"kmh":88.0,"cls":"low","flat":0.5},
               {"n":4,"label":null,"turns":null,"name":null,"dir":null,"apex":null,"kmh":null,"cls":null,"flat":null}],
    "by_corner":{"44":[[1,2.0,null,3],[5,1.0,0.1,2]],"1":[[1,-1.3,0.3,5]]},
    "by_ms":{"1":[[0,0.012,0.006,4]]},
    "drivers":[{"n":"16","low":null,"low_se":0.4,"medium":160.0,"medium_se":0.3,"high":250.2,"high_se":1.0,
                "straight":320.6,"straight_se":0.5,"clip":0.12,"coast":1.0,"ms_fastest":7,"consistency":0.123,
                "reach":3,"pressure":null,"regret":1.2}],
    "straights":[{"n":1,"after":"T17","m":1201.3,"kmh":338.0},{"n":null,"after":null,"m":null,"kmh":null}],
    "line_m":4304.4,"pit_loss":21.9,"pit_loss_n":3,"dirty_air":0.31,"dirty_air_se":null,"minisectors":25})");

  // Each block only when its table is there; an empty session table gives no session keys.
  expect_json(of_tables({}), "{}");
  grid::tables::Tables empty_session;
  empty_session.set("session", table({{"line_length_m", Dtype::F64}}, {}));
  empty_session.set("straight", table({{"straight", Dtype::I64}}, {}));
  expect_json(of_tables(empty_session), R"({"straights":[]})");
}

// Driver entries with a mean and standard error under one class key each.
json::Value car(const std::vector<std::tuple<std::string, double, double>>& entries, std::string_view key = "low",
                const std::vector<std::optional<int64_t>>& reach = {}) {
  json::Array drivers;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [n, mean, se] = entries[i];
    json::Object d{{"n", json::Value(n)}};
    d.set(std::string(key), std::isnan(mean) ? json::Value() : json::Value(mean));
    d.set(std::string(key) + "_se", json::Value(se));
    if (i < reach.size() && reach[i]) d.set("reach", json::Value(*reach[i]));
    drivers.emplace_back(std::move(d));
  }
  return json::Value(json::Object{{"drivers", json::Value(std::move(drivers))}});
}

std::vector<std::tuple<std::string, double, double>> field(double first, double second, double se1, double se2) {
  return {{"1", second, se2}, {"2", first, se1}, {"3", 90.0, 1.0}, {"4", 89.0, 1.0}, {"5", 88.0, 1.0}, {"6", 87.0, 1.0}};
}

std::optional<std::string> fact_of(std::string_view kind, const json::Value& section, size_t facts = 0) {
  json::Array list;
  for (size_t i = 0; i < facts; ++i) list.emplace_back(json::Object{{"text", json::Value("f" + std::to_string(i))}});
  json::Value recap(json::Object{{"kind", json::Value(kind)}, {"facts", json::Value(std::move(list))}});
  recap::car_fact(recap, section);
  const json::Array& got = recap.find("facts")->as_arr();
  if (got.size() == facts) return std::nullopt;
  EXPECT_EQ(got.size(), facts + 1);
  return got[std::min<size_t>(facts, 3)].find("text")->as_str();
}

TEST(RecapCarFact, WhoCarriedTheMostSpeed) {
  const std::string slow_10 = "{2} carried the most speed through the slow corners, 10.0 km/h more than {1}";
  auto five = field(110.0, 100.0, 3.0, 4.0);
  five.pop_back();
  auto no_low = field(110.0, 100.0, 1.0, 1.0);
  std::get<1>(no_low[5]) = NaN;  // a null mean is no candidate: five remain
  struct Row {
    const char* what;
    std::string kind;
    json::Value section;
    std::optional<std::string> want;
  } rows[] = {
      {"z exactly 2", "practice", car(field(110.0, 100.0, 3.0, 4.0)), std::nullopt},
      {"z 2.01", "practice", car(field(110.05, 100.0, 3.0, 4.0)), slow_10},
      {"five candidates", "practice", car(five), std::nullopt},
      {"a null mean", "practice", car(no_low), std::nullopt},
      {"a race", "race", car(field(150.0, 100.0, 1.0, 1.0)), std::nullopt},
      {"medium-speed", "qualifying", car(field(155.06, 150.0, 1.0, 1.0), "medium"),
       "{2} carried the most speed through the medium-speed corners, 5.1 km/h more than {1}"},
      {"fast", "practice", car(field(255.0, 250.0, 1.0, 1.0), "high"),
       "{2} carried the most speed through the fast corners, 5.0 km/h more than {1}"},
      {"no drivers list", "practice", obj(R"({"drivers":{}})"), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(fact_of(r.kind, r.section), r.want) << r.what;

  // Of two classes, the larger z wins; on equal z the earlier class.
  json::Value both = car(field(110.0, 100.0, 1.0, 1.0));
  json::Array& ds = both.obj_mut().find("drivers")->arr_mut();
  const double medium[] = {150.0, 170.0, 140.0, 139.0, 138.0, 137.0};
  for (size_t i = 0; i < ds.size(); ++i) {
    ds[i].obj_mut().set("medium", json::Value(medium[i]));
    ds[i].obj_mut().set("medium_se", json::Value(1.0));
  }
  EXPECT_EQ(fact_of("practice", both), "{2} carried the most speed through the medium-speed corners, 20.0 km/h more than {1}");
  for (size_t i = 0; i < ds.size(); ++i) ds[i].obj_mut().set("medium", json::Value(medium[i] == 170.0 ? 160.0 : medium[i]));
  EXPECT_EQ(fact_of("practice", both), slow_10);
}

// In qualifying only the drivers of the deepest part compete; in practice everyone does.
TEST(RecapCarFact, QualifyingComparesTheDeepestPartOnly) {
  std::vector<std::tuple<std::string, double, double>> entries = {
      {"9", 130.0, 1.0}, {"1", 100.0, 1.0}, {"2", 110.0, 1.0}, {"3", 99.0, 1.0},
      {"4", 98.0, 1.0},  {"5", 97.0, 1.0},  {"6", 96.0, 1.0}};
  std::vector<std::optional<int64_t>> reach = {1, 3, 3, 3, 3, 3, 3};
  const json::Value section = car(entries, "low", reach);
  EXPECT_EQ(fact_of("qualifying", section), "{2} carried the most speed through the slow corners, 10.0 km/h more than {1}");
  EXPECT_EQ(fact_of("practice", section), "{9} carried the most speed through the slow corners, 20.0 km/h more than {2}");
  // Without any reach, absent equals absent: all compete.
  EXPECT_EQ(fact_of("qualifying", car(entries)), "{9} carried the most speed through the slow corners, 20.0 km/h more than {2}");
}

TEST(RecapCarFact, FourthOrLastAndSevenAtMost) {
  const json::Value section = car(field(110.0, 100.0, 1.0, 1.0));
  for (size_t facts : {0u, 2u, 3u, 6u, 7u}) {
    json::Array list;
    for (size_t i = 0; i < facts; ++i) list.emplace_back(json::Object{{"text", json::Value("f" + std::to_string(i))}});
    json::Value recap(json::Object{{"kind", json::Value("practice")}, {"facts", json::Value(std::move(list))}});
    recap::car_fact(recap, section);
    std::vector<std::string> got = recap::testing::facts_of(recap);
    ASSERT_EQ(got.size(), std::min<size_t>(facts + 1, 7)) << facts;
    EXPECT_TRUE(got[std::min<size_t>(facts, 3)].starts_with("{2} carried")) << facts;
    if (facts == 7) { EXPECT_EQ(got.back(), "f5"); }
  }
  // A recap without a facts list is left as it is.
  json::Value bare(json::Object{{"kind", json::Value("practice")}});
  recap::car_fact(bare, section);
  EXPECT_EQ(bare, obj(R"({"kind":"practice"})"));
}

constexpr const char* KEY = "2030/2030-01-01_Test_Grand_Prix/2030-01-02_Qualifying";
constexpr const char* SYN = "2030/2030-01-01_Synthetic_Grand_Prix/2030-01-01_Practice_1";

// A session with both car-data topics and fresh derived tables: no rebuild, so only the
// telemetry table's own feed mark tells a rejected feed.
void car_topics(const std::filesystem::path& root, bool position) {
  recap::testing::topic(root, KEY, "CarData", {{0, R"({"Entries":[]})"}});
  if (position) recap::testing::topic(root, KEY, "Position", {{0, R"({"Position":[]})"}});
}

// Every line is "recap {key}: {node}: {error}", the nodes in name order.
void expect_node_lines(const std::string& err, std::string_view key) {
  std::istringstream lines(err);
  std::string line, last_node;
  const std::string prefix = "recap " + std::string(key) + ": ";
  while (std::getline(lines, line)) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::string rest = line.substr(prefix.size());
    ASSERT_NE(rest.find(": "), std::string::npos) << line;
    const std::string node = rest.substr(0, rest.find(": "));
    EXPECT_LT(last_node, node) << line;
    last_node = node;
  }
}

TEST(RecapCar, NoUsableCarData) {
  TempDir root;
  // No Position topic: none, and nothing written.
  car_topics(root.path(), false);
  auto none = part(KEY, root.path(), {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(cache::out_dir(KEY, root.path()) / "telemetry.parquet"));

  // Fresh tables from a rejected feed: none on this build as on the first.
  car_topics(root.path(), true);
  recap::testing::laps_table(root.path(), KEY, {recap::testing::lap("1", 1, 90000, 90.0)});
  telemetry::Report rejected;
  rejected.complete_laps = 0.89;
  const auto tel = cache::out_dir(KEY, root.path()) / "telemetry.parquet";
  ASSERT_TRUE(telemetry::Tel{}.to_table().write(tel.string(), telemetry::file_metadata(rejected)));
  auto fresh = part(KEY, root.path(), {});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(*fresh) << "a rejected feed's fresh table gave a section";
  EXPECT_FALSE(std::filesystem::exists(cache::out_dir(KEY, root.path()) / "grid")) << "the graph ran";

  // Marked usable, the graph runs over these scraps: each failing node costs one line, in name
  // order, and the section still comes.
  telemetry::Report usable;
  usable.complete_laps = 0.95;
  ASSERT_TRUE(telemetry::Tel{}.to_table().write(tel.string(), telemetry::file_metadata(usable)));
  ::testing::internal::CaptureStderr();
  auto ran = part(KEY, root.path(), {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(*ran);
  EXPECT_NE(err, "");
  expect_node_lines(err, KEY);
}

// A synthetic race of ten cars over ten laps with one car-data sample in the middle of each lap,
// and a position fix with it on every lap but the first `dark` ones: the share of complete laps
// is the feed check's input.
void race_with_car_data(const std::filesystem::path& root, std::string_view key, int dark) {
  const auto race = kvt::testing::simulate({.drivers = 10, .laps = 10, .safety_car = false});
  ASSERT_TRUE(kvt::testing::write_session(race, root, key));
  const laps::Laps facts = kvt::testing::lap_facts(race);
  const int64_t utc0 = *facts.front().utc_end - facts.front().t_end;
  std::vector<std::tuple<int64_t, std::string, std::string>> car, pos;
  int n = 0;
  for (const laps::Lap& l : facts) {
    const int64_t t = (*l.t_start + l.t_end) / 2;
    const std::string at = grid::tables::iso_ms(utc0 + t);
    car.emplace_back(t, l.driver, R"({"Entries":[{"Utc":")" + at + R"(","Cars":{")" + l.driver +
                                      R"(":{"Channels":{"0":11000,"2":200,"3":7,"4":100,"5":0}}}}]})");
    if (n++ < dark) continue;
    const std::string xyz = std::to_string(1000 + 10 * l.lap) + "," + R"("Y":)" + std::to_string(2000 + l.lap) + R"(,"Z":5)";
    pos.emplace_back(t, l.driver, R"({"Position":[{"Timestamp":")" + at + R"(","Entries":{")" + l.driver +
                                      R"(":{"Status":"OnTrack","X":)" + xyz + "}}}]}");
  }
  for (auto* list : {&car, &pos}) {
    std::sort(list->begin(), list->end());
    std::vector<std::pair<int64_t, std::string>> rows;
    for (const auto& [t, d, text] : *list) rows.emplace_back(t, text);
    recap::testing::topic(root, key, list == &car ? "CarData" : "Position", rows);
  }
}

// Tables older than the car data are rebuilt, and the rebuilt telemetry's share of complete laps
// decides: 0.89 gives no section, on this build and on the next one that finds the tables fresh;
// 0.9 gives one.
TEST(RecapCar, StaleTablesRebuiltAndFeedChecked) {
  for (int dark : {11, 10}) {
    TempDir root;
    race_with_car_data(root.path(), SYN, dark);
    const auto out = cache::out_dir(SYN, root.path());
    recap::testing::laps_table(root.path(), SYN, {recap::testing::lap("1", 1, 90000, 90.0)});
    const auto car_time = std::filesystem::last_write_time(cache::topic_file(SYN, "CarData", root.path()));
    std::filesystem::last_write_time(out / "laps.parquet", car_time - std::chrono::seconds(5));
    auto lf = laps::build(SYN, root.path());
    ASSERT_TRUE(lf);
    // Without race-control messages the events table fails: one line, and the section goes on.
    if (dark == 10) std::filesystem::remove(cache::topic_file(SYN, "RaceControlMessages", root.path()));
    for (int build = 1; build <= 2; ++build) {
      ::testing::internal::CaptureStderr();
      auto got = part(SYN, root.path(), *lf);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(got) << got.error().message();
      auto rebuilt = pq::Table::read((out / "laps.parquet").string());
      ASSERT_TRUE(rebuilt);
      EXPECT_EQ(rebuilt->height(), 100u) << "the stale laps table was kept";
      auto share = pq::metadata((out / "telemetry.parquet").string());
      ASSERT_TRUE(share);
      EXPECT_EQ((*share)["kvt.complete_laps"], dark == 11 ? "0.89" : "0.9");
      EXPECT_EQ(got->has_value(), dark == 10) << "share " << (*share)["kvt.complete_laps"] << ", build " << build;
      if (*got) { EXPECT_TRUE(got->value().find("drivers")) << "build " << build; }
      if (dark == 10) {
        // "no events" first, then one line per failed node in node-name order.
        ASSERT_TRUE(err.starts_with("recap " + std::string(SYN) + ": no events: RaceControlMessages is not cached")) << err;
        expect_node_lines(err.substr(err.find('\n') + 1), SYN);
      } else {
        EXPECT_EQ(err, "") << "build " << build;
      }
      if (dark == 10) break;
    }
  }
}

}  // namespace
}  // namespace kvt::recapcar
