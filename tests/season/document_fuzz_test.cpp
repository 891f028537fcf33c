// A bounded fuzz of the season document's build over the real 2024 answers (calendar, the
// results of rounds 2 and 12, the qualifying of round 10, a real sprint table, made-up
// standings and circuit history), mutated: numbers and other texts where texts belong, nulls,
// arrays for objects and objects for arrays, missing members, whole tables replaced, and a
// race of 10^6 rows. Every document builds, keeps its frame, and writes as JSON.
#include <gtest/gtest.h>

#include <random>

#include "archive/results_server.h"
#include "real_2024.h"
#include "season/document.h"
#include "season_tables.h"

namespace kvt::season {
namespace {

using namespace testing;

std::map<std::string, Value> real_tables() {
  kvt::testing::ResultsServer server(kvt::testing::ResultsServer::real_answers());
  serve_2024(server);
  std::map<std::string, Value> t;
  for (const char* name : {"2024", "2024/results", "2024/driverstandings", "2024/constructorstandings", "2024/qualifying",
                           "circuits/hungaroring/results/1", "circuits/hungaroring/fastest/1/results"})
    t[name] = *server.table(name);
  t["2024/sprint"] = *server.table("2023/4/sprint");
  // The year before, for documents the mutations leave without a round run.
  t["2023"] = *server.table("2023");
  for (const char* name : {"2023/results", "2023/sprint", "2023/qualifying"}) t[name] = race_table({});
  t["2023/driverstandings"] = standings_table("DriverStandings", {});
  t["2023/constructorstandings"] = standings_table("ConstructorStandings", {});
  return t;
}

const char* const TEXTS[] = {"",     "+",   "-1",    "1e999", "nan", "ß",    "Öberg", "99999999999999999999",
                             "1:",   ":",   "R",     "D",     "E",   "1000", "1001",  " Grand Prix Grand Prix",
                             "0",    "1",   "1:1:1", "-0",    "inf", "+12.5", "\xff\xfe", "2024"};

Value random_scalar(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return Value();
    case 1: return Value(static_cast<int64_t>(rng() % 2000) - 1000);
    case 2: return Value(0.5 * static_cast<double>(rng() % 100));
    case 3: return Value(rng() % 2 == 0);
    default: return Value(TEXTS[rng() % std::size(TEXTS)]);
  }
}

// One change somewhere in v: deeper nodes are reached more often than shallow ones.
void mutate(Value& v, std::mt19937_64& rng) {
  const bool container = v.is_arr() ? !v.as_arr().empty() : v.is_obj() && !v.as_obj().empty();
  if (container && rng() % 100 < 85) {
    if (v.is_arr()) {
      Array& a = v.arr_mut();
      mutate(a[rng() % a.size()], rng);
    } else {
      Object& o = v.obj_mut();
      const size_t i = rng() % o.size();
      Value child = o[i].second;
      std::string key = o[i].first;
      if (rng() % 6 == 0) {
        o.erase(key);  // a missing member
        return;
      }
      mutate(child, rng);
      o.set(std::move(key), std::move(child));
    }
    return;
  }
  switch (rng() % 5) {
    case 0: v = random_scalar(rng); break;
    case 1:  // an array for an object, and the other way round
      if (v.is_obj()) {
        Array values;
        for (const auto& [k, m] : v.as_obj()) values.push_back(m);
        v = Value(std::move(values));
      } else if (v.is_arr()) {
        Object o;
        for (size_t i = 0; i < v.as_arr().size(); ++i) o.push_back(std::to_string(i), v.as_arr()[i]);
        v = Value(std::move(o));
      } else {
        v = Value(Array{v});
      }
      break;
    case 2: v = Value(); break;
    case 3:
      if (v.is_arr() && !v.as_arr().empty()) v.arr_mut().push_back(v.as_arr()[rng() % v.as_arr().size()]);
      else v = Value(Object{});
      break;
    default:
      if (v.is_str()) v = Value(static_cast<int64_t>(rng() % 30));  // a number where a text belongs
      else v = Value(TEXTS[rng() % std::size(TEXTS)]);
  }
}

void check_frame(const Value& doc) {
  ASSERT_TRUE(doc.is_obj());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_obj()) keys.push_back(k);
  ASSERT_EQ(keys, (std::vector<std::string>{"year", "run", "rounds", "teams", "drivers", "constructors", "calendar", "next",
                                            "last", "sheets"}));
  const uint64_t run = doc.find("run")->as_u64();
  EXPECT_LE(run, MAX_ROUND);
  EXPECT_EQ(doc.find("rounds")->as_u64(), doc.find("calendar")->as_arr().size());
  EXPECT_EQ(doc.find("sheets")->as_arr().size(), run);
  EXPECT_TRUE(doc.find("teams")->is_obj());
  for (const Value& d : doc.find("drivers")->as_arr()) {
    EXPECT_EQ(d.find("trail")->as_arr().size(), run);
    EXPECT_EQ(d.find("form")->as_arr().size(), std::min<uint64_t>(run, 5));
  }
  for (const Value& c : doc.find("constructors")->as_arr()) EXPECT_EQ(c.find("trail")->as_arr().size(), run);
  for (const Value& e : doc.find("calendar")->as_arr()) EXPECT_LE(e.find("podium")->as_arr().size(), 3u);
  const std::string wire = pyjson::dumps(doc, pyjson::WIRE);
  EXPECT_TRUE(json::parse(wire)) << wire.substr(0, 200);
}

TEST(SeasonFuzz, MutatedRealAnswersAlwaysBuild) {
  const std::map<std::string, Value> real = real_tables();
  {
    Tables t{real};
    auto doc = season(2024, t.sources());
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->find("run")->as_u64(), 12u);
    check_frame(*doc);
  }
  std::mt19937_64 rng(20241207);
  const std::vector<std::string> names = [&] {
    std::vector<std::string> n;
    for (const auto& [k, v] : real)
      if (!k.starts_with("2023")) n.push_back(k);
    return n;
  }();
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    Tables t{real};
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      Value& table = t.tables[names[rng() % names.size()]];
      if (rng() % 40 == 0) table = random_scalar(rng);  // a whole answer of the wrong kind
      else mutate(table, rng);
    }
    auto doc = (i % 2 == 0) ? season(2024, t.sources()) : build(2024, t.sources());
    ASSERT_TRUE(doc) << doc.error().message();
    check_frame(*doc);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(SeasonFuzz, AMillionRowsInOneRace) {
  Tables t{real_tables()};
  Array& races = t.tables["2024/results"].obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut();
  Array& rows = races.back().obj_mut().find("Results")->arr_mut();
  const Value back = rows.back();  // the last classified row: out of the top ten
  rows.reserve(1000000);
  while (rows.size() < 1000000) rows.push_back(back);
  auto doc = season(2024, t.sources());
  ASSERT_TRUE(doc) << doc.error().message();
  check_frame(*doc);
  EXPECT_EQ(doc->find("last")->find("results")->as_arr().size(), 10u);
  EXPECT_EQ(doc->find("sheets")->as_arr()[11].find("entries")->as_arr().size(), 20u);
}

}  // namespace
}  // namespace kvt::season
