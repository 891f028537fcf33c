// Race-control state, the message list reader and the drivers list: rule tables, the period
// transitions, and deletions with reinstatements on real race-control texts.
#include "service/control.h"

#include <gtest/gtest.h>

#include "numerics/js.h"
#include "service/drivers.h"
#include "service/service_fixtures.h"

namespace kvt::service {
namespace {

using testing::dump;
using testing::J;
using testing::Msg;

// messages gives pointers into the value it reads, so v must stay alive while the entries are
// copied out.
std::string list_text(const char* text) {
  json::Value v = J(text);
  json::Array out;
  for (const json::Value* e : messages(&v)) out.push_back(*e);
  return dump(json::Value(std::move(out)));
}

// Keys are ordered by value, not as text, so 2 comes before 10. +3 and 3 are the same number and
// keep their input order, p before s. A lone sign, a word, and 9223372036854775808, one past the
// largest int64_t, are left out, while the smallest int64_t is kept. A list stays in its own order
// and a plain text gives nothing.
TEST(Messages, OrdersSignedIntegerKeys) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {R"({"2":"a","10":"b","x":"c"})", R"(["a","b"])"},
      {R"({"-1":"a","0":"b"})", R"(["a","b"])"},
      {R"({"+3":"p","-":"q","+":"r","3":"s","-9223372036854775808":"min","9223372036854775808":"over"})",
       R"(["min","p","s"])"},
      {R"(["z","y"])", R"(["z","y"])"},
      {R"("text")", "[]"},
  };
  for (const Row& r : rows) EXPECT_EQ(list_text(r.in), r.out) << r.in;
  EXPECT_TRUE(messages(nullptr).empty());
}

// Absent members become null, members outside the fixed set such as X are dropped, and the sector
// list stays a list. The null for a non-finite number reaches inside lists too, as Utc shows.
TEST(Messages, MessageJsonCopiesMembersInFixedOrder) {
  EXPECT_EQ(dump(message_json(J(R"({"Message":"M","RacingNumber":"44","Sector":[1],"Utc":"u","Lap":3,"X":1})"))),
            R"({"utc":"u","lap":3,"category":null,"flag":null,"scope":null,"sector":[1],"driver":"44","message":"M"})");
  // Numbers the reader takes but no browser reads back are null on the wire.
  EXPECT_EQ(dump(message_json(J(R"({"Message":"M","Sector":1e400,"Lap":NaN,"Utc":[-1e400]})"))),
            R"({"utc":[null],"lap":null,"category":null,"flag":null,"scope":null,"sector":null,"driver":null,"message":"M"})");
}

// Feeds race-control messages one at a time, as the merged list grows.
struct Feed {
  Control c;
  json::Array all;
  // Passes the whole list so far, not just the new message. Control keeps in seen how far it has
  // got, so the earlier messages are not applied again.
  void add(const char* text) {
    all.push_back(J(text));
    json::Value v(all);
    c.messages(messages(&v));
  }
  // Writes a deletion as driver, lap, time, with null for a lap or time that is not set.
  std::string deleted() const {
    json::Array out;
    for (const Deleted& d : c.deleted)
      out.push_back(json::Array{d.driver, d.lap ? json::Value(*d.lap) : json::Value(),
                                d.time ? json::Value(*d.time) : json::Value()});
    return dump(json::Value(std::move(out)));
  }
};

// The text is pasted in unescaped, so it must not hold quotes or backslashes.
std::string tl(const char* text) {
  return std::string(R"({"Category":"Other","Message":")") + text + "\"}";
}

