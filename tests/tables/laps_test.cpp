// Lap facts on hand-worked fixtures: the record's table and node cache forms, the timing-text
// readers, the builder's start rule, grace and late fields, and the derivation's stints,
// tyres, track status, clean laps and ordering.
#include "tables/laps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "testing/testing.h"

namespace kvt::laps {
namespace {

using testing::TempDir;

// Records a failure that names the text when it doesn't parse, then hands back a default value, so
// a typo in a fixture shows up as a failed expectation while the rest of the test still runs,
// instead of dereferencing an empty result.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A lap with every field set, so a round trip shows any field that goes astray.
Lap full_lap() {
  Lap l;
  l.driver = "44";
  l.tla = "HAM";
  l.team = "Ferrari";
  l.lap = 12;
  // The timing values agree with each other: t_end - t_start is 98,791 ms, which is lap_time
  // 98.791, and the sectors add up to it (27.989 + 40.1 + 30.702). The optional fields hold values
  // too, so a column read into its neighbour shows up in a comparison. live_tyre is left at its
  // default here; tests that need it set it themselves.
  l.t_start = 1'000'000;
  l.t_end = 1'098'791;
  l.utc_end = 1'700'000'001'234;
  l.lap_time = 98.791;
  l.s1 = 27.989;
  l.s2 = 40.1;
  l.s3 = 30.702;
  l.speed_i1 = 301;
  l.speed_i2 = 288;
  l.speed_fl = 310;
  l.speed_st = 322;
  l.position = 3;
  l.gap_leader_s = 4.512;
  l.gap_leader_laps = 0;
  l.interval_s = 0.673;
  l.interval_laps = 0;
  l.compound = "MEDIUM";
  l.tyre_new = true;
  l.stint = 2;
  l.tyre_age = 7;
  l.pit_in = false;
  l.pit_out = true;
  l.pit_stops = 1;
  l.personal_best = true;
  l.overall_best = false;
  l.track_status = "1,4";
  l.neutral = true;
  l.inout = true;
  l.clean = false;
  return l;
}

// Checks the table against SCHEMA position by position, so a column that is renamed, moved or
// retyped on one side alone fails here. The count is asserted first because the loop indexes
// t.names by SCHEMA positions.
TEST(LapTable, EmptyListHasEveryColumnAndNoRows) {
  pq::Table t = to_table({});
  ASSERT_EQ(t.names.size(), 33u);
  EXPECT_EQ(t.height(), 0u);
  for (size_t i = 0; i < SCHEMA.size(); ++i) {
    EXPECT_EQ(t.names[i], SCHEMA[i].first);
    EXPECT_EQ(t.cols[i].dtype(), SCHEMA[i].second) << t.names[i];
  }
  auto back = from_table(t);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->empty());
}

// Three laps cover three cases: a has its fields set, b has nulls in a date-time column and a
// float column beside real values, and c is a default lap, mostly nulls. They go through a real
// parquet file, so the writer and reader are exercised as well as to_table and from_table.
TEST(LapTable, FileRoundTripKeepsEveryFieldButLiveTyre) {
  Lap a = full_lap();
  a.live_tyre = true;
  Lap b = full_lap();
  b.driver = "4";
  b.utc_end.reset();
  b.lap_time.reset();
  Lap c;  // a lap made with no values
  TempDir dir;
  auto path = (dir / "laps.parquet").string();
  ASSERT_TRUE(to_table({a, b, c}).write(path).has_value());
  auto table = pq::Table::read(path);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  auto back = from_table(*table);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 3u);
  // live_tyre went in as true but has no column, so it comes back false; the expected lap is reset
  // to match before the whole-record comparison.
  a.live_tyre = false;
  EXPECT_EQ((*back)[0], a);
  EXPECT_EQ((*back)[1], b);
  EXPECT_EQ((*back)[2], c);
  // The UTC end is a date-time cell, null when unknown.
  auto utc = table->col("utc_end");
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ((*utc)->dtype(), pq::Dtype::Dt);
  // The cell holds the same milliseconds since the epoch as Lap::utc_end, with no change of unit.
  // Row 1 is lap b, whose utc_end was reset.
  EXPECT_EQ((*utc)->get(0), pq::Cell(pq::Cell::Dt{1'700'000'001'234}));
  EXPECT_TRUE((*utc)->is_null(1));
}

// Default-made cells are nulls, so the row has no driver, lap number or flags either. Those fields
// aren't optional in Lap, and from_table must fall back to their defaults instead of failing.
TEST(LapTable, NullCellsOfPlainFieldsReadAsDefaults) {
  pq::Table t = pq::Table::with_schema(SCHEMA);
  t.push_row(std::vector<pq::Cell>(33));
  auto back = from_table(t);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], Lap{});
}

