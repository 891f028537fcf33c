// The season document over tables held in memory: its readers (integers, rounds, driver codes
// through ICU, start times), the calendar's names, sessions, winners and podiums, the next race
// with the official figures and the circuit history, the preseason rule, the failures, and
// the results and standings sections (labels, form, points trails, team names, qualifying
// times, repeated rounds, a failed qualifying table, a season not started yet).
#include "season/document.h"

#include <gtest/gtest.h>

#include <cmath>

#include "season/sections.h"
#include "season_tables.h"

namespace kvt::season {
namespace {

using namespace testing;

// Gives back a reference, so a temporary document may be passed only where the result is used up
// within the same full expression, as TeamNames does with at(built(t), ...) inside text(...).
const Value& at(const Value& v, std::initializer_list<std::string_view> path) { return member(v, path); }

// Goes through build() rather than season(), so a year without results stays that year's own
// document and the preseason rule never steps in. A failed build is recorded with EXPECT, since
// ASSERT cannot be used in a function that returns a value; the caller then carries on with a null
// Value.
Value built(Tables& t, int32_t year = 2026) {
  auto doc = build(year, t.sources());
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  return doc ? *doc : Value();
}

// One text is read twice, as a plain integer and as a round. Both want a JSON string with at most
// one sign and nothing but digits after it, but a round must also lie within 1 to 1000, and 0
// stands for no round.
TEST(SeasonReaders, IntegersRoundsAndTimes) {
  struct Case {
    const char* json;
    std::optional<int64_t> integer;
    uint64_t round;
  };
  // The edges in this table are the two ends of int64 and the round limit. INT64_MAX reads as an
  // integer yet is no round, one more than it does not read at all, and "1001" is the integer 1001
  // but round 0. The JSON number 12 is refused by both readers because the tables carry their
  // numbers as text.
  const Case cases[] = {
      {R"({"v":"12"})", 12, 12},         {R"({"v":"+7"})", 7, 7},
      {R"({"v":"-5"})", -5, 0},          {R"({"v":""})", std::nullopt, 0},
      {R"({"v":"+"})", std::nullopt, 0}, {R"({"v":"-"})", std::nullopt, 0},
      {R"({"v":"1.0"})", std::nullopt, 0}, {R"({"v":" 1"})", std::nullopt, 0},
      {R"({"v":12})", std::nullopt, 0},  {R"({"v":null})", std::nullopt, 0},
      {R"({})", std::nullopt, 0},        {R"({"v":"++1"})", std::nullopt, 0},
      {R"({"v":"9223372036854775807"})", INT64_MAX, 0},
      {R"({"v":"-9223372036854775808"})", INT64_MIN, 0},
      {R"({"v":"9223372036854775808"})", std::nullopt, 0},
      {R"({"v":"1000"})", 1000, 1000},   {R"({"v":"1001"})", 1001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Value v = parse(c.json);
    EXPECT_EQ(int_of(v, "v"), c.integer);
    // The round reader looks at the member "round", so the value under test is moved there. When
    // the case has no "v" the race stays empty, which tests a missing member rather than a null
    // one.
    Value race = v.find("v") ? Value(Object{{"round", *v.find("v")}}) : Value(Object{});
    EXPECT_EQ(round(race), c.round);
  }
  struct When {
    const char* json;
    std::optional<std::string> start;
  };
  // The date decides whether there is a start at all: absent, empty or not a text gives none. The
  // time is optional, and when it is absent, empty or not a text the start falls back to noon UTC.
  const When times[] = {
      {R"({"date":"2026-03-08","time":"04:00:00Z"})", "2026-03-08T04:00:00Z"},
      {R"({"date":"2026-03-08"})", "2026-03-08T12:00:00Z"},
      {R"({"date":"2026-03-08","time":""})", "2026-03-08T12:00:00Z"},
      {R"({"date":"2026-03-08","time":4})", "2026-03-08T12:00:00Z"},
      {R"({"date":"","time":"04:00:00Z"})", std::nullopt},
      {R"({"time":"04:00:00Z"})", std::nullopt},
      {R"({"date":20260308})", std::nullopt},
      {R"("2026-03-08")", std::nullopt},
  };
  for (const When& c : times) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(when(parse(c.json)), c.start);
  }
}

TEST(SeasonReaders, DriverCodes) {
  struct Case {
    const char* json;
    const char* code;
  };
  // A code that is a non-empty text is used as it is. Otherwise the first three letters of the
  // family name are taken and then put in upper case, passing over spaces, apostrophes, digits and
  // lone surrogates. The order shows in "ßen": three letters are taken first and ß then grows to
  // SS, giving the four characters SSEN, where cutting after the upper-casing would give SSE. The
  // digraph ǆ counts as one letter.
  const Case cases[] = {
      {R"({"code":"VER","familyName":"Verstappen"})", "VER"},
      {R"({"code":"","familyName":"Verstappen"})", "VER"},
      {R"({"code":7,"familyName":"Verstappen"})", "VER"},
      {R"({"familyName":"de Luca"})", "DEL"},
      {R"({"familyName":"Öberg"})", "ÖBE"},
      {R"({"familyName":"ßen"})", "SSEN"},
      {R"({"familyName":"O'Neil-Smith"})", "ONE"},
      {R"({"familyName":"Li"})", "LI"},
      {R"({"familyName":"42"})", ""},
      {R"({"familyName":"çağlar"})", "ÇAĞ"},
      {R"({"familyName":"ǆoković"})", "ǄOK"},
      {R"({"familyName":"Σίσυφος"})", "ΣΊΣ"},
      {R"({"familyName":"\ud800ab"})", "AB"},
      {R"({"familyName":5})", ""},
      {R"({})", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(code(parse(c.json)), c.code);
  }
}

TEST(SeasonReaders, DecimalsNumbersAndLapTimes) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The whole text has to be used up, so a leading space, a comma, a bare exponent or a
  // hexadecimal form gives no value. A value out of range still reads: 1e999 becomes infinity and
  // 1e-999 becomes zero, so callers can meet a double that is not finite.
  const Case decimals[] = {{"12.5", 12.5}, {"26", 26}, {"+1", 1}, {"-0.5", -0.5}, {".5", 0.5}, {"5.", 5},
                           {"1e2", 100}, {"1E-2", 0.01}, {"", std::nullopt}, {"-", std::nullopt},
                           {"1,5", std::nullopt}, {" 1", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt},
                           {"1e999", HUGE_VAL}, {"-inf", -HUGE_VAL}, {"1e-999", 0.0}};
  for (const Case& c : decimals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal(c.text), c.value);
  }
  // NaN stands outside the table because it compares unequal to itself, so the EXPECT_EQ in the
  // loop could not match it.
  EXPECT_TRUE(std::isnan(*decimal("NaN")));
  // Whole values are written without a fraction, which is why points read 25 and not 25.0 in the
  // documents below. Negative zero loses its sign, and 1e300 keeps the exponent form.
  EXPECT_EQ(text(number(25)), "25");
  EXPECT_EQ(text(number(43.5)), "43.5");
  EXPECT_EQ(text(number(-0.0)), "0");
  EXPECT_EQ(text(number(1e300)), "1e+300");
  // Minutes are optional and the result is rounded to thousandths: "1:23.4567" is 60 + 23.4567 =
  // 83.4567, so 83.457. Both sides of the colon must read, and a second colon makes the text
  // unreadable. The comparison below is exact, so the rounded value has to be the very double that
  // the literal gives.
  const Case laps[] = {{"1:23.4567", 83.457}, {"58.123", 58.123}, {"1:20.0005", 80.001}, {"", std::nullopt},
                       {"1:", std::nullopt}, {"x:1.0", std::nullopt}, {"2:03", 123}, {"1:1:1", std::nullopt}};
  for (const Case& c : laps) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lap_seconds(c.text), c.value);
  }
}