// A reinstatement removes a deletion of the same car when its lap or its time agrees; the other
// may be absent. 1:31.234 is stored as 91.234 seconds, and 1:31.2344 is 0.0004 away, inside the
// half millisecond allowed. A text with neither lap nor time removes nothing, nor does one where
// both differ. The code in brackets may have non-ASCII letters, but two letters are too few, and
// Unicode digits do not match car 44.
TEST(Control, TrackLimitsDeletionsAndReinstatements) {
  const char* del = "CAR 44 (XYZ) TIME 1:31.234 DELETED - TRACK LIMITS AT TURN 4 LAP 12";
  struct Row {
    const char* name;
    const char* reinstate;
    const char* after;
  } rows[] = {
      {"time and lap", "CAR 44 (XYZ) TIME 1:31.234 LAP 12 REINSTATED", "[]"},
      {"equal laps", "CAR 44 (XYZ) LAP 12 REINSTATED", "[]"},
      {"equal times", "CAR 44 (XYZ) TIME 1:31.234 WILL BE REINSTATED", "[]"},
      {"times within half a millisecond", "CAR 44 (XYZ) TIME 1:31.2344 REINSTATED", "[]"},
      {"other car", "CAR 4 (XYZ) LAP 12 REINSTATED", R"([["44",12,91.234]])"},
      {"neither time nor lap", "CAR 44 (XYZ) REINSTATED", R"([["44",12,91.234]])"},
      {"other lap and time", "CAR 44 (XYZ) TIME 1:30.000 LAP 11 REINSTATED", R"([["44",12,91.234]])"},
      {"found inside a longer text", "NOTE: CAR 44 (XYZ) LAP 12 WILL BE REINSTATED NOW", "[]"},
      {"Unicode letters in the code", "CAR 44 (ÀÉÎ) LAP 12 REINSTATED", "[]"},
      {"Unicode digits in the number", "CAR ٤٤ (XYZ) LAP 12 REINSTATED", R"([["44",12,91.234]])"},
      {"code of two letters", "CAR 44 (XY) LAP 12 REINSTATED", R"([["44",12,91.234]])"},
  };
  for (const Row& r : rows) {
    // A new Feed for each row, since a deletion left by one row would show up in the next.
    Feed f;
    f.add(tl(del).c_str());
    EXPECT_EQ(f.deleted(), R"([["44",12,91.234]])") << r.name;
    f.add(tl(r.reinstate).c_str());
    EXPECT_EQ(f.deleted(), r.after) << r.name;
  }
}

// Groups are returned as written, the time still as 1:57.940 rather than in seconds, and a group
// the message lacks is nullopt.
TEST(Control, ReinstatedPatternGroups) {
  auto r = reinstated("CAR 4 (NOR) TIME 1:57.940 WILL BE REINSTATED");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->car, "4");
  EXPECT_EQ(r->time, "1:57.940");
  EXPECT_EQ(r->lap, std::nullopt);
  EXPECT_FALSE(reinstated("CAR 4 (NOR) TIME 1:57.940 DELETED"));
}

// Real race-control streams with track-limits deletions; expected lists worked out by hand
// from the message texts.
TEST(Control, RealTrackLimitsTexts) {
  struct Row {
    const char* session;
    const char* deleted;
  } rows[] = {
      {"2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying", R"([["23",null,80.456]])"},
      {"2020/2020-07-19_Hungarian_Grand_Prix/2020-07-17_Practice_2", R"([["7",null,109.355],["5",null,104.632]])"},
      {"2024/2024-04-21_Chinese_Grand_Prix/2024-04-19_Sprint_Qualifying",
       R"([["27",8,726.908],["4",10,823.007],["1",10,122.995],["24",14,127.645],["44",13,147.931],)"
       R"(["1",11,121.684],["4",12,120.863],["11",12,121.557]])"},
  };
  for (const Row& r : rows) {
    auto msgs = testing::stream_messages(std::string("fastf1-test-data/static/") + r.session +
                                             "/RaceControlMessages.jsonStream",
                                         "RaceControlMessages");
    ASSERT_FALSE(msgs.empty()) << r.session;
    json::Value merged;
    Feed f;
    for (const json::Value& m : msgs) {
      // A stream message is a change to the list, so it is merged first and Control then reads the
      // list as it stands.
      js::merge_into(merged, m);
      f.c.messages(messages(merged.find("Messages")));
    }
    EXPECT_EQ(f.deleted(), r.deleted) << r.session;
    EXPECT_EQ(f.c.seen, messages(merged.find("Messages")).size()) << r.session;
  }
}

