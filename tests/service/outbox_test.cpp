// The display send queue: classification, coalescing, display precedence, the 2 MiB drop rule,
// the acknowledged window and its silence limit, starvation, numbering, "timing.patch" and its
// number forms, and timing texts that the difference cannot take.
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/json_equal.h"
#include "numerics/pyjson.h"
#include "service/outbox.h"

namespace kvt::outbox {
namespace {

using namespace std::chrono_literals;

// Splices params in as raw JSON, so the caller passes valid JSON. The layout has no spaces because
// method_of finds no name once a space follows the "method" colon, as a row of MethodNamesAndKinds
// shows.
std::string note(std::string_view method, std::string_view params) {
  return std::string(R"({"jsonrpc":"2.0","method":")") + std::string(method) + R"(","params":)" + std::string(params) +
         "}";
}

// A text of `method` of exactly `bytes` bytes.
std::string sized(std::string_view method, size_t bytes) {
  // note adds its own closing brace after the open pad string, so that brace becomes the first
  // character of the padding and the text still parses.
  std::string head = note(method, R"({"pad":")");
  // The 3 is the closing quote and two braces. bytes must be at least head.size() + 3, or the
  // unsigned subtraction wraps round.
  return head + std::string(bytes - head.size() - 3, 'x') + "\"}}";
}

// A failed parse is recorded against the running test and yields null, so the caller goes on and
// never dereferences an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string patch_json(const json::Value& v) {
  std::string out;
  write_patch_json(out, v);
  return out;
}

// Time that moves only when a test changes t. The function from clock() holds a pointer to this
// object, so the FakeClock must stay in place and outlive the Outbox that uses it.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  Outbox::Clock clock() {
    return [this] { return t; };
  }
};

// Stops at the first null from next(). That means an empty queue only while acknowledgements are
// off; with them on, a full window would end the loop too, with texts still waiting.
std::vector<std::string> drain(Outbox& box) {
  std::vector<std::string> out;
  while (Text t = box.next()) out.push_back(*t);
  return out;
}