TEST(SeasonCalendar, NamesSessionsWinnersAndPodiums) {
  Tables t{synthetic_season()};
  // A reference into the tables of t: the edits below must all be made before built(t) reads them.
  Array& cal = t.tables["2026"].obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut();
  // The name is cut at the first " Grand Prix", so whatever follows goes too and "Japanese" is
  // left. The next race has no such words and keeps its whole name.
  cal[2].obj_mut().set("raceName", "Japanese Grand Prix Grand Prix of Suzuka");
  cal[3].obj_mut().set("raceName", "Emilia Romagna Race");
  // SprintShootout and SprintQualifying are both listed as "Sprint Qualifying". Neither makes the
  // weekend a sprint: rounds 3 and 4 get these sessions and still expect sprint to be false, since
  // that flag follows the "Sprint" member.
  cal[2] = with(cal[2], "SprintShootout", session("2026-03-28", "03:00:00Z"));
  cal[3] = with(cal[3], "SprintShootout", session("2026-04-11", nullptr));
  cal[3] = with(cal[3], "SprintQualifying", session("2026-04-11", nullptr));
  cal[3] = with(cal[3], "FirstPractice", session("2026-04-11", nullptr));
  cal[3] = with(cal[3], "SecondPractice", Value(Object{{"time", "01:00:00Z"}}));
  Value doc = built(t);
  const Array& c = at(doc, {"calendar"}).as_arr();
  // Must be an ASSERT: the loop below indexes c by the position given in each case and would read
  // past the end of a shorter calendar.
  ASSERT_EQ(c.size(), 4u);
  struct Case {
    size_t index;
    const char* name;
    const char* date;
    bool sprint;
    const char* winner;
    const char* pole;
    const char* podium;
    const char* sessions;
  };
  const Case cases[] = {
      {0, "Australian", "2026-03-08T04:00:00Z", false, R"("VER")", R"("VER")", R"(["VER","NOR","DEL"])",
       R"([{"name":"Practice 1","start":"2026-03-06T01:30:00Z"},{"name":"Qualifying","start":"2026-03-07T05:00:00Z"},)"
       R"({"name":"Race","start":"2026-03-08T04:00:00Z"}])"},
      // The row at position 1 is disqualified ("D"): no winner, and a podium of two.
      {1, "Chinese", "2026-03-15T07:00:00Z", true, "null", R"("VER")", R"(["VER","ÖBE"])",
       R"([{"name":"Practice 1","start":"2026-03-13T03:30:00Z"},{"name":"Sprint Qualifying","start":"2026-03-13T07:30:00Z"},)"
       R"({"name":"Sprint","start":"2026-03-14T03:00:00Z"},{"name":"Qualifying","start":"2026-03-14T07:00:00Z"},)"
       R"({"name":"Race","start":"2026-03-15T07:00:00Z"}])"},
      {2, "Japanese", "2026-03-29T05:00:00Z", false, "null", "null", "[]",
       R"([{"name":"Sprint Qualifying","start":"2026-03-28T03:00:00Z"},{"name":"Race","start":"2026-03-29T05:00:00Z"}])"},
      // Without times every session starts at noon; equal starts sort by name; no date, no session.
      {3, "Emilia Romagna Race", "2026-04-12T12:00:00Z", false, "null", "null", "[]",
       R"([{"name":"Practice 1","start":"2026-04-11T12:00:00Z"},{"name":"Sprint Qualifying","start":"2026-04-11T12:00:00Z"},)"
       R"({"name":"Sprint Qualifying","start":"2026-04-11T12:00:00Z"},{"name":"Race","start":"2026-04-12T12:00:00Z"}])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Value& e = c[k.index];
    EXPECT_EQ(text(at(e, {"name"})), "\"" + std::string(k.name) + "\"");
    EXPECT_EQ(text(at(e, {"date"})), "\"" + std::string(k.date) + "\"");
    EXPECT_EQ(at(e, {"sprint"}).as_bool(), k.sprint);
    EXPECT_EQ(text(at(e, {"winner"})), k.winner);
    EXPECT_EQ(text(at(e, {"pole"})), k.pole);
    EXPECT_EQ(text(at(e, {"podium"})), k.podium);
    EXPECT_EQ(text(at(e, {"sessions"})), k.sessions);
  }
  // A prefix check, because the members after "sprint" are covered by the cases above.
  // EXPECT_PRED2 prints both texts when it fails, which a bare EXPECT_TRUE on starts_with would
  // not.
  EXPECT_PRED2([](const std::string& a, const std::string& b) { return a.starts_with(b); }, text(c[0]),
            R"({"round":1,"name":"Australian","circuit":"albert_park circuit","circuit_id":"albert_park","locality":"Town",)"
            R"("country":"Land","date":"2026-03-08T04:00:00Z","sprint":false,)");
}

TEST(SeasonCalendar, MissingMembersGiveDefaults) {
  Tables t{synthetic_season()};
  // Two damaged races: an object whose members have the wrong kinds, and a bare number where a
  // race belongs. Both keep their place in the calendar and count in rounds. The first is a sprint
  // weekend although its "Sprint" is null, so the presence of that member decides, not its value.
  t.tables["2026"] = race_table({parse(R"({"round":"x","raceName":5,"Circuit":[],"Sprint":null})"), Value(7)});
  Value doc = built(t);
  EXPECT_EQ(text(at(doc, {"calendar"})),
            R"([{"round":0,"name":"","circuit":"","circuit_id":"","locality":"","country":"","date":null,"sprint":true,)"
            R"("winner":null,"pole":null,"podium":[],"sessions":[]},)"
            R"({"round":0,"name":"","circuit":"","circuit_id":"","locality":"","country":"","date":null,"sprint":false,)"
            R"("winner":null,"pole":null,"podium":[],"sessions":[]}])");
  EXPECT_EQ(text(at(doc, {"next"})), "null");  // a round that does not read is passed over
  EXPECT_EQ(at(doc, {"rounds"}).number(), 2);
}

// Rounds 1 and 2 have results, so the next race is round 3 at Suzuka, a circuit with official
// figures. distance_km is a figure of its own and not laps times length: 53 × 5.807 would give
// 307.771, not 307.471.
TEST(SeasonNext, OfficialFiguresAndCircuitHistory) {
  Tables t{synthetic_season()};
  Value doc = built(t);
  const Value& next = at(doc, {"next"});
  std::string s = text(next);
  // Compares from "lat" to the end, leaving the calendar members in front aside. Should "lat" be
  // missing, find gives npos and substr throws, which fails the test.
  EXPECT_EQ(s.substr(s.find("\"lat\"")),
            R"("lat":35.3717,"lon":138.927,"length_km":5.807,"laps":53,"distance_km":307.471,"turns":18,"circuit_key":46,)"
            R"("last_winner":{"code":"NOR","first":"Given","last":"NOR","team":"mclaren","year":2025},)"
            R"("record":{"time":"90.965","code":"NOR","first":"Given","last":"NOR","year":2025}})");
  // The two history tables come after the six season tables, with the longer age.
  ASSERT_EQ(t.asked.size(), 8u);
  // 604800 seconds are seven days. The tables of a season still under way get a much shorter age,
  // as FailuresAndAges checks.
  EXPECT_EQ(t.asked[6], (std::pair<std::string, int64_t>{"circuits/suzuka/results/1", 604800}));
  EXPECT_EQ(t.asked[7], (std::pair<std::string, int64_t>{"circuits/suzuka/fastest/1/results", 604800}));
}

TEST(SeasonNext, CircuitsWithoutOfficialFigures) {
  struct Case {
    const char* what;
    // Three states in one member: no value means the history table has no races, a null pointer
    // means a winner row without "laps", and a text is the lap count itself. The code below
    // therefore tests the optional first and the pointer inside it second.
    std::optional<const char*> winner_laps;  // the last winner's "laps"; none: no earlier edition
    bool history_fails;
    const char* tail;  // the next object from "lat" on
  };
  // None of these tails has a "record", because no fastest-lap table is ever added for zolder and
  // a failed history table is left out without failing the build. The member "laps" is null when
  // there is a winner whose laps are unknown, but it is missing altogether when there is no winner
  // to take it from.
  const Case cases[] = {
      {"laps from the last winner", "61", false,
       R"("lat":35.3717,"lon":138.927,"laps":61,"last_winner":{"code":"VER","first":"Given","last":"VER","team":"red_bull","year":2025}})"},
      {"a winner row without laps", nullptr, false,
       R"("lat":35.3717,"lon":138.927,"laps":null,"last_winner":{"code":"VER","first":"Given","last":"VER","team":"red_bull","year":2025}})"},
      {"no earlier edition", std::nullopt, false, R"("lat":35.3717,"lon":138.927})"},
      {"history not kept", "61", true, R"("lat":35.3717,"lon":138.927})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tables t{synthetic_season()};
    Array& cal = t.tables["2026"].obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut();
    // Moves the next race to a circuit without official figures, so length, turns and circuit key
    // vanish and the laps have to come from history.
    cal[2].obj_mut().find("Circuit")->obj_mut().set("circuitId", "zolder");
    Array editions;
    if (c.winner_laps) {
      Value r = row({"VER", "1", "1", "25", "1", "red_bull"});
      if (*c.winner_laps) r.obj_mut().set("laps", *c.winner_laps);
      else r.obj_mut().erase("laps");
      Value e = with(race("1", "Belgian Grand Prix", "zolder", "1982-05-09"), "Results", Value(Array{r}));
      e.obj_mut().set("season", "2025");
      editions.push_back(e);
      // The same winner again under 2026, the season being built, and then under a season that is
      // no number. Both come after the 2025 edition, so taking simply the last entry would give
      // the wrong year. The expected 2025 shows that an edition must have a readable season before
      // the document's own.
      Value later = e;
      later.obj_mut().set("season", "2026");
      editions.push_back(later);
      Value unread = e;
      unread.obj_mut().set("season", "twenty");
      editions.push_back(unread);
    }
    // With the table left out the source answers with an error, while an empty table is a good
    // answer with no races. Both cases end in the same tail.
    if (!c.history_fails) t.tables["circuits/zolder/results/1"] = race_table(editions);
    Value doc = built(t);
    std::string s = text(at(doc, {"next"}));
    EXPECT_EQ(s.substr(s.find("\"lat\"")), c.tail);
  }
}

TEST(SeasonNext, LastWinnerAndRecords) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> fastest;  // (season, time)
    const char* record;
  };
  // Times are compared as seconds but written as they came. "1:20.235" is 80.235 and loses to
  // "79.9", although as text it would sort first. "80.5" and "1:20.5" are equal, so the earlier
  // entry stays. "-0:-0" reads as negative zero, which == holds equal to zero, so the choice needs
  // an ordering that tells the two apart.
  const Case cases[] = {
      {"minutes and seconds compared as seconds", {{"2023", "1:20.235"}, {"2024", "79.9"}},
       R"({"time":"79.9","code":"VER","first":"Given","last":"VER","year":2024})"},
      {"seconds that do not read are passed over", {{"2023", "1:20.235"}, {"2024", "1:x"}, {"2025", "abc"}},
       R"({"time":"1:20.235","code":"VER","first":"Given","last":"VER","year":2023})"},
      {"equal times: the earliest", {{"2023", "80.5"}, {"2024", "1:20.5"}},
       R"({"time":"80.5","code":"VER","first":"Given","last":"VER","year":2023})"},
      {"a season that does not read", {{"later", "70.1"}},
       R"({"time":"70.1","code":"VER","first":"Given","last":"VER","year":null})"},
      {"negative zero before zero", {{"2023", "0"}, {"2024", "-0:-0"}},
       R"({"time":"-0:-0","code":"VER","first":"Given","last":"VER","year":2024})"},
      {"none", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tables t{synthetic_season()};
    Array races;
    // The name season hides the function season() inside this loop, so a document cannot be built
    // through that function here.
    for (auto [season, time] : c.fastest) {
      Value r = row({"VER", "1", "1", "25", "1", "red_bull"});
      r.obj_mut().set("FastestLap", Value(Object{{"rank", "1"}, {"Time", Value(Object{{"time", time}})}}));
      Value e = with(race("1", "x", "suzuka", "2020-01-01"), "Results", Value(Array{r}));
      e.obj_mut().set("season", season);
      races.push_back(e);
    }
    // A race with no rows closes every list and has to be passed over. In the last case it is the
    // only race, which gives no record rather than a failure.
    races.push_back(with(race("1", "x", "suzuka", "2020-01-01"), "Results", Value(Array{})));
    t.tables["circuits/suzuka/fastest/1/results"] = race_table(races);
    Value doc = built(t);
    const Value& next = at(doc, {"next"});
    // find gives a null pointer for a missing member. Without a usable time "record" is left out
    // of the document, not written as null.
    const Value* record = next.find("record");
    if (!c.record) EXPECT_FALSE(record);
    else {
      ASSERT_TRUE(record);
      EXPECT_EQ(text(*record), c.record);
    }
  }
}

TEST(SeasonDocument, PreseasonRule) {
  // 2027 has a calendar and no result: the 2026 document with 2027's first round as next.
  Tables t{synthetic_season()};
  auto empty = [] { return race_table({}); };
  t.tables["2027"] = race_table({race("1", "Australian Grand Prix", "albert_park", "2027-03-07")});
  // Empty tables are not the same as missing ones. Without the 2027 results or sprint table the
  // build would end in an error before the preseason rule could apply.
  for (const char* k : {"2027/results", "2027/sprint", "2027/qualifying"}) t.tables[k] = empty();
  t.tables["2027/driverstandings"] = standings_table("DriverStandings", {});
  t.tables["2027/constructorstandings"] = standings_table("ConstructorStandings", {});
  auto doc = season(2027, t.sources());
  ASSERT_TRUE(doc) << doc.error().message();
  // The 2026 document built directly, to compare with: the drivers must come through the fallback
  // unchanged.
  Value own = built(t);
  EXPECT_EQ(at(*doc, {"year"}).number(), 2026);
  EXPECT_EQ(at(*doc, {"run"}).number(), 2);
  EXPECT_EQ(text(at(*doc, {"drivers"})), text(at(own, {"drivers"})));
  EXPECT_EQ(text(at(*doc, {"next", "date"})), R"("2027-03-07T12:00:00Z")");
  // The first round of 2027 is filled in like any other next race, official circuit figures
  // included, although the rest of the document is from 2026.
  EXPECT_EQ(at(*doc, {"next", "circuit_key"}).number(), 10);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->as_obj()) keys.push_back(k);
  // The order of the keys matters as well as their presence: putting in the other year's race must
  // leave "next" in its place between calendar and last.
  EXPECT_EQ(keys, (std::vector<std::string>{"year", "run", "rounds", "teams", "drivers", "constructors", "calendar", "next",
                                            "last", "sheets"}));

  // An empty 2027 calendar: next is null.
  t.tables["2027"] = empty();
  doc = season(2027, t.sources());
  ASSERT_TRUE(doc);
  EXPECT_EQ(at(*doc, {"year"}).number(), 2026);
  EXPECT_TRUE(at(*doc, {"next"}).is_null());

  // The previous year cannot be built: its error, no document.
  t.tables.erase("2026/sprint");
  // The 2026 sprint table is required, so the fallback document fails and its message names the
  // 2026 table, not the year that was asked for.
  doc = season(2027, t.sources());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "2026/sprint isn't kept yet");

  // 1950 stays as built, and so does a year with a result.
  Tables old;
  // 1950 is the first championship season, so there is no earlier year to fall back to even though
  // no round has a result. The eight requests counted below are six season tables and two for the
  // circuit history.
  old.tables["1950"] = race_table({race("1", "British Grand Prix", "silverstone", "1950-05-13")});
  for (const char* k : {"1950/results", "1950/sprint", "1950/qualifying"}) old.tables[k] = empty();
  old.tables["1950/driverstandings"] = standings_table("DriverStandings", {});
  old.tables["1950/constructorstandings"] = standings_table("ConstructorStandings", {});
  doc = season(1950, old.sources());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(at(*doc, {"year"}).number(), 1950);
  EXPECT_EQ(text(at(*doc, {"next", "name"})), R"("British")");
  EXPECT_EQ(old.asked.size(), 8u);  // no 1949 table asked for
}

