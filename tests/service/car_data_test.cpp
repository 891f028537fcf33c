// Car data and positions params on small messages: usable entries and cars, doubles, order,
// the all-zero position, and time stamps cut to milliseconds.
#include "service/car_data.h"

#include <gtest/gtest.h>

#include "numerics/pyjson.h"
#include "service/service.h"
#include "service/service_fixtures.h"

namespace kvt::service {
namespace {

using testing::dump;
using testing::J;

// The params of one message by both writers: the value tree as the bus writes it, and the direct
// text with its ring time. The two must agree to the byte, and the ring time with the tree's.
struct Both {
  std::string tree;
  std::string text;
  int64_t tree_ring = 0;
  int64_t text_ring = 0;
};

// Runs one message through both writers. A writer that returns nothing gives the text "none" and
// ring time 0, so two silent writers compare equal and a single silent one shows up as a
// difference.
Both both(bool cars, const RunInfo& run, const json::Value& data, int64_t t) {
  auto p = cars ? car_data_params(run, data, t) : positions_params(run, data, t);
  auto q = cars ? car_data_text(run, data, t) : positions_text(run, data, t);
  // The ring times come by different routes: the tree's is read back out of the finished params,
  // the text's is worked out from the last_stamp returned with it. A last_stamp that does not
  // belong to the samples written would show here.
  return {p ? pyjson::dumps(*p, pyjson::WIRE) : "none", q ? q->text : "none", p ? ring_time_ms(*p) : 0, q ? stamp_ring_ms(q->last_stamp) : 0};
}

// Makes one expected string count for both writers: they are compared here, and the caller
// compares the returned tree text with its literal. EXPECT rather than ASSERT lets the caller's
// own check still run.
std::string checked(bool cars, const RunInfo& run, const char* data, int64_t t) {
  Both b = both(cars, run, J(data), t);
  EXPECT_EQ(b.text, b.tree) << data;
  EXPECT_EQ(b.text_ring, b.tree_ring) << data;
  return b.tree;
}

std::string car(const char* data, const RunInfo& run = {7, "2025/a/b"}) { return checked(true, run, data, 1234); }

std::string pos(const char* data) { return checked(false, {7, "2025/a/b"}, data, 99); }

// Channels come out in the order 0, 2, 3, 4, 5 whatever the message's order: the first row gives
// 11000, 300, 7, 104, 0 and drops channel 45. Stamps are cut, not rounded, so .1234567 becomes
// .123, and one without a fraction gets .000. A car that lacks one of the five, or holds text or a
// non-finite number there, is left out by itself; the sample stays. An entry needs a text Utc and
// an object Cars.
TEST(CarData, Params) {
  struct Row {
    const char* name;
    const char* data;
    const char* out;
  } rows[] = {
      {"doubles in channel order",
       R"({"Entries":[{"Utc":"2025-10-25T20:00:00.1234567Z","Cars":{"1":{"Channels":{"5":0,"4":104,"3":7,"2":300,"0":11000,"45":8}}}}]})",
       R"({"path":"2025/a/b","run":7,"t":1234,"samples":[["2025-10-25T20:00:00.123Z",{"1":[11000.0,300.0,7.0,104.0,0.0]}]]})"},
      {"car without brake left out, others stay",
       R"({"Entries":[{"Utc":"2025-10-25T20:00:00Z","Cars":{"1":{"Channels":{"0":1,"2":2,"3":3,"4":4}},"4":{"Channels":{"0":1.5,"2":2,"3":3,"4":100,"5":100}}}}]})",
       R"({"path":"2025/a/b","run":7,"t":1234,"samples":[["2025-10-25T20:00:00.000Z",{"4":[1.5,2.0,3.0,100.0,100.0]}]]})"},
      {"no usable car gives an empty sample",
       R"({"Entries":[{"Utc":"u","Cars":{"1":{"Channels":{"0":"1","2":2,"3":3,"4":4,"5":5}},"2":{}}}]})",
       R"({"path":"2025/a/b","run":7,"t":1234,"samples":[["u.000Z",{}]]})"},
      {"a channel that is not finite leaves the car out",
       R"({"Entries":[{"Utc":"u","Cars":{"1":{"Channels":{"0":1e400,"2":2,"3":3,"4":4,"5":5}},"2":{"Channels":{"0":1,"2":NaN,"3":3,"4":4,"5":5}},"3":{"Channels":{"0":1,"2":2,"3":3,"4":4,"5":-Infinity}},"4":{"Channels":{"0":1,"2":2,"3":3,"4":4,"5":5}}}}]})",
       R"({"path":"2025/a/b","run":7,"t":1234,"samples":[["u.000Z",{"4":[1.0,2.0,3.0,4.0,5.0]}]]})"},
      {"entries without Utc send nothing", R"({"Entries":[{"Cars":{}},{"Utc":5,"Cars":{}},{"Utc":"u","Cars":[]}]})", "none"},
      {"no entries", R"({"Entries":{}})", "none"},
      {"not an object", "[1]", "none"},
  };
  for (const Row& r : rows) EXPECT_EQ(car(r.data), r.out) << r.name;
  // A run other than the default shows that run number and path are taken from the RunInfo passed
  // in.
  EXPECT_EQ(car(R"({"Entries":[{"Utc":"u","Cars":{}}]})", RunInfo{3, ""}),
            R"({"path":"","run":3,"t":1234,"samples":[["u.000Z",{}]]})");
}

// Coordinates are divided by ten, so X -1234 comes out as -123.4. Car 4 with 0, 0, 12 stays, since
// one non-zero coordinate is enough. A text or non-finite coordinate drops that car and keeps the
// sample, while an entry without a text Timestamp or without Entries gives no sample.
TEST(Positions, Params) {
  struct Row {
    const char* name;
    const char* data;
    const char* out;
  } rows[] = {
      {"tenths of a metre, all-zero left out",
       R"({"Position":[{"Timestamp":"2025-10-25T20:00:00.5Z","Entries":{"1":{"Status":"OnTrack","X":0,"Y":0,"Z":0},"4":{"X":0,"Y":0,"Z":12},"16":{"X":-1234,"Y":55,"Z":7}}}]})",
       R"({"path":"2025/a/b","run":7,"t":99,"samples":[["2025-10-25T20:00:00.500Z",{"4":[0.0,0.0,1.2],"16":[-123.4,5.5,0.7]}]]})"},
      {"non-number coordinate", R"({"Position":[{"Timestamp":"t","Entries":{"1":{"X":"1","Y":0,"Z":0}}}]})",
       R"({"path":"2025/a/b","run":7,"t":99,"samples":[["t.000Z",{}]]})"},
      {"coordinate that is not finite",
       R"({"Position":[{"Timestamp":"t","Entries":{"1":{"X":1e400,"Y":0,"Z":0},"2":{"X":1,"Y":NaN,"Z":0},"3":{"X":1,"Y":2,"Z":-1e400},"4":{"X":1,"Y":2,"Z":3}}}]})",
       R"({"path":"2025/a/b","run":7,"t":99,"samples":[["t.000Z",{"4":[0.1,0.2,0.3]}]]})"},
      {"unusable entries", R"({"Position":[{"Timestamp":1,"Entries":{}},{"Timestamp":"t"}]})", "none"},
      {"no list", R"({"Position":{}})", "none"},
  };
  for (const Row& r : rows) EXPECT_EQ(pos(r.data), r.out) << r.name;
}

// Numbers and texts where a direct writer could part from the tree's: whole numbers at and past
// 2^53 and 1e16, signed zeros, huge and tiny values, integers past the double range of exact
// whole numbers, keys and paths that need escapes, a negative t.
TEST(CarData, TextMatchesTheTreeOnEdges) {
  struct Row {
    const char* name;
    bool cars;
    const char* data;
  } rows[] = {
      {"whole numbers around 2^53", true,
       R"({"Entries":[{"Utc":"2025-10-25T20:00:00Z","Cars":{"1":{"Channels":{"0":9007199254740991,"2":9007199254740992,"3":9007199254740993,"4":-9007199254740993,"5":-9007199254740991}}}}]})"},
      {"around 1e16 and beyond", true,
       R"({"Entries":[{"Utc":"u","Cars":{"1":{"Channels":{"0":9999999999999998,"2":1e16,"3":1e22,"4":18446744073709551615,"5":-9223372036854775808}}}}]})"},
      {"zeros, halves and tiny values", true,
       R"({"Entries":[{"Utc":"u","Cars":{"1":{"Channels":{"0":-0.0,"2":0,"3":0.5,"4":1e-7,"5":-2.5e-320}}}}]})"},
      {"huge doubles", true,
       R"({"Entries":[{"Utc":"u","Cars":{"1":{"Channels":{"0":1.7976931348623157e308,"2":-1e300,"3":123456789.125,"4":-1,"5":4503599627370495.5}}}}]})"},
      {"keys, stamps and several entries", true,
       R"({"Entries":[{"Utc":"2025-10-25T20:00:01.9Z","Cars":{"a\"b":{"Channels":{"0":1,"2":2,"3":3,"4":4,"5":5}},"Zoë\u0001":{"Channels":{"0":1,"2":2,"3":3,"4":4,"5":5}}}},{"Utc":"tab\there","Cars":{}},{"Utc":"2025-10-25T20:00:02.123456Z","Cars":{"44":{"Channels":{"0":7,"2":8,"3":9,"4":10,"5":11}}}}]})"},
      {"numbers no strict reader takes go as null", true,
       R"({"Entries":[{"Utc":"u","Cars":{"1":{"Channels":{"0":NaN,"2":1e999,"3":-Infinity,"4":-1e400,"5":Infinity}}}}]})"},
      {"non-finite coordinates", false,
       R"({"Position":[{"Timestamp":"u","Entries":{"1":{"X":NaN,"Y":1e999,"Z":-Infinity}}}]})"},
      {"tenths of odd coordinates", false,
       R"({"Position":[{"Timestamp":"2025-10-25T20:00:00.5Z","Entries":{"1":{"X":-0.0,"Y":0,"Z":1},"2":{"X":3,"Y":-7,"Z":10},"3":{"X":9007199254740993,"Y":0.1,"Z":-123456789},"4":{"X":1e308,"Y":-1e-320,"Z":5e-324}}}]})"},
      {"tenths of integers at the edges", false,
       R"({"Position":[{"Timestamp":"u","Entries":{"1":{"X":9007199254740991,"Y":-9007199254740991,"Z":9007199254740992},"2":{"X":-9007199254740992,"Y":18446744073709551615,"Z":-9223372036854775808},"3":{"X":1,"Y":-1,"Z":-10},"4":{"X":99999999999999999,"Y":123456789012345,"Z":-5},"5":{"X":0,"Y":-0,"Z":10.0}}}]})"},
      {"position samples, one unusable", false,
       R"({"Position":[{"Timestamp":"2025-10-25T20:00:00Z","Entries":{"7":{"X":1,"Y":2,"Z":3}}},{"Timestamp":5,"Entries":{}},{"Timestamp":"2025-10-25T20:00:00.25Z","Entries":{"\u00e9":{"X":-5,"Y":0,"Z":0}}}]})"},
  };
  for (const Row& r : rows) {
    // The second run has a quote and a non-ASCII letter in its path, which the direct text must
    // write just as the serializer does.
    for (const RunInfo& run : {RunInfo{7, "2025/a/b"}, RunInfo{0, "q\"uote/é"}}) {
      Both b = both(r.cars, run, J(r.data), -5);
      // Without this check a row that both writers refuse would pass as "none" against "none".
      // Rows with nothing but non-finite numbers still pass it, because a sample without cars is
      // sent.
      EXPECT_NE(b.tree, "none") << r.name;
      EXPECT_EQ(b.text, b.tree) << r.name;
      EXPECT_EQ(b.text_ring, b.tree_ring) << r.name;
    }
  }
}

