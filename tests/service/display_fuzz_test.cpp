// A bounded fuzz of the display path, replayed from fixed seeds as an ordinary test: random
// first messages (pairing with the right code or not, links, sign-ins, anything else, then
// byte-damaged), acknowledgement-like texts, and a signed-in device's requests through the
// real framing and dispatcher, all on a store in a scratch folder. Every reply must be one
// strict JSON-RPC object with a known code and no panic, and the store file must always read.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "display_rig.h"
#include "displays/sockets.h"
#include "numerics/utf8.h"

namespace kvt::service {
namespace {

using testing::DisplayRig;

// Twelve seeds each drive 1,500 rounds of generated messages against a fresh rig. A round goes
// either to hello as a first message or, once a device has paired, to the acknowledgement reader
// and then to respond as that device's request. Codes, ids, tokens and links that come back are
// fed to the generator again, so later messages can get past the sign-in checks. Counters at the
// end prove that those deeper paths were really reached.
const char* const KEYS[] = {"code", "name", "link", "id", "token", "n", "setup", "shows", "w", "h", "per",
                            "car", "events", "board", "x", ""};
const char* const METHODS[] = {"display.pair", "display.link", "display.auth", "display.ping", "display.hello",
                               "display.board", "display.shows", "display.screen", "display.ticket", "display.follow",
                               "display.ack", "subscribe", "unsubscribe", "hello", "live.status", "live.timing",
                               "live.start", "displays.status", "cache.clear", "anywhere.enable", "display.unpair"};

// Every choice comes from the one rng_, so adding, removing or moving a draw changes all later
// messages of that seed. The messages may also differ between standard libraries, which are free
// in how uniform_int_distribution maps the engine's numbers.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // n must be at least 1: with 0, n - 1 wraps to the largest size_t and the result would be no
  // valid index. Callers check for empty containers first.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // True about once in `in` draws, so coin(2) is an even chance and coin(30) a rare one.
  bool coin(int in) { return pick(in) == 0; }