// Column 7 is lap_time. Its name and its data are erased together because names and cols are
// parallel lists; dropping one alone would shift the later columns instead of removing this one.
TEST(LapTable, MissingOrMistypedColumnFailsWithTheGettersError) {
  pq::Table missing = to_table({full_lap()});
  missing.names.erase(missing.names.begin() + 7);
  missing.cols.erase(missing.cols.begin() + 7);
  auto r = from_table(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no column lap_time");

  auto schema = SCHEMA;
  schema[0].second = pq::Dtype::I64;  // driver as integers
  auto wrong = from_table(pq::Table::with_schema(schema));
  ASSERT_FALSE(wrong.has_value());
  // The expected text comes from calling the strs getter on an equal table, so from_table has to
  // pass the getter's message on unchanged, whatever its wording.
  EXPECT_EQ(wrong.error().message(), pq::Table::with_schema(schema).strs("driver").error().message());
}

// Shortens s2 in place through the typed reference, leaving one value for two rows. Reading row 1
// of that column would run past its end, so from_table has to compare lengths before it builds
// laps.
TEST(LapTable, RaggedTableIsRefusedNotOverread) {
  pq::Table t = to_table({full_lap(), full_lap()});
  t.cols[9].as<pq::Col::F64>().pop_back();  // s2 one short
  auto r = from_table(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "column s2 has 1 values, the table has 2 rows");
}

TEST(LapNodeCache, CountThenFieldsInOrder) {
  Lap a = full_lap();
  Lap b;
  b.driver = "1";
  std::string bytes = encode({a, b});
  // Count 2 as eight little-endian bytes, then the first lap's driver with its 8-byte length.
  ASSERT_GE(bytes.size(), 18u);
  // The literal's length is passed explicitly because it contains zero bytes; built from a plain C
  // string it would stop after the first byte. The next eight bytes happen to look the same
  // because the driver "44" is also two long.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(16, 2), "44");
  // Then tla, present: tag 1, length 3, "HAM".
  EXPECT_EQ(bytes.substr(18, 12), std::string("\x01\x03\0\0\0\0\0\0\0HAM", 12));
  // live_tyre is left out of the cache form as it is out of the table: set before encoding, it
  // comes back false, and the expected lap is changed to match.
  a.live_tyre = true;
  auto back = decode(encode({a, b}));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  a.live_tyre = false;
  EXPECT_EQ(*back, (Laps{a, b}));
  // An empty lap: driver length, 0 lap, absent t_start, 0 t_end, ...; 20 optionals absent,
  // 5 plain booleans, 3 plain integers, one text.
  EXPECT_EQ(encode({Lap{}}).size(), 8u + 8 + 8 + 8 + 25 + 5);
  // The decoder must use up the input exactly. One byte too few and one byte too many both fail,
  // so a cache entry cut short or written in a longer layout is refused instead of read as shifted
  // fields.
  EXPECT_FALSE(decode(bytes.substr(0, bytes.size() - 1)).has_value());
  EXPECT_FALSE(decode(bytes + "x").has_value());
}

TEST(TimingText, ParseTime) {
  struct Row {
    const char* name;
    json::Value in;
    std::optional<double> want;
  };
  // Colon parts are weighted by 60 from the right: "1:38.791" is 60 + 38.791, and "1:01:00.5" is
  // 3600 + 60 + 0.5. An empty part isn't zero, so ":" and "1:" give none. "1e307:00" passes the
  // double range once multiplied by 60. "1e308" must come back as it is, although scaling it by
  // 1000 to round to three decimals would overflow.
  const Row rows[] = {
      {"seconds", "27.989", 27.989},
      {"minutes", "1:38.791", 98.791},
      {"blanks around", "  1:38.791 ", 98.791},
      {"hours", "1:01:00.5", 3660.5},
      {"rounded to 3 decimals", "1:38.7916", 98.792},
      {"a tie below its binary value", "1:38.7915", 98.791},
      {"empty", "", std::nullopt},
      {"blanks", "   ", std::nullopt},
      {"number", 98.791, std::nullopt},
      {"lone colon", ":", std::nullopt},
      {"trailing colon", "1:", std::nullopt},
      {"not a number", "1:xx", std::nullopt},
      // What a float parser takes but no time is: never stored as NaN or an infinity.
      {"nan", "nan", std::nullopt},
      {"inf", "inf", std::nullopt},
      {"minus inf", "-inf", std::nullopt},
      {"minutes of inf", "-inf:10.0", std::nullopt},
      {"beyond the double range", "1e999", std::nullopt},
      {"minutes that overflow", "1e307:00", std::nullopt},
      {"the largest finite", "1e308", 1e308},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_time(r.in), r.want) << r.name;
}

// The pair is seconds first, then laps. A gap in seconds has laps 0, a lapped gap has laps but no
// seconds, and a text that can't be read leaves both empty, so 0 laps and unknown laps stay
// distinct.
TEST(TimingText, ParseGap) {
  using Gap = std::pair<std::optional<double>, std::optional<int64_t>>;
  struct Row {
    const char* name;
    json::Value in;
    Gap want;
  };
  // "LAP 5" is what the leader shows in place of a gap; it holds a number and an L but must not be
  // read as five laps down. A lap count too large for 64 bits gives none, not a clamped value.
  const Row rows[] = {
      {"seconds", "+0.673", {0.673, 0}},
      {"one lap", "1L", {std::nullopt, 1}},
      {"laps word", "+2 LAPS", {std::nullopt, 2}},
      {"leader", "LAP 5", {}},
      {"leader lower case", "lap 5", {}},
      {"empty", "", {}},
      {"null", nullptr, {}},
      {"negative", "-0.5", {-0.5, 0}},
      {"lapped count not an integer", "1.5L", {}},
      {"rubbish", "abc", {}},
      {"number", 0.5, {}},
      {"nan", "+nan", {}},
      {"inf", "inf", {}},
      {"minus inf", "-Infinity", {}},
      {"beyond the double range", "+1e999", {}},
      {"lapped count beyond 64 bits", "99999999999999999999L", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_gap(r.in), r.want) << r.name;
}

// Null means unknown and stays none. Text is matched to "true" without regard to case, and other
// values such as "1" or the number 1 are false, not none and not true.
TEST(TimingText, BoolOf) {
  EXPECT_EQ(bool_of(nullptr), std::nullopt);
  EXPECT_EQ(bool_of("TRUE"), true);
  EXPECT_EQ(bool_of(true), true);
  EXPECT_EQ(bool_of(false), false);
  EXPECT_EQ(bool_of("1"), false);
  EXPECT_EQ(bool_of(1), false);
}

// Sorted as text, "10" would come before "2", and stints past the ninth would be out of order.
// Keys that aren't integers go last, and entries that aren't objects are dropped, both from an
// object ("3": 5) and from an array (the 2).
TEST(TimingText, StintsOrderByIntegerKeys) {
  auto got = stints(J(R"({"Stints": {"10": {"n": 10}, "2": {"n": 2}, "x": {"n": "x"}, "3": 5}})"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], J(R"({"n": 2})"));
  EXPECT_EQ(got[1], J(R"({"n": 10})"));
  EXPECT_EQ(got[2], J(R"({"n": "x"})"));
  EXPECT_EQ(stints(J(R"({"Stints": [{"a": 1}, 2, {"b": 1}]})")).size(), 2u);
  EXPECT_TRUE(stints(J(R"({"Stints": "x"})")).empty());
}

// ---- builder ----

struct Msg {
  // Stream time in milliseconds, the clock that the builder compares with its grace and uses for
  // lap starts and ends.
  int64_t t;
  const char* topic;
  const char* json;
};

// Feeds the messages in list order and gathers the laps that feed itself released. Laps still
// waiting for their grace are not among them; a test gets those from close() and appends them if
// it wants the full list.
std::vector<Lap> feed_all(Builder& b, const std::vector<Msg>& msgs) {
  std::vector<Lap> out;
  for (const auto& m : msgs) {
    auto got = b.feed(m.t, m.topic, J(m.json));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(LapBuilder, StartRule) {
  struct Row {
    const char* name;
    std::vector<std::pair<int64_t, const char*>> statuses;
    std::optional<int64_t> start;
  };
  // In the first row the Started at 600 is followed by Inactive, so the next Started, at 96000,
  // sets a new start; the one at 99000 follows Aborted and is taken as a restart, which leaves it
  // alone. The second row shows the same for a red flag: 400 comes after Aborted, so 200 stays.
  const Row rows[] = {
      {"rehearsal the day before",
       {{600, "Started"}, {2000, "Inactive"}, {90000, "Inactive"}, {96000, "Started"}, {97000, "Aborted"},
        {99000, "Started"}},
       96000},
      {"restart after a red flag",
       {{100, "Inactive"}, {200, "Started"}, {300, "Aborted"}, {400, "Started"}, {500, "Finished"}},
       200},
  };
  for (const auto& r : rows) {
    Builder b;
    for (auto [t, s] : r.statuses) b.feed(t, "SessionStatus", J(std::string(R"({"Status": ")") + s + "\"}"));
    EXPECT_EQ(b.started(), r.start) << r.name;
  }

  // Once a lap is pending (or finalised), a Started after Finished does not move the start.
  for (int64_t second : {1'000, 20'000}) {  // pending, then finalised by the later message
    Builder b;
    b.feed(100, "SessionStatus", J(R"({"Status": "Started"})"));
    // The lap ends at 500 and its grace lasts through 1000. With second = 1000 the lap is still
    // pending when Started arrives; with second = 20000 the Finished message at 19990 has already
    // released it. Both must count as a race under way.
    b.feed(500, "TimingData", J(R"({"Lines": {"1": {"NumberOfLaps": 1}}})"));
    b.feed(second - 10, "SessionStatus", J(R"({"Status": "Finished"})"));
    b.feed(second, "SessionStatus", J(R"({"Status": "Started"})"));
    EXPECT_EQ(b.started(), 100) << second;
  }
}

// The grace is 500 ms and its end is inclusive: 10'500 is exactly 500 after the lap's end and
// releases nothing, 10'501 does. The messages that move the clock are empty and of other topics,
// so the time alone triggers the release. close() then has nothing left, so a lap isn't handed out
// twice.
TEST(LapBuilder, PendingLapWaitsForTheGrace) {
  Builder b;
  b.feed(0, "SessionStatus", J(R"({"Status": "Started"})"));
  EXPECT_TRUE(b.feed(10'000, "TimingData", J(R"({"Lines": {"1": {"NumberOfLaps": 1}}})")).empty());
  EXPECT_TRUE(b.feed(10'500, "WeatherData", J("{}")).empty());
  auto got = b.feed(10'501, "Heartbeat", J("{}"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lap, 1);
  EXPECT_EQ(got[0].t_end, 10'000);
  EXPECT_EQ(got[0].t_start, 0);
  EXPECT_TRUE(b.close().empty());
}

// A lap ending at the very end of the stream clock cannot time out (its grace would pass the
// largest time); close still takes it.
TEST(LapBuilder, PendingLapAtTheEndOfTheClock) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  Builder b;
  // MAX - 100 plus the 500 ms grace doesn't fit in 64 bits. A sum that wrapped would be negative
  // and already in the past, and the next message would release the lap at once.
  EXPECT_TRUE(b.feed(MAX - 100, "TimingData", J(R"({"Lines": {"1": {"NumberOfLaps": 1}}})")).empty());
  EXPECT_TRUE(b.feed(MAX, "Heartbeat", J("{}")).empty());
  auto got = b.close();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].t_end, MAX - 100);
}

TEST(LapBuilder, LateFieldsJoinThePendingLap) {
  Builder b;
  // The lap ends at 10000, and the messages at 10300 and 10400 fall within its grace, so their
  // fields belong to it and not to the next lap. Sectors 1 and 2 came before the completion and
  // are carried into it.
  auto got = feed_all(b, {
      {0, "SessionStatus", R"({"Status": "Started"})"},
      {1000, "TimingData", R"({"Lines": {"1": {"Sectors": {"0": {"Value": "27.989"}, "1": {"Value": "40.100"}}}}})"},
      {10000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 1, "Sectors": {"2": {"Value": "30.702"}}}}})"},
      {10300, "TimingData", R"({"Lines": {"1": {"LastLapTime": {"Value": "1:38.791", "PersonalFastest": true}}}})"},
      {10400, "TimingData", R"({"Lines": {"1": {"LastLapTime": {"Value": "1:39.000", "PersonalFastest": false}, "Sectors": {"2": {"Value": "31.0"}}}}})"},
  });
  EXPECT_TRUE(got.empty());
  got = b.close();
  ASSERT_EQ(got.size(), 1u);
  // Late values fill gaps but don't replace what the lap has: 98.791 stays against the later
  // 1:39.000, and s3 keeps 30.702 against 31.0. The personal-best flag does follow the later
  // message, from true to false.
  EXPECT_EQ(got[0].lap_time, 98.791);
  EXPECT_EQ(got[0].personal_best, false);
  EXPECT_EQ(got[0].overall_best, std::nullopt);
  EXPECT_EQ(got[0].s1, 27.989);
  EXPECT_EQ(got[0].s2, 40.1);
  EXPECT_EQ(got[0].s3, 30.702);
}

TEST(LapBuilder, LapCountRules) {
  Builder b;
  // Lap 3 ends at 1000 and is released by the message at 5000. The sectors sent at 5000 and 6000
  // therefore collect for the next lap, which ends at 9000, and that end is the start of the one
  // after it.
  auto got = feed_all(b, {
      {0, "SessionStatus", R"({"Status": "Started"})"},
      {1000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 3}}})"},
      // 0 and an unchanged count complete nothing, and their sectors are read as usual.
      {5000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 0, "Sectors": {"0": {"Value": "20.5"}}}}})"},
      {6000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 3, "Sectors": {"1": {"Value": "21.5"}}}}})"},
      {9000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 5, "InPit": true}}})"},
      {12000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 6}}})"},
  });
  auto last = b.close();
  got.insert(got.end(), last.begin(), last.end());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].lap, 3);
  EXPECT_EQ(got[1].lap, 5);  // a rise from 3 to 5 gives one lap, numbered 5
  EXPECT_EQ(got[1].s1, 20.5);
  EXPECT_EQ(got[1].s2, 21.5);
  // The start is the end of the car's previous completed lap, at 1000. The messages at 5000 and
  // 6000 completed nothing, so they didn't move it.
  EXPECT_EQ(got[1].t_start, 1000);
  EXPECT_FALSE(got[1].pit_in);  // the InPit of the completing message marks the next lap
  EXPECT_EQ(got[2].lap, 6);
  EXPECT_TRUE(got[2].pit_in);
}