TEST(SeasonDocument, FailuresAndAges) {
  struct Case {
    const char* missing;
    std::optional<std::string> error;
  };
  // The calendar, the results, the sprints and both standings are required, and the error of the
  // first one that fails becomes the document's error. Qualifying and circuit history have no
  // error here because the document is built without them.
  const Case cases[] = {{"2026", "2026 isn't kept yet"}, {"2026/results", "2026/results isn't kept yet"},
                        {"2026/sprint", "2026/sprint isn't kept yet"},
                        {"2026/driverstandings", "2026/driverstandings isn't kept yet"},
                        {"2026/constructorstandings", "2026/constructorstandings isn't kept yet"},
                        {"2026/qualifying", std::nullopt}, {"circuits/suzuka/results/1", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    Tables t{synthetic_season()};
    t.tables.erase(c.missing);
    auto doc = build(2026, t.sources());
    if (c.error) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message(), *c.error);
      EXPECT_EQ(t.asked.back().first, c.missing);  // nothing asked after the failure
    } else {
      EXPECT_TRUE(doc) << doc.error().message();
    }
  }
  struct Age {
    std::optional<int32_t> now;
    int64_t seconds;
  };
  // A season before the current year is settled, so its tables may be a week old. For the current
  // year, a later one, or when the current year is unknown, the limit is 900 seconds, or 15
  // minutes.
  for (const Age& a : {Age{2027, 604800}, Age{2026, 900}, Age{2025, 900}, Age{std::nullopt, 900}}) {
    Tables t{synthetic_season()};
    t.year = a.now;
    built(t);
    ASSERT_EQ(t.asked.size(), 8u);
    // Stops before the two circuit history tables at 6 and 7, which keep the week's age whatever
    // the current year is.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(t.asked[i].second, a.seconds) << t.asked[i].first;
    EXPECT_EQ(t.asked[0].first, "2026");
    EXPECT_EQ(t.asked[5].first, "2026/qualifying");
  }
}