  json::Value scalar(const std::vector<std::string>& known) {
    switch (pick(11)) {
      case 0: return json::Value();
      case 1: return json::Value(coin(2));
      // The shift of 0 to 63 bits spreads the numbers over all magnitudes, where unshifted ones
      // would nearly all be huge. The sign is kept.
      case 2: return json::Value(static_cast<int64_t>(rng_()) >> pick(64));
      // Fractions that a double holds exactly: 101 with exponent -3 gives 12.625. Some are
      // negative and some whole, to meet the integer checks.
      case 3: return json::Value(std::ldexp(static_cast<double>(rng_() % 20000) - 100, static_cast<int>(pick(6)) - 3));
      case 4: return json::Value(coin(2) ? "mirror" : "own");
      // JSON has no NaN, so this tests what the writer makes of it and how the reader takes that.
      case 5: return json::Value(std::numeric_limits<double>::quiet_NaN());
      case 6:
      case 7: return known.empty() ? json::Value("x") : json::Value(known[pick(known.size())]);
      case 8: return json::Value(static_cast<uint64_t>(pick(6)));
      default: {
        std::string s;
        // Bytes are drawn singly, so \xC3 and \xA9, one UTF-8 character when together, often stand
        // alone and make the string invalid. Quotes, backslashes and control characters test the
        // escaping.
        for (size_t i = pick(50); i > 0; --i) s += " a\xC3\xA9\"\\\n\x01Z"[pick(9)];
        return json::Value(s);
      }
    }
  }
  // depth falls by one per level and ends the recursion; from 2, as message calls it, containers
  // nest at most two deep.
  json::Value value(int depth, const std::vector<std::string>& known) {
    if (depth <= 0 || coin(2)) return scalar(known);
    if (coin(3)) {
      json::Array a;
      for (size_t i = pick(3); i > 0; --i) a.push_back(value(depth - 1, known));
      return json::Value(std::move(a));
    }
    json::Object o;
    for (size_t i = pick(4); i > 0; --i) o.set(coin(3) ? "board" : KEYS[pick(std::size(KEYS))], value(depth - 1, known));
    return json::Value(std::move(o));
  }
  // Each member is left out now and then, so requests without an id, a method or params occur even
  // before any damage.
  std::string message(const std::vector<std::string>& known) {
    json::Object r;
    if (!coin(8)) r.set("jsonrpc", "2.0");
    if (!coin(5)) r.set("id", coin(6) ? scalar(known) : json::Value(static_cast<uint64_t>(pick(100))));
    if (!coin(12)) r.set("method", METHODS[pick(std::size(METHODS))]);
    json::Object p;
    for (size_t i = pick(4); i > 0; --i) p.set(KEYS[pick(std::size(KEYS))], value(2, known));
    if (!coin(8)) r.set("params", coin(12) ? scalar(known) : json::Value(std::move(p)));
    std::string text = pyjson::dumps(json::Value(std::move(r)), coin(2) ? pyjson::COMPACT_UTF8 : pyjson::SPACED_ASCII);
    if (coin(5)) damage(text);
    return text;
  }
  void damage(std::string& s) {
    // Stops early when the text is empty, which a cut at position 0 can cause, because pick needs
    // at least one position.
    for (size_t k = 1 + pick(3); k > 0 && !s.empty(); --k) {
      size_t at = pick(s.size());
      switch (pick(4)) {
        case 0: s[at] = static_cast<char>(rng_()); break;
        case 1: s.erase(at, 1); break;
        case 2: s.insert(at, 1, "{}[]\",:\\0"[pick(9)]); break;
        default: s.resize(at); break;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// One reply text: a strict JSON-RPC object with a known code, never a panic.
void check_reply(const std::string& req, const std::string& reply, simdjson::dom::parser& strict) {
  // A failed ASSERT leaves only this function; the fuzz loop goes on with its next step.
  ASSERT_TRUE(utf8::valid(reply)) << req;
  // A second, independent parser judges the reply, so a fault shared by the service's own reader
  // and writer cannot hide.
  ASSERT_EQ(strict.parse(reply).error(), simdjson::SUCCESS) << req << " -> " << reply;
  auto r = json::parse(reply);
  ASSERT_TRUE(r && r->is_obj()) << reply;
  const json::Object& o = r->as_obj();
  // The indexing of o[2] below relies on this size, and on result or error being the last member.
  ASSERT_EQ(o.size(), 3u) << reply;
  if (o[2].first == "result") return;
  ASSERT_EQ(o[2].first, "error") << reply;
  const json::Value* code = o[2].second.find("code");
  const json::Value* message = o[2].second.find("message");
  ASSERT_TRUE(code && code->is_int() && message && message->is_str()) << reply;
  bool known = false;
  for (int64_t k : {NOT_JSON, NOT_REQUEST, NO_METHOD, BAD_PARAMS, NOT_THERE, INTERNAL}) known = known || code->as_i64() == k;
  EXPECT_TRUE(known) << reply;
  // INTERNAL is among the known codes, so a panic would pass the check above; its message has to
  // be tested as well.
  EXPECT_FALSE(message->as_str().starts_with("panic")) << req << " -> " << reply;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DisplayFuzz, FirstMessagesAcksAndDeviceRequests) {
  simdjson::dom::parser strict;
  size_t paired = 0, answered = 0, acks = 0;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    // A new store and generator for each seed, so a failure can be replayed from its seed alone.
    DisplayRig rig;
    Gen g(seed);
    std::vector<std::string> known;  // codes, ids, tokens and links the generator may use
    std::vector<std::string> devices;
    std::string code;
    for (int i = 0; i < 1500; ++i) {
      if (g.coin(30)) {
        auto st = testing::parsed(rig.desk(1, "displays.pair"));
        code = st.find("pairing")->find("code")->as_str();
        // Old codes stay in the list, so replaced and used ones are tried too.
        known.push_back(code);
      }
      std::string text = g.message(known);
      // Some well-formed first messages with the right code, so the signed-in paths are reached.
      if (!code.empty() && g.coin(8)) {
        text = R"({"id":1,"method":"display.pair","params":{"code":" )" + code + R"( ","name":"F"}})";
        if (g.coin(4)) g.damage(text);
      }
      // The test for an empty list also protects the pick from devices further down.
      if (g.coin(2) || devices.empty()) {
        auto [reply, device] = rig.hello(text, g.coin(3));
        if (!reply.empty()) check_reply(text, reply, strict);
        if (device) {
          ++paired;
          // The code has been used, so no more ready-made pairing texts are built until a new one
          // is drawn.
          code.clear();
          devices.push_back(*device);
          known.push_back(*device);
          // The parsed reply must outlive the pointer into it.
          const json::Value doc = testing::parsed(reply);
          const json::Value* r = doc.find("result");
          for (const char* k : {"token", "link"})
            if (r && r->find(k)) known.push_back(r->find(k)->as_str());
        }
        continue;
      }
      if (g.coin(8)) {
        // Acknowledgement-like texts: with or without an id, with any n, damaged or not.
        json::Object n;
        n.set("n", g.coin(2) ? json::Value(static_cast<uint64_t>(g.pick(1000))) : g.scalar(known));
        json::Object a;
        a.set("method", "display.ack");
        // With an id the text is a request that expects a reply, so it must not be taken for an
        // acknowledgement.
        if (g.coin(4)) a.set("id", g.scalar(known));
        a.set("params", json::Value(std::move(n)));
        text = pyjson::dumps(json::Value(std::move(a)), pyjson::COMPACT_UTF8);
        if (g.coin(5)) g.damage(text);
      }
      const std::string& device = devices[g.pick(devices.size())];
      if (auto n = displays::ack_of(text)) {
        ++acks;
        auto v = json::parse(text);
        ASSERT_TRUE(v && !v->find("id")) << text;
        continue;
      }
      Events events;
      Call call = [&](std::string_view method, const json::Object& params) {
        // The client id changes each round and starts at 100, which keeps it apart from the
        // desktop's 1.
        return rig.svc->call_as(100 + i, device, method, params, events);
      };
      // No reply is a valid outcome, so only actual replies are counted and checked.
      if (auto reply = respond(text, call)) {
        ++answered;
        check_reply(text, *reply, strict);
      }
      // Read back after each dispatched request, so a broken save is reported with the message
      // that came just before it.
      if (std::filesystem::exists(rig.dir / "displays.json")) {
        auto read = displays::from_text(file_text(rig.dir / "displays.json"));
        ASSERT_TRUE(read) << read.error().message() << " after " << text;
      }
    }
  }
  // Totals over all seeds, set low against 18,000 rounds: they catch a generator that no longer
  // gets past the first checks.
  EXPECT_GT(paired, 20u);
  EXPECT_GT(answered, 1000u);
  EXPECT_GT(acks, 10u);
}

}  // namespace
}  // namespace kvt::service
