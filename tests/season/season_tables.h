// Results-API tables for season document tests: small builders for races, result rows and
// standings, a synthetic season (sprints, a disqualification, a retirement, decimal points,
// over 100 standings rows, a circuit history), and a source of tables held in memory that
// records what was asked.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "season/document.h"

namespace kvt::season::testing {

using json::Array;
using json::Object;
using json::Value;

// Puts API-shaped JSON together from the inside out: driver() and constructor() fill a row, with()
// hangs an array of rows on a race(), and race_table() or standings_table() wraps the result.
// Numbers stay text throughout. synthetic_season() stores the finished tables in a map keyed by
// table path, the same text that the fetch callback of Tables looks up. A test fills Tables, hands
// sources() to the code it exercises, and then reads `asked` for the requests in call order.
// parse() marks the test failed on bad JSON but goes on with a default Value, so later checks
// still run.
inline Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}
inline std::string text(const Value& v) { return pyjson::dumps(v, pyjson::WIRE); }

// {"RaceTable": {"Races": races}}, as the API's MRData.
inline Value race_table(Array races) {
  return Value(Object{{"series", "f1"}, {"RaceTable", Value(Object{{"Races", Value(std::move(races))}})}});
}
// {"StandingsTable": {"StandingsLists": [{kind: entries}]}}.
inline Value standings_table(const char* kind, Array entries) {
  // Season and round are fixed at 2026 and 2, which fits synthetic_season(), where two rounds have
  // results.
  Object list{{"season", "2026"}, {"round", "2"}};
  list.set(kind, Value(std::move(entries)));
  return Value(Object{{"StandingsTable", Value(Object{{"StandingsLists", Value(Array{Value(std::move(list))})}})}});
}

inline Value driver(const char* code, const char* given, const char* family) {
  // The driverId is the family name exactly as given, capitals and accents included, so two
  // drivers with one family name would share an id.
  Object d{{"driverId", Value(std::string(family))}, {"givenName", given}, {"familyName", family}, {"nationality", "Dutch"}};
  // An empty code leaves the member out instead of writing an empty text. A null code is not
  // allowed, as it is dereferenced here.
  if (*code) d.set("code", code);
  return Value(std::move(d));
}
inline Value constructor(const char* id, const char* name) { return Value(Object{{"constructorId", id}, {"name", name}}); }

// The fields of one result as the API spells them. `position` is the place in the list and
// `position_text` the classification, and they can differ: in round 2 NOR has "1" with "D" while
// VER has "2" with "1". To give a family name, the status before it must be written out too.
struct Row {
  const char* code;
  const char* position;
  const char* position_text;
  const char* points;
  const char* grid;
  const char* team;
  const char* status = "Finished";
  const char* family = "";
};
inline Value row(const Row& r) {
  // The family name falls back to the code, so a row with an empty code needs a family, or its
  // driverId is empty as well. Number and laps are the same for every row, retirements included.
  Object o{{"number", "1"}, {"position", r.position}, {"positionText", r.position_text}, {"points", r.points},
           {"Driver", driver(r.code, "Given", *r.family ? r.family : r.code)}, {"Constructor", constructor(r.team, r.team)},
           {"grid", r.grid}, {"laps", "57"}, {"status", r.status}};
  return Value(std::move(o));
}
inline Value quali_row(const char* code, const char* position, const char* team, const char* q1, const char* q2,
                       const char* q3) {
  // For the three times null and "" mean different things: null leaves the member out, "" keeps it
  // with an empty text. Round 2 uses both, with NOR's Q3 empty and RUS lacking Q2 and Q3.
  Object o{{"position", position}, {"Driver", driver(code, "Given", code)}, {"Constructor", constructor(team, team)}};
  if (q1) o.set("Q1", q1);
  if (q2) o.set("Q2", q2);
  if (q3) o.set("Q3", q3);
  return Value(std::move(o));
}

inline Value race(const char* round, const char* name, const char* circuit_id, const char* date, const char* time = nullptr) {
  Object loc{{"lat", "35.3717"}, {"long", "138.927"}, {"locality", "Town"}, {"country", "Land"}};
  // The season is 2026 here; a race of another year has it overwritten afterwards, as `edition`
  // does below.
  Object o{{"season", "2026"}, {"round", round}, {"raceName", name},
           {"Circuit", Value(Object{{"circuitId", circuit_id}, {"circuitName", Value(std::string(circuit_id) + " circuit")},
                                    {"Location", Value(std::move(loc))}})}};
  if (date) o.set("date", date);
  if (time) o.set("time", time);
  return Value(std::move(o));
}
// Works on its by-value parameter and returns it, so a call has no effect unless its result is
// used. This lets one race serve as the base of several tables. The value must already be an
// object.
inline Value with(Value v, const char* key, Value member) {
  v.obj_mut().set(key, std::move(member));
  return v;
}
inline Value session(const char* date, const char* time) {
  Object o{{"date", date}};
  if (time) o.set("time", time);
  return Value(std::move(o));
}

