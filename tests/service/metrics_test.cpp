// Metric queries over small hand-made level tables: the level lookup, the driver, lap and
// column selection with their refusals, cells as JSON, and the "metrics" answer read from a
// Parquet file placed where the analysis graph writes it.
#include "service/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "feed/cache.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

namespace fs = std::filesystem;
using Dt = pq::Cell::Dt;

// Throws on text that doesn't parse, so a mistake in a test row can't pass for a refusal by the
// code under test.
json::Value J(std::string_view text) { return json::parse(text).value(); }

// Puts both outcomes into one string, a result as compact JSON and a refusal as "code message", so
// that a table row needs a single expected value.
std::string shown(const std::expected<json::Value, RpcError>& r) {
  if (r) return pyjson::dumps(*r, pyjson::COMPACT_UTF8);
  return std::to_string(r.error().code) + " " + r.error().message;
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// A lap-level table with its key columns out of order, a "tla" column and one lap missing.
pq::Table laps_table() {
  // "lap" stands before "driver" on purpose: a request without columns keeps this table order,
  // while a request that names columns gets driver and lap first.
  auto t = pq::Table::with_schema({{"lap", pq::Dtype::I64},
                                   {"driver", pq::Dtype::Str},
                                   {"tla", pq::Dtype::Str},
                                   {"lap_time", pq::Dtype::F64},
                                   {"start", pq::Dtype::Dt},
                                   {"pit", pq::Dtype::Bool}});
  // The times are milliseconds since 1970 in UTC; this one is 2025-10-25T19:13:09Z, a whole
  // second, so it is shown without a fraction.
  t.push_row({1, "44", "HAM", 80.5, Dt{1761419589000}, false});
  // NaN has no JSON form and must come out as null. The extra 250 ms must appear as ".250000".
  t.push_row({2, "44", "HAM", NaN, Dt{1761419589250}, true});
  // One millisecond before 1970, which checks rounding below zero: the answer is 23:59:59.999 of
  // the day before, not a time in 1970.
  t.push_row({3, "44", "HAM", 79.25, Dt{-1}, false});
  // Time 0 is a real value and must be shown as 1970-01-01T00:00:00Z, whereas the empty pit cell
  // becomes null.
  t.push_row({3, "1", "VER", 78.125, Dt{0}, pq::Cell()});
  // Negative infinity becomes null like NaN, and here a missing start stands in a time column. Lap
  // 4 of this driver is absent, so lap filters can't count on consecutive numbers.
  t.push_row({5, "1", "VER", -INF, pq::Cell(), false});
  // A row without a lap number: it stays when there is no lap filter and drops out under one,
  // however wide the bounds.
  t.push_row({pq::Cell(), "16", "LEC", 77.0, Dt{1761419589001}, false});
  return t;
}

// {"columns": [driver, lap, lap_time], "rows": ...} for the given row numbers of laps_table.
std::string lap_rows(std::initializer_list<int> rows) {
  // Indexed by the order of push_row in laps_table, so adding or moving a row there means changing
  // this array too. Rows 1 and 4 hold the NaN and the infinity and expect null.
  const char* all[] = {
      R"({"driver":"44","lap":1,"lap_time":80.5})", R"({"driver":"44","lap":2,"lap_time":null})",
      R"({"driver":"44","lap":3,"lap_time":79.25})", R"({"driver":"1","lap":3,"lap_time":78.125})",
      R"({"driver":"1","lap":5,"lap_time":null})",   R"({"driver":"16","lap":null,"lap_time":77.0})",
  };
  std::string out = R"({"columns":["driver","lap","lap_time"],"rows":[)";
  bool first = true;
  // The comma operator keeps both steps in the loop body: the separator is chosen first, then the
  // flag is cleared. Row numbers must be 0 to 5, as the array access has no check.
  for (int r : rows) out += (first ? "" : ",") + std::string(all[r]), first = false;
  return out + "]}";
}

TEST(LevelOf, NamesAndRefusals) {
  // The same refusal answers null, a number, a wrong capital and a plural, so a caller sees the
  // accepted names whatever was sent.
  const std::string list =
      "-32602 level is one of session, driver, stint, lap, minisector, corner, straight, driver_corner, "
      "driver_straight";
  struct Row {
    const char* name;
    // nullptr and the text "null" are different cases: an absent level falls back to driver, an
    // explicit null is refused.
    const char* json;  // nullptr: absent
    std::string want;  // the level's file, or the refusal
  } rows[] = {
      {"absent means driver", nullptr, "drivers.parquet"},
      {"lap", R"("lap")", "laps.parquet"},
      {"the last one", R"("driver_straight")", "driver_straights.parquet"},
      {"session", R"("session")", "session.parquet"},
      {"null", "null", list},
      {"a capital letter", R"("Lap")", list},
      {"a number", "3", list},
      {"a plural", R"("laps")", list},
  };
  for (const auto& r : rows) {
    json::Value v = r.json ? J(r.json) : json::Value();
    // The value has to be a named variable, because level_of receives its address.
    auto got = level_of(r.json ? &v : nullptr);
    EXPECT_EQ(got ? std::string((*got)->file) : std::to_string(got.error().code) + " " + got.error().message, r.want)
        << r.name;
  }
}

// The three arguments treat a wrong shape differently: columns that are no array give just the
// keys, drivers that are no array keep no row, and laps that are no array are refused. Null
// drivers mean no filter. Lap bounds are inclusive, so [3,3] keeps lap 3 of both 44 and 1, and
// reversed bounds such as [5,3] give an empty result without an error.
TEST(Select, DriversLapsAndColumns) {
  const pq::Table t = laps_table();
  // The position in LEVELS matters: this entry must be the lap level, whose name appears in "no
  // such lap column" and whose keys are driver and lap.
  const Level& lap = LEVELS[3];
  struct Row {
    const char* name;
    const char* columns;  // nullptr: absent
    // Entries may be numbers or texts, and both are matched against the text column: 44 and "44"
    // pick the same rows. A code such as "VER" is found through "tla", so it picks the rows of
    // driver 1.
    const char* drivers;
    // Both bounds must be written as integers that fit 64 bits: 3.0 and 5e0 are refused although
    // their values are whole, and so is 9223372036854775808, one above the largest.
    const char* laps;
    std::string want;
  } rows[] = {
      {"44 as a number", R"(["lap_time"])", "[44]", nullptr, lap_rows({0, 1, 2})},
      {"44 as text", R"(["lap_time"])", R"(["44"])", nullptr, lap_rows({0, 1, 2})},
      {"a three-letter code through tla", R"(["lap_time"])", R"(["VER"])", nullptr, lap_rows({3, 4})},
      {"numbers and codes together", R"(["lap_time"])", R"([44,"LEC"])", nullptr, lap_rows({0, 1, 2, 5})},
      {"drivers not an array keeps nothing", R"(["lap_time"])", R"("44")", nullptr, lap_rows({})},
      {"drivers null is no filter", R"(["lap_time"])", "null", nullptr, lap_rows({0, 1, 2, 3, 4, 5})},
      {"one lap", R"(["lap_time"])", nullptr, "[3,3]", lap_rows({2, 3})},
      {"bounds the wrong way round", R"(["lap_time"])", nullptr, "[5,3]", lap_rows({})},
      {"the widest bounds skip a missing lap", R"(["lap_time"])", nullptr,
       "[-9223372036854775808,9223372036854775807]", lap_rows({0, 1, 2, 3, 4})},
      {"both filters", R"(["lap_time"])", R"(["VER"])", "[4,9]", lap_rows({4})},
      {"one bound", R"(["lap_time"])", nullptr, "[3]", "-32602 laps is [first, last]"},
      {"three bounds", R"(["lap_time"])", nullptr, "[1,2,3]", "-32602 laps is [first, last]"},
      {"a bound written with a fraction", R"(["lap_time"])", nullptr, "[3.0,5]", "-32602 laps is [first, last]"},
      {"a bound written with an exponent", R"(["lap_time"])", nullptr, "[1,5e0]", "-32602 laps is [first, last]"},
      {"a bound of 2^63", R"(["lap_time"])", nullptr, "[0,9223372036854775808]", "-32602 laps is [first, last]"},
      {"a bound as text", R"(["lap_time"])", nullptr, R"([1,"5"])", "-32602 laps is [first, last]"},
      {"laps not an array", R"(["lap_time"])", nullptr, R"("3")", "-32602 laps is [first, last]"},
      {"repeats dropped, keys first", R"(["lap_time","lap_time","driver"])", nullptr, "[1,1]", lap_rows({0})},
      {"no names gives the keys",
       "[]", nullptr, "[1,1]", R"({"columns":["driver","lap"],"rows":[{"driver":"44","lap":1}]})"},
      {"columns not an array gives the keys", R"("lap_time")", nullptr, "[1,1]",
       R"({"columns":["driver","lap"],"rows":[{"driver":"44","lap":1}]})"},
      {"every missing name, in request order", R"(["x","lap_time","y",5])", nullptr, nullptr,
       "-32602 no such lap column: x, y, 5"},
      {"all columns in table order, cells as JSON", nullptr, nullptr, "[2,3]",
       R"({"columns":["lap","driver","tla","lap_time","start","pit"],"rows":[)"
       R"({"lap":2,"driver":"44","tla":"HAM","lap_time":null,"start":"2025-10-25T19:13:09.250000Z","pit":true},)"
       R"({"lap":3,"driver":"44","tla":"HAM","lap_time":79.25,"start":"1969-12-31T23:59:59.999000Z","pit":false},)"
       R"({"lap":3,"driver":"1","tla":"VER","lap_time":78.125,"start":"1970-01-01T00:00:00Z","pit":null}]})"},
      {"Dt without and with milliseconds", R"(["start"])", R"(["HAM","LEC"])", nullptr,
       R"({"columns":["driver","lap","start"],"rows":[{"driver":"44","lap":1,"start":"2025-10-25T19:13:09Z"},)"
       R"({"driver":"44","lap":2,"start":"2025-10-25T19:13:09.250000Z"},)"
       R"({"driver":"44","lap":3,"start":"1969-12-31T23:59:59.999000Z"},)"
       R"({"driver":"16","lap":null,"start":"2025-10-25T19:13:09.001000Z"}]})"},
  };
  for (const auto& r : rows) {
    json::Value c = r.columns ? J(r.columns) : json::Value(), d = r.drivers ? J(r.drivers) : json::Value(),
                l = r.laps ? J(r.laps) : json::Value();
    // An absent argument is passed as nullptr and not as a JSON null, since the two can mean
    // different things to select.
    EXPECT_EQ(shown(select(t, lap, r.columns ? &c : nullptr, r.drivers ? &d : nullptr, r.laps ? &l : nullptr)),
              r.want)
        << r.name;
  }
}

// Filtering on a column that the table lacks is a refusal, while a filter that matches no row is
// an empty result.
TEST(Select, TablesWithoutTheFilteredColumns) {
  // The column is "laps", a count, and must not be taken for the "lap" column that a filter needs.
  auto session = pq::Table::with_schema({{"laps", pq::Dtype::I64}});
  session.push_row({57});
  auto drivers = pq::Table::with_schema({{"driver", pq::Dtype::Str}, {"points", pq::Dtype::F64}});
  drivers.push_row({"44", 18.0});
  // A lap column of truth values counts them as 0 and 1; an integer driver column never matches.
  auto odd = pq::Table::with_schema({{"driver", pq::Dtype::I64}, {"lap", pq::Dtype::Bool}});
  odd.push_row({44, true});
  odd.push_row({44, false});
  // bad_laps has a single bound, so it would be refused for its shape if the lap column were
  // there.
  const json::Value any = J("[44]"), bad_laps = J("[1]"), one = J("[1,1]"), none = J("[]");
  EXPECT_EQ(shown(select(session, LEVELS[0], nullptr, &any, nullptr)), "-32602 the session table has no driver column");
  EXPECT_EQ(shown(select(drivers, LEVELS[1], nullptr, nullptr, &bad_laps)), "-32602 the driver table has no lap column")
      << "the missing column is told before the shape";
  // The driver level's key is all that remains when no names are asked for; points is left out.
  EXPECT_EQ(shown(select(drivers, LEVELS[1], &none, nullptr, nullptr)),
            R"({"columns":["driver"],"rows":[{"driver":"44"}]})");
  // Without any key column each row still counts, so the one row of the table becomes one empty
  // object.
  EXPECT_EQ(shown(select(session, LEVELS[0], &none, nullptr, nullptr)), R"({"columns":[],"rows":[{}]})");
  // true counts as 1 and false as 0 when compared with the bounds [1,1], so the first row stays.
  // The cells keep their own types in the reply: 44 without quotes, and true and not 1.
  EXPECT_EQ(shown(select(odd, LEVELS[3], nullptr, nullptr, &one)), R"({"columns":["driver","lap"],"rows":[{"driver":44,"lap":true}]})");
  EXPECT_EQ(shown(select(odd, LEVELS[3], nullptr, &any, nullptr)), R"({"columns":["driver","lap"],"rows":[]})");
  // A table with neither columns nor rows is a valid, empty answer.
  EXPECT_EQ(shown(select(pq::Table{}, LEVELS[5], nullptr, nullptr, nullptr)), R"({"columns":[],"rows":[]})");
}

// KVT_OUT is cleared first so that a value from the caller's shell can't take part in the test.
TEST(Metrics, FromTheLevelFileOfASession) {
  ::unsetenv("KVT_OUT");
  testing::TempDir root;
  const std::string session = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
  // Built with the same cache helper that gives a session's output folder, so the files land where
  // metrics looks for them.
  const fs::path dir = cache::out_dir(session, root.path()) / "metrics";
  fs::create_directories(dir);
  // The version stored in the file's metadata is what the reply gives as schema_version.
  ASSERT_TRUE(laps_table().write((dir / "laps.parquet").string(), {{"kvt.schema_version", "2.5"}}));
  auto drivers = pq::Table::with_schema({{"driver", pq::Dtype::Str}});
  drivers.push_row({"44"});
  // Written without metadata, so its reply must have a null schema_version.
  ASSERT_TRUE(drivers.write((dir / "drivers.parquet").string()));
  // Starts with Parquet's magic bytes but has no valid content behind them, so the file exists and
  // can't be read as a table.
  testing::write_file(dir / "stints.parquet", "PAR1 not parquet");
  const std::string eg = " (e.g. 2026/2026-10-11_Singapore_Grand_Prix/2026-10-11_Race)";
  // The rows fix the order of checks: "/x" with the bad level "Lap" is refused for its path. They
  // also show that a trailing slash is dropped from the path in the reply, and that a missing
  // level file gives -32004 with the command that builds it.
  struct Row {
    const char* name;
    std::string params;
    std::string want;
  } rows[] = {
      {"the lap level, path with its archive slash",
       R"({"path":")" + session + R"(/","level":"lap","columns":["lap_time"],"drivers":["VER"],"laps":[5,5]})",
       R"({"path":")" + session + R"(","level":"lap","schema_version":"2.5","columns":["driver","lap","lap_time"],)"
       R"("rows":[{"driver":"1","lap":5,"lap_time":null}]})"},
      {"absent level reads drivers, without a schema version", R"({"path":")" + session + R"("})",
       R"({"path":")" + session + R"(","level":"driver","schema_version":null,"columns":["driver"],)"
       R"("rows":[{"driver":"44"}]})"},
      {"a level not built", R"({"path":")" + session + R"(","level":"corner"})",
       "-32004 no metrics for " + session + ": run `kvt-engine run " + session + " --save`"},
      {"a session not built", R"({"path":"2026/a/b","level":"lap"})",
       "-32004 no metrics for 2026/a/b: run `kvt-engine run 2026/a/b --save`"},
      {"a refused path", R"({"path":"../../etc","level":"lap"})", "-32602 not a session path: '../../etc'" + eg},
      {"a path that is no text", R"({"path":7})", "-32602 not a session path: 7" + eg},
      {"the path is checked before the level", R"({"path":"/x","level":"Lap"})",
       "-32602 not a session path: '/x'" + eg},
      {"a bad level", R"({"path":")" + session + R"(","level":null})",
       "-32602 level is one of session, driver, stint, lap, minisector, corner, straight, driver_corner, "
       "driver_straight"},
      {"a select refusal", R"({"path":")" + session + R"(","level":"lap","columns":["nope"]})",
       "-32602 no such lap column: nope"},
  };
  for (const auto& r : rows) {
    auto p = J(r.params);
    EXPECT_EQ(shown(metrics(root.path(), p.as_obj())), r.want) << r.name;
  }
  // The broken stint file is tested apart from the table because just the code and a non-empty
  // message are checked, not the exact wording.
  auto broken = metrics(root.path(), J(R"({"path":")" + session + R"(","level":"stint"})").as_obj());
  // Must stop the test here, since reading error() of a result that holds a value is undefined.
  ASSERT_FALSE(broken);
  // -32000 tells a file that is there but unreadable from one not built yet, which is -32004.
  EXPECT_EQ(broken.error().code, -32000);
  EXPECT_FALSE(broken.error().message.empty());
}

}  // namespace
}  // namespace kvt::service
