// serve when it runs out of descriptors: each connection costs a fixed few, so a few hundred
// idle sockets can exhaust a low limit. The engine must stay up, keep serving the clients it
// has, close the connections it cannot equip (saying so once per kind, not once per
// connection) and take new clients again once descriptors are free. The engine runs as a child
// process under its own limit, so the test's own sockets do not count against it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_process.h"
#include "raw_ws.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sockets and event descriptors (epoll, eventfd, timerfd) the process holds: what connections
// cost. Files the application service's threads open now and then are left out.
size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    n += target.starts_with("socket:") || target.starts_with("anon_inode:");
  }
  return n;
}

// The count once it has held for 600 ms (at most 10 s): connection threads start and end on
// their own, and the application service's threads open a socket or an eventfd now and then.
size_t settled_descriptors(pid_t pid) {
  size_t last = open_descriptors(pid);
  auto since = std::chrono::steady_clock::now();
  for (const auto give_up = since + 10s; std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(30ms);
    const size_t now = open_descriptors(pid);
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= 600ms) {
      break;
    }
  }
  return last;
}

// One request on an upgraded client; true when its reply, with the same id, arrives.
bool answered(testing::RawClient& c, int id) {
  if (!c.send(testing::frame(testing::TEXT, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"hello"})")))
    return false;
  auto m = c.message(5s);
  return m && m->find(R"("id":)" + std::to_string(id) + ",") != std::string::npos;
}

std::unique_ptr<testing::RawClient> upgraded(const testing::Engine& engine) {
  auto c = std::make_unique<testing::RawClient>(engine.port());
  if (!c->connected() || !c->upgrade("/?token=" + engine.token()).starts_with("HTTP/1.1 101")) return nullptr;
  return c;
}

TEST(DescriptorLimit, EachConnectionCostsFourDescriptorsAndGivesThemBack) {
  kvt::testing::TempDir root;
  testing::Engine engine({.args = {"--root", root.path().string()}});
  ASSERT_NE(engine.port(), 0);
  // One connection first, so that what the engine makes once (at its first client or when its
  // background threads start) is there before the count.
  {
    auto warm = upgraded(engine);
    ASSERT_TRUE(warm);
    ASSERT_TRUE(answered(*warm, 1));
  }
  const size_t before = settled_descriptors(engine.pid());
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(upgraded(engine));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(answered(*clients.back(), 1));
  }
  const size_t with = settled_descriptors(engine.pid());
  // The socket, and the connection's event loop: epoll, its wake-up eventfd and its timerfd.
  EXPECT_EQ(with - before, 20u * 4) << "descriptors per connection changed: README says 4";
  clients.clear();
  EXPECT_EQ(settled_descriptors(engine.pid()), before) << "closed connections left descriptors behind";
}