// A lap count above the bound (500, or the race's TotalLaps + 5) completes nothing, like an
// unreadable one: no lap the 32-bit column cannot hold, no end to the car's laps.
TEST(LapBuilder, LapCountsAboveTheBoundCompleteNothing) {
  struct Row {
    const char* name;
    const char* total;  // the LapCount "TotalLaps" as JSON, or none
    // JSON source for NumberOfLaps, spliced into the message as it stands, so a row can give a
    // number, a quoted text or a literal beyond the double range.
    const char* count;
    std::optional<int64_t> lap;
  };
  // Without a total the bound is 500, itself accepted. A total of 57 gives 57 + 5 = 62, so 62
  // makes a lap and 63 doesn't; a total of "57" as text counts the same. A total of 495 gives 500
  // again, and an unreadable or negative total leaves the bound at 500.
  const Row rows[] = {
      {"at the bound", nullptr, "500", 500},
      {"just above the bound", nullptr, "501", std::nullopt},
      {"1e15", nullptr, "1e15", std::nullopt},
      {"2^63 - 1", nullptr, "9223372036854775807", std::nullopt},
      {"2^63 - 1 as text", nullptr, R"("9223372036854775807")", std::nullopt},
      {"beyond the double range", nullptr, "1e400", std::nullopt},
      {"TotalLaps + 5", "57", "62", 62},
      {"TotalLaps + 6", "57", "63", std::nullopt},
      {"TotalLaps as text", R"("57")", "63", std::nullopt},
      {"a TotalLaps without room for its margin", "495", "500", 500},
      {"a TotalLaps without room for its margin, above", "495", "501", std::nullopt},
      {"an unreadable TotalLaps", R"("x")", "500", 500},
      {"a negative TotalLaps", "-3", "500", 500},
  };
  for (const auto& r : rows) {
    Builder b;
    if (r.total) b.lap_count(J(std::string(R"({"TotalLaps": )") + r.total + "}"));
    b.lap_count(J(R"({"CurrentLap": 3})"));  // without TotalLaps: the bound stays
    // No session start is fed, which doesn't matter here: the lap is still made, with no start
    // time. close() releases it, since no later message ends its grace.
    b.feed(1000, "TimingData", J(std::string(R"({"Lines": {"1": {"NumberOfLaps": )") + r.count + "}}}"));
    auto got = b.close();
    EXPECT_EQ(got.empty() ? std::nullopt : std::optional<int64_t>(got[0].lap), r.lap) << r.name;
  }

  // The ignored count leaves the car's laps going on, and its line's sectors are read.
  Builder b;
  // Had 1e15 been stored as the car's latest count, the 2 at 9000 would no longer be a rise and
  // the car would finish no more laps. The lap's start also stays at 1000, where lap 1 ended.
  auto got = feed_all(b, {
      {0, "SessionStatus", R"({"Status": "Started"})"},
      {1000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 1}}})"},
      {5000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 1e15, "Sectors": {"0": {"Value": "20.5"}}}}})"},
      {9000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 2}}})"},
  });
  auto last = b.close();
  got.insert(got.end(), last.begin(), last.end());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].lap, 2);
  EXPECT_EQ(got[1].t_start, 1000);
  EXPECT_EQ(got[1].s1, 20.5);
}