// The tables of a synthetic 2026: four rounds (round 2 with a sprint), two run, a qualifying
// table, driver standings of 104 rows and three constructors, and the histories of round 3's
// circuit (suzuka).
inline std::map<std::string, Value> synthetic_season() {
  std::map<std::string, Value> t;
  Value r1 = race("1", "Australian Grand Prix", "albert_park", "2026-03-08", "04:00:00Z");
  r1 = with(r1, "FirstPractice", session("2026-03-06", "01:30:00Z"));
  r1 = with(r1, "Qualifying", session("2026-03-07", "05:00:00Z"));
  Value r2 = race("2", "Chinese Grand Prix", "shanghai", "2026-03-15", "07:00:00Z");
  r2 = with(r2, "FirstPractice", session("2026-03-13", "03:30:00Z"));
  r2 = with(r2, "SprintQualifying", session("2026-03-13", "07:30:00Z"));
  r2 = with(r2, "Sprint", session("2026-03-14", "03:00:00Z"));
  r2 = with(r2, "Qualifying", session("2026-03-14", "07:00:00Z"));
  Value r3 = race("3", "Japanese Grand Prix", "suzuka", "2026-03-29", "05:00:00Z");
  Value r4 = race("4", "Mexico City Grand Prix", "rodriguez", "2026-04-12");
  // Stored once the sessions are on r1 and r2. The result, sprint and qualifying races below start
  // from the same values and so carry the sessions too.
  t["2026"] = race_table({r1, r2, r3, r4});

  Value res1 = with(r1, "Results", Value(Array{
      row({"VER", "1", "1", "25", "1", "red_bull"}), row({"NOR", "2", "2", "18", "2", "mclaren"}),
      row({"", "3", "3", "15", "4", "alpine", "Finished", "de Luca"}),
      row({"", "15", "R", "0", "3", "sauber", "Engine", "Öberg"})}));
  Value res2 = with(r2, "Results", Value(Array{
      row({"NOR", "1", "D", "0", "2", "mclaren", "Disqualified"}), row({"VER", "2", "1", "25", "1", "red_bull"}),
      row({"", "3", "2", "18", "3", "sauber", "Finished", "Öberg"}),
      row({"", "4", "3", "12.5", "5", "alpine", "Finished", "de Luca"})}));
  // Index 1 is VER's row, the classified winner behind the disqualified NOR. Reordering the rows
  // above would give the lap to another driver.
  res2.obj_mut().find("Results")->arr_mut()[1].obj_mut().set(
      "FastestLap", Value(Object{{"rank", "1"}, {"lap", "40"}, {"Time", Value(Object{{"time", "1:35.123"}})}}));
  t["2026/results"] = race_table({res1, res2});
  t["2026/sprint"] = race_table({with(r2, "SprintResults", Value(Array{
      row({"NOR", "1", "1", "8", "1", "mclaren"}), row({"VER", "2", "2", "7", "2", "red_bull"}),
      row({"", "3", "3", "0.5", "3", "sauber", "Finished", "Öberg"})}))});
  t["2026/qualifying"] = race_table({
      with(r1, "QualifyingResults", Value(Array{quali_row("VER", "1", "red_bull", "1:16.1", "1:15.9", "1:15.4567"),
                                                quali_row("NOR", "2", "mclaren", "1:16.2", "1:16.0", "1:15.6")})),
      with(r2, "QualifyingResults", Value(Array{quali_row("VER", "1", "red_bull", "1:33.0", "1:32.5", "1:32.1"),
                                                quali_row("NOR", "2", "mclaren", "1:33.1", "1:32.6", ""),
                                                quali_row("RUS", "3", "mercedes", "1:34.0", nullptr, nullptr)}))});
  // The points are the sums of the tables above and must change with them: VER 25 + 25 + 7 = 57,
  // NOR 18 + 0 + 8 = 26, de Luca 15 + 12.5 = 27.5, Öberg 0 + 18 + 0.5 = 18.5. The driverId here is
  // "Verstappen" but "VER" in the result rows, so drivers with a code match across tables by code,
  // and those without one by id.
  Array drivers{
      Value(Object{{"position", "1"}, {"points", "57"}, {"wins", "1"}, {"Driver", driver("VER", "Max", "Verstappen")},
                   {"Constructors", Value(Array{constructor("red_bull", "Red Bull Racing")})}}),
      Value(Object{{"position", "2"}, {"points", "26"}, {"wins", "1"}, {"Driver", driver("NOR", "Lando", "Norris")},
                   {"Constructors", Value(Array{constructor("mclaren", "McLaren")})}}),
      Value(Object{{"position", "3"}, {"points", "27.5"}, {"wins", "0"}, {"Driver", driver("", "Luca", "de Luca")},
                   {"Constructors", Value(Array{constructor("alpine", "Alpine F1 Team")})}}),
      Value(Object{{"position", "4"}, {"points", "18.5"}, {"wins", "0"}, {"Driver", driver("", "Olle", "Öberg")},
                   {"Constructors", Value(Array{constructor("sauber", "Sauber")})}})};
  // Adds 100 rows to the four above. The number in the family name keeps each driverId distinct.
  for (int i = 5; i <= 104; ++i) {
    std::string n = std::to_string(i);
    drivers.push_back(Value(Object{{"position", Value(n)}, {"points", "0"}, {"wins", "0"},
                                   {"Driver", driver("", "Reserve", ("Reserve" + n).c_str())},
                                   {"Constructors", Value(Array{constructor("reserve", "Reserve F1 Team F1 Team")})}}));
  }
  t["2026/driverstandings"] = standings_table("DriverStandings", std::move(drivers));
  t["2026/constructorstandings"] = standings_table("ConstructorStandings", Array{
      Value(Object{{"position", "1"}, {"points", "83.5"}, {"wins", "2"}, {"Constructor", constructor("red_bull", "Red Bull Racing")}}),
      Value(Object{{"position", "2"}, {"points", "26"}, {"wins", "1"}, {"Constructor", constructor("mclaren", "McLaren F1 Team")}}),
      Value(Object{{"position", "3"}, {"points", "27.5"}, {"wins", "0"}, {"Constructor", constructor("alpine", "Alpine F1 Team")}}),
      Value(Object{{"position", "4"}, {"points", "18.5"}, {"wins", "0"}, {"Constructor", constructor("sauber", "Sauber")}}),
      Value(Object{{"position", "5"}, {"points", "0"}, {"wins", "0"}, {"Constructor", constructor("reserve", "Reserve F1 Team F1 Team")}})});

  // Every edition has the same round and date, so only the season tells them apart.
  auto edition = [](const char* season, Value first_row) {
    Value r = race("1", "Japanese Grand Prix", "suzuka", "2020-01-01");
    r.obj_mut().set("season", season);
    return with(r, "Results", Value(Array{std::move(first_row)}));
  };
  auto fast = [](const char* code, const char* time) {
    Value r = row({code, "1", "1", "25", "1", "red_bull"});
    r.obj_mut().set("FastestLap", Value(Object{{"rank", "1"}, {"Time", Value(Object{{"time", time}})}}));
    return r;
  };
  // The last edition belongs to 2026 itself, although 2026/results stops at round 2. A reader that
  // wants earlier years only has to go by the season.
  t["circuits/suzuka/results/1"] = race_table({edition("2024", row({"VER", "1", "1", "25", "1", "red_bull"})),
                                               edition("2025", row({"NOR", "1", "1", "25", "2", "mclaren"})),
                                               edition("2026", row({"PIA", "1", "1", "25", "1", "mclaren"}))});
  // The 2025 time is in plain seconds: 90.965 is 0.018 s quicker than 1:30.983, which is 90.983 s.
  // Compared as text, "1:30.983" would sort first and 2019 would look the fastest.
  t["circuits/suzuka/fastest/1/results"] = race_table({edition("2019", fast("HAM", "1:30.983")),
                                                       edition("2024", fast("VER", "1:33.706")),
                                                       edition("2025", fast("NOR", "90.965"))});
  return t;
}

