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

events::Event ev(std::string kind, std::optional<std::string> driver, std::optional<std::string> detail,
                 std::optional<std::string> reason, std::optional<int64_t> lap) {
  events::Event e;
  e.kind = std::move(kind);
  e.driver = std::move(driver);
  e.detail = std::move(detail);
  e.reason = std::move(reason);
  e.lap = lap;
  return e;
}

std::string dump(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

TEST(Stewards, CasesAndCounts) {
  struct Row {
    const char* name;
    events::Events events;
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
  for (const Row& r : rows) EXPECT_EQ(dump(stewards_of(r.events)), r.want) << r.name;
}

// Real race-control texts of a sprint, parsed as the session tables parse them: decisions after
// the sprint, a decision without a reason (its cars kept, "why" empty) and a car list with a run
// of spaces all reach the section.
TEST(Stewards, FromSprintRaceControlTexts) {
  const char* texts[] = {
      "FIA STEWARDS: INCIDENT INVOLVING CAR 16 (LEC) WILL BE INVESTIGATED AFTER THE SPRINT - UNSAFE CONDITION",
      "FIA STEWARDS: TURN 6 INCIDENT INVOLVING CARS 87 (BEA) AND 31 (OCO) WILL BE INVESTIGATED AFTER THE RACE",
      "FIA STEWARDS: TURN 1 INCIDENT INVOLVING CARS 27 (HUL)  AND 35 (SIR) UNDER INVESTIGATION - CAUSING A COLLISION",
      "FIA STEWARDS: 5 SECOND TIME PENALTY FOR CAR 16 (LEC) - UNSAFE CONDITION",
  };
  events::Events all;
  int64_t lap = 3;
  for (const char* t : texts) {
    for (events::Event& e : events::parse_rcm(0, json::Value(json::Object{{"Message", t}}))) {
      e.lap = lap;
      all.push_back(std::move(e));
    }
    ++lap;
  }
  EXPECT_EQ(dump(stewards_of(all)),
            R"({"calls":[{"n":"16","kind":"penalty","what":"5 second time penalty","why":"unsafe condition","lap":6},)"
            R"({"n":"87","kind":"incident","what":"will be investigated after","why":"","lap":4},)"
            R"({"n":"31","kind":"incident","what":"will be investigated after","why":"","lap":4},)"
            R"({"n":"27","kind":"incident","what":"under investigation","why":"causing a collision","lap":5},)"
            R"({"n":"35","kind":"incident","what":"under investigation","why":"causing a collision","lap":5}],"limits":{}})");
}

TEST(Stewards, NoRaceControlCached) {
  kvt::testing::TempDir root;
  recap::testing::topic(root.path(), "2030/m/s", "TimingData", {{0, "{}"}});
  EXPECT_EQ(dump(stewards("2030/m/s", root.path(), {})), R"({"calls":[],"limits":{}})");
}

}  // namespace
}  // namespace kvt::recapcar