TEST(LapBuilder, FirstLapStartOfLateAndEarlyCars) {
  Builder b;
  // Car 8 is seen at 200, before the start, and car 9 at 400, after it; both first laps must begin
  // at the session start, 300, not when the car first appeared. Car 7 completes no lap, so it is
  // missing from the result.
  auto got = feed_all(b, {
      {100, "TimingData", R"({"Lines": {"7": {"Position": "1"}}})"},  // seen before any start
      {200, "TimingData", R"({"Lines": {"8": {"Position": "2"}}})"},
      {300, "SessionStatus", R"({"Status": "Started"})"},               // resets car 8's start
      {400, "TimingData", R"({"Lines": {"9": {"Position": "3"}}})"},    // first seen after the start
      {90000, "TimingData", R"({"Lines": {"8": {"NumberOfLaps": 1}, "9": {"NumberOfLaps": 1}}})"},
  });
  Builder early;
  auto e = feed_all(early, {{100, "TimingData", R"({"Lines": {"7": {"Position": "1"}}})"},
                            {90000, "TimingData", R"({"Lines": {"7": {"NumberOfLaps": 1}}})"}});
  auto a = b.close();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].driver, "8");
  EXPECT_EQ(a[0].t_start, 300);
  EXPECT_EQ(a[1].driver, "9");
  EXPECT_EQ(a[1].t_start, 300);
  auto c = early.close();
  ASSERT_EQ(c.size(), 1u);
  // With no Started message the builder doesn't take the first sight of the car, at 100, as the
  // start. It stays unknown, and derive can then work it out from the lap time.
  EXPECT_EQ(c[0].t_start, std::nullopt);
}

