// Lap events: the "lap_completed" object of a finished lap, the run's lap list bound, and the
// laps rebuilt before joining from stints, positions and NumberOfLaps (including a corrupt count).
#include "service/lap_events.h"

#include <gtest/gtest.h>

#include <chrono>

#include "numerics/js.h"
#include "service/service_fixtures.h"

namespace kvt::service {
namespace {

using testing::dump;
using testing::Msg;
using testing::state_of;

// Builds one finished lap by hand and compares the whole dumped text, so key order is checked
// along with the values. Fields the lap leaves unset, such as `s2` and `position`, must come out
// as null rather than vanish, while `tla`, `team` and `part` are looked up in the state, not in
// the lap.
TEST(LapEvents, CompletedObject) {
  auto s = state_of({{"DriverList", 0, R"({"44":{"Tla":"HAM","TeamName":"Ferrari"},"7":"x"})"},
                     {"TimingData", 0, R"({"SessionPart":2})"}});
  laps::Lap lap;
  lap.driver = "44";
  lap.lap = 5;
  lap.t_end = 9000;
  lap.lap_time = 80.5;
  // JSON has no NaN, so a sector time that isn't a number has to be written as null, just like the
  // unset `s2`.
  lap.s1 = std::numeric_limits<double>::quiet_NaN();
  lap.speed_st = 312;
  lap.pit_in = true;
  lap.compound = "SOFT";
  lap.tyre_new = true;
  lap.live_tyre = true;
  EXPECT_EQ(dump(lap_json({3, "p"}, lap, s)),
            R"({"path":"p","run":3,"driver":"44","lap":5,"t_end":9000,"t_start":null,"lap_time":80.5,"s1":null,)"
            R"("s2":null,"s3":null,"pit_in":true,"pit_out":false,"personal_best":null,"overall_best":null,)"
            R"("speed_i1":null,"speed_i2":null,"speed_fl":null,"speed_st":312,"position":null,"pit_stops":null,)"
            R"("gap_leader_s":null,"gap_leader_laps":null,"interval_s":null,"interval_laps":null,)"
            R"("compound":"SOFT","tyre_new":true,"tla":"HAM","team":"Ferrari","part":2})");
  // Tyre not known live: no compound keys at all; a driver without an object entry: nulls.
  lap.live_tyre = false;
  lap.driver = "7";
  std::string text = dump(lap_json({3, "p"}, lap, state_of({})));
  EXPECT_EQ(text.find("compound"), std::string::npos);
  // In the full object `compound` and `tyre_new` stand between `interval_laps` and `tla`; finding
  // these two side by side shows that `tyre_new` is left out as well.
  EXPECT_NE(text.find(R"("interval_laps":null,"tla":null,"team":null,"part":null})"), std::string::npos);
}

TEST(LapEvents, CompletedSendsInOrderAndBoundsTheList) {
  RunCopies copies;
  std::vector<std::string> sent;
  // Keeps only the driver of each event, which is enough to check both the order and the number of
  // events.
  Emit emit = [&](std::string_view name, json::Value v) {
    EXPECT_EQ(name, "lap_completed");
    sent.push_back(js::get(v, "driver").as_str());
  };
  std::vector<laps::Lap> three(3);
  three[0].driver = "1";
  three[1].driver = "44";
  three[2].driver = "16";
  replay::State s;
  completed(emit, {}, copies, {}, s);
  EXPECT_TRUE(sent.empty());
  completed(emit, {}, copies, three, s);
  EXPECT_EQ(sent, (std::vector<std::string>{"1", "44", "16"}));
  // With the three laps already in, this makes 3 + (LAP_LIST_MAX - 2) = LAP_LIST_MAX + 1, one over
  // the bound: the stored list stops at the bound, while the running count and the events sent
  // still include every lap.
  std::vector<laps::Lap> many(LAP_LIST_MAX - 2);
  completed(emit, {}, copies, many, s);
  EXPECT_EQ(copies.laps.size(), LAP_LIST_MAX);
  EXPECT_EQ(copies.laps_completed, LAP_LIST_MAX + 1);
  EXPECT_EQ(sent.size(), LAP_LIST_MAX + 1);
}

// Writes each lap as driver:lap:compound:pit_stops, then ":in" or ":out", and a space that also
// follows the last lap. Compounds keep their JSON quotes, so the text "SOFT" and a null stay
// distinct.
std::string summary(const json::Array& laps) {
  std::string out;
  for (const json::Value& l : laps) {
    out += js::get(l, "driver").as_str() + ":" + dump(js::get(l, "lap")) + ":" + dump(js::get(l, "compound")) + ":" +
           dump(js::get(l, "pit_stops")) + (js::get(l, "pit_in").as_bool() ? ":in" : "") +
           (js::get(l, "pit_out").as_bool() ? ":out" : "") + " ";
  }
  return out;
}

// A count of 17 yields laps 1 to 16. The first stint covers laps 1 to 14, so lap 14 is the in lap,
// and lap 15 is the out lap on the next compound with one stop made. The feed's text "true" and
// "false" for `New` must become JSON booleans.
TEST(LapsBefore, StintsEndToEnd) {
  auto s = state_of({{"TimingAppData", 0,
                      R"({"Lines":{"1":{"Stints":[{"Compound":"SOFT","New":"true","TotalLaps":14,"StartLaps":0},)"
                      R"({"Compound":"HARD","New":"false","TotalLaps":20,"StartLaps":3}]}}})"},
                     {"TimingData", 0, R"({"Lines":{"1":{"NumberOfLaps":17}}})"}});
  Produced produced;
  json::Array laps = laps_before(s, produced);
  ASSERT_EQ(laps.size(), 16u);
  EXPECT_EQ(summary({laps[12], laps[13], laps[14], laps[15]}),
            R"(1:13:"SOFT":0 1:14:"SOFT":0:in 1:15:"HARD":1:out 1:16:"HARD":1 )");
  EXPECT_EQ(dump(js::get(laps[0], "tyre_new")), "true");
  EXPECT_EQ(dump(js::get(laps[15], "tyre_new")), "false");
}

TEST(LapsBefore, KeysOrderAndJoiningAgain) {
  auto s = state_of({{"DriverList", 0, R"({"44":{"Tla":"HAM"}})"},
                     {"LapSeries", 0, R"({"44":{"LapPosition":["3","2",1.9]}})"},
                     {"TimingData", 0, R"({"Lines":{"44":{"NumberOfLaps":3}}})"}});
  // Shared by both calls on purpose: it remembers what was already handed out. A count of 3 gives
  // laps 1 and 2, so the later count of 5 gives only 3 and 4.
  Produced produced;
  json::Array first = laps_before(s, produced);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(dump(first[0]),
            R"({"driver":"44","lap":1,"t_end":null,"t_start":null,"lap_time":null,"s1":null,"s2":null,"s3":null,)"
            R"("pit_in":false,"pit_out":false,"personal_best":null,"overall_best":null,"speed_i1":null,"speed_i2":null,)"
            R"("speed_fl":null,"speed_st":null,"position":2,"pit_stops":null,"gap_leader_s":null,"gap_leader_laps":null,)"
            R"("interval_s":null,"interval_laps":null,"compound":null,"tyre_new":null,"tla":"HAM","team":null,)"
            R"("part":null,"before_join":true})");
  // `LapPosition` is indexed by lap number, entry 0 preceding lap 1: lap 1 reads "2" and lap 2
  // reads 1.9, truncated to 1.
  EXPECT_EQ(dump(js::get(first[1], "position")), "1");
  auto later = state_of({{"TimingData", 0, R"({"Lines":{"44":{"NumberOfLaps":5}}})"}});
  json::Array second = laps_before(later, produced);
  EXPECT_EQ(summary(second), "44:3:null:null 44:4:null:null ");
}

TEST(LapsBefore, NumberOfLapsReading) {
  // `count` is raw JSON pasted into the message, so quoted text needs its own quotes; a null
  // `lap_count` sends no LapCount message. An accepted count n gives n - 1 laps, and one above the
  // limit gives none instead of being cut down to it. The limit is 500, or TotalLaps + 5 where
  // that is lower: 70 allows 75 but not 76.
  struct Row {
    const char* name;
    const char* count;
    const char* lap_count;
    size_t laps;
  } rows[] = {
      {"integer", "12", nullptr, 11},
      {"text", R"("12")", nullptr, 11},
      {"float", "12.0", nullptr, 11},
      {"fraction truncated", "12.9", nullptr, 11},
      {"true is one", "true", nullptr, 0},
      {"null skips", "null", nullptr, 0},
      {"unreadable text skips", R"("x")", nullptr, 0},
      {"one lap gives none", "1", nullptr, 0},
      {"negative gives none", "-5", nullptr, 0},
      {"at the bound", "500", nullptr, 499},
      {"just above the bound", "501", nullptr, 0},
      {"corrupt count ignored", "1e15", nullptr, 0},
      {"a TotalLaps without room for its margin leaves the bound", "501", R"({"TotalLaps":495})", 0},
      {"the largest TotalLaps with its margin", "499", R"({"TotalLaps":494})", 498},
      {"above the largest TotalLaps with its margin", "500", R"({"TotalLaps":494})", 0},
      {"above the race length ignored", "76", R"({"TotalLaps":70})", 0},
      {"within the race length", "75", R"({"TotalLaps":70})", 74},
  };
  for (const Row& r : rows) {
    std::vector<Msg> msgs{{"TimingData", 0, std::string(R"({"Lines":{"1":{"NumberOfLaps":)") + r.count + "}}}"}};
    if (r.lap_count) msgs.push_back({"LapCount", 0, r.lap_count});
    // Fresh for each row, since laps remembered from an earlier row would be missing from this
    // one's result.
    Produced produced;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(laps_before(state_of(msgs), produced).size(), r.laps) << r.name;
    // A count such as 1e15 must be rejected before any loop over its laps; the size check alone
    // would not report a slow path.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << r.name;
  }
}

TEST(LapsBefore, SortedByLapKeepingLineOrder) {
  // Line "16" comes before "1", so at equal lap numbers 16 stays first, though laps are sorted
  // across drivers. Driver 1 has no stints and gets null tyres, and line "5" has no count and adds
  // nothing.
  auto s = state_of({{"TyreStintSeries", 0, R"({"Stints":{"16":{"0":{"Compound":"SOFT","TotalLaps":1},"1":{"Compound":"MEDIUM","TotalLaps":"x"}}}})"},
                     {"TimingData", 0, R"({"Lines":{"16":{"NumberOfLaps":3},"1":{"NumberOfLaps":3},"5":{}}})"}});
  Produced produced;
  // A stint of length 0 covers no lap unless it is the last, which is open-ended.
  EXPECT_EQ(summary(laps_before(s, produced)),
            R"(16:1:"SOFT":0:in 1:1:null:null 16:2:"MEDIUM":1:out 1:2:null:null )");
  // An array in place of the `Lines` object must give an empty list, not an error.
  Produced none;
  EXPECT_TRUE(laps_before(state_of({{"TimingData", 0, R"({"Lines":[]})"}}), none).empty());
}

}  // namespace
}  // namespace kvt::service
