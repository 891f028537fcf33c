// A bounded fuzz of the request path, replayed from fixed seeds as an ordinary test: random
// requests (well-formed, with random members, then byte-damaged) go through parse, framing,
// the parameter checks and the real dispatcher. Every reply must be well-formed JSON that a
// strict reader (simdjson: no NaN, no Infinity) accepts, carry the request's id (or null for an
// id that is not a finite number, a text or null), use a known code, and never come from a panic.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "numerics/pyjson.h"
#include "numerics/utf8.h"
#include "service/methods.h"
#include "service/service.h"
#include "views/refusal.h"
#include "service_fixture.h"
#include "testing/testing.h"
#include "testing/detached_main.h"

namespace kvt::service {
namespace {

const char* const KEYS[] = {"events", "year", "path", "level", "columns", "drivers", "laps", "circuit", "lat",
                            "lon",    "from", "to",   "cookie", "paused", "clip",   "who",  "set",  "clear",
                            "source", "speed", "follow", "skip_to", "on", "x", "", "run"};

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin(int in) { return pick(in) == 0; }

  json::Value scalar() {
    if (coin(40)) {
      const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
      return json::Value(odd[pick(3)]);
    }
    switch (pick(9)) {
      case 0: return json::Value();
      case 1: return json::Value(coin(2));
      case 2: return json::Value(static_cast<int64_t>(rng_()) >> pick(64));
      case 3: return json::Value(static_cast<uint64_t>(rng_()));
      case 4: return json::Value(std::ldexp(static_cast<double>(rng_() % 1000) - 500, static_cast<int>(pick(40)) - 20));
      case 5: return json::Value(std::string(EVENTS[pick(EVENTS.size())]));
      case 6: return json::Value(std::string(METHODS[pick(METHODS.size())]));
      case 7: return json::Value("driver");
      default: {
        std::string s;
        for (size_t i = pick(6); i > 0; --i) s += "a\xC3\xA9\"\\/\n\x01%"[pick(9)];
        return json::Value(s);
      }
    }
  }