TEST(LapBuilder, FinalisationTakesCurrentStateAndLiveTyre) {
  Builder b;
  // The lap ends at 1000 and the message at 1200 is within its grace, so the lap takes the state
  // as it stands at release: speed 305 instead of 301. Car 2 has no tyre messages and shows the
  // case without live tyres.
  feed_all(b, {
      {0, "SessionStatus", R"({"Status": "Started"})"},
      {10, "TimingAppData", R"({"Lines": {"1": {"Stints": [{"Compound": "SOFT", "New": "true"}]}}})"},
      {20, "TimingAppData", R"({"Lines": {"1": {"Stints": {"1": {"Compound": "HARD", "New": "false"}}}}})"},
      {100, "TimingData", R"({"Lines": {"1": {"Speeds": {"I1": {"Value": "301"}, "ST": {"Value": ""}}, "Position": "2", "NumberOfPitStops": 1, "GapToLeader": "+1.5", "IntervalToPositionAhead": {"Value": "1L"}}}})"},
      {1000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 1}, "2": {"NumberOfLaps": 1}}})"},
      {1200, "TimingData", R"({"Lines": {"1": {"Position": "x", "Speeds": {"I1": {"Value": "305"}}}}})"},
  });
  auto got = b.close();
  ASSERT_EQ(got.size(), 2u);
  const Lap& l = got[0];
  EXPECT_EQ(l.speed_i1, 305);
  EXPECT_EQ(l.speed_st, std::nullopt);
  // Keeping the earlier "2" would present an old position as the current one.
  EXPECT_EQ(l.position, std::nullopt);  // a value that does not read clears it
  EXPECT_EQ(l.pit_stops, 1);
  EXPECT_EQ(l.gap_leader_s, 1.5);
  EXPECT_EQ(l.gap_leader_laps, 0);
  EXPECT_EQ(l.interval_s, std::nullopt);
  EXPECT_EQ(l.interval_laps, 1);
  EXPECT_EQ(l.compound, "HARD");  // the array became an index-keyed object, then merged
  EXPECT_EQ(l.tyre_new, false);
  EXPECT_TRUE(l.live_tyre);
  EXPECT_FALSE(got[1].live_tyre);
  EXPECT_EQ(got[1].compound, std::nullopt);
}

// ---- derivation ----

Lap lap_of(const char* driver, int64_t n, std::optional<int64_t> start, int64_t end, std::optional<double> time,
           bool pit_in = false) {
  // Start and end are stream milliseconds while time is in seconds, and the two needn't agree:
  // many laps here last 100 ms on the clock but have a time of 90.0. derive keeps a start it is
  // given and works one out from the time only when it is missing.
  Lap l;
  l.driver = driver;
  l.lap = n;
  l.t_start = start;
  l.t_end = end;
  l.lap_time = time;
  l.pit_in = pit_in;
  return l;
}

using Stints = std::unordered_map<std::string, std::vector<json::Value>>;

// Runs the fixture through the real stints reader, so the entries reach derive as an ordered list
// of objects, as they would from a feed message.
Stints final_stints(const char* car, const char* stints_json) { return {{car, stints(J(stints_json))}}; }

TEST(LapDerive, StintsFromInLaps) {
  // The arguments after the laps are the track status, the final stints by car, the UTC base in
  // microseconds, the driver info and the LapSeries positions. All are left empty here, so the
  // stints come from the pit_in flags alone.
  Laps d = derive({lap_of("1", 4, 0, 100, 90.0), lap_of("1", 5, 100, 200, 90.0, true), lap_of("1", 6, 200, 300, 90.0)},
                  {}, {}, std::nullopt, {}, {});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].stint, 1);
  EXPECT_EQ(d[1].stint, 1);
  // A lap that ends in the pits still belongs to the old stint; the following lap opens the new
  // one. Both are marked inout, and with no StartLaps known the new stint's age counts from 1.
  EXPECT_EQ(d[2].stint, 2);
  EXPECT_FALSE(d[0].inout);
  EXPECT_TRUE(d[1].inout);
  EXPECT_TRUE(d[2].inout);
  EXPECT_EQ(d[2].tyre_age, 1);
}