TEST(SeasonSections, DriversFormTrailsAndLabels) {
  Tables t{synthetic_season()};
  // Round 3 run as well, with every label.
  Value r3 = race("3", "Japanese Grand Prix", "suzuka", "2026-03-29");
  // The third field is the position text, and it wins over the numeric position beside it: W gives
  // DNS, E gives DSQ, N gives NC and F gives DNQ. VER has position 1 here with W and gains no
  // podium. The last two rows have no code, so theirs is worked out from the family name and must
  // match the standings rows.
  r3 = with(r3, "Results", Value(Array{row({"VER", "1", "W", "0", "1", "red_bull"}), row({"NOR", "2", "E", "0", "2", "mclaren"}),
                                       row({"", "3", "N", "0", "3", "sauber", "x", "Öberg"}),
                                       row({"", "4", "F", "0", "4", "haas", "x", "de Luca"})}));
  t.tables["2026/results"].obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut().push_back(r3);
  Value doc = built(t);
  const Array& d = at(doc, {"drivers"}).as_arr();
  ASSERT_EQ(d.size(), 104u);
  struct Case {
    size_t index;
    const char* json;
  };
  // A trail is the running sum of race and sprint points. VER has 25 after round 1, adds 25 from
  // the race and 7 from the sprint to reach 57, and stays there in round 3. NOR is disqualified in
  // round 2 and still goes from 18 to 26 on sprint points. Poles follow grid place 1, so round 3
  // gives VER a third one.
  const Case cases[] = {
      {0, R"({"pos":1,"code":"VER","first":"Max","last":"Verstappen","number":null,"nationality":"Dutch","team":"red_bull",)"
          R"("points":57,"wins":1,"podiums":2,"poles":3,"form":[1,2,"DNS"],"trail":[25,57,57]})"},
      {1, R"({"pos":2,"code":"NOR","first":"Lando","last":"Norris","number":null,"nationality":"Dutch","team":"mclaren",)"
          R"("points":26,"wins":1,"podiums":1,"poles":0,"form":[2,"DSQ","DSQ"],"trail":[18,26,26]})"},
      // de Luca's last race was for haas: team follows it; 15 + 12.5 = 27.5.
      {2, R"({"pos":3,"code":"DEL","first":"Luca","last":"de Luca","number":null,"nationality":"Dutch","team":"haas",)"
          R"("points":27.5,"wins":0,"podiums":1,"poles":0,"form":[3,4,"DNQ"],"trail":[15,27.5,27.5]})"},
      {3, R"({"pos":4,"code":"ÖBE","first":"Olle","last":"Öberg","number":null,"nationality":"Dutch","team":"sauber",)"
          R"("points":18.5,"wins":0,"podiums":1,"poles":0,"form":["DNF",3,"NC"],"trail":[0,18.5,18.5]})"},
      {103, R"({"pos":104,"code":"RES","first":"Reserve","last":"Reserve104","number":null,"nationality":"Dutch",)"
            R"("team":"reserve","points":0,"wins":0,"podiums":0,"poles":0,"form":[null,null,null],"trail":[0,0,0]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(text(d[c.index]), c.json);
  }
  // The points come from the standings row and the trail from the race and sprint rows, and
  // nothing brings them into line: 83.5 stands beside a trail that ends at 57.
  EXPECT_EQ(text(at(doc, {"constructors"}).as_arr()[0]),
            R"({"pos":1,"team":"red_bull","points":83.5,"wins":2,"trail":[25,57,57]})");
  EXPECT_EQ(text(at(doc, {"constructors"}).as_arr()[3]),
            R"({"pos":4,"team":"sauber","points":18.5,"wins":0,"trail":[0,18.5,18.5]})");
  // The form keeps five rounds at most: rounds 2 to 6 of a sixth round run.
  Value r6 = with(race("6", "x", "monza", "2026-05-01"), "Results", Value(Array{row({"VER", "3", "3", "15", "1", "red_bull"})}));
  // run is the highest round with results, so it jumps from 3 to 6 while rounds 4 and 5 have none.
  // These two still take a place in the form, as null, and get a sheet each.
  t.tables["2026/results"].obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut().push_back(r6);
  Value six = built(t);
  EXPECT_EQ(text(at(six, {"drivers"}).as_arr()[0].find("form") ? *at(six, {"drivers"}).as_arr()[0].find("form") : Value()),
            R"([2,"DNS",null,null,3])");
  EXPECT_EQ(at(six, {"sheets"}).as_arr().size(), 6u);
}

TEST(SeasonSections, PointsTrailKeepsDecimals) {
  Tables t{synthetic_season()};
  Value r3 = with(race("3", "x", "suzuka", "2026-03-29"), "Results",
                  Value(Array{row({"ZZZ", "1", "1", "25", "1", "t"})}));
  Value r4 = with(race("4", "x", "rodriguez", "2026-04-12"), "Results", Value(Array{row({"ZZZ", "1", "1", "18", "1", "t"})}));
  Value r5 = with(race("5", "x", "monza", "2026-05-01"), "Results", Value(Array{row({"ZZZ", "9", "9", "0.5", "1", "t"})}));
  // Replaces the season's results so that rounds 1 and 2 have none. The trail still starts at
  // round 1: 0, 0, 25, 25 + 18 = 43, 43 + 0.5 = 43.5.
  t.tables["2026/results"] = race_table({r3, r4, r5});
  t.tables["2026/sprint"] = race_table({});
  // A bare standings row: the position then comes from its place in the list, points that do not
  // read become 0, and wins stay 0 in spite of two first places, since they are taken from this
  // row. Podiums and poles are counted from the race rows, giving 2 and 3.
  t.tables["2026/driverstandings"] = standings_table("DriverStandings", {parse(
      R"({"points":"x","Driver":{"code":"ZZZ"},"Constructors":[{"constructorId":"t"}]})")});
  Value doc = built(t);
  EXPECT_EQ(text(at(doc, {"drivers"}).as_arr()[0]),
            R"({"pos":1,"code":"ZZZ","first":"","last":"","number":null,"nationality":"","team":"t","points":0,"wins":0,)"
            R"("podiums":2,"poles":3,"form":[null,null,1,1,9],"trail":[0,0,25,43,43.5]})");
}

TEST(SeasonSections, TeamNames) {
  struct Case {
    const char* what;
    FeedTeams feed;
    const char* teams;
  };
  // The feed is keyed by driver code, so a team gets its feed name and colour through one of its
  // drivers. Sauber and Reserve have no driver in the feed and keep the API's name with a null
  // colour. The " F1 Team" ending is removed from feed names as well, and a feed entry may lack a
  // colour.
  const Case cases[] = {
      {"no feed: the API's names, each ' F1 Team' ending removed", {},
       R"({"red_bull":{"name":"Red Bull Racing","colour":null},"mclaren":{"name":"McLaren","colour":null},)"
       R"("alpine":{"name":"Alpine","colour":null},"sauber":{"name":"Sauber","colour":null},)"
       R"("reserve":{"name":"Reserve","colour":null}})"},
      {"the feed's names and colours by the first driver of each team",
       {{"VER", {"Red Bull Racing", "#4781D7"}}, {"DEL", {"BWT Alpine F1 Team", std::nullopt}}, {"NOR", {"McLaren", "#F47600"}}},
       R"({"red_bull":{"name":"Red Bull Racing","colour":"#4781D7"},"mclaren":{"name":"McLaren","colour":"#F47600"},)"
       R"("alpine":{"name":"BWT Alpine","colour":null},"sauber":{"name":"Sauber","colour":null},)"
       R"("reserve":{"name":"Reserve","colour":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tables t{synthetic_season()};
    t.feed = c.feed;
    EXPECT_EQ(text(at(built(t), {"teams"})), c.teams);
  }
  // A constructor id met twice keeps its first place with the later value.
  Tables t{synthetic_season()};
  Array& cs = t.tables["2026/constructorstandings"].obj_mut().find("StandingsTable")->obj_mut().find("StandingsLists")
                  ->arr_mut()[0].obj_mut().find("ConstructorStandings")->arr_mut();
  cs.push_back(parse(R"({"Constructor":{"constructorId":"red_bull","name":"Again"}})"));
  cs.push_back(parse(R"({"Constructor":{"name":"No id"}})"));
  EXPECT_TRUE(text(at(built(t), {"teams"})).starts_with(R"({"red_bull":{"name":"Again","colour":null},"mclaren")"));
  // A constructor without an id is kept under the empty key rather than dropped.
  EXPECT_EQ(text(at(built(t), {"teams", ""})), R"({"name":"No id","colour":null})");
}

TEST(SeasonSections, LastRaceAndSheets) {
  Tables t{synthetic_season()};
  Value doc = built(t);
  // Rows without a numeric position are left out, so the disqualified NOR is missing and the list
  // begins at position 2. "gap" holds the row's status text here.
  EXPECT_EQ(text(at(doc, {"last"})),
            R"({"round":2,"results":[{"pos":2,"code":"VER","team":"red_bull","grid":1,"gap":"Finished","points":25},)"
            R"({"pos":3,"code":"ÖBE","team":"sauber","grid":3,"gap":"Finished","points":18},)"
            R"({"pos":4,"code":"DEL","team":"alpine","grid":5,"gap":"Finished","points":12.5}],)"
            R"("fastest":{"code":"VER","time":"1:35.123"}})");
  const Array& sheets = at(doc, {"sheets"}).as_arr();
  ASSERT_EQ(sheets.size(), 2u);
  // Drivers who qualified come first in qualifying order, then the others in order of their
  // result. ÖBE has both r 15 and out "DNF": the label does not replace the numeric position.
  // Qualifying times are in seconds, one place for each of the three parts.
  EXPECT_EQ(text(sheets[0]),
            R"({"round":1,"entries":[{"code":"VER","team":"red_bull","q":1,"qt":[76.1,75.9,75.457],"r":1,"out":null},)"
            R"({"code":"NOR","team":"mclaren","q":2,"qt":[76.2,76.0,75.6],"r":2,"out":null},)"
            R"({"code":"DEL","team":"alpine","q":null,"qt":[null,null,null],"r":3,"out":null},)"
            R"({"code":"ÖBE","team":"sauber","q":null,"qt":[null,null,null],"r":15,"out":"DNF"}]})");
  // An empty Q3 and a missing Q2 give null; a driver who only qualified keeps that team.
  EXPECT_EQ(text(sheets[1]),
            R"({"round":2,"entries":[{"code":"VER","team":"red_bull","q":1,"qt":[93.0,92.5,92.1],"r":2,"out":null},)"
            R"({"code":"NOR","team":"mclaren","q":2,"qt":[93.1,92.6,null],"r":1,"out":"DSQ"},)"
            R"({"code":"RUS","team":"mercedes","q":3,"qt":[94.0,null,null],"r":null,"out":null},)"
            R"({"code":"ÖBE","team":"sauber","q":null,"qt":[null,null,null],"r":3,"out":null},)"
            R"({"code":"DEL","team":"alpine","q":null,"qt":[null,null,null],"r":4,"out":null}]})");

  // Two races with round 2: the later one counts. A failed qualifying table: q null, qt nulls.
  Tables again{synthetic_season()};
  Array& races = again.tables["2026/results"].obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut();
  races.push_back(with(race("2", "Chinese Grand Prix", "shanghai", "2026-03-15"), "Results",
                       Value(Array{row({"PIA", "1", "1", "25", "1", "mclaren"})})));
  // Without this table there is no qualifying order to start from, so the sheet holds just the
  // result rows.
  again.tables.erase("2026/qualifying");
  Value two = built(again);
  EXPECT_EQ(text(at(two, {"last", "results"})), R"([{"pos":1,"code":"PIA","team":"mclaren","grid":1,"gap":"Finished","points":25}])");
  // The later race replaces the earlier one entirely, it is not merged with it: VER, NOR and the
  // rest are gone from the sheet, and the calendar's winner below follows the same race.
  EXPECT_EQ(text(at(two, {"sheets"}).as_arr()[1]),
            R"({"round":2,"entries":[{"code":"PIA","team":"mclaren","q":null,"qt":[null,null,null],"r":1,"out":null}]})");
  EXPECT_EQ(text(at(two, {"calendar"}).as_arr()[1].find("winner") ? *at(two, {"calendar"}).as_arr()[1].find("winner") : Value()),
            R"("PIA")");
  EXPECT_EQ(text(*at(two, {"drivers"}).as_arr()[1].find("trail")), "[18,26]");  // NOR: sprint points only in round 2
}

TEST(SeasonSections, RunZero) {
  Tables t{synthetic_season()};
  // A race that is listed but has no rows does not count as run, so run stays 0 and round 1 is
  // still the next race.
  t.tables["2026/results"] = race_table({with(race("1", "x", "albert_park", "2026-03-08"), "Results", Value(Array{}))});
  t.tables["2026/sprint"] = race_table({});
  t.tables["2026/qualifying"] = race_table({});
  Value doc = built(t);
  EXPECT_EQ(at(doc, {"run"}).number(), 0);
  // With no race to follow, the team comes from the standings row, so DEL is at alpine here and
  // not at haas as in the test above. The points stay at 27.5 for the same reason, while podiums
  // and poles have nothing to count and are 0.
  EXPECT_EQ(text(at(doc, {"drivers"}).as_arr()[2]),
            R"({"pos":3,"code":"DEL","first":"Luca","last":"de Luca","number":null,"nationality":"Dutch","team":"alpine",)"
            R"("points":27.5,"wins":0,"podiums":0,"poles":0,"form":[],"trail":[]})");
  EXPECT_EQ(text(at(doc, {"constructors"}).as_arr()[0]), R"({"pos":1,"team":"red_bull","points":83.5,"wins":2,"trail":[]})");
  EXPECT_TRUE(at(doc, {"last"}).is_null());
  EXPECT_EQ(text(at(doc, {"sheets"})), "[]");
  EXPECT_EQ(text(at(doc, {"next", "round"})), "1");
  // Every round has results: next is null and run is the last round.
  Tables all{synthetic_season()};
  Array& races = all.tables["2026/results"].obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut();
  // Together with the two rounds already there this covers all four in the calendar.
  for (const char* r : {"3", "4"})
    races.push_back(with(race(r, "x", "suzuka", "2026-04-01"), "Results", Value(Array{row({"VER", "1", "1", "25", "1", "red_bull"})})));
  Value done = built(all);
  EXPECT_EQ(at(done, {"run"}).number(), 4);
  EXPECT_TRUE(at(done, {"next"}).is_null());
  EXPECT_EQ(all.asked.size(), 6u);  // no circuit history without a next race
}

}  // namespace
}  // namespace kvt::season

