// The stewards' section: cases by driver and reason in lower case, their latest state in the
// place of the first report, penalties that a later status does not undo, track-limits counts,
// and the empty section when race control is not cached.
#include <gtest/gtest.h>

#include "numerics/pyjson.h"
#include "recap/recapcar.h"
#include "tables/events.h"
#include "recap_fixture.h"
#include "testing/testing.h"

namespace kvt::recapcar {
namespace {

// Turns steward events into the section's compact JSON and compares the text with an expected
// string. One test builds its events by hand through ev, two get them from message texts through
// events::parse_rcm and set the lap themselves, and the last asks for the section of a cached
// session. In the first three, the order of the events in the vector stands for their order of
// arrival, so it settles which report opens a case and which state is the latest. The real races
// also run cases() over the same events, because the JSON has no key for whether a case is open.
events::Event ev(std::string kind, std::optional<std::string> driver, std::optional<std::string> detail,
                 std::optional<std::string> reason, std::optional<int64_t> lap) {
  // Only the five given fields are set, so a hand-made row rests on these values and on the order
  // of its events in the vector.
  events::Event e;
  e.kind = std::move(kind);
  e.driver = std::move(driver);
  e.detail = std::move(detail);
  e.reason = std::move(reason);
  e.lap = lap;
  return e;
}

// Comparing text instead of JSON values also pins the key order and the difference between null
// and an empty string. The counts {"55":3,"7":1} must come in first-offence order, and the same
// numbers with 7 first would fail.
std::string dump(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

// The rows fix which lap a case shows. A later incident status keeps the first lap: laps 12 and 14
// give 12. A penalty brings its own lap: noted on 14 and penalised on 15 gives 15, though the
// entry stays where the first report put it. If the first report had no lap, the next one fills
// it, so null and then 9 gives 9.
TEST(Stewards, CasesAndCounts) {
  struct Row {
    const char* name;
    // Missing values are not treated alike. A penalty without detail, reason and lap still makes
    // an entry, with "what" and "lap" null but "why" an empty string. An event without a driver
    // makes no entry.
    events::Events events;
    // A plain C string is enough here because dump returns a std::string, so EXPECT_EQ compares
    // characters. With a const char* on both sides it would compare pointers.
    const char* want;
  } rows[] = {
      {"nothing", {}, R"({"calls":[],"limits":{}})"},
      {"a penalty for two cars: one entry each",
       {ev("penalty", "1", "5 SECOND TIME PENALTY", "CAUSING A COLLISION", 10),
        ev("penalty", "44", "5 SECOND TIME PENALTY", "CAUSING A COLLISION", 10)},
       R"({"calls":[{"n":"1","kind":"penalty","what":"5 second time penalty","why":"causing a collision","lap":10},)"
       R"({"n":"44","kind":"penalty","what":"5 second time penalty","why":"causing a collision","lap":10}],"limits":{}})"},
      {"an investigation ended without action keeps its first lap",
       {ev("incident", "4", "under investigation", "Leaving the track", 12),
        ev("incident", "4", "no further action", "LEAVING THE TRACK", 14)},
       R"({"calls":[{"n":"4","kind":"incident","what":"no further action","why":"leaving the track","lap":12}],"limits":{}})"},
      {"noted, investigated, penalised: one penalty in the first place; a later status does not undo it",
       {ev("incident", "1", "noted", "UNSAFE RELEASE", 14), ev("incident", "12", "noted", "UNSAFE RELEASE", 14),
        ev("incident", "1", "under investigation", "UNSAFE RELEASE", 15),
        ev("penalty", "1", "10 SECOND TIME PENALTY", "UNSAFE RELEASE", 15),
        ev("incident", "1", "no further action", "UNSAFE RELEASE", 16)},
       R"({"calls":[{"n":"1","kind":"penalty","what":"10 second time penalty","why":"unsafe release","lap":15},)"
       R"({"n":"12","kind":"incident","what":"noted","why":"unsafe release","lap":14}],"limits":{}})"},
      {"another reason is another case; served penalties, other kinds and driverless events change nothing",
       {ev("penalty", "1", "DRIVE THROUGH PENALTY", "SPEEDING IN THE PIT LANE", 3),
        ev("penalty_served", "1", "DRIVE THROUGH PENALTY", "SPEEDING IN THE PIT LANE", 5),
        ev("penalty", "1", std::nullopt, std::nullopt, std::nullopt), ev("incident", std::nullopt, "noted", "X", 1),
        ev("flag", "1", "yellow", "X", 1)},
       R"({"calls":[{"n":"1","kind":"penalty","what":"drive through penalty","why":"speeding in the pit lane","lap":3},)"
       R"({"n":"1","kind":"penalty","what":null,"why":"","lap":null}],"limits":{}})"},
      {"an incident without a lap takes the later one's",
       {ev("incident", "7", "noted", "X", std::nullopt), ev("incident", "7", "under investigation", "X", 9)},
       R"({"calls":[{"n":"7","kind":"incident","what":"under investigation","why":"x","lap":9}],"limits":{}})"},
      {"track limits counted per driver in first-offence order",
       {ev("track_limits", "55", "time deleted", std::nullopt, 2), ev("track_limits", "7", "lap deleted", std::nullopt, 3),
        ev("track_limits", "55", "time deleted", std::nullopt, 5), ev("track_limits", "55", "time deleted", std::nullopt, 9)},
       R"({"calls":[],"limits":{"55":3,"7":1}})"},
  };
  // EXPECT_EQ does not stop the test, so one run reports each row that fails, and the name tells
  // which.
  for (const Row& r : rows) EXPECT_EQ(dump(stewards_of(r.events)), r.want) << r.name;
}

// Real race-control texts of a sprint, parsed as the session tables parse them: decisions after
// the sprint, a decision without a reason (its cars kept, "why" empty) and a car list with a run
// of spaces all reach the section.
TEST(Stewards, FromSprintRaceControlTexts) {
  // The order matters: the first and last texts concern car 16 with the same reason, and two
  // messages about other cars stand between them. This shows that the penalty goes back to the
  // first entry instead of being added at the end.
  const char* texts[] = {
      "FIA STEWARDS: INCIDENT INVOLVING CAR 16 (LEC) WILL BE INVESTIGATED AFTER THE SPRINT - UNSAFE CONDITION",
      "FIA STEWARDS: TURN 6 INCIDENT INVOLVING CARS 87 (BEA) AND 31 (OCO) WILL BE INVESTIGATED AFTER THE RACE",
      "FIA STEWARDS: TURN 1 INCIDENT INVOLVING CARS 27 (HUL)  AND 35 (SIR) UNDER INVESTIGATION - CAUSING A COLLISION",
      "FIA STEWARDS: 5 SECOND TIME PENALTY FOR CAR 16 (LEC) - UNSAFE CONDITION",
  };
  events::Events all;
  // Counting from 3 gives the four messages laps 3, 4, 5 and 6, so the lap in the result tells
  // which message it came from.
  int64_t lap = 3;
  for (const char* t : texts) {
    // One message can give several events, one for each car it lists: the second text gives one
    // for 87 and one for 31.
    for (events::Event& e : events::parse_rcm(0, json::Value(json::Object{{"Message", t}}))) {
      // The lap must be set before the move in the next line, since e is moved from after that.
      e.lap = lap;
      all.push_back(std::move(e));
    }
    // The lap advances once per message, outside the inner loop, so the cars of one message share
    // a lap.
    ++lap;
  }
  // Four messages give five entries. Car 16 opens on lap 3 and is penalised on lap 6, so it stands
  // first with lap 6. Cars 87 and 31 follow with lap 4, then 27 and 35 with lap 5. The state ends
  // at "after", whether the text goes on with the sprint or the race.
  EXPECT_EQ(dump(stewards_of(all)),
            R"({"calls":[{"n":"16","kind":"penalty","what":"5 second time penalty","why":"unsafe condition","lap":6},)"
            R"({"n":"87","kind":"incident","what":"will be investigated after","why":"","lap":4},)"
            R"({"n":"31","kind":"incident","what":"will be investigated after","why":"","lap":4},)"
            R"({"n":"27","kind":"incident","what":"under investigation","why":"causing a collision","lap":5},)"
            R"({"n":"35","kind":"incident","what":"under investigation","why":"causing a collision","lap":5}],"limits":{}})");
}

// The stewards' texts of three races as their RaceControlMessages carry them, each with the
// leader's lap the feed gives it: the 2020 Italian race (penalties without the stewards' prefix,
// a car in two reasonless incidents of one corner on laps 1 and 2, one closed as needing no
// investigation and one ending in a penalty), the 2020 Portuguese race (a reason given only when
// the investigation opens, penalties of one car for two offences, an incident left to after the
// race whose second report lists its cars the other way round) and the 2025 Miami sprint (a
// corrected reason, a penalty for one car of a two-car incident, decisions left to after the
// sprint). Each case's latest state and whether it is still open at the end.
TEST(Stewards, RealRacesCaseByCase) {
  // Driver and reason alone do not separate these cases. In the Italian race car 23 has two
  // incidents without a reason, one with car 10 and one with car 8. The message on lap 4 naming 10
  // and 23 closes the first, although it lists the cars in the other order. The penalty on lap 8
  // then lands in the second and brings its reason along, so car 23 has two entries and not three.
  struct Row {
    const char* name;
    // Each pair is the leader's lap and the message text. That lap is the one expected in the
    // result, even where the text names another: "LAP1, TURN 1" sent on lap 2 gives lap 2.
    std::vector<std::pair<int64_t, const char*>> texts;
    // A reason that arrives late joins the case already there: in the Portuguese race cars 4 and
    // 18 are noted without one on lap 19, and "causing a collision" fills it in. In the sprint,
    // the correction for car 23 replaces the reason, leaving one entry. Penalties for track limits
    // are calls and add nothing to "limits", which counts track_limits events.
    const char* calls;
    // Car numbers in case order. This cannot be read off "what": in the Italian race car 8 still
    // shows "under investigation", yet it is not open, as car 23 of the same incident was
    // penalised. Car 4 in the Portuguese race and car 12 in the sprint are alike.
    std::vector<std::string> open;
  } rows[] = {
      {"2020 Italian Grand Prix",
       {{2, "LAP1, TURN 1 INCIDENT INVOLVING CARS 23 (ALB) AND 10 (GAS) NOTED"},
        {4, "LAP2, TURN 1 INCIDENT INVOLVING CARS 23 (ALB) AND 8 (GRO) NOTED"},
        {4, "TURN 1 INCIDENT INVOLVING CARS 10 (GAS) AND 23 (ALB) - NO INVESTIGATION NECESSARY"},
        {5, "TURN 1 INCIDENT INVOLVING CARS 8 (GRO) AND 23 (ALB) UNDER INVESTIGATION"},
        {8, "5 SECOND TIME PENALTY FOR CAR 23 (ALB) - FAILING TO LEAVE A CAR WIDTH TO THE EDGE OF THE TRACK"},
        {21, "INCIDENT INVOLVING CARS 44 (HAM) AND 99 (GIO) UNDER INVESTIGATION - ENTERING THE PIT LANE WHEN CLOSED"},
        {25, "CORRECTION: INCIDENT INVOLVING CARS 44 (HAM) AND 99 (GIO) UNDER INVESTIGATION - ENTERING THE PIT LANE WHEN CLOSED"},
        {25, "10 SECOND STOP/GO PENALTY FOR CAR 99 (GIO) - ENTERING THE PIT LANE WHEN CLOSED"},
        {27, "10 SECOND STOP/GO PENALTY FOR CAR 44 (HAM) - ENTERING THE PIT LANE WHEN CLOSED"},
        {27, "INCIDENT INVOLVING CAR 4 (NOR) UNDER INVESTIGATION - DRIVING UNNECESSARILY SLOWING WHEN ENTERING PIT LANE"},
        {27, "TURN 1 INCIDENT INVOLVING CARS 11 (PER) AND 33 (VER) NOTED"},
        {27, "INCIDENT INVOLVING CAR 4 (NOR) - NO FURTHER ACTION "},
        {28, "TURN 1 INCIDENT INVOLVING CARS 11 (PER) AND 33 (VER) UNDER INVESTIGATION"},
        {30, "TURN 1 INCIDENT INVOLVING CARS 11 (PER) AND 33 (VER) - NO FURTHER ACTION "}},
       R"({"calls":[{"n":"23","kind":"incident","what":"no investigation necessary","why":"","lap":2},)"
       R"({"n":"10","kind":"incident","what":"no investigation necessary","why":"","lap":2},)"
       R"({"n":"23","kind":"penalty","what":"5 second time penalty","why":"failing to leave a car width to the edge of the track","lap":8},)"
       R"({"n":"8","kind":"incident","what":"under investigation","why":"","lap":4},)"
       R"({"n":"44","kind":"penalty","what":"10 second stop/go penalty","why":"entering the pit lane when closed","lap":27},)"
       R"({"n":"99","kind":"penalty","what":"10 second stop/go penalty","why":"entering the pit lane when closed","lap":25},)"
       R"({"n":"4","kind":"incident","what":"no further action","why":"driving unnecessarily slowing when entering pit lane","lap":27},)"
       R"({"n":"11","kind":"incident","what":"no further action","why":"","lap":27},)"
       R"({"n":"33","kind":"incident","what":"no further action","why":"","lap":27}],"limits":{}})",
       {}},
      {"2020 Portuguese Grand Prix",
       {{3, "TURN 4 INCIDENT INVOLVING CARS 11 (PER) AND 33 (VER) NOTED"},
        {6, "TURN 4 INCIDENT INVOLVING CARS 11 (PER) AND 33 (VER) - NO INVESTIGATION NECESSARY"},
        {19, "TURN 1 INCIDENT INVOLVING CARS 4 (NOR) AND 18 (STR) NOTED"},
        {19, "TURN 1 INCIDENT INVOLVING CARS 4 (NOR) AND 18 (STR) UNDER INVESTIGATION - CAUSING A COLLISION"},
        {24, "5 SECOND TIME PENALTY FOR CAR 18 (STR) - CAUSING A COLLISION"},
        {30, "5 SECOND TIME PENALTY FOR CAR 18 (STR) - TRACK LIMITS"},
        {41, "5 SECOND TIME PENALTY FOR CAR 8 (GRO) - TRACK LIMITS"},
        {45, "INCIDENT INVOLVING CAR 26 (KVY) UNDER INVESTIGATION - IGNORING BLUE FLAGS"},
        {49, "INCIDENT INVOLVING CAR 26 (KVY) - NO FURTHER ACTION "},
        {55, "5 SECOND TIME PENALTY FOR CAR 26 (KVY) - TRACK LIMITS"},
        {64, "TURN 1 INCIDENT INVOLVING CARS 11 (PER) AND 10 (GAS) NOTED"},
        {66, "TURN 1 INCIDENT INVOLVING CARS 10 (GAS) AND 11 (PER) WILL BE INVESTIGATED AFTER THE RACE"}},
       R"({"calls":[{"n":"11","kind":"incident","what":"no investigation necessary","why":"","lap":3},)"
       R"({"n":"33","kind":"incident","what":"no investigation necessary","why":"","lap":3},)"
       R"({"n":"4","kind":"incident","what":"under investigation","why":"causing a collision","lap":19},)"
       R"({"n":"18","kind":"penalty","what":"5 second time penalty","why":"causing a collision","lap":24},)"
       R"({"n":"18","kind":"penalty","what":"5 second time penalty","why":"track limits","lap":30},)"
       R"({"n":"8","kind":"penalty","what":"5 second time penalty","why":"track limits","lap":41},)"
       R"({"n":"26","kind":"incident","what":"no further action","why":"ignoring blue flags","lap":45},)"
       R"({"n":"26","kind":"penalty","what":"5 second time penalty","why":"track limits","lap":55},)"
       R"({"n":"11","kind":"incident","what":"will be investigated after","why":"","lap":64},)"
       R"({"n":"10","kind":"incident","what":"will be investigated after","why":"","lap":64}],"limits":{}})",
       {"11", "10"}},
      {"2025 Miami sprint",
       {{1, "INCIDENT INVOLVING CAR 16 (LEC) NOTED - UNSAFE CONDITION"},
        {1, "FIA STEWARDS: INCIDENT INVOLVING CAR 16 (LEC) WILL BE INVESTIGATED AFTER THE SPRINT - UNSAFE CONDITION"},
        {5, "LAP 1 TURN 1 INCIDENT INVOLVING CARS 12 (ANT) AND 81 (PIA) NOTED"},
        {6, "FIA STEWARDS: LAP 1 TURN 1 INCIDENT INVOLVING CARS 12 (ANT) AND 81 (PIA) REVIEWED NO FURTHER INVESTIGATION"},
        {6, "INCIDENT INVOLVING CAR 1 (VER) NOTED - FALSE START - OUT OF POSITION"},
        {7, "FIA STEWARDS: INCIDENT INVOLVING CAR 1 (VER) REVIEWED NO FURTHER INVESTIGATION - FALSE START - OUT OF POSITION"},
        {14, "PIT LANE INCIDENT INVOLVING CARS 1 (VER) AND 12 (ANT) NOTED - UNSAFE RELEASE"},
        {15, "FIA STEWARDS: PIT LANE INCIDENT INVOLVING CARS 1 (VER) AND 12 (ANT) UNDER INVESTIGATION - UNSAFE RELEASE"},
        {15, "FIA STEWARDS: 10 SECOND TIME PENALTY FOR CAR 1 (VER) - UNSAFE RELEASE"},
        {16, "TURN 12 INCIDENT INVOLVING CARS 30 (LAW) AND 14 (ALO) NOTED - CAUSING A COLLISION"},
        {17, "FIA STEWARDS: TURN 12 INCIDENT INVOLVING CARS 30 (LAW) AND 14 (ALO) WILL BE INVESTIGATED AFTER THE SPRINT - CAUSING A COLLISION"},
        {18, "PIT LANE INCIDENT INVOLVING CARS 87 (BEA) AND 27 (HUL) NOTED - UNSAFE RELEASE"},
        {18, "FIA STEWARDS: PIT LANE INCIDENT INVOLVING CARS 87 (BEA) AND 27 (HUL) WILL BE INVESTIGATED AFTER THE SPRINT - UNSAFE RELEASE"},
        {18, "INCIDENT INVOLVING CAR 23 (ALB) NOTED - STARTING PROCEDURE INFRINGEMENT"},
        {18, "CORRECTION: INCIDENT INVOLVING CAR 23 (ALB) NOTED -SAFETY CAR PROCEDURE INFRINGEMENT"},
        {18, "FIA STEWARDS: INCIDENT INVOLVING CAR 23 (ALB) WILL BE INVESTIGATED AFTER THE SPRINT - SAFETY CAR PROCEDURE INFRINGEMENT"}},
       R"({"calls":[{"n":"16","kind":"incident","what":"will be investigated after","why":"unsafe condition","lap":1},)"
       R"({"n":"12","kind":"incident","what":"no further investigation","why":"","lap":5},)"
       R"({"n":"81","kind":"incident","what":"no further investigation","why":"","lap":5},)"
       R"({"n":"1","kind":"incident","what":"no further investigation","why":"false start - out of position","lap":6},)"
       R"({"n":"1","kind":"penalty","what":"10 second time penalty","why":"unsafe release","lap":15},)"
       R"({"n":"12","kind":"incident","what":"under investigation","why":"unsafe release","lap":14},)"
       R"({"n":"30","kind":"incident","what":"will be investigated after","why":"causing a collision","lap":16},)"
       R"({"n":"14","kind":"incident","what":"will be investigated after","why":"causing a collision","lap":16},)"
       R"({"n":"87","kind":"incident","what":"will be investigated after","why":"unsafe release","lap":18},)"
       R"({"n":"27","kind":"incident","what":"will be investigated after","why":"unsafe release","lap":18},)"
       R"({"n":"23","kind":"incident","what":"will be investigated after","why":"safety car procedure infringement","lap":18}],"limits":{}})",
       {"16", "30", "14", "87", "27", "23"}},
  };
  for (const Row& r : rows) {
    events::Events all;
    int64_t t = 0;
    for (const auto& [lap, text] : r.texts) {
      // Each message gets a later t than the one before, while the events of one message share it.
      t += 1000;
      for (events::Event& e : events::parse_rcm(t, json::Value(json::Object{{"Message", text}}))) {
        // Overwrites whatever lap the parser may have set, so the expected laps depend on the
        // table alone.
        e.lap = lap;
        all.push_back(std::move(e));
      }
    }
    EXPECT_EQ(dump(stewards_of(all)), r.calls) << r.name;
    std::vector<std::string> open;
    // Keeps the order of cases() and does not merge cars, so a car with two open cases would be
    // listed twice.
    for (const Case& c : cases(all))
      if (c.open) open.push_back(c.n);
    // The vectors must match in order as well as content: the Portuguese race expects 11 before
    // 10, as in the first report, although the second names 10 first.
    EXPECT_EQ(open, r.open) << r.name;
  }
}

// A session without race control is an ordinary result and not an error: both keys are present and
// empty, the same text as for an empty event list.
TEST(Stewards, NoRaceControlCached) {
  kvt::testing::TempDir root;
  // Another topic is written so that the session has something cached and only race control is
  // absent.
  recap::testing::topic(root.path(), "2030/m/s", "TimingData", {{0, "{}"}});
  EXPECT_EQ(dump(stewards("2030/m/s", root.path(), {})), R"({"calls":[],"limits":{}})");
}

}  // namespace
}  // namespace kvt::recapcar