// Tables held in memory: a missing table fails as an offline read without a copy would.
struct Tables {
  std::map<std::string, Value> tables;
  FeedTeams feed;
  // Handed on as it is, so a test can set nullopt to have no current year.
  std::optional<int32_t> year = 2026;
  std::vector<std::pair<std::string, int64_t>> asked;  // (table, max age in seconds)

  // The callbacks hold `this`, so the Tables object must outlive the Sources and stay where it is.
  // Changes to its members after this call show in later fetches.
  Sources sources() {
    Sources s;
    s.fetch = [this](std::string_view table, std::chrono::nanoseconds age) -> Result<Value> {
      // Noted before the lookup, so failed requests are listed too, and repeats stay. The age is
      // cut to whole seconds (1.5 s becomes 1) and has no influence on the answer. Nothing guards
      // the vector, so fetches must not run on two threads at once.
      asked.emplace_back(std::string(table), std::chrono::duration_cast<std::chrono::seconds>(age).count());
      auto it = tables.find(std::string(table));
      if (it == tables.end()) return fail(std::string(table) + " isn't kept yet");
      return it->second;
    };
    // The same teams answer for whatever year is asked.
    s.teams = [this](int32_t) { return feed; };
    s.current_year = [this] { return year; };
    return s;
  }
};

}  // namespace kvt::season::testing