namespace kvt::season {
namespace {

using namespace testing;

// A round number far beyond any championship once made the per-round arrays (trails, form,
// sheets) as long as the number: such a round now reads as no round at all.
TEST(SeasonSections, HugeRoundNumbersStayBounded) {
  struct Case {
    const char* round;
    uint64_t run;
  };
  // 1000 is the largest round that reads, and it really does stretch the arrays to 1000 places.
  // 1001 is one past it, the third value is the largest uint64 and does not fit an int64, and the
  // last does not fit 64 bits at all. These three are passed over, so run stays at the 2 rounds of
  // the synthetic season and the build still succeeds.
  for (const Case& c : {Case{"1000", 1000}, Case{"1001", 2}, Case{"18446744073709551615", 2}, Case{"99999999999999999999", 2}}) {
    SCOPED_TRACE(c.round);
    Tables t{synthetic_season()};
    Array& races = t.tables["2026/results"].obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut();
    races.push_back(with(race(c.round, "x", "monza", "2026-09-06"), "Results", Value(Array{row({"VER", "1", "1", "25", "1", "red_bull"})})));
    auto doc = build(2026, t.sources());
    ASSERT_TRUE(doc);
    // Sheets and trails have one place for each round up to run, so the limit on round numbers is
    // what bounds the size of the document.
    EXPECT_EQ(doc->find("run")->as_u64(), c.run);
    EXPECT_EQ(doc->find("sheets")->as_arr().size(), c.run);
    EXPECT_EQ(doc->find("drivers")->as_arr()[0].find("trail")->as_arr().size(), c.run);
  }
}

}  // namespace
}  // namespace kvt::season
