// Desktops and displays at once while a run emits positions and car data: displays subscribe
// (each subscribe must see every position of the playhead run from its catch-up on, none
// missed, none twice), desktops share, clock, edit and ask the status, devices call their own
// methods, and real display sockets sign in, subscribe and leave through the gateway. Run under
// ThreadSanitizer by scripts/tsan, where a lock taken out of order is reported.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "display_rig.h"
#include "display_ws.h"
#include "displays/http.h"
#include "service/server.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

using namespace std::chrono_literals;
using testing::add_client;
using testing::DisplayRig;
using testing::Peer;

constexpr uint64_t OWNER = 5, RUN = 77;
constexpr int EMITS = 6000;

// The ring time of emit k: one position every millisecond from a fixed minute.
std::string stamp(int k) {
  char b[40];
  std::snprintf(b, sizeof b, "2025-10-25T20:%02d:%02d.%03dZ", k / 60000, (k / 1000) % 60, k % 1000);
  return b;
}

// The k of each position text, in arrival order.
std::vector<int> positions_of(const std::vector<std::string>& texts) {
  std::vector<int> out;
  for (const auto& t : texts) {
    if (t.find(R"("method":"positions")") == std::string::npos) continue;
    auto v = testing::parsed(t);
    out.push_back(static_cast<int>(v.find("params")->find("k")->as_u64()));
  }
  return out;
}

using kvt::testing::free_port;

TEST(DisplaySoak, SubscribesMissNothingWhileEveryoneCalls) {
  kvt::testing::TempDir scratch;
  const uint16_t port = free_port();
  ::setenv("KVT_DISPLAY_PORT", std::to_string(port).c_str(), 1);
  ::setenv("KVT_DISPLAYS_LAN", "off", 1);
  std::ofstream(scratch / "kvt-tunnel") << "#!/bin/sh\n";
  ::setenv("KVT_TUNNEL", (scratch / "kvt-tunnel").c_str(), 1);
  ::setenv("KVT_TAILSCALED", (scratch / "kvt-tunnel").c_str(), 1);
  ASSERT_EQ(displays::port(), port);

  DisplayRig rig;
  auto a = rig.pair("Soak A"), b = rig.pair("Soak B");
  testing::add_run(*rig.svc, OWNER, RUN);
  auto owner = add_client(*rig.svc, {});
  ASSERT_EQ(rig.desk(OWNER, "displays.share", "{}"), "true");
  ASSERT_TRUE(Service::start_gateway(rig.svc));

  std::atomic<bool> emitting{true};
  std::thread emitter([&] {
    for (int k = 0; k < EMITS; ++k) {
      std::string params = R"({"run":77,"k":)" + std::to_string(k) + "}";
      rig.svc->emit_text(k % 3 ? "positions" : "car_data", RUN, params, stamp(k));
      if (k % 3 == 0) rig.svc->emit_text("positions", RUN, params, stamp(k));
      // Paced, so the subscribes land all through the run.
      if (k % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    emitting = false;
  });

  // Displays that subscribe over and over while the run emits.
  std::vector<std::vector<std::vector<std::string>>> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      const std::string& device = t % 2 ? a.id : b.id;
      while (emitting) {
        auto c = add_client(*rig.svc, {}, device);
        Events& ev = *c.events;
        (void)rig.svc->call_as(c.id, device, "subscribe", testing::parsed(R"({"events":["positions"]})").as_obj(), ev);
        (void)rig.svc->call_as(c.id, device, "display.hello", json::Object{}, ev);
        std::this_thread::sleep_for(2ms);
        (void)rig.svc->call_as(c.id, device, "display.screen",
                               testing::parsed(R"({"w":)" + std::to_string(800 + t) + R"(,"h":600})").as_obj(), ev);
        seen[t].push_back(c.received());
        std::lock_guard lock(rig.svc->clients_mu);
        std::erase_if(rig.svc->clients, [&](const auto& x) { return x->id == c.id; });
      }
    });
  // Desktops: the owner shares and sets the clock; another asks, edits and identifies.
  threads.emplace_back([&] {
    for (int i = 0; emitting; ++i) {
      rig.desk(OWNER, "displays.share", R"({"board":{"i":)" + std::to_string(i % 3) + R"(},"view":{"v":)" + std::to_string(i % 2) + "}}");
      rig.desk(OWNER, "displays.clock", R"({"run":77,"at":)" + std::to_string(1761422400000 + 50 * i) + "}");
      owner.received();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; emitting; ++i) {
      rig.desk(6, "displays.status");
      rig.desk(6, "displays.edit", R"({"id":")" + a.id + R"(","per":)" + std::to_string(i % 5) + "}");
      rig.desk(6, "displays.identify", R"({"id":")" + b.id + R"("})");
      rig.desk(6, "displays.clock", R"({"run":77,"at":0})");
    }
  });
  // Real sockets: sign in, subscribe, ping and leave.
  threads.emplace_back([&] {
    while (emitting) {
      Peer p(port, Peer::local_request(port));
      if (!p.open()) continue;
      p.call("display.auth", R"({"id":")" + b.id + R"(","token":")" + b.token + R"("})");
      p.call("subscribe", R"({"events":["positions","car_data"]})");
      p.ack();
      p.call("display.ping");
    }
  });
  emitter.join();
  for (auto& t : threads) t.join();

  // Every subscribe saw one unbroken run of positions: consecutive k, none twice.
  size_t checked = 0;
  for (const auto& thread : seen)
    for (const auto& got : thread) {
      auto ks = positions_of(got);
      for (size_t i = 1; i < ks.size(); ++i) ASSERT_EQ(ks[i], ks[i - 1] + 1) << "after " << ks[i - 1];
      checked += !ks.empty();
    }
  EXPECT_GT(checked, 4u);
  rig.svc->stop_gateway();
}

}  // namespace
}  // namespace kvt::service