// With a null track the state gets no TrackStatus at all, a different case from one with an
// unknown code.
std::string status_of(const Control& c, const char* track) {
  replay::State s;
  if (track) s.apply(testing::delta({"TrackStatus", 0, track}));
  return js::get(c.json(s), "status").as_str();
}

// yellow maps a sector number to whether it is a double yellow and comes out in sector order: 7 is
// sent first but listed after 3. The flag whose Sector is the text "5" leaves no entry. While no
// track status is given, the status text follows the sector flags alone, and clearing the last one
// brings back clear.
TEST(Control, FlagRulesAndStatusText) {
  Feed f;
  f.add(R"({"Category":"Flag","Flag":"DOUBLE YELLOW","Scope":"Sector","Sector":7})");
  EXPECT_EQ(dump(js::get(f.c.json({}), "yellow")), R"([{"sector":7,"double":true}])");
  EXPECT_EQ(status_of(f.c, nullptr), "yellow");
  f.add(R"({"Category":"Flag","Flag":"YELLOW","Scope":"Sector","Sector":3})");
  f.add(R"({"Category":"Flag","Flag":"YELLOW","Scope":"Sector","Sector":"5"})");
  EXPECT_EQ(dump(js::get(f.c.json({}), "yellow")), R"([{"sector":3,"double":false},{"sector":7,"double":true}])");
  f.add(R"({"Category":"Flag","Flag":"CLEAR","Scope":"Sector","Sector":7})");
  f.add(R"({"Category":"Flag","Flag":"CLEAR","Scope":"Sector","Sector":3})");
  EXPECT_TRUE(f.c.yellow.empty());
  EXPECT_EQ(status_of(f.c, nullptr), "clear");

  // A red flag holds whatever the track status says, until a track clear or green flag.
  f.add(R"({"Category":"Flag","Flag":"RED","Scope":"Track"})");
  EXPECT_EQ(status_of(f.c, R"({"Status":"4"})"), "red");
  EXPECT_EQ(status_of(f.c, R"({"Status":"1"})"), "red");
  f.add(R"({"Category":"Flag","Flag":"GREEN","Scope":"Track"})");
  EXPECT_EQ(status_of(f.c, R"({"Status":"1"})"), "clear");
  // Raised again so that the track-wide CLEAR is tested on its own; GREEN has already lowered the
  // first red.
  f.add(R"({"Category":"Flag","Flag":"RED","Scope":"Track"})");
  f.add(R"({"Category":"Flag","Flag":"CLEAR","Scope":"Track"})");
  EXPECT_FALSE(f.c.red);

  // ending follows the latest safety car message: IN THIS LAP and ENDING set it, while DEPLOYED or
  // a message without Status takes it back.
  f.add(R"({"Category":"SafetyCar","Status":"IN THIS LAP"})");
  EXPECT_TRUE(f.c.ending);
  f.add(R"({"Category":"SafetyCar","Status":"DEPLOYED"})");
  EXPECT_FALSE(f.c.ending);
  f.add(R"({"Category":"SafetyCar","Status":"ENDING"})");
  EXPECT_TRUE(f.c.ending);
  f.add(R"({"Category":"SafetyCar"})");
  EXPECT_FALSE(f.c.ending);
}