// Every car-data and position message of a real Qualifying written both ways.
TEST(CarData, TextMatchesTheTreeOnARealSession) {
  const std::string dir = "pitwall-aidanfogarty/static/2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
  const RunInfo run{12, "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying"};
  for (auto [topic, cars] : {std::pair{"CarData.z", true}, std::pair{"Position.z", false}}) {
    auto messages = testing::stream_messages(dir + topic + ".jsonStream", topic);
    // Guards against a missing or short stream, with which the loop below would compare little and
    // still pass. ASSERT leaves the whole test, so a failure on CarData.z also skips Position.z.
    ASSERT_GT(messages.size(), 4000u) << topic;
    size_t differ = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      Both b = both(cars, run, messages[i], static_cast<int64_t>(i) * 250);
      if (b.text != b.tree || b.text_ring != b.tree_ring) {
        // Prints both texts for the first three differences and goes on counting, so a broad break
        // does not flood the log while the check after the loop still reports the full number.
        if (++differ <= 3) ADD_FAILURE() << topic << " message " << i << "\n" << b.text << "\n" << b.tree;
      }
    }
    EXPECT_EQ(differ, 0u) << topic;
  }
}

// An entry with an empty Cars or Entries object is enough to emit, since it makes a sample; an
// empty or absent list emits nothing. Four calls therefore leave two names, in call order.
TEST(CarData, EmitsOnceOrNothing) {
  std::vector<std::string> names;
  // Copies the name, since a string_view does not own its text, and drops the params, which the
  // tests above cover.
  Emit emit = [&](std::string_view name, json::Value) { names.emplace_back(name); };
  car_data(emit, {}, J(R"({"Entries":[{"Utc":"u","Cars":{}}]})"), 0);
  car_data(emit, {}, J(R"({"Entries":[]})"), 0);
  positions(emit, {}, J(R"({"Position":[{"Timestamp":"u","Entries":{}}]})"), 0);
  positions(emit, {}, J(R"({})"), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"car_data", "positions"}));
}

}  // namespace
}  // namespace kvt::service