  json::Value value(int depth) {
    if (depth <= 0 || coin(2)) return scalar();
    if (coin(2)) {
      json::Array a;
      for (size_t i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
      return json::Value(std::move(a));
    }
    json::Object o;
    for (size_t i = pick(4); i > 0; --i) o.set(KEYS[pick(std::size(KEYS))], value(depth - 1));
    return json::Value(std::move(o));
  }

  std::string request() {
    json::Object r;
    if (!coin(10)) r.set("jsonrpc", coin(20) ? scalar() : json::Value("2.0"));
    if (!coin(4)) r.set("id", coin(3) ? value(2) : json::Value(static_cast<uint64_t>(pick(100))));
    if (!coin(10)) {
      std::string m(METHODS[pick(METHODS.size())]);
      if (coin(10)) m[pick(m.size())] ^= 0x20;
      if (coin(15)) m = coin(2) ? "anywhere.enable" : "displays.status";
      r.set("method", coin(20) ? scalar() : json::Value(m));
    }
    if (!coin(5)) r.set("params", coin(10) ? value(2) : value(3).is_obj() ? value(3) : params());
    std::string text = pyjson::dumps(json::Value(std::move(r)), coin(2) ? pyjson::COMPACT_UTF8 : pyjson::SPACED_ASCII);
    if (coin(4)) damage(text);
    return text;
  }

  json::Value params() {
    json::Object o;
    for (size_t i = pick(5); i > 0; --i) o.set(KEYS[pick(std::size(KEYS))], value(2));
    return json::Value(std::move(o));
  }

  void damage(std::string& s) {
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

bool known_code(int64_t c) {
  // -32010: the track map's "being downloaded: ask again shortly".
  for (int64_t k : {NOT_JSON, NOT_REQUEST, NO_METHOD, BAD_PARAMS, NOT_THERE, BUSY, INTERNAL, views::DOWNLOADING})
    if (c == k) return true;
  return false;
}

TEST(RequestFuzz, EveryReplyIsWellFormedAndCarriesTheId) {
  kvt::testing::TempDir root;
  // The radio rows reach out (a key check, a clip fetch, the speaker model), the season and its
  // weather ask the results and forecast services, and all reach into the secret store: here to a
  // closed loopback port and a private secrets folder, never the internet or the user's keyring.
  kvt::testing::TempDir state;
  for (const char* name : {"KVT_STT_URL", "KVT_FEED_URL", "KVT_RESULTS_URL", "KVT_FORECAST_URL", "KVT_MODEL_HUB_URL"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  ::setenv("KVT_SECRETS", "file", 1);
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  ServiceSetup setup;
  setup.root = root.path();
  setup.app = appsvc::App::create(appsvc::Options{.root = root.path(), .recordings = root / "recordings"});
  setup.anywhere = kvt::anywhere::Anywhere::make(root / "anywhere");
  setup.transcriber = radio::Transcriber::make(root.path());
  auto svc = std::make_shared<Service>(std::move(setup));
  Events events;
  Call call = [&](std::string_view method, const json::Object& params) {
    return svc->call_as(1, std::nullopt, method, params, events);
  };
  size_t replies = 0, results = 0, refused_ids = 0;
  simdjson::dom::parser strict;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    Gen g(seed);
    for (int i = 0; i < 5000; ++i) {
      std::string req = g.request();
      std::optional<std::string> reply = respond(req, call);
      auto parsed = json::parse(req);
      const json::Value* id = parsed ? parsed->find("id") : nullptr;
      const bool usable_id = !id || id->is_null() || id->is_str() || id->is_int() ||
                             (id->type() == json::Type::F64 && std::isfinite(id->as_f64()));
      bool wants_reply = !parsed || !parsed->is_obj() || (id && !id->is_null()) || !parsed->find("method") ||
                         !parsed->find("method")->is_str() || !parsed->find("jsonrpc") ||
                         !(*parsed->find("jsonrpc") == json::Value("2.0"));
      ASSERT_EQ(reply.has_value(), wants_reply) << "seed " << seed << ": " << req;
      if (!reply) continue;
      ++replies;
      ASSERT_TRUE(utf8::valid(*reply)) << req;
      ASSERT_EQ(strict.parse(*reply).error(), simdjson::SUCCESS) << req << " -> " << *reply;
      auto r = json::parse(*reply);
      ASSERT_TRUE(r && r->is_obj()) << *reply;
      const json::Object& o = r->as_obj();
      ASSERT_EQ(o.size(), 3u) << *reply;
      EXPECT_EQ(o[0].first, "jsonrpc");
      EXPECT_EQ(o[1].first, "id");
      EXPECT_EQ(pyjson::dumps(o[1].second, pyjson::COMPACT_UTF8),
                pyjson::dumps(id && parsed->is_obj() && usable_id ? *id : json::null(), pyjson::COMPACT_UTF8))
          << req;
      if (o[2].first == "result") {
        ++results;
        continue;
      }
      ASSERT_EQ(o[2].first, "error") << *reply;
      const json::Value* code = o[2].second.find("code");
      const json::Value* message = o[2].second.find("message");
      ASSERT_TRUE(code && code->is_int() && message && message->is_str()) << *reply;
      EXPECT_TRUE(known_code(code->as_i64())) << *reply;
      EXPECT_FALSE(message->as_str().starts_with("panic")) << req << " -> " << *reply;
      if (!parsed) {
        EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON"}})");
      } else if (parsed->is_obj() && !usable_id) {
        EXPECT_EQ(code->as_i64(), NOT_REQUEST) << req;
        ++refused_ids;
      }
    }
  }
  // The generator reaches the answering rows, not only the refusals.
  EXPECT_GT(results, 1000u);
  EXPECT_GT(replies, 100000u);
  EXPECT_GT(refused_ids, 1000u);
  EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "no method wrote into the data root";
}

}  // namespace
}  // namespace kvt::service
