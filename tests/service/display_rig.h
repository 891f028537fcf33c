// A server state for display tests: a store in a scratch folder, a monotonic clock the test
// moves, calls as a desktop or as a device, and bare clients that collect what they are sent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fake_live.h"
#include "numerics/pyjson.h"
#include "service/service.h"
#include "service_fixture.h"
#include "testing/testing.h"

namespace kvt::service::testing {

// Starts at an arbitrary point and moves only when told.
struct FakeMono {
  std::atomic<int64_t> ns{0};
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() const { return base + std::chrono::nanoseconds(ns.load()); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// A reply as its compact result text, or "code message".
inline std::string reply_text(const Reply& r) {
  if (r) return pyjson::dumps(*r, pyjson::COMPACT_UTF8);
  return std::to_string(r.error().code) + " " + r.error().message;
}

inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::null();
}

struct DisplayRig {
  kvt::testing::TempDir dir;
  std::shared_ptr<FakeMono> clock = std::make_shared<FakeMono>();
  std::shared_ptr<Service> svc;

  explicit DisplayRig(std::optional<std::filesystem::path> store_file = std::nullopt,
                      std::optional<std::filesystem::path> root = std::nullopt) {
    ServiceSetup s;
    s.root = root ? *root : dir.path();
    s.app = appsvc::App::create(appsvc::Options{.recordings = dir / "recordings"});
    s.anywhere = kvt::anywhere::Anywhere::make(dir / "anywhere");
    s.transcriber = radio::Transcriber::make(std::nullopt);
    s.store = displays::Store::load(store_file ? *store_file : dir / "displays.json");
    s.live.graph = fake_graph();
    auto c = clock;
    s.mono = [c] { return c->now(); };
    svc = std::make_shared<Service>(std::move(s));
  }

  // A desktop's call with client id `client`.
  std::string desk(uint64_t client, std::string_view method, std::string_view params = "{}") {
    Events ev;
    return reply_text(svc->call_as(client, std::nullopt, method, parsed(params).as_obj(), ev));
  }
  // A signed-in device's call from client `client`.
  std::string dev(uint64_t client, const std::string& device, std::string_view method, std::string_view params = "{}",
                  Events* events = nullptr) {
    Events own;
    return reply_text(svc->call_as(client, device, method, parsed(params).as_obj(), events ? *events : own));
  }
  // A display's first message; the reply's compact text ("" for none) and the device.
  std::pair<std::string, std::optional<std::string>> hello(std::string_view text, bool tunnel = false) {
    Hello h = svc->display_hello(text, tunnel);
    return {h.reply.value_or(""), h.device};
  }
  // Pairs a device with a fresh code; its id, token and link.
  struct Paired {
    std::string id, token, link;
  };
  Paired pair(std::string_view name = "Kitchen") {
    auto st = parsed(desk(1, "displays.pair"));
    std::string code = st.find("pairing")->find("code")->as_str();
    auto [reply, device] = hello(R"({"jsonrpc":"2.0","id":1,"method":"display.pair","params":{"code":")" + code +
                                 R"(","name":")" + std::string(name) + R"("}})");
    EXPECT_TRUE(device) << reply;
    auto r = parsed(reply);
    const json::Value* res = r.find("result");
    if (!res) return {};
    return {res->find("id")->as_str(), res->find("token")->as_str(), res->find("link")->as_str()};
  }
  // Makes `client` the playhead owner.
  void own_playhead(uint64_t client) {
    std::lock_guard lock(svc->playhead_mu);
    svc->playhead = client;
  }
};

// The methods of the texts a bare client received, in order.
inline std::vector<std::string> methods_of(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto v = parsed(t);
    const json::Value* m = v.find("method");
    out.push_back(m && m->is_str() ? m->as_str() : "?");
  }
  return out;
}

}  // namespace kvt::service::testing