TEST(LapDerive, FinalStintsReconciled) {
  struct Row {
    const char* name;
    std::vector<Lap> laps;
    const char* stints;
    std::vector<std::optional<std::string>> compound;
    std::vector<int64_t> age;
  };
  // The compound "LIVE" stands for what the builder saw during the session, so a result shows
  // whether derive replaced it from the final stints or kept it.
  Lap live = lap_of("1", 1, 0, 100, 90.0);
  live.compound = "LIVE";
  Lap live_in = live;
  live_in.pit_in = true;
  Lap live2 = live;
  live2.lap = 2;
  live2.t_end = 200;
  Lap live3 = live;
  live3.lap = 3;
  live3.t_end = 300;
  // Row 1 has no in-lap, hence one stint; dropping the SOFT entry with 0 laps leaves MEDIUM, and
  // StartLaps 3 makes the ages 4, 5, 6. Row 2 pits on lap 1; without the TyresNotChanged entry,
  // SOFT and HARD match its two stints, and HARD starts at 2 + 1 = 3. Row 3 has two stints but one
  // final entry, so nothing can be matched up and the live tyres stay.
  const Row rows[] = {
      {"first with no laps dropped, StartLaps 3",
       {lap_of("1", 1, 0, 100, 90.0), lap_of("1", 2, 100, 200, 90.0), lap_of("1", 3, 200, 300, 90.0)},
       R"({"Stints": [{"Compound": "SOFT", "TotalLaps": 0}, {"Compound": "MEDIUM", "New": "true", "StartLaps": 3}]})",
       {"MEDIUM", "MEDIUM", "MEDIUM"},
       {4, 5, 6}},
      {"tyres not changed dropped",
       {lap_of("1", 1, 0, 100, 90.0, true), lap_of("1", 2, 100, 200, 90.0), lap_of("1", 3, 200, 300, 90.0)},
       R"({"Stints": [{"Compound": "SOFT"}, {"Compound": "SOFT", "TyresNotChanged": 1}, {"Compound": "HARD", "StartLaps": 2}]})",
       {"SOFT", "HARD", "HARD"},
       {1, 3, 4}},
      {"one final stint for two stints: live tyres kept", {live_in, live2, live3},
       R"({"Stints": [{"Compound": "SOFT"}]})", {"LIVE", "LIVE", "LIVE"}, {1, 1, 2}},
  };
  for (const auto& r : rows) {
    Laps d = derive(r.laps, {}, final_stints("1", r.stints), std::nullopt, {}, {});
    ASSERT_EQ(d.size(), r.compound.size()) << r.name;
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].compound, r.compound[i]) << r.name << " lap " << i;
      EXPECT_EQ(d[i].tyre_age, r.age[i]) << r.name << " lap " << i;
    }
    // Picks out the first row by the initial of its name, since its matched stint is the one with
    // New set. Another row whose name starts with f would be held to this too.
    if (r.name[0] == 'f') { EXPECT_EQ(d[0].tyre_new, true); }
  }
}

TEST(LapDerive, TrackStatusDuringTheLap) {
  StatusList status{{0, "1"}, {5000, "4"}, {9000, "1"}};
  struct Row {
    int64_t start, end;
    std::optional<std::string> codes;
    bool neutral;
  };
  // Row 1 has "1" in force at its start and "4" from 5000. Row 2 starts under "4", and the change
  // to "1" at 9000, exactly on its end, still counts; the codes come out sorted, not in time
  // order. Row 3 starts at that same moment, so "1" has already replaced "4" and the lap isn't
  // neutral.
  const Row rows[] = {{1000, 8000, "1,4", true}, {8000, 9000, "1,4", true}, {9000, 12000, "1", false}};
  for (const auto& r : rows) {
    Laps d = derive({lap_of("1", 2, r.start, r.end, 90.0)}, status, {}, std::nullopt, {}, {});
    EXPECT_EQ(d[0].track_status, r.codes) << r.start;
    EXPECT_EQ(d[0].neutral, r.neutral) << r.start;
  }
}