// Red comes first: with red set, code 4 gives red, not sc. Without it codes 2, 4, 5, 6 and 7
// decide, and a yellow sector turns 1 or 3 into yellow. The code must be text and match as a
// whole, so the number 4 and the text 44 both end as clear.
TEST(Control, StatusTextTable) {
  struct Row {
    const char* track;
    bool red;
    bool yellow;
    const char* out;
  } rows[] = {
      {R"({"Status":"4"})", false, false, "sc"},   {R"({"Status":"5"})", false, false, "red"},
      {R"({"Status":"6"})", false, false, "vsc"},  {R"({"Status":"7"})", false, false, "vsc"},
      {R"({"Status":"2"})", false, false, "yellow"}, {R"({"Status":"1"})", false, true, "yellow"},
      {R"({"Status":"1"})", false, false, "clear"}, {R"({"Status":4})", false, false, "clear"},
      {nullptr, false, false, "clear"},              {R"({"Status":"4"})", true, false, "red"},
      {R"({"Status":"44"})", false, false, "clear"}, {R"({"Status":"3"})", false, true, "yellow"},
  };
  for (const Row& r : rows) {
    Control c;
    c.red = r.red;
    // The entry itself marks sector 1 as yellow; false means a single yellow, not a double.
    if (r.yellow) c.yellow[1] = false;
    EXPECT_EQ(status_of(c, r.track), r.out) << (r.track ? r.track : "absent");
  }
}

// Track-status codes in sequence: the periods and flags they leave.
TEST(Control, PeriodTransitions) {
  // A period opens with its code and closes at the t and lap of the next code of another kind, so
  // in "sc then vsc" the first ends at 2000 on lap 6 and the second starts there. Code 7 carries
  // on the open vsc period and sets ending.
  struct Row {
    const char* name;
    std::vector<const char*> codes;  // one delta each, 1000 ms apart; "" is a TrackStatus without Status
    const char* periods;
    bool ending;
  } rows[] = {
      {"sc then clear", {"4", "1"},
       R"([{"kind":"sc","from_t":1000,"to_t":2000,"from_lap":5,"to_lap":6}])", false},
      {"vsc, ending, clear", {"6", "7", "1"},
       R"([{"kind":"vsc","from_t":1000,"to_t":3000,"from_lap":5,"to_lap":7}])", false},
      {"vsc ending stays one open period", {"6", "7"},
       R"([{"kind":"vsc","from_t":1000,"to_t":null,"from_lap":5,"to_lap":null}])", true},
      {"sc then vsc", {"4", "6"},
       R"([{"kind":"sc","from_t":1000,"to_t":2000,"from_lap":5,"to_lap":6},)"
       R"({"kind":"vsc","from_t":2000,"to_t":null,"from_lap":6,"to_lap":null}])", false},
      {"same kind twice", {"4", "4"},
       R"([{"kind":"sc","from_t":1000,"to_t":null,"from_lap":5,"to_lap":null}])", false},
      {"red then yellow closes", {"5", "2"},
       R"([{"kind":"red","from_t":1000,"to_t":2000,"from_lap":5,"to_lap":6}])", false},
      {"missing status counts as 1", {"4", ""},
       R"([{"kind":"sc","from_t":1000,"to_t":2000,"from_lap":5,"to_lap":6}])", false},
      {"two-character code is no period", {"44"}, "[]", false},
  };
  for (const Row& r : rows) {
    Control c;
    c.yellow[2] = true;
    int64_t t = 0;
    int64_t lap = 4;
    for (const char* code : r.codes) {
      // Time and lap move on before the call, so the first code arrives at 1000 on lap 5 and the
      // second at 2000 on lap 6, the numbers in the expected periods.
      t += 1000;
      ++lap;
      json::Value ts = *code ? json::Value(json::Object{{"Status", code}}) : json::Value(json::Object{});
      json::Value lc = json::Object{{"CurrentLap", lap}};
      c.track_status(&ts, &lc, t);
    }
    EXPECT_EQ(dump(js::get(c.json({}), "periods")), r.periods) << r.name;
    EXPECT_EQ(c.ending, r.ending) << r.name;
  }
  // "1" clears yellow and red; "5" sets red.
  Control c;
  c.yellow[2] = true;
  json::Value five = J(R"({"Status":"5"})"), one = J(R"({"Status":"1"})");
  // Without lap data the period still opens, with no from_lap.
  c.track_status(&five, nullptr, 10);
  EXPECT_TRUE(c.red);
  EXPECT_EQ(c.periods.back().from_lap, std::nullopt);
  c.track_status(&one, nullptr, 20);
  EXPECT_FALSE(c.red);
  EXPECT_TRUE(c.yellow.empty());
}

