// The LAN address and the local name: the name's rules on injected host names and resolvers
// (no query ever reaches a real resolver), the cache that never makes a caller wait, and the
// route probe against real routes inside a network namespace of the test's own.
#include "displays/lan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/netns.h"

namespace kvt::displays {
namespace {

using namespace std::chrono_literals;

struct Asked {
  std::string name;
  uint16_t port = 0;
};

TEST(LocalName, KeptOnlyWhenItResolvesToTheLanAddress) {
  struct Row {
    const char* what;
    std::optional<std::string> host;
    std::optional<std::string> address;
    std::vector<std::string> resolved;
    std::optional<std::string> name;
    bool asks;  // whether the resolver is asked (for the name of `name`, or box.local)
  } rows[] = {
      {"first label, lower-cased", "Kitchen-Box.example.org", "192.168.1.20", {"fe80::1", "192.168.1.20"},
       "kitchen-box.local", true},
      {"white space trimmed", " box \n", "192.168.1.20", {"192.168.1.20"}, "box.local", true},
      {"digits and dashes", "tv-2", "10.0.0.7", {"10.0.0.7"}, "tv-2.local", true},
      {"an IPv6 LAN address", "box", "fd00::20", {"192.168.1.20", "fd00::20"}, "box.local", true},
      {"resolves elsewhere", "box", "192.168.1.20", {"192.168.1.21"}, std::nullopt, true},
      {"does not resolve", "box", "192.168.1.20", {}, std::nullopt, true},
      {"same address, other family", "box", "192.168.1.20", {"::ffff:192.168.1.20"}, std::nullopt, true},
      {"no LAN address", "box", std::nullopt, {"192.168.1.20"}, std::nullopt, false},
      {"no host name", std::nullopt, "192.168.1.20", {"192.168.1.20"}, std::nullopt, false},
      {"empty host name", "", "192.168.1.20", {"192.168.1.20"}, std::nullopt, false},
      {"empty first label", ".example.org", "192.168.1.20", {"192.168.1.20"}, std::nullopt, false},
      {"an underscore", "my_box", "192.168.1.20", {"192.168.1.20"}, std::nullopt, false},
      {"a space inside", "my box", "192.168.1.20", {"192.168.1.20"}, std::nullopt, false},
      {"non-ASCII", "b\xc3\xb6x", "192.168.1.20", {"192.168.1.20"}, std::nullopt, false},
  };
  for (const auto& r : rows) {
    std::vector<Asked> asked;
    NameSources s{[&] { return r.host; }, [&] { return r.address; },
                  [&](const std::string& name, uint16_t port) {
                    asked.push_back({name, port});
                    return r.resolved;
                  }};
    EXPECT_EQ(find_local_name(s, 8080), r.name) << r.what;
    ASSERT_EQ(asked.size(), r.asks ? 1u : 0u) << r.what;
    if (r.asks) {
      EXPECT_EQ(asked[0].name, r.name.value_or("box.local")) << r.what;
      EXPECT_EQ(asked[0].port, 8080) << r.what;
    }
  }
}

// A host name source the test opens one call at a time.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::string host = "box";
  int calls = 0, opened = 0;
  std::optional<std::string> next() {
    std::unique_lock lock(mu);
    int mine = ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return opened >= mine; });
    return host;
  }
  void open(const std::string& h) {
    std::lock_guard lock(mu);
    host = h;
    ++opened;
    cv.notify_all();
  }
  bool called(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls >= n; });
  }
};

// get() once the refresh that is under way has stored its result (at most 10 s).
std::optional<std::string> settled(LocalNames& names, const std::optional<std::string>& want) {
  auto until = std::chrono::steady_clock::now() + 10s;
  auto got = names.get();
  while (got != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
    got = names.get();
  }
  return got;
}