TEST(LapDerive, StartFromLapTimeAndUtcEnd) {
  Laps d = derive({lap_of("1", 1, std::nullopt, 200'000, 98.791), lap_of("2", 1, std::nullopt, 200'000, std::nullopt)},
                  {{0, "4"}}, {}, 1'700'000'000'000'999, {}, {});
  // 200'000 - 98'791 = 101'209. Car 2 has neither a start nor a lap time, so there is no span to
  // look up a track status for, even though "4" is in force throughout.
  EXPECT_EQ(d[0].t_start, 101'209);
  EXPECT_EQ(d[0].track_status, "4");
  EXPECT_EQ(d[1].t_start, std::nullopt);
  EXPECT_EQ(d[1].track_status, std::nullopt);
  EXPECT_FALSE(d[1].neutral);
  Laps u = derive({lap_of("1", 1, 0, 1, std::nullopt)}, {}, {}, 1'700'000'000'000'999, {}, {});
  // The base ends in 999 µs; adding 1 ms gives 1'700'000'000'001'999 µs, which is cut to the
  // millisecond, not rounded up.
  EXPECT_EQ(u[0].utc_end, 1'700'000'000'001);
  Laps neg = derive({lap_of("1", 1, 0, 0, std::nullopt)}, {}, {}, -1, {}, {});
  // Plain integer division would turn -1 µs into 0 ms, so times before the epoch need a floor.
  EXPECT_EQ(neg[0].utc_end, -1);  // toward minus infinity
  Laps none = derive({lap_of("1", 1, 0, 1, std::nullopt)}, {}, {}, std::nullopt, {}, {});
  EXPECT_EQ(none[0].utc_end, std::nullopt);
}

// Stream times and lap times at the ends of their ranges give no start or UTC rather than a
// wrapped one (signed overflow): the lap keeps every other field.
TEST(LapDerive, TimeArithmeticNeverOverflows) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  struct Row {
    const char* name;
    int64_t end;
    double time;
    std::optional<int64_t> base;
    std::optional<int64_t> start;
    std::optional<int64_t> utc;
  };
  // A huge lap time is held at the 64-bit limit before it is subtracted: 100'000 - MAX still fits,
  // while -100'000 - MAX does not and gives no start. For the UTC end, both the step from
  // milliseconds to microseconds and the sum with the base can overflow. The last row reaches MAX
  // exactly (MAX - 1000 + 1000) and must still give a value.
  const Row rows[] = {
      {"a negative lap time beyond the clock", 100'000, -1e300, 0, std::nullopt, 100'000},
      {"a lap time beyond the clock, lap ending early", -100'000, 1e300, 0, std::nullopt, -100'000},
      {"a lap time beyond the clock, lap ending late", 100'000, 1e300, 0, 100'000 - MAX, 100'000},
      {"an end whose microseconds overflow", MAX / 100, 1.0, 0, MAX / 100 - 1000, std::nullopt},
      {"a base whose sum overflows", 1, 1.0, MAX - 10, -999, std::nullopt},
      {"a base whose sum underflows", -1, 1.0, MIN + 10, -1001, std::nullopt},
      {"the largest sum that fits", 1, 1.0, MAX - 1000, -999, MAX / 1000},
  };
  for (const auto& r : rows) {
    Laps d = derive({lap_of("1", 2, std::nullopt, r.end, r.time)}, {}, {}, r.base, {}, {});
    ASSERT_EQ(d.size(), 1u) << r.name;
    EXPECT_EQ(d[0].t_start, r.start) << r.name;
    EXPECT_EQ(d[0].utc_end, r.utc) << r.name;
    EXPECT_EQ(d[0].lap_time, r.time) << r.name;
  }
}

TEST(LapDerive, CleanLaps) {
  // Eligible laps 2-4 of 50, 50 and 53.5 have the median 50, and 50 x 1.07 is 53.5 exactly in
  // doubles, so lap 4 sits on the bound.
  const double m = 50.0;
  const double edge = m * CLEAN_FACTOR;  // 53.5 exactly
  // Lap 1 is the fastest of the timed laps, yet it is neither clean nor part of the median. The
  // bound is strict: a lap must be below 1.07 times the median, so lap 4, exactly on it, is out.
  Laps d = derive({lap_of("1", 1, 0, 100, 40.0), lap_of("1", 2, 100, 200, 50.0), lap_of("1", 3, 200, 300, 50.0),
                   lap_of("1", 4, 300, 400, edge), lap_of("1", 5, 400, 500, 0.0)},
                  {}, {}, std::nullopt, {}, {});
  ASSERT_EQ(edge, 53.5);
  EXPECT_FALSE(d[0].clean);  // lap 1
  EXPECT_TRUE(d[1].clean);
  EXPECT_TRUE(d[2].clean);
  EXPECT_FALSE(d[3].clean);  // exactly 1.07 x the median
  EXPECT_FALSE(d[4].clean);  // a zero time is not eligible
  // Lap 1 and an in-lap are both ineligible, so there is no median to compare with, and no lap may
  // be called clean.
  Laps none = derive({lap_of("1", 1, 0, 100, 40.0), lap_of("1", 2, 100, 200, 50.0, true)}, {}, {}, std::nullopt, {}, {});
  EXPECT_FALSE(none[0].clean);
  EXPECT_FALSE(none[1].clean);
}

TEST(LapDerive, OrderAndCodes) {
  DriverInfo info{{"4", {"NOR", "McLaren"}}};
  // Laps sort by end time first, so car 4's lap 2, ending at 50, leads although it is given last.
  // Cars 16 and 4 both end at 100 and are ordered by driver as text, where "16" comes before "4";
  // as numbers they would be the other way round.
  Laps d = derive({lap_of("4", 1, 0, 100, 90.0), lap_of("16", 1, 0, 100, 90.0), lap_of("4", 2, 100, 50, 90.0)}, {}, {},
                  std::nullopt, info, {});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].driver, "4");  // lap 2 ends first
  EXPECT_EQ(d[1].driver, "16");
  EXPECT_EQ(d[2].driver, "4");
  EXPECT_EQ(d[2].tla, "NOR");
  EXPECT_EQ(d[2].team, "McLaren");
  EXPECT_EQ(d[1].tla, std::nullopt);
}

TEST(LapDerive, PositionsFromLapSeries) {
  // The index is the lap number, so entry 0 belongs to no lap here and its "9" must not appear.
  // The keys are out of order on purpose. A car with an empty list gets no entry at all.
  auto positions = lap_positions(J(R"({"1": {"LapPosition": {"3": "4", "0": "9", "2": "0", "1": "5"}}, "2": {"LapPosition": []}})"));
  EXPECT_EQ(positions.count("2"), 0u);
  std::vector<Lap> laps;
  for (int n = 1; n <= 4; ++n) {
    Lap l = lap_of("1", n, 0, 100 * n, 90.0);
    // Timing positions 11 to 14 differ from the LapSeries values, so each result shows which
    // source it came from.
    l.position = 10 + n;
    laps.push_back(l);
  }
  Laps d = derive(laps, {}, {}, std::nullopt, {}, positions);
  EXPECT_EQ(d[0].position, 5);
  EXPECT_EQ(d[1].position, 12);  // the text 0 keeps the timing position
  EXPECT_EQ(d[2].position, 4);
  EXPECT_EQ(d[3].position, 14);  // the list is too short
}

TEST(LapDerive, DriverInfoSkipsNonObjects) {
  // A TeamName that isn't text leaves the team unknown but keeps the car and its Tla. Entries
  // whose value isn't an object, such as the _kf flag, aren't drivers.
  auto info = driver_info(J(R"({"1": {"Tla": "VER", "TeamName": 5}, "2": "x", "_kf": true})"));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info["1"].first, "VER");
  EXPECT_EQ(info["1"].second, std::nullopt);
  EXPECT_TRUE(driver_info(J("[1]")).empty());
}