TEST(DescriptorLimit, IdleSocketsBeyondTheLimitAreClosedWhileAWorkingClientIsServed) {
  constexpr int IDLE = 400;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 2 * IDLE) {
    if (own.rlim_max < 2 * IDLE) GTEST_SKIP() << "the test itself needs " << 2 * IDLE << " descriptors";
    own.rlim_cur = 2 * IDLE;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  // A connection costs four descriptors, so which call runs out first (the accept itself or
  // one of the three set-up calls) depends on what else the process holds: four limits in a
  // row meet each of them, whatever this machine's engine holds at start.
  for (rlim_t limit = 256; limit < 260; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    kvt::testing::TempDir root, logs;
    const fs::path err = logs / "stderr";
    std::optional<int> code;
    {
      testing::Engine engine({.args = {"--root", root.path().string()}, .stderr_file = err, .max_fds = limit});
      ASSERT_NE(engine.port(), 0);
      auto worker = upgraded(engine);
      ASSERT_TRUE(worker);
      int id = 0;
      ASSERT_TRUE(answered(*worker, ++id));

      // Plain TCP connections that never send a byte: each one the engine takes costs it a
      // descriptor until its handshake times out or a newer one needs the room.
      std::vector<std::unique_ptr<testing::RawClient>> idle;
      for (int i = 0; i < IDLE; ++i) {
        idle.push_back(std::make_unique<testing::RawClient>(engine.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
      }
      const auto opened = std::chrono::steady_clock::now();
      int missed = 0;
      for (auto until = opened + 1s; std::chrono::steady_clock::now() < until;) {
        if (!answered(*worker, ++id)) ++missed;
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(missed, 0) << "of " << id << " requests of the working client";
      ASSERT_TRUE(engine.running()) << kvt::testing::read_file(err);
      // At most a quarter of the engine's descriptors wait for a request head; every other
      // connection must be closed, not left waiting in the queue until descriptors come back.
      // Counted before the 10 s handshake limit would close the waiting ones too.
      const int equippable = static_cast<int>(limit / 4);
      int closed = 0;
      for (auto until = opened + 7s;;) {
        closed = 0;
        for (const auto& c : idle) closed += c->peer_closed();
        if (closed >= IDLE - equippable || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_GE(closed, IDLE - equippable) << "connections beyond the limit were left waiting";
      EXPECT_LT(closed, IDLE) << "some connections were served";

      // Descriptors free again: a new client is served within the accept back-off.
      idle.clear();
      std::unique_ptr<testing::RawClient> late;
      for (auto until = std::chrono::steady_clock::now() + 10s; !late && std::chrono::steady_clock::now() < until;) {
        late = upgraded(engine);
        if (!late) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(late) << "no new client served after the idle sockets closed";
      EXPECT_TRUE(answered(*late, 1));
      EXPECT_TRUE(answered(*worker, ++id));
      code = engine.stop();
    }
    EXPECT_EQ(code, 0);
    // One line per kind of trouble, not one per connection.
    std::istringstream lines(kvt::testing::read_file(err));
    std::map<std::string, int> kinds;
    int total = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("[serve] ")) continue;
      ++total;
      ++kinds[line.substr(0, line.find(':'))];
    }
    EXPECT_GE(total, 1) << "the closed connections went unreported";
    for (const auto& [kind, n] : kinds) EXPECT_EQ(n, 1) << kind;
  }
}

// The soft limit of the open descriptors, as /proc/<pid>/limits gives it, and the hard one.
std::pair<std::string, std::string> fd_limits(pid_t pid) {
  std::istringstream lines(kvt::testing::read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(DescriptorLimit, ServeRaisesItsSoftLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= 512) GTEST_SKIP() << "no hard limit above 512 to raise to";
  kvt::testing::TempDir root;
  testing::Engine engine({.args = {"--root", root.path().string()}, .soft_fds = 512});
  ASSERT_NE(engine.port(), 0);
  const auto [soft, hard] = fd_limits(engine.pid());
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
  EXPECT_EQ(soft, hard);
}

// Another local program holding 2,000 idle sockets against an engine under `ulimit -n 1024`:
// the page's open connection keeps working and a new page connection is served at once.
TEST(DescriptorLimit, TwoThousandIdleSocketsLeaveThePageServed) {
  constexpr int IDLE = 2000;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < IDLE + 200) {
    if (own.rlim_max < IDLE + 200) GTEST_SKIP() << "the test itself needs " << IDLE + 200 << " descriptors";
    own.rlim_cur = IDLE + 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  kvt::testing::TempDir root;
  testing::Engine engine({.args = {"--root", root.path().string()}, .max_fds = 1024});
  ASSERT_NE(engine.port(), 0);
  auto page = upgraded(engine);
  ASSERT_TRUE(page);
  int id = 0;
  ASSERT_TRUE(answered(*page, ++id));
  std::vector<std::unique_ptr<testing::RawClient>> idle;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<testing::RawClient>(engine.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_TRUE(answered(*page, ++id)) << "the open page connection";
  // A new page (a reload) while every idle socket is still held.
  for (int k = 0; k < 3; ++k) {
    auto again = upgraded(engine);
    ASSERT_TRUE(again) << "a new page connection was refused, try " << k;
    EXPECT_TRUE(answered(*again, 1));
  }
  EXPECT_TRUE(answered(*page, ++id));
  EXPECT_TRUE(engine.running());
}

}  // namespace
}  // namespace kvt::service