TEST(Outbox, MethodNamesAndKinds) {
  struct Case {
    std::string text;
    std::string method;
    Kind kind;
  };
  // Names match whole, so "timings" is not "timing", while "display." matches as a prefix and
  // needs its dot. A text whose method cannot be read gives an empty name and falls to Other,
  // which is neither coalesced nor dropped.
  const Case cases[] = {
      {note("timing", "{}"), "timing", Kind::Latest},
      {note("drivers", "{}"), "drivers", Kind::Latest},
      {note("car_data", "{}"), "car_data", Kind::Stream},
      {note("positions", "{}"), "positions", Kind::Stream},
      {note("display.playhead", "{}"), "display.playhead", Kind::Display},
      {note("display.", "{}"), "display.", Kind::Display},
      {note("display", "{}"), "display", Kind::Other},
      {note("timing.patch", "{}"), "timing.patch", Kind::Other},
      {note("timings", "{}"), "timings", Kind::Other},
      {R"({"jsonrpc":"2.0","method": "timing","params":{}})", "", Kind::Other},  // not compact
      {R"({"jsonrpc":"2.0","method":"","params":{}})", "", Kind::Other},
      {R"({"jsonrpc":"2.0","method":"timing)", "", Kind::Other},  // cut short
      {R"({"jsonrpc":"2.0","id":1,"result":null})", "", Kind::Other},
      {"", "", Kind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(method_of(c.text), c.method) << c.text;
    EXPECT_EQ(kind_of(method_of(c.text)), c.kind) << c.text;
  }
}

TEST(Outbox, DeepEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The kind of a number counts, so 1 and 1.0 differ, but the sign of zero does not. Member order
  // in objects is ignored, while order in arrays matters. The last row pairs two numbers with the
  // same 64-bit pattern, which must still differ.
  const Case cases[] = {
      {"1", "1.0", false},          {"1", "1", true},
      {"-0.0", "0.0", true},        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false}, {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {"[1,2]", "[2,1]", false},    {R"([{"x":[1,{"y":null}]}])", R"([{"x":[1,{"y":null}]}])", true},
      {R"([{"x":[1,{"y":null}]}])", R"([{"x":[1,{"y":false}]}])", false},
      {R"("a")", R"("a")", true},   {"null", "false", false},
      {"18446744073709551615", "18446744073709551615", true}, {"-1", "18446744073709551615", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::deep_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
    // Asked both ways round, since a comparison that only looked up the members of one side would
    // call {"a":1} equal to {"a":1,"b":2} in one direction.
    EXPECT_EQ(json::deep_equal(parse(c.b), parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(Outbox, DiffPairsByteForByte) {
  struct Case {
    const char* old;
    const char* now;
    const char* set;
    const char* del;
  };
  // Each set entry is a pair of path and new value; each del entry is a path alone. In the first
  // row b.c goes from 2 to 3 and d is new, so both are set, and a is gone, so it is deleted.
  // Arrays of equal length are compared element by element, but a change of length sets the whole
  // array again.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2}})", R"({"b":{"c":3},"d":4})", R"([[["b","c"],3],[["d"],4]])", R"([["a"]])"},
      {"[1,2]", "[1,3]", "[[[1],3]]", "[]"},
      {"[1,2]", "[1,2,3]", "[[[],[1,2,3]]]", "[]"},
      {R"({"x":[1,2]})", R"({"x":[1]})", R"([[["x"],[1]]])", "[]"},
      {R"({"x":[{"a":1},{"a":2}]})", R"({"x":[{"a":1},{"a":5}]})", R"([[["x",1,"a"],5]])", "[]"},
      {"1", R"("a")", R"([[[],"a"]])", "[]"},
      {R"({"a":1})", "[1]", "[[[],[1]]]", "[]"},
      {"5", "5", "[[[],5]]", "[]"},  // the top level is set even when equal
      {R"({"a":1})", R"({"a":1.0})", R"([[["a"],1.0]])", "[]"},
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"c":2,"b":1}})", "[]", "[]"},
      {R"({"a":null,"b":[1]})", R"({"b":{"0":1}})", R"([[["b"],{"0":1}]])", R"([["a"]])"},
      {R"({"k":"x"})", R"({"k":"Ñ\n"})", R"([[["k"],"Ñ\n"]])", "[]"},
  };
  for (const Case& c : cases) {
    json::Array set, del;
    std::vector<json::Value> path;
    diff(parse(c.old), parse(c.now), path, set, del);
    EXPECT_EQ(patch_json(json::Value(set)), c.set) << c.old << " -> " << c.now;
    EXPECT_EQ(patch_json(json::Value(del)), c.del) << c.old << " -> " << c.now;
    // diff uses path as a working stack while it descends, so each step it pushes must be popped
    // before it returns.
    EXPECT_TRUE(path.empty());
  }
  // Below a given path, steps are prefixed and the path comes back as it was.
  json::Array set, del;
  // The index is unsigned because a device's copy, as Shadow keeps it, takes only a U64 step into
  // an array.
  std::vector<json::Value> path{json::Value("lines"), json::Value(uint64_t{3})};
  diff(parse(R"({"a":1})"), parse(R"({"a":2})"), path, set, del);
  EXPECT_EQ(patch_json(json::Value(set)), R"([[["lines",3,"a"],2]])");
  EXPECT_EQ(path.size(), 2u);
}

TEST(Outbox, PatchNumberForms) {
  struct Case {
    json::Value v;
    const char* text;
  };
  // A double keeps a decimal point or an exponent, so 12.0 is not written as 12 and read back as
  // an integer. The integers cover both ends of the signed range and the top of the unsigned one.
  const Case cases[] = {
      {1e16, "1e16"},
      {1e-5, "1e-5"},
      {12.0, "12.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {-2.5e-300, "-2.5e-300"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {5e-324, "5e-324"},
      {json::Value(int64_t{9223372036854775807}), "9223372036854775807"},
      {json::Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json::Value(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {json::Value(-5), "-5"},
      {json::Value(0), "0"},
  };
  for (const Case& c : cases) {
    std::string text = patch_json(c.v);
    EXPECT_EQ(text, c.text);
    // Read back to the same value and kind.
    json::Value back = parse(text);
    // deep_equal tells 1 from 1.0, so a number that changed kind on the way would make the
    // device's copy differ from the screen.
    EXPECT_EQ(back.type(), c.v.type()) << text;
    EXPECT_TRUE(json::deep_equal(back, c.v)) << text;
    // deep_equal takes -0.0 and 0.0 as equal, so a lost sign shows only here.
    if (c.v.type() == json::Type::F64) {
      EXPECT_EQ(std::signbit(back.as_f64()), std::signbit(c.v.as_f64())) << text;
    }
  }
  // From the outside in: the list of sets, one pair, and in that pair the path ["a"] followed by
  // its value.
  json::Array set{json::Value(json::Array{json::Value(json::Array{json::Value("a")}), json::Value(1e16)})};
  EXPECT_EQ(patch_text(set, {}), R"({"jsonrpc":"2.0","method":"timing.patch","params":{"set":[[["a"],1e16]],"del":[]}})");
}

TEST(Outbox, LatestReplacesInPlaceAndDisplayGoesFirst) {
  Outbox box;
  std::string a = note("timing", R"({"v":"A"})"), b = note("car_data", "{}"), c = note("timing", R"({"v":"CC"})");
  box.push(a);
  box.push(b);
  box.push(c);
  auto queued = box.queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].first, Kind::Latest);
  // The newer screen takes the slot of the one it replaces, so it stays ahead of the car data that
  // arrived between them.
  EXPECT_EQ(*queued[0].second, c);
  EXPECT_EQ(*queued[1].second, b);
  // The bytes of the replaced text must leave the counter when its text does.
  EXPECT_EQ(box.queued_bytes(), b.size() + c.size());
  EXPECT_EQ(drain(box), (std::vector<std::string>{c, b}));
  EXPECT_EQ(box.queued_bytes(), 0u);
  // Three texts were pushed but two handed out; a coalesced text never gets a number.
  EXPECT_EQ(box.sent(), 2u);

  // "drivers" and "timing" coalesce separately.
  box.push(note("drivers", "1"));
  box.push(note("timing", "1"));
  box.push(note("drivers", "2"));
  // The second "drivers" inherits the first one's slot and so still goes before "timing".
  EXPECT_EQ(drain(box), (std::vector<std::string>{note("drivers", "2"), note("timing", "1")}));

  for (int i = 0; i < 10; ++i) box.push(note("car_data", std::to_string(i)));
  box.push(note("display.playhead", "{}"));
  Text first = box.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, note("display.playhead", "{}"));
  EXPECT_EQ(*box.next(), note("car_data", "0"));
  // Without acknowledgements nothing is in flight, and numbering counts every text handed out.
  EXPECT_TRUE(box.inflight().empty());
  // Two texts from the first drain, two from the second, then the playhead and one car data text.
  EXPECT_EQ(box.sent(), 6u);
}

TEST(Outbox, DropRuleCutsStreamOldestFirst) {
  Outbox box;
  const size_t SIZE = 100 * 1024;
  box.push(note("other", "1"));
  for (int i = 0; i < 30; ++i) {  // 3 MiB minus a little of car data
    std::string t = sized("car_data", SIZE);
    // The last eight bytes are five padding characters, a quote and two braces. Replacing the
    // first three of them puts a serial from 100 to 129 inside the padding and leaves the size as
    // it was.
    t.replace(t.size() - 8, 3, std::to_string(100 + i));
    box.push(t);
    ASSERT_LE(box.queued_bytes(), DROP_BYTES);
  }
  auto queued = box.queued();
  EXPECT_EQ(queued.front().first, Kind::Other);  // other kinds are never dropped
  size_t stream = queued.size() - 1;
  // The "other" text takes 45 bytes, so 2097107 remain for stream texts of 102400 each, and 20
  // fit.
  EXPECT_EQ(stream, (DROP_BYTES - note("other", "1").size()) / SIZE);
  // The newest are kept.
  EXPECT_NE(queued.back().second->find("129"), std::string::npos);
  // With 20 kept out of 30, the oldest survivor is serial 110; 100 to 109 were dropped.
  EXPECT_NE(queued[1].second->find(std::to_string(130 - stream)), std::string::npos);
  uint64_t sum = 0;
  for (const auto& [k, t] : queued) sum += t->size();
  EXPECT_EQ(sum, box.queued_bytes());

  Outbox lone;
  lone.push(sized("positions", 3 * 1024 * 1024));
  // A stream text larger than the whole limit is dropped by its own push, even with nothing else
  // waiting.
  EXPECT_TRUE(lone.queued().empty());
  EXPECT_EQ(lone.queued_bytes(), 0u);
  EXPECT_EQ(lone.next(), nullptr);
  // Exactly 2 MiB stays.
  lone.push(sized("positions", DROP_BYTES));
  // The limit is inclusive: dropping starts only above DROP_BYTES.
  EXPECT_EQ(lone.queued_bytes(), DROP_BYTES);
}

TEST(Outbox, WindowAfterFirstAck) {
  FakeClock clock;
  Outbox box(clock.clock());
  // Three texts make 30000 bytes, under the window of 32768, and a fourth makes 40000. The window
  // is tested before a text is handed out, so the one that crosses it still goes.
  const size_t SIZE = 10000;
  for (int i = 0; i < 8; ++i) box.push(sized("car_data", SIZE));
  EXPECT_TRUE(box.next());  // number 1, before acknowledgements: not in flight
  box.ack(0);               // the first ack only switches flow control on
  EXPECT_TRUE(box.acking());
  EXPECT_TRUE(box.inflight().empty());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(box.next()) << i;  // 2..5; the 4th crosses 32768
  EXPECT_EQ(box.inflight_bytes(), 4 * SIZE);
  EXPECT_EQ(box.next(), nullptr);
  box.push(note("display.ping", "{}"));
  Text display = box.next();  // display texts pass a full window
  ASSERT_TRUE(display);
  EXPECT_EQ(method_of(*display), "display.ping");
  EXPECT_EQ(box.sent(), 6u);
  // Numbers 2 to 5 are car data and 6 is the display text, which passes a full window but is still
  // counted in flight.
  ASSERT_EQ(box.inflight().size(), 5u);
  EXPECT_EQ(box.inflight().front().n, 2u);
  EXPECT_EQ(box.inflight().back().n, 6u);
  EXPECT_EQ(box.next(), nullptr);
  box.ack(2);  // too few: still 30000 + the display text, under the window
  EXPECT_EQ(box.inflight_bytes(), 3 * SIZE + display->size());
  // 30000 bytes plus the short display text is still under 32768, so one more goes and fills the
  // window again.
  EXPECT_TRUE(box.next());  // 7
  EXPECT_EQ(box.next(), nullptr);
  // An ack is cumulative: 7 settles 3 to 7 at once.
  box.ack(7);
  EXPECT_EQ(box.inflight_bytes(), 0u);
  EXPECT_TRUE(box.next());  // 8
  // An ack beyond `sent` empties inflight.
  box.ack(1000);
  EXPECT_TRUE(box.inflight().empty());
  EXPECT_EQ(box.inflight_bytes(), 0u);
  // This is the last of the eight car data texts: one went before the first ack, and seven after
  // it.
  EXPECT_TRUE(box.next());
  EXPECT_EQ(box.next(), nullptr);  // empty queue
}

TEST(Outbox, SilenceForgetsTheWindow) {
  FakeClock clock;
  Outbox box(clock.clock());
  box.ack(0);
  for (int i = 0; i < 6; ++i) box.push(sized("car_data", 20000));
  EXPECT_TRUE(box.next());
  EXPECT_TRUE(box.next());
  // Two texts of 20000 bytes have filled the window.
  EXPECT_EQ(box.next(), nullptr);
  clock.t += 10s;  // not more than 10 s yet
  EXPECT_EQ(box.next(), nullptr);
  clock.t += 1ms;
  EXPECT_TRUE(box.next());  // forgotten; nothing is re-sent
  ASSERT_EQ(box.inflight().size(), 1u);
  // Forgetting the window does not restart the numbering: 1 and 2 are gone from inflight, yet the
  // next text is 3.
  EXPECT_EQ(box.inflight().front().n, 3u);
  EXPECT_EQ(box.inflight_bytes(), 20000u);
}

TEST(Outbox, WaitingTimingGoesAfterAtMostTwelveStreamTexts) {
  Outbox box;
  // Turns flow control on, without which the waiting screen would get no precedence.
  box.ack(0);
  // These texts are about 50 bytes each, so the window never fills and only the limit on waiting
  // decides the order.
  for (int i = 0; i < 20; ++i) box.push(note("car_data", std::to_string(i)));
  box.push(note("timing", "{}"));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(method_of(*box.next()), "car_data") << i;
  EXPECT_EQ(method_of(*box.next()), "timing");
  EXPECT_EQ(method_of(*box.next()), "car_data");
  // Without acknowledgements the queue is taken in arrival order.
  Outbox plain;
  for (int i = 0; i < 20; ++i) plain.push(note("car_data", std::to_string(i)));
  plain.push(note("timing", "{}"));
  auto all = drain(plain);
  EXPECT_EQ(method_of(all.back()), "timing");
}

// Timing params of about 900 bytes in which only "t" depends on the argument. Two results
// therefore differ in one member, and a patch between them is far shorter than the full text.
std::string lines(int changed) {
  std::string p = R"({"t":)" + std::to_string(changed) + R"(,"lines":[)";
  for (int i = 0; i < 20; ++i)
    p += std::string(i ? "," : "") + R"({"n":)" + std::to_string(i) + R"(,"gap":"+1.234","best":"1:17.)" +
         std::to_string(100 + i) + "\"}";
  return p + "]}";
}

TEST(Outbox, TimingPatchAfterFlowControlStarts) {
  Outbox box;
  box.push(note("timing", lines(1)));
  EXPECT_EQ(*box.next(), note("timing", lines(1)));  // no acks: full, and no base kept
  EXPECT_FALSE(box.last_timing());
  box.ack(0);
  box.push(note("timing", lines(2)));
  EXPECT_EQ(*box.next(), note("timing", lines(2)));  // the first after flow control: full
  box.push(note("timing", lines(3)));
  Text patch = box.next();
  EXPECT_EQ(*patch, R"({"jsonrpc":"2.0","method":"timing.patch","params":{"set":[[["t"],3]],"del":[]}})");
  // The window counts the bytes really sent, those of the patch and not of the screen it stands
  // for.
  EXPECT_EQ(box.inflight().back().bytes, patch->size());
  // A patch that is not shorter is not sent.
  box.push(note("timing", "[1]"));
  // The patch would have to set the top level to [1] and name both set and del, which is longer
  // than the full text. The full text goes and still becomes the new base.
  EXPECT_EQ(*box.next(), note("timing", "[1]"));
  EXPECT_TRUE(json::deep_equal(*box.last_timing(), parse("[1]")));
  // No params: the base becomes null.
  box.push(R"({"jsonrpc":"2.0","method":"timing"})");
  EXPECT_EQ(*box.next(), R"({"jsonrpc":"2.0","method":"timing"})");
  EXPECT_TRUE(box.last_timing()->is_null());
}

TEST(Outbox, TimingTextsTheDifferenceCannotTake) {
  Outbox box;
  box.ack(0);
  box.push(note("timing", lines(1)));
  box.next();
  // A copy, to compare with the base after each bad text.
  json::Value base = *box.last_timing();
  // Cut short, or nested past what the reader takes: sent unchanged, base kept.
  std::string deep = note("timing", std::string(100000, '[') + std::string(100000, ']'));
  // The first 80 bytes still hold the whole method name, so the text is queued as a "timing"
  // screen although its params break off in the first row.
  for (std::string bad : {note("timing", lines(2)).substr(0, 80), deep}) {
    auto text = std::make_shared<const std::string>(bad);
    box.push(text);
    Text out = box.next();
    // The nested text alone is 200000 bytes, far over the window, so without this ack the later
    // calls to next() would return null.
    box.ack(box.sent());
    // Compares pointers: the very text that was pushed comes out, not a rewritten copy.
    EXPECT_EQ(out, text);
    EXPECT_TRUE(json::deep_equal(*box.last_timing(), base));
  }
  // A non-finite number, as the engine's writer puts it: in full, and the next one in full too,
  // since the device could not read the one before.
  json::Value nan_params = parse(lines(4));
  // NaN is put in after parsing because JSON has no way to write it.
  nan_params.obj_mut().set("t", json::Value(std::nan("")));
  std::string nan_text = note("timing", pyjson::dumps(nan_params, pyjson::COMPACT_UTF8));
  ASSERT_NE(nan_text.find("NaN"), std::string::npos);
  box.push(nan_text);
  EXPECT_EQ(*box.next(), nan_text);
  EXPECT_FALSE(box.last_timing());
  box.push(note("timing", lines(5)));
  EXPECT_EQ(*box.next(), note("timing", lines(5)));
  box.push(note("timing", lines(6)));
  // The full text before this one set a base again, so patches resume.
  EXPECT_EQ(method_of(*box.next()), "timing.patch");
}

}  // namespace
}  // namespace kvt::outbox