// Feed integers beyond the 32-bit columns (1e400 saturating to 2^63 - 1, 1e15, 2^31,
// -2^31 - 1), as numbers and as texts, are none in the lap facts and the table, never their
// wrapped low bits; the extremes that fit are kept exactly. A LapSeries position beyond the
// column is unreadable, so the timing one stays.
TEST(LapDerive, IntegersBeyondTheColumnsAreNone) {
  constexpr int64_t I32_MAX = std::numeric_limits<int32_t>::max();
  struct Row {
    const char* name;
    const char* number;
    std::optional<int64_t> want;
  };
  const Row rows[] = {
      {"1e400", "1e400", std::nullopt},
      {"1e15", "1e15", std::nullopt},
      {"2^31", "2147483648", std::nullopt},
      {"2^63 - 1", "9223372036854775807", std::nullopt},
      {"-2^31 - 1", "-2147483649", std::nullopt},
      {"2^31 - 1", "2147483647", I32_MAX},
      {"-2^31", "-2147483648", -I32_MAX - 1},
      {"a small one", "7", 7},
  };
  for (const auto& r : rows) {
    for (bool as_text : {false, true}) {
      const std::string v = as_text ? std::string("\"") + r.number + "\"" : std::string(r.number);
      const std::string laps = std::string(r.number) + "L";
      const std::string name = std::string(r.name) + (as_text ? " as text" : " as number");
      Builder b;
      b.feed(0, "SessionStatus", J(R"({"Status": "Started"})"));
      // The same value goes into each integer field the builder reads for car 1, while car 2 has a
      // plain timing position of 7, so that its LapSeries entry can be tested on its own.
      b.feed(10, "TimingAppData", J(R"({"Lines": {"1": {"Stints": [{"Compound": "SOFT", "StartLaps": )" + v + "}]}}}"));
      b.feed(100, "TimingData",
             J(R"({"Lines": {"1": {"Position": )" + v + R"(, "NumberOfPitStops": )" + v + R"(, "Speeds": {"I1": {"Value": )" +
               v + R"(}}, "GapToLeader": ")" + laps + R"(", "IntervalToPositionAhead": {"Value": ")" + laps +
               R"("}}, "2": {"Position": 7}}})"));
      b.feed(1000, "TimingData", J(R"({"Lines": {"1": {"NumberOfLaps": 1}, "2": {"NumberOfLaps": 1}}})"));
      // frame leaves out pending laps, so close has to release both cars' laps first; what it
      // returns isn't needed, as the builder keeps them.
      b.close();
      // Index 1 is lap 1, so v is the position LapSeries gives car 2 for that lap.
      Laps d = b.frame(std::nullopt, json::Object{}, J(R"({"2": {"LapPosition": [1, )" + v + "]}}"));
      ASSERT_EQ(d.size(), 2u) << name;
      const Lap& l = d[0];
      // A text "1e15" is no integer at all; the wanted value of a number row holds for both.
      const bool no_integer = as_text && std::strchr(r.number, 'e');
      // The gap fields below compare with r.want directly, because their value is text in both
      // passes.
      const std::optional<int64_t> want = no_integer ? std::nullopt : r.want;
      EXPECT_EQ(l.position, want) << name;
      EXPECT_EQ(l.pit_stops, want) << name;
      EXPECT_EQ(l.speed_i1, want) << name;
      EXPECT_EQ(l.gap_leader_laps, r.want) << name;
      EXPECT_EQ(l.interval_laps, r.want) << name;
      // The first lap's age is StartLaps + 1, none once that is beyond the column; a StartLaps
      // that is no integer counts from 1.
      const std::optional<int64_t> age = no_integer ? 1 : want && *want < I32_MAX ? std::optional<int64_t>(*want + 1) : std::nullopt;
      // For example, StartLaps 7 gives 8, and 2147483647 gives none because 2147483648 no longer
      // fits. "1e15" as text isn't an integer, so the age is 1.
      EXPECT_EQ(l.tyre_age, age) << name;
      EXPECT_EQ(l.compound, "SOFT") << name;
      EXPECT_EQ(d[1].position, want && *want != 0 ? want : std::optional<int64_t>(7)) << name;

      pq::Table t = to_table(d);
      // Reads the values back through the table's columns, where a value stored without a range
      // check would show up as its wrapped low bits. Row 0 is car 1, as in d.
      for (const char* col : {"position", "pit_stops", "speed_i1", "tyre_age"}) {
        auto c = t.i64s(col);
        ASSERT_TRUE(c.has_value()) << name;
        EXPECT_EQ((*c)[0], col == std::string_view("tyre_age") ? l.tyre_age : want) << name << " " << col;
      }
    }
  }
}

// frame derives on a copy: stint is filled in on the returned lap, while rows() stays as the
// builder stored it. A second call gives the same result, so a caller can take a frame midway and
// go on feeding.
TEST(LapDerive, FrameLeavesTheBuilderAndPendingLapsAlone) {
  Builder b;
  feed_all(b, {{0, "SessionStatus", R"({"Status": "Started"})"},
               {1000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 1}}})"},
               {2000, "TimingData", R"({"Lines": {"1": {"NumberOfLaps": 2}}})"}});
  auto before = b.rows();
  Laps f = b.frame(std::nullopt, json::Object{}, json::Object{});
  ASSERT_EQ(f.size(), 1u);  // lap 2 is still pending
  EXPECT_EQ(f[0].stint, 1);
  EXPECT_EQ(b.rows(), before);
  EXPECT_EQ(b.frame(std::nullopt, json::Object{}, json::Object{}), f);
}

}  // namespace
}  // namespace kvt::laps
