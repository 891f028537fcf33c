// The race summary: the classification's grid, status, gap and place rules, stops and pit
// records in both list forms, race pace and its two sentences, places gained and lost, stops of
// the finishers, overtakes, degradation, the race time as text, a classification provisional
// while stewards' decisions await, the text helpers' rounding and signs, and topic values of
// unexpected kinds.
#include <gtest/gtest.h>

#include "numerics/clock.h"
#include "numerics/pyjson.h"
#include "recap/recap.h"
#include "recap_fixture.h"
#include "models/fuel.h"
#include "numerics/py.h"
#include "packs/pace.h"
#include "testing/synthetic_race.h"

namespace kvt::recap {
namespace {

using namespace testing;
namespace testing_race = kvt::testing;

// A race of the given cars with TimingData lines, TimingAppData lines and laps.
struct Race {
  std::vector<std::string> cars;
  std::string lines = "{}", app = "{}", pits = "{}", overtakes = "{}";
  laps::Laps laps;
  Timed status, messages, session_status;
  std::optional<int64_t> stamp_base;
  std::string info;  // SessionInfo, when not the default one

  Summary run() const {
    Input in = input("Race", cars, laps);
    if (!info.empty()) in.session_info = obj(info);
    in.session_status = session_status;
    in.stamp_base = stamp_base;
    in.timing_data = obj(R"({"Lines":)" + lines + "}");
    in.timing_app = obj(R"({"Lines":)" + app + "}");
    in.pit_stops = obj(R"({"PitTimes":)" + pits + "}");
    in.overtakes = obj(R"({"Overtakes":)" + overtakes + "}");
    in.track_status = status;
    in.messages = messages;
    Ctx ctx{in, {}, 0};
    LapMap map;
    for (const laps::Lap& l : in.laps) {
      auto [it, fresh] = map.emplace(l.lap, l.t_end);
      if (!fresh) it->second = std::min(it->second, l.t_end);
    }
    return race_part(ctx, map);
  }
};

std::string dump(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }
// The classification's values of one key, compactly.
std::string column(const Summary& s, const char* key) {
  json::Array out;
  for (const json::Value& row : at(s.first, "classification").as_arr()) out.push_back(at(row, key));
  return dump(json::Value(out));
}
bool has_fact(const Summary& s, std::string_view start) {
  return std::any_of(s.second.begin(), s.second.end(), [&](const std::string& f) { return f.starts_with(start); });
}
std::string fact(const Summary& s, std::string_view start) {
  for (const std::string& f : s.second)
    if (f.starts_with(start)) return f;
  return "";
}

TEST(RacePart, ClassificationRules) {
  Race r;
  r.cars = {"1", "2", "3", "4", "5", "6"};
  r.lines = R"({"1":{"Position":"1","NumberOfLaps":58},"2":{"Position":"2","NumberOfLaps":58,"GapToLeader":"+2.345"},)"
            R"("3":{"Position":"3","NumberOfLaps":52,"Retired":true,"GapToLeader":"6L"},)"
            R"("4":{"Position":"4","NumberOfLaps":51,"Stopped":true,"GapToLeader":"7L"},)"
            R"("5":{"Position":"x","NumberOfLaps":58,"GapToLeader":"1L"},"6":{"Position":4,"NumberOfLaps":"58","GapToLeader":"+3"}})";
  r.app = R"({"1":{"GridPos":"0"},"2":{"GridPos":""},"4":{"GridPos":"3"},"5":{"GridPos":"2"},"6":{"GridPos":6}})";
  Summary s = r.run();
  // A Position that gives no integer sorts after the placed cars, its place its position.
  EXPECT_EQ(column(s, "n"), R"(["1","2","3","4","6","5"])");
  EXPECT_EQ(column(s, "pos"), R"([1,2,3,4,4,6])");
  EXPECT_EQ(column(s, "grid"), R"([null,null,null,3,6,2])");
  // 52 of 58 laps is the threshold floor(52.2): classified; 51 is a retirement, gaining nothing.
  EXPECT_EQ(column(s, "status"), R"(["finished","finished","classified","dnf","finished","finished"])");
  EXPECT_EQ(column(s, "gained"), R"([null,null,null,null,2,-4])");
  EXPECT_EQ(column(s, "gap_s"), R"([null,2.345,null,null,3.0,null])");
  EXPECT_EQ(column(s, "gap_laps"), R"([null,null,6,7,null,1])");
  EXPECT_EQ(at(s.first, "total_laps"), json::Value(58));
  EXPECT_EQ(fact(s, "Winner"), "Winner: {1}, 2.345 s, ahead of {2}, from pit lane");
  EXPECT_EQ(fact(s, "Did not finish"), "Did not finish: 1 car");

  // A lapped second car: no "ahead of" part; the winner's grid place.
  Race lapped;
  lapped.cars = {"1", "2"};
  lapped.lines = R"({"1":{"Position":"1","NumberOfLaps":0},"2":{"Position":"2","GapToLeader":"1L","Retired":true}})";
  for (auto [grid, sentence] : {std::pair{"1", "Winner: {1}, from pole"}, {"4", "Winner: {1}, from P4"}}) {
    lapped.app = R"({"1":{"GridPos":")" + std::string(grid) + R"("}})";
    EXPECT_EQ(lapped.run().second.at(0), sentence);
  }
  // A leader without laps: the threshold is 1, so a car retired with 0 laps did not finish.
  EXPECT_EQ(column(lapped.run(), "status"), R"(["finished","dnf"])");
}

TEST(RacePart, StopsAndPitRecords) {
  Race r;
  r.cars = {"1", "2", "3"};
  r.lines = R"({"1":{"Position":"1","NumberOfPitStops":2},"2":{"Position":"2"},"3":{"Position":"3","NumberOfPitStops":1}})";
  // Car 1 as an array, car 2 as an index-keyed object out of order; an item that is no object and
  // one without "PitStop" still count, with nulls, first.
  r.pits = R"({"1":[{"PitStop":{"Lap":"30","PitStopTime":"2.5","PitLaneTime":"21.5"}},)"
           R"({"PitStop":{"Lap":20,"PitStopTime":2.4,"PitLaneTime":"x"}},7],)"
           R"("2":{"1":{"PitStop":{"Lap":"40","PitStopTime":"2.40"}},"0":{"Other":1},"k":{"PitStop":{"Lap":"15","PitStopTime":"0"}}}})";
  Summary s = r.run();
  EXPECT_EQ(column(s, "stops"), "[3,3,1]");
  EXPECT_EQ(dump(at(s.first, "classification", 0, "pits")),
            R"([{"lap":null,"stop":null,"lane":null},{"lap":20,"stop":2.4,"lane":null},{"lap":30,"stop":2.5,"lane":21.5}])");
  EXPECT_EQ(dump(at(s.first, "classification", 1, "pits")),
            R"([{"lap":null,"stop":null,"lane":null},{"lap":15,"stop":0.0,"lane":null},{"lap":40,"stop":2.4,"lane":null}])");
  // Equal stop times: the first gathered in PitTimes order.
  EXPECT_EQ(fact(s, "Fastest pit stop"), "Fastest pit stop: {1}, 2.4 s, lap 20");
  EXPECT_EQ(fact(s, "Stops, finishers"), "Stops, finishers: 2 \xc3\x97 3 stops, 1 \xc3\x97 1 stop");
}

TEST(RacePart, StopsOfTheFinishers) {
  struct Row {
    const char* name;
    std::string lines;
    const char* want;
  } rows[] = {
      {"all one stop", R"({"1":{"Position":"1","NumberOfPitStops":1},"2":{"Position":"2","NumberOfPitStops":1}})", ""},
      {"two, one and none",
       R"({"1":{"Position":"1","NumberOfPitStops":2},"2":{"Position":"2","NumberOfPitStops":1},"3":{"Position":"3","NumberOfPitStops":1},)"
       R"("4":{"Position":"4"},"5":{"Position":"5","NumberOfPitStops":3,"Retired":true,"NumberOfLaps":0}})",
       "Stops, finishers: 1 \xc3\x97 2 stops, 2 \xc3\x97 1 stop, 1 no stop"},
  };
  for (const Row& row : rows) {
    Race r;
    r.cars = {"1", "2", "3", "4", "5"};
    r.lines = row.lines;
    r.laps = {lap("1", 1, 100000, 90.0)};
    EXPECT_EQ(fact(r.run(), "Stops, finishers"), row.want) << row.name;
  }
}

// Six laps per car: a slow first lap and five clean laps at `pace`.
void stint(laps::Laps& lf, const std::string& n, double pace, int clean = 5) {
  for (int k = 1; k <= 6; ++k) {
    laps::Lap l = lap(n, k, 100000 * k, k == 1 ? 100.0 : pace);
    l.clean = k == 1 || k - 1 <= clean;
    l.position = n == "1" ? 1 : 2;
    lf.push_back(l);
  }
}

TEST(RacePart, RacePace) {
  const std::string lines = R"({"1":{"Position":"1","NumberOfLaps":6},"2":{"Position":"2","NumberOfLaps":6,"GapToLeader":"+1"},"3":{"Position":"3"}})";
  {  // The winner has the best pace: the margin to the second.
    Race r{{"1", "2", "3"}, lines};
    stint(r.laps, "1", 91.0);
    stint(r.laps, "2", 91.234);
    stint(r.laps, "3", 80.0, 4);  // four clean laps after the first: no pace row
    Summary s = r.run();
    EXPECT_EQ(dump(at(s.first, "pace")),
              R"([{"n":"1","mean":91.0,"median":91.0,"sd":0.0,"laps":5,"gap":0.0},{"n":"2","mean":91.234,"median":91.234,"sd":0.0,"laps":5,"gap":0.234}])");
    EXPECT_EQ(fact(s, "Best race pace"), "Best race pace: {1}, 0.234 s/lap, ahead of {2}");
    EXPECT_EQ(fact(s, "Laps led"), "Laps led: {1}, 6 of 6");
  }
  {  // The best pace finished second: the form naming the place.
    Race r{{"1", "2"}, lines};
    stint(r.laps, "1", 91.5);
    stint(r.laps, "2", 91.0);
    EXPECT_EQ(fact(r.run(), "Best race pace"), "Best race pace: {2}, 1:31.000, finished P2");
  }
}

TEST(RacePart, PlacesGainedAndLost) {
  struct Row {
    const char* name;
    std::string app;
    const char* gained;
    const char* lost;
  } rows[] = {
      {"two at +5: tied, the better placed", R"({"1":{"GridPos":"1"},"2":{"GridPos":"7"},"3":{"GridPos":"8"},"4":{"GridPos":"2"}})",
       "Most places gained (tied): {2}, +5, P7 to P2", ""},
      {"a loss of two: no sentence", R"({"1":{"GridPos":"1"},"2":{"GridPos":"3"},"3":{"GridPos":"2"},"4":{"GridPos":"2"}})",
       "Most places gained: {2}, +1, P3 to P2", ""},
      {"a loss of three", R"({"1":{"GridPos":"2"},"2":{"GridPos":"1"},"3":{"GridPos":"3"},"4":{"GridPos":"1"}})",
       "Most places gained: {1}, +1, P2 to P1", "Most places lost: {4}, \xe2\x88\x92" "3, P1 to P4"},
  };
  for (const Row& row : rows) {
    Race r;
    r.cars = {"1", "2", "3", "4"};
    r.lines = R"({"1":{"Position":"1"},"2":{"Position":"2"},"3":{"Position":"3"},"4":{"Position":"4"}})";
    r.app = row.app;
    Summary s = r.run();
    EXPECT_EQ(fact(s, "Most places gained"), row.gained) << row.name;
    EXPECT_EQ(fact(s, "Most places lost"), row.lost) << row.name;
  }
}

// Decisions still to come make the classification provisional, and mark the facts they could
// change: four cars, the winner's last lap ending at 600 s; car 4 fell from pole to last.
TEST(RacePart, ProvisionalWhileDecisionsAwait) {
  const std::string after_race = "FIA STEWARDS: INCIDENT INVOLVING CAR 3 (CCC) WILL BE INVESTIGATED AFTER THE RACE - CAUSING A COLLISION";
  const std::string penalty_2 = "FIA STEWARDS: 5 SECOND TIME PENALTY FOR CAR 2 (BBB) - CAUSING A COLLISION";
  const std::string lines = R"({"1":{"Position":"1"},"2":{"Position":"2","GapToLeader":"+1"},"3":{"Position":"3"},"4":{"Position":"4"}})";
  const std::string retired = R"({"1":{"Position":"1"},"2":{"Position":"2","GapToLeader":"+1"},"3":{"Position":"3"},"4":{"Position":"4","Retired":true}})";
  const std::string p = " (provisional)";
  struct Row {
    const char* name;
    Timed messages;
    const char* pending;
    bool provisional, winner, gained, lost;  // the classification's flag; the facts with the mark
    std::string lines;
  } rows[] = {
      {"no stewards", {}, "[false,false,false,false]", false, false, false, false, lines},
      {"third investigated after the race: the last car could rise", {{300000, after_race}}, "[false,false,true,false]", true,
       false, false, true, lines},
      {"the investigation closed",
       {{300000, after_race}, {700000, "FIA STEWARDS: INCIDENT INVOLVING CAR 3 (CCC) REVIEWED NO FURTHER ACTION - CAUSING A COLLISION"}},
       "[false,false,false,false]", false, false, false, false, lines},
      {"still under investigation at the end",
       {{300000, "FIA STEWARDS: INCIDENT INVOLVING CAR 3 (CCC) UNDER INVESTIGATION - CAUSING A COLLISION"}},
       "[false,false,true,false]", true, false, false, true, lines},
      {"second penalised after the flag: third could tie the winner's gain", {{650000, penalty_2}}, "[false,true,false,false]",
       true, true, true, true, lines},
      {"a penalty during the race is in the order already", {{300000, penalty_2}}, "[false,false,false,false]", false, false,
       false, false, lines},
      {"a grid penalty is for the next race",
       {{650000, "FIA STEWARDS: 3 PLACE GRID PENALTY FOR CAR 2 (BBB) - CAUSING A COLLISION"}}, "[false,false,false,false]", false,
       false, false, false, lines},
      {"the last car penalised moves nobody",
       {{650000, "FIA STEWARDS: 5 SECOND TIME PENALTY FOR CAR 4 (DDD) - CAUSING A COLLISION"}}, "[false,false,false,true]", true,
       false, false, false, lines},
      {"a retired car investigated is no classified car",
       {{300000, "FIA STEWARDS: INCIDENT INVOLVING CAR 4 (DDD) WILL BE INVESTIGATED AFTER THE RACE - CAUSING A COLLISION"}},
       "[false,false,false,true]", false, false, false, false, retired},
  };
  for (const Row& row : rows) {
    Race r{{"1", "2", "3", "4"}, row.lines};
    r.app = R"({"1":{"GridPos":"3"},"2":{"GridPos":"2"},"3":{"GridPos":"4"},"4":{"GridPos":"1"}})";
    for (const char* n : {"1", "2", "3", "4"}) stint(r.laps, n, 91.0);
    r.messages = row.messages;
    Summary s = r.run();
    EXPECT_EQ(column(s, "pending"), row.pending) << row.name;
    EXPECT_EQ(at(s.first, "provisional"), json::Value(row.provisional)) << row.name;
    EXPECT_EQ(fact(s, "Winner"), "Winner: {1}, 1.000 s, ahead of {2}, from P3" + (row.winner ? p : "")) << row.name;
    EXPECT_EQ(fact(s, "Most places gained"), "Most places gained: {1}, +2, P3 to P1" + (row.gained ? p : "")) << row.name;
    // A retired car's places count for none.
    if (row.lines == lines) {
      EXPECT_EQ(fact(s, "Most places lost"), "Most places lost: {4}, \xe2\x88\x92" "3, P1 to P4" + (row.lost ? p : "")) << row.name;
    }
  }
}

TEST(RacePart, OvertakesNeutralisationAndDegradation) {
  Race r;
  r.cars = {"1", "2", "3"};
  r.lines = R"({"1":{"Position":"1"},"2":{"Position":"2"},"3":{"Position":"3"}})";
  // Counts as texts, missing, non-finite (1 each), a list as an object.
  r.overtakes = R"({"2":[{"count":"2"}],"10":{"1":5,"0":{"count":"inf"}}})";
  EXPECT_EQ(column(r.run(), "overtakes"), "[null,2,null]");
  EXPECT_FALSE(has_fact(r.run(), "Most overtakes")) << "2 at most";
  r.overtakes = R"({"3":[{"count":3}],"2":[{"count":"3"}]})";
  EXPECT_EQ(fact(r.run(), "Most overtakes"), "Most overtakes: {2}, 3") << "equal counts: the smaller number text";

  EXPECT_FALSE(has_fact(r.run(), "Neutralised")) << "no track status at all";
  r.status = {{0, "1"}, {10, "2"}};
  EXPECT_EQ(fact(r.run(), "Neutralised"), "Neutralised: none, no SC, VSC or red flag");
  r.status = {{0, "5"}, {10, "1"}, {20, "5"}, {30, "4"}, {40, "1"}, {50, "6"}};
  EXPECT_EQ(fact(r.run(), "Neutralised"), "Neutralised: 2 red flags, 1 SC, 1 VSC");

  // Degradation: a compound's median over its stints; two stints never make the sentence.
  auto slope = [](laps::Laps& lf, const std::string& n, int64_t stint, std::string compound, double per_lap) {
    for (int64_t a = 1; a <= 6; ++a) {
      laps::Lap l = lap(n, stint * 10 + a, (stint * 10 + a) * 100000, 90.0 + per_lap * static_cast<double>(a));
      l.stint = stint;
      l.tyre_age = a;
      l.compound = compound;
      l.clean = true;
      lf.push_back(l);
    }
  };
  Race d;
  d.cars = {"1", "2"};
  d.lines = R"({"1":{"Position":"1"},"2":{"Position":"2"}})";
  slope(d.laps, "1", 1, "SOFT", 0.1);
  slope(d.laps, "2", 1, "SOFT", 0.3);
  slope(d.laps, "1", 2, "HARD", 0.5);
  EXPECT_FALSE(has_fact(d.run(), "Highest degradation"));
  slope(d.laps, "2", 2, "SOFT", 0.2);
  Summary s = d.run();
  // The fuel effect: 0.035 s/kg x 90.7 s (the median clean lap) / 90 x 70 kg / 26 laps = 0.095 s per
  // lap, added back on each lap, so each slope is 0.095 steeper: SOFT's median of 0.195, 0.395, 0.295.
  // The stint model gives each stint the same (the stints of one spell share its laps), and a
  // stint it fits has its figure, not a second one.
  EXPECT_EQ(at(s.first, "fuel_s_per_lap"), json::Value(0.095));
  EXPECT_EQ(dump(at(s.first, "deg")), R"([{"compound":"HARD","deg":0.595,"stints":1},{"compound":"SOFT","deg":0.295,"stints":3}])");
  EXPECT_EQ(fact(s, "Highest degradation"), "Highest degradation: +0.295 s/lap, Soft, fuel-corrected");
}

// A stint the stint model fits carries the model's degradation in the recap, as in the stints
// table: over the synthetic race (the field's laps and the fuel line) every fitted stint's "deg"
// is the model's slope to 3 decimals, where the stint's own fuel-corrected line differs.
TEST(RacePart, StintsCarryTheModelsDegradation) {
  const testing_race::RaceTruth truth = testing_race::simulate({.seed = 6, .sigma_s = 0.1});
  Race r;
  r.cars = truth.drivers;
  json::Object lines;
  for (size_t i = 0; i < truth.drivers.size(); ++i)
    lines.push_back(truth.drivers[i], json::Value(json::Object{{"Position", json::Value(std::to_string(i + 1))},
                                                               {"NumberOfLaps", json::Value(int64_t{57})}}));
  r.lines = dump(json::Value(std::move(lines)));
  r.laps = testing_race::lap_facts(truth);
  const Summary s = r.run();
  const double f = at(s.first, "fuel_s_per_lap").number();
  auto fit = packs::pace::stint_model(r.laps, fuel::for_session(r.laps, obj(R"({"Type":"Race"})"), 57).s_per_lap);
  ASSERT_TRUE(fit && *fit);
  EXPECT_EQ((*fit)->fuel_s_per_lap, f) << "the recap's fuel is the session's";
  std::map<std::pair<std::string, int64_t>, double> model;
  for (const auto& st : (*fit)->stints) model[{st.driver, st.stint}] = st.deg_s_per_lap;
  size_t checked = 0;
  for (const json::Value& row : at(s.first, "classification").as_arr())
    for (const json::Value& st : at(row, "stints").as_arr()) {
      auto it = model.find({at(row, "n").as_str(), static_cast<int64_t>(at(st, "n").number())});
      if (it == model.end()) continue;
      ++checked;
      EXPECT_EQ(at(st, "deg"), json::Value(py::round(it->second, 3))) << at(row, "n").as_str();
    }
  EXPECT_GT(checked, 30u);
}

TEST(RacePart, FastestLapAndRaceTime) {
  Race r;
  r.cars = {"1", "2"};
  r.lines = R"({"1":{"Position":"1"},"2":{"Position":"2"}})";
  laps::Lap first = lap("1", 1, 60000, 50.0);  // lap 1 never counts
  laps::Lap fast = lap("2", 53, 3492034 + 10000, 91.456);
  fast.compound = "HARD";
  fast.tyre_age = 12;
  laps::Lap last = lap("1", 58, 3492034 + 10000, 95.0);
  r.laps = {first, fast, last};
  Summary s = r.run();
  EXPECT_EQ(fact(s, "Fastest lap"), "Fastest lap: {2}, 1:31.456, lap 53, Hard, 12 laps old");
  EXPECT_EQ(dump(at(s.first, "fastest")), R"({"n":"2","lap":53,"time":91.456})");
  EXPECT_EQ(at(s.first, "time_text"), json::Value("58:12.034"));
  EXPECT_EQ(at(s.first, "classification", 0, "time"), json::Value(3492.034));
  r.laps[1].compound.reset();
  r.laps[1].tyre_age.reset();
  EXPECT_EQ(fact(r.run(), "Fastest lap"), "Fastest lap: {2}, 1:31.456, lap 53, tyre unknown");
}

// The winner's time from the start signal to his finish: three 100 s laps from the "Started"
// status at 1000 s (16:28:05 UTC by race control's stamps, 12:28:05 local) to 1300 s.
TEST(RacePart, RaceTimeFromTheStartSignalToTheFinish) {
  const int64_t base = *clock::feed_ms("2030-01-01T16:28:05.000Z") - 1000000;
  const Timed start_1228 = {{900000, "SPRINT WILL START AT 12:25"}, {950000, "CORRECTION: SPRINT WILL START AT 12:28"}};
  struct Row {
    const char* name;
    Timed status, messages;
    std::optional<int64_t> stamp_base;
    double time;
    const char* text;
  } rows[] = {
      {"the laps alone", {}, {}, base, 300.0, "5:00.000"},
      {"Finished a little before the last lap's message", {{1299850, "Finished"}}, {}, base, 299.85, "4:59.850"},
      {"a Finished long after the last lap (a race ended under a red flag)", {{1400000, "Finished"}}, {}, base, 300.0, "5:00.000"},
      {"started behind the safety car at the announced 12:28, the status 5 s late", {}, start_1228, base, 305.0, "5:05.000"},
      {"both", {{1299850, "Finished"}}, start_1228, base, 304.85, "5:04.850"},
      {"12:25 only: the status minutes after it, a standing start later", {}, {{900000, "SPRINT WILL START AT 12:25"}}, base, 300.0,
       "5:00.000"},
      {"an announced time after the status", {}, {{900000, "SPRINT WILL START AT 12:29"}}, base, 300.0, "5:00.000"},
      {"a formation lap's time is no start's", {}, {{900000, "FORMATION LAP WILL START AT 12:28"}}, base, 300.0, "5:00.000"},
      {"announced after the start", {}, {{1100000, "RACE WILL RESUME AT 12:28"}}, base, 300.0, "5:00.000"},
      {"no stamps to read the time of day by", {}, start_1228, std::nullopt, 300.0, "5:00.000"},
  };
  for (const Row& row : rows) {
    Race r;
    r.cars = {"1", "2"};
    r.lines = R"({"1":{"Position":"1"},"2":{"Position":"2"}})";
    for (int64_t k = 1; k <= 3; ++k) r.laps.push_back(lap("1", k, 1000000 + 100000 * k, 100.0));
    r.info = R"({"Name":"Sprint","Type":"Race","StartDate":"2030-01-01T12:00:00","GmtOffset":"-04:00:00"})";
    r.session_status = row.status;
    r.messages = row.messages;
    r.stamp_base = row.stamp_base;
    Summary s = r.run();
    EXPECT_EQ(at(s.first, "classification", 0, "time"), json::Value(row.time)) << row.name;
    EXPECT_EQ(at(s.first, "time_text"), json::Value(row.text)) << row.name;
  }
}

TEST(RecapText, RoundingAndSigns) {
  struct Lap {
    double s;
    const char* text;
  } laps_[] = {{59.123, "59.123"}, {91.456, "1:31.456"}, {59.9996, "1:00.000"}, {59.9994, "59.999"},
               {0.0005, "0.001"},  {3600.0, "60:00.000"}};
  for (const Lap& l : laps_) EXPECT_EQ(lap_time_text(l.s), l.text) << l.s;
  struct Span {
    double ms;
    const char* text;
  } spans[] = {{3492034, "58:12.034"}, {5525100, "1:32:05.100"}, {59500, "0:59.500"}, {3599999.5, "1:00:00.000"}};
  for (const Span& s : spans) EXPECT_EQ(race_time_text(s.ms), s.text) << s.ms;
  // Three decimals on the exact binary value, ties to even: 0.0625 is exact, 0.0375 just below.
  EXPECT_EQ(seconds_text(0.672), "0.672 s");
  EXPECT_EQ(seconds_text(0.0625), "0.062 s");
  EXPECT_EQ(seconds_text(0.0375), "0.037 s");
  EXPECT_EQ(compound_title("INTERMEDIATE"), "Inters");
  EXPECT_EQ(compound_title("SOFT"), "Soft");
  EXPECT_EQ(compound_title("wet"), "Wet");
  EXPECT_EQ(driver_ref("44"), "{44}");
}

// A fact for the terminal: every "{N}" becomes the code the recap's driver list gives N, the
// number itself when it gives none; anything else in braces stays as it is.
TEST(RecapText, NamedFacts) {
  auto recap = json::parse(R"({"drivers": [{"n": "44", "tla": "HAM"}, {"n": "7", "tla": ""}, {"n": "1", "tla": null},
                                           {"n": "16", "tla": "LEC"}]})");
  ASSERT_TRUE(recap);
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Winner: {44}, 2.460 s, ahead of {16}", "Winner: HAM, 2.460 s, ahead of LEC"},
      {"{7} and {1}: no code", "7 and 1: no code"},
      {"{99} is not in the list", "99 is not in the list"},
      {"{44}{16}", "HAMLEC"},
      {"plain text", "plain text"},
      {"{} {x} {4a} {{44}} {44", "{} {x} {4a} {HAM} {44"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(named(c.text, *recap), c.want) << c.text;
  EXPECT_EQ(named("{44}", json::Value(json::Object{})), "44");
}

// Topic values of unexpected kinds never fail the summary and never put NaN in the recap.
TEST(RacePart, UnexpectedKindsReadAsNull) {
  Race r;
  r.cars = {"1", "2", "3"};
  r.lines = R"({"1":{"Position":1e300,"NumberOfLaps":"abc","Retired":"true"},"2":{"Position":"2","GapToLeader":"inf","NumberOfPitStops":[1]},)"
            R"("3":{"Position":-1e300,"GapToLeader":"+nan","Stopped":1}})";
  r.app = R"({"1":{"GridPos":"0"},"2":{"GridPos":[2]},"3":{"GridPos":"-4"}})";
  r.pits = R"({"1":5,"2":{"0":{"PitStop":{"Lap":"x","PitStopTime":"nan","PitLaneTime":"inf"}}},"3":[{"PitStop":[1]}]})";
  r.overtakes = R"([1,2])";
  laps::Lap nan_lap = lap("1", 2, 100000, std::nan(""));
  nan_lap.clean = true;
  r.laps = {lap("1", 3, 200000, 90.0), nan_lap};
  Summary s = r.run();
  EXPECT_EQ(column(s, "n"), R"(["2","1","3"])") << "positions beyond 32 bits read as none";
  EXPECT_EQ(column(s, "pos"), "[2,2,3]");
  EXPECT_EQ(column(s, "status"), R"(["finished","finished","finished"])");
  EXPECT_EQ(column(s, "gap_s"), "[null,null,null]");
  EXPECT_EQ(column(s, "grid"), "[null,null,null]");
  EXPECT_EQ(column(s, "best"), "[null,90.0,null]");
  json::Object o;
  o.push_back("race", s.first);
  std::string written = text(json::Value(std::move(o)));
  EXPECT_EQ(written.find("NaN"), std::string::npos);
  EXPECT_EQ(written.find("Infinity"), std::string::npos);
  EXPECT_TRUE(json::parse(written));
  // Lists where objects belong: no rows at all, no failure.
  Race lists;
  lists.cars = {"1"};
  lists.lines = "[1,2]";
  lists.pits = "[]";
  Summary empty = lists.run();
  EXPECT_EQ(dump(at(empty.first, "classification")), "[]");
  EXPECT_EQ(at(empty.first, "time_text"), json::Value());
}

}  // namespace
}  // namespace kvt::recap