TEST(Control, JsonCountsAndKeepsTheLastEightMessages) {
  json::Array list;
  for (int i = 1; i <= 20; ++i) list.push_back(json::Object{{"Message", "M" + std::to_string(i)}});
  replay::State s;
  s.apply(replay::Delta{"RaceControlMessages", json::Object{{"Messages", list}}, 0, 0, false});
  Control c;
  // This Control has handled no messages, so the count of 20 and the list must come from the
  // replay state.
  json::Value out = c.json(s);
  EXPECT_EQ(dump(out).substr(0, 81), R"({"count":20,"status":"clear","ending":false,"yellow":[],"periods":[],"messages":[)");
  const json::Array& ms = js::get(out, "messages").as_arr();
  ASSERT_EQ(ms.size(), 8u);
  // Twenty messages less the first twelve leave M13 to M20, oldest first.
  EXPECT_EQ(js::get(ms.front(), "message").as_str(), "M13");
  EXPECT_EQ(js::get(ms.back(), "message").as_str(), "M20");
  EXPECT_EQ(dump(Control{}.json({})),
            R"({"count":0,"status":"clear","ending":false,"yellow":[],"periods":[],"messages":[],"deleted":[]})");
}

// seen falls from 2 to 1 with the list, but the GREEN in the shorter list is not applied, so red
// holds.
TEST(Control, ShrunkenListProcessesNothing) {
  Feed f;
  f.add(R"({"Category":"Flag","Flag":"RED","Scope":"Track"})");
  f.add(R"({"Category":"Other"})");
  json::Value shorter = J(R"([{"Category":"Flag","Flag":"GREEN","Scope":"Track"}])");
  f.c.messages(messages(&shorter));
  EXPECT_TRUE(f.c.red);
  EXPECT_EQ(f.c.seen, 1u);
}

// A row needs a text Tla, so 5 and 3 are left out. A Line that is absent or is text counts as none
// and sorts after the numbered ones; among those, the key x comes before 7 and 99. The colour gets
// a leading # when it is text and is null when it is a number or absent.
TEST(Drivers, RowsNeedTlaAndSortByLineThenNumber) {
  json::Value dl = J(R"({
    "44":{"Tla":"HAM","Line":2,"FirstName":"Lewis","LastName":"Hamilton","TeamName":"Ferrari","TeamColour":"E80020"},
    "1":{"Tla":"VER","Line":1,"TeamName":"Red Bull Racing","TeamColour":3},
    "99":{"Tla":"NEW"},
    "x":{"Tla":"XXX"},
    "7":{"Tla":"SEV","Line":"3"},
    "5":{"Line":3},
    "3":{"Tla":7,"Line":4}})");
  EXPECT_EQ(dump(drivers_json("p/q", dl)),
            R"({"path":"p/q","drivers":[)"
            R"({"driver":"1","tla":"VER","line":1,"first":null,"last":null,"team":"Red Bull Racing","colour":null},)"
            R"({"driver":"44","tla":"HAM","line":2,"first":"Lewis","last":"Hamilton","team":"Ferrari","colour":"#E80020"},)"
            R"({"driver":"x","tla":"XXX","line":null,"first":null,"last":null,"team":null,"colour":null},)"
            R"({"driver":"7","tla":"SEV","line":null,"first":null,"last":null,"team":null,"colour":null},)"
            R"({"driver":"99","tla":"NEW","line":null,"first":null,"last":null,"team":null,"colour":null}]})");
  EXPECT_EQ(dump(drivers_json("", json::Value())), R"({"path":"","drivers":[]})");
  EXPECT_EQ(dump(drivers_json("", J("[1]"))), R"({"path":"","drivers":[]})");
}

}  // namespace
}  // namespace kvt::service