TEST(LocalName, CacheAnswersAtOnceAndRefreshesOneAtATime) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int64_t> now_s{1000};
  NameSources s{[gate] { return gate->next(); }, [] { return std::optional<std::string>("10.0.0.5"); },
                [](const std::string& name, uint16_t) {
                  return name == "box.local" || name == "tv.local" ? std::vector<std::string>{"10.0.0.5"}
                                                                   : std::vector<std::string>{};
                }};
  LocalNames names(s, 7272, [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load())); });
  // The first calls return none at once while the one refresh waits on the host name.
  EXPECT_EQ(names.get(), std::nullopt);
  ASSERT_TRUE(gate->called(1));
  EXPECT_EQ(names.get(), std::nullopt);
  EXPECT_EQ(names.get(), std::nullopt);
  gate->open("box");
  EXPECT_EQ(settled(names, "box.local"), "box.local");
  // Fresh for 60 s: no refresh, whatever the host name has become.
  now_s += 60;
  EXPECT_EQ(names.get(), "box.local");
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->calls, 1);
  }
  // Older: the old name is still served while one refresh runs.
  now_s += 1;
  EXPECT_EQ(names.get(), "box.local");
  ASSERT_TRUE(gate->called(2));
  EXPECT_EQ(names.get(), "box.local");
  gate->open("tv");
  EXPECT_EQ(settled(names, "tv.local"), "tv.local");
  // A name that stops resolving is dropped at the next refresh.
  now_s += 61;
  EXPECT_EQ(names.get(), "tv.local");
  ASSERT_TRUE(gate->called(3));
  gate->open("gone");
  EXPECT_EQ(settled(names, std::nullopt), std::nullopt);
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->calls, 3);
}

// The route probe against the namespace's own routes, step by step: each step's commands,
// then what lan_ip gives.
TEST(LanIp, FollowsTheRoutesTowardsTheLocalNetwork) {
  if (!testing::in_netns()) return;
  struct Step {
    const char* what;
    std::vector<std::string> commands;
    std::optional<std::string> want;
  } steps[] = {
      {"loopback only: no route at all", {}, std::nullopt},
      {"a private route through loopback", {"route add 192.168.0.0/16 dev lo"}, std::nullopt},
      {"a route to the public probe only",
       {"route del 192.168.0.0/16 dev lo", "addr add 10.20.0.1/24 dev kvt0", "route add 9.9.9.9/32 via 10.20.0.254"},
       "10.20.0.1"},
      {"a default route", {"route add default via 10.20.0.254"}, "10.20.0.1"},
      // 192.168.255.255 is this network's broadcast address: the private route still wins.
      {"a 192.168/16 network beside the default route", {"addr add 192.168.0.1/16 dev kvt1"}, "192.168.0.1"},
      {"the 192.168/16 network with no way out", {"route del default", "route del 9.9.9.9/32"}, "192.168.0.1"},
  };
  for (const auto& step : steps) {
    for (const auto& c : step.commands) ASSERT_TRUE(testing::ip(c)) << step.what;
    EXPECT_EQ(lan_ip(), step.want) << step.what;
  }
}

// The system's sources end to end on the namespace's address, with the name resolved only
// by a stand-in: the probe's address is the one the name must map to.
TEST(LanIp, TheProbedAddressIsTheOneTheNameMustMatch) {
  if (!testing::in_netns()) return;
  ASSERT_TRUE(testing::ip("addr add 10.30.0.1/24 dev kvt0"));
  ASSERT_TRUE(testing::ip("route add default via 10.30.0.254"));
  NameSources s = system_sources();
  s.host = [] { return std::optional<std::string>("Box"); };
  for (const auto& [resolved, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"10.30.0.1", "box.local"}, {"10.30.0.2", std::nullopt}}) {
    s.resolve = [resolved](const std::string&, uint16_t) { return std::vector<std::string>{resolved}; };
    EXPECT_EQ(find_local_name(s, 7272), want) << resolved;
  }
}

}  // namespace
}  // namespace kvt::displays
