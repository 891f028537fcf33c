// Bounded fuzz of the display send queue: seeded byte-coded programs of push, next, ack and clock
// steps over timing texts mutated from the real Mexico City Qualifying screens (the golden
// timing objects), cut-short and non-finite ones among them, car data, drivers, display and
// other texts. After every step: the byte counters equal the sums of the queued and in-flight
// texts, at most one text per screen name waits, no text is lost except by the drop rule or by
// coalescing, and a device's copy patched with every "timing.patch" equals the screen it stands for.
// Also built with AddressSanitizer and UBSan (outbox_fuzz_asan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "numerics/json_equal.h"
#include "numerics/pyjson.h"
#include "service/outbox.h"
#include "service/outbox_shadow.h"

namespace kvt::outbox {
namespace {

std::vector<json::Value> seeds() {
  const char* src = std::getenv("KVT_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "tests/service/golden";
  std::vector<json::Value> out;
  for (const char* t : {"1500000", "3200000", "4300000"}) {
    std::ifstream in(dir / (std::string("mexico_q_timing_") + t + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    auto v = json::parse(text.str());
    EXPECT_TRUE(v) << dir;
    if (v) out.push_back(*v);
  }
  return out;
}

std::string note(std::string_view method, const json::Value& params) {
  json::Object o;
  o.push_back("jsonrpc", "2.0");
  o.push_back("method", json::Value(method));
  o.push_back("params", params);
  return pyjson::dumps(json::Value(std::move(o)), pyjson::COMPACT_UTF8);
}

bool finite(const json::Value& v) {
  if (v.type() == json::Type::F64) return std::isfinite(v.as_f64());
  if (v.is_arr())
    for (const auto& e : v.as_arr())
      if (!finite(e)) return false;
  if (v.is_obj())
    for (const auto& m : v.as_obj())
      if (!finite(m.second)) return false;
  return true;
}

struct Fuzz {
  std::mt19937_64 rng;
  std::vector<json::Value> base;
  json::Value screen;  // the last timing params made, mutated step by step
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  json::Value scalar() {
    switch (pick(8)) {
      case 0: return json::Value();
      case 1: return pick(2) == 0;
      case 2: return static_cast<int64_t>(pick(200)) - 100;
      case 3: return std::ldexp(static_cast<double>(pick(2000)) - 1000, static_cast<int>(pick(80)) - 40);
      case 4: return pick(2) ? 1.0 : 1e16;
      case 5: return static_cast<uint64_t>(UINT64_MAX - pick(2));
      case 6: return "Ñ\"\\\n" + std::to_string(pick(10));
      default: return std::to_string(pick(100));
    }
  }

  // Changes one place of v, chosen by walking down at random.
  void mutate(json::Value& v, int depth) {
    if (depth > 6 || (!v.is_arr() && !v.is_obj()) || (depth > 0 && pick(4) == 0)) {
      switch (pick(6)) {
        case 0: v = json::Value(json::Array{scalar(), scalar()}); return;
        case 1: v = json::Value(json::Object{{"k" + std::to_string(pick(3)), scalar()}}); return;
        default: v = scalar(); return;
      }
    }
    if (v.is_arr()) {
      json::Array& a = v.arr_mut();
      if (a.empty() || pick(6) == 0) {
        if (pick(2) && !a.empty()) a.pop_back();
        else a.push_back(scalar());
        return;
      }
      mutate(a[pick(a.size())], depth + 1);
      return;
    }
    json::Object& o = v.obj_mut();
    if (o.empty() || pick(6) == 0) {
      if (pick(2) && !o.empty()) o.erase(o[pick(o.size())].first);
      else o.set("n" + std::to_string(pick(5)), scalar());
      return;
    }
    json::Value* child = o.find(o[pick(o.size())].first);
    mutate(*child, depth + 1);
  }

  std::string timing() {
    if (pick(20) == 0) screen = base[pick(base.size())];
    for (size_t i = 0, n = 1 + pick(4); i < n; ++i) mutate(screen, 0);
    json::Value p = screen;
    if (pick(30) == 0 && p.is_obj()) {
      p.obj_mut().set("t", json::Value(pick(2) ? std::nan("") : -INFINITY));
    }
    std::string text = note("timing", p);
    if (pick(25) == 0) text.resize(pick(text.size()));  // cut short
    if (pick(200) == 0) text = note("timing", json::Value()).substr(0, 40) + std::string(300, '[');
    return text;
  }

  std::string sized(std::string_view method, size_t bytes) {
    std::string head = R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":{"pad":")";
    return head + std::string(bytes > head.size() + 3 ? bytes - head.size() - 3 : 0, 'x') + "\"}}";
  }
};

// What a text is, known at push time.
struct Pushed {
  std::string method;
  bool parsed;     // a "timing" text that parses
  bool timing_ok;  // ... with finite params
  json::Value params;
};

TEST(OutboxFuzz, ProgramsKeepEveryInvariant) {
  std::vector<json::Value> base = seeds();
  ASSERT_EQ(base.size(), 3u);
  const uint64_t PROGRAMS = 40, STEPS = 1500;
  uint64_t patches = 0, dropped = 0, coalesced = 0;
  for (uint64_t seed = 1; seed <= PROGRAMS; ++seed) {
    Fuzz fz{std::mt19937_64(seed), base, base[seed % base.size()]};
    std::chrono::steady_clock::time_point now{};
    Outbox box([&] { return now; });
    Shadow shadow;
    std::map<const std::string*, Pushed> known;
    // By address: a freed text's address may come back, so entries are overwritten, never kept.
    auto before = box.queued();
    for (uint64_t step = 0; step < STEPS; ++step) {
      uint8_t op = static_cast<uint8_t>(fz.pick(16));
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " + std::to_string(op));
      if (op == 4 && fz.pick(30) == 0) {
        // A burst of car data far past the drop threshold.
        for (int i = 0; i < 30; ++i) {
          Text t = std::make_shared<const std::string>(fz.sized("car_data", 100000));
          known[t.get()] = Pushed{"car_data", false, false, {}};
          box.push(t);
        }
        auto after = box.queued();
        std::set<const std::string*> now_in;
        for (const auto& e : after) now_in.insert(e.second.get());
        for (const auto& e : before) {
          if (!now_in.contains(e.second.get())) {
            ASSERT_EQ(e.first, Kind::Stream);
            ++dropped;
          }
        }
        ASSERT_LE(box.queued_bytes(), DROP_BYTES + 0u + [&] {
          uint64_t other = 0;
          for (const auto& e : after) other += e.first == Kind::Stream ? 0 : e.second->size();
          return other;
        }());
        before = std::move(after);
      } else if (op <= 7) {
        std::string text;
        if (op <= 2) text = fz.timing();
        else if (op == 3 && fz.pick(2)) text = note("drivers", json::Value(static_cast<uint64_t>(step)));
        else if (op <= 4) text = fz.sized(fz.pick(2) ? "car_data" : "positions", fz.pick(40) ? 50 + fz.pick(2000) : 100000 + fz.pick(300000));
        else if (op == 5) text = note("display.ping", json::Value(static_cast<uint64_t>(step)));
        else if (op == 6) text = note("race_control", json::Value(static_cast<uint64_t>(step)));
        else text = R"({"jsonrpc":"2.0","id":)" + std::to_string(step) + "}";
        Text t = std::make_shared<const std::string>(std::move(text));
        Pushed p{std::string(method_of(*t)), false, false, {}};
        if (p.method == "timing")
          if (auto v = json::parse(*t)) {
            const json::Value* params = v->find("params");
            p.params = params ? *params : json::Value();
            p.parsed = true;
            p.timing_ok = finite(p.params);
          }
        known[t.get()] = std::move(p);
        box.push(t);
        auto after = box.queued();
        // Only the new text may appear; what went must be a coalesced screen or dropped stream.
        std::set<const std::string*> now_in;
        for (const auto& e : after) now_in.insert(e.second.get());
        bool replaced = false;
        for (const auto& e : before)
          if (!now_in.contains(e.second.get())) {
            if (e.first == Kind::Latest) {
              ASSERT_EQ(known.at(e.second.get()).method, known.at(t.get()).method);
              ASSERT_FALSE(replaced);
              replaced = true;
              ++coalesced;
            } else {
              ASSERT_EQ(e.first, Kind::Stream);
              ++dropped;
            }
          }
        bool new_in = now_in.contains(t.get());
        if (!new_in) {
          ASSERT_EQ(kind_of(method_of(*t)), Kind::Stream);  // dropped at once
        }
        // A screen replaced in place drops nothing, as the rule is applied after an append.
        if (!replaced && box.queued_bytes() > DROP_BYTES) {
          for (const auto& e : after) ASSERT_NE(e.first, Kind::Stream);
        }
        before = std::move(after);
      } else if (op <= 12) {
        Text out = box.next();
        auto after = box.queued();
        if (!out) {
          ASSERT_EQ(after.size(), before.size());
        } else {
          ASSERT_EQ(after.size() + 1, before.size());
          std::set<const std::string*> now_in;
          for (const auto& e : after) now_in.insert(e.second.get());
          const std::string* gone = nullptr;
          for (const auto& e : before)
            if (!now_in.contains(e.second.get())) gone = e.second.get();
          ASSERT_TRUE(gone);
          const Pushed& p = known.at(gone);
          if (out.get() != gone) {
            ASSERT_EQ(p.method, "timing");
            ASSERT_EQ(method_of(*out), "timing.patch");
            ASSERT_TRUE(p.timing_ok);
            ASSERT_LT(out->size(), gone->size());
            ++patches;
          }
          // The device reads what JSON.parse reads: no cut texts, no NaN or Infinity.
          if (p.method == "timing" && p.timing_ok) {
            auto copy = shadow.take(*out);
            ASSERT_TRUE(copy) << copy.error().message();
            ASSERT_TRUE(json::deep_equal(**copy, p.params));
            if (box.last_timing()) {
              ASSERT_TRUE(json::deep_equal(*box.last_timing(), shadow.copy()));
            }
          }
          // A non-finite screen the device cannot read leaves no base for a patch.
          if (p.method == "timing" && p.parsed && !p.timing_ok && box.acking()) {
            ASSERT_FALSE(box.last_timing());
          }
        }
        before = std::move(after);
      } else if (op <= 14) {
        box.ack(box.sent());
      } else if (fz.pick(2)) {
        box.ack(fz.pick(box.sent() + 3));
      } else {
        now += std::chrono::milliseconds(fz.pick(12000));
      }
      uint64_t qsum = 0, fsum = 0;
      std::map<std::string, int> screens;
      for (const auto& [k, t] : before) {
        qsum += t->size();
        if (k == Kind::Latest) {
          ASSERT_EQ(++screens[std::string(method_of(*t))], 1);
        }
      }
      for (const auto& s : box.inflight()) fsum += s.bytes;
      ASSERT_EQ(box.queued_bytes(), qsum);
      ASSERT_EQ(box.inflight_bytes(), fsum);
      if (!box.acking()) {
        ASSERT_TRUE(box.inflight().empty());
      }
    }
  }
  std::cout << patches << " patches, " << dropped << " dropped, " << coalesced << " coalesced\n";
  EXPECT_GT(patches, 100u);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(coalesced, 100u);
}

}  // namespace
}  // namespace kvt::outbox
