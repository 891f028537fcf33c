// The gateway's listener: the caps on open connections (a flood from loopback, and 1,000 idle
// connections from one LAN peer inside a network namespace of the test's own), the generation
// that ends an accept loop, and a port that is free again after the loop has woken.
#include "displays/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "displays/http.h"
#include "testing/netns.h"

namespace kvt::displays {
namespace {

TEST(GatewayAdmission, CapsInAllAndPerLanPeer) {
  auto a = std::make_shared<Admission>(6, 2);
  std::vector<std::unique_ptr<Admission::Ticket>> held;
  struct Row {
    const char* peer;
    bool loopback;
    bool admitted;
  } rows[] = {
      {"192.168.1.5", false, true}, {"192.168.1.5", false, true}, {"192.168.1.5", false, false},
      {"192.168.1.6", false, true}, {"127.0.0.1", true, true},    {"127.0.0.1", true, true},
      {"127.0.0.1", true, true},    {"192.168.1.7", false, false},  // the total is full
  };
  for (const auto& r : rows) {
    auto t = a->admit(r.peer, r.loopback);
    EXPECT_EQ(t != nullptr, r.admitted) << r.peer;
    if (t) held.push_back(std::move(t));
  }
  EXPECT_EQ(a->open(), 6u);
  // A signed-in connection frees its peer's place but still counts in the total.
  held[0]->signed_in();
  EXPECT_EQ(a->admit("192.168.1.5", false), nullptr);
  held.pop_back();
  auto again = a->admit("192.168.1.5", false);
  EXPECT_NE(again, nullptr);
  held.clear();
  again.reset();
  EXPECT_EQ(a->open(), 0u);
}

// The threads of this process.
size_t threads() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Raises the soft descriptor limit to `need` when it is lower; the reason when the hard
// limit does not allow it, else empty.
std::string descriptors_for(rlim_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("can't read the descriptor limit: ") + std::strerror(errno);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= need) return "";
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need)
    return "the descriptor limit's hard value " + std::to_string(lim.rlim_max) + " is below the " +
           std::to_string(need) + " this test needs";
  lim.rlim_cur = need;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("can't raise the descriptor limit: ") + std::strerror(errno);
  return "";
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(GatewayListener, LoopbackFloodHoldsTheTotalAndStopFreesThePort) {
  constexpr size_t FLOOD = 300;
  // The flood's sockets, the server's ends of the held ones, and a margin for the program.
  if (std::string why = descriptors_for(FLOOD + MAX_CONNECTIONS + 128); !why.empty()) GTEST_SKIP() << why;
  auto bound = Listener::bind(false, 0);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::shared_ptr<Listener> listener(std::move(*bound));
  uint16_t port = listener->port();
  // A first thread made and joined: a runtime's own helper thread (a sanitizer's) then counts
  // in the base.
  std::thread([] {}).join();
  const size_t base_threads = threads();
  std::atomic<uint64_t> epoch{1};
  std::atomic<bool> done{false};
  std::thread loop([&] {
    listener->run([&] { return epoch.load() == 1; },
                  [&](int fd, const std::optional<std::string>&, Admission::Ticket&) {
                    char c;
                    while (!done.load() && ::recv(fd, &c, 1, MSG_DONTWAIT) != 0)
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  });
  });
  std::vector<int> clients;
  for (size_t i = 0; i < FLOOD; ++i) clients.push_back(connect_to(port));
  // Generous: 256 threads start slowly on a loaded 2-core machine or under a sanitizer.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (listener->open() < MAX_CONNECTIONS && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listener->open(), MAX_CONNECTIONS);
  for (int fd : clients)
    if (fd >= 0) ::close(fd);
  done = true;
  epoch = 2;
  wake(port);
  loop.join();
  // The connection threads end once they see `done`; wait for them before it goes away.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listener->open() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(listener->open(), 0u);
  // The port is free again for the next start.
  auto rebound = Listener::bind(false, port);
  EXPECT_TRUE(rebound.has_value());
  // The connection threads wait a moment for another connection, then end.
  until = std::chrono::steady_clock::now() + THREAD_LINGER + std::chrono::seconds(10);
  while (threads() > base_threads && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(threads(), base_threads);
}

TEST(GatewayListener, AChildProcessKeepsNeitherAConnectionNorThePort) {
  auto bound = Listener::bind(false, 0);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::shared_ptr<Listener> listener(std::move(*bound));
  const uint16_t port = listener->port();
  std::atomic<uint64_t> epoch{1};
  std::atomic<bool> release{false};
  std::thread loop([&] {
    listener->run([&] { return epoch.load() == 1; },
                  [&](int, const std::optional<std::string>&, Admission::Ticket&) {
                    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  });
  });
  int client = connect_to(port);
  ASSERT_GE(client, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listener->open() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(listener->open(), 1u);
  // A program started now (as the engine starts the tunnel program) inherits what isn't
  // close-on-exec.
  pid_t child = -1;
  char sleep_path[] = "/bin/sleep", thirty[] = "30";
  char* argv[] = {sleep_path, thirty, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  release = true;
  pollfd p{client, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the connection stayed open in the child";
  char c;
  EXPECT_EQ(::recv(client, &c, 1, MSG_DONTWAIT), 0);
  ::close(client);
  epoch = 2;
  wake(port);
  loop.join();
  auto again = Listener::bind(false, port);
  EXPECT_TRUE(again.has_value()) << "the child holds the port: " << (again ? "" : again.error().message());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A connection from `from` to `to`:`port`, or -1.
int connect_from(const char* from, const char* to, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, to, &dst.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd` (end of stream or reset), without waiting.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

size_t count_closed(const std::vector<int>& fds) {
  size_t n = 0;
  for (int fd : fds) n += closed_by_server(fd);
  return n;
}

TEST(GatewayListener, ThousandIdleConnectionsFromOneLanPeerHoldThirtyTwo) {
  if (!testing::in_netns()) return;
  constexpr size_t FLOOD = 1000;
  // The flood's sockets, both ends of the held ones, and a margin for the program itself.
  constexpr rlim_t NEED = FLOOD + 2 * MAX_PER_PEER + 128;
  if (std::string why = descriptors_for(NEED); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(testing::ip("addr add 10.50.0.1/24 dev kvt0"));
  ASSERT_TRUE(testing::ip("addr add 10.51.0.2/24 dev kvt1"));
  ASSERT_TRUE(testing::ip("addr add 10.51.0.3/24 dev kvt1"));

  auto bound = Listener::bind(true, 0);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::shared_ptr<Listener> listener(std::move(*bound));
  const uint16_t port = listener->port();
  std::atomic<uint64_t> epoch{1};
  std::atomic<bool> done{false};
  std::vector<std::string> peers;
  std::mutex peers_mu;
  // An idle connection is held until the test ends; one that sends a request is answered.
  std::thread loop([&] {
    listener->run([&] { return epoch.load() == 1; },
                  [&](int fd, const std::optional<std::string>& peer, Admission::Ticket&) {
                    {
                      std::lock_guard lock(peers_mu);
                      peers.push_back(peer.value_or("?"));
                    }
                    while (!done.load()) {
                      pollfd p{fd, POLLIN, 0};
                      if (::poll(&p, 1, 20) == 0) continue;
                      if (auto head = peek_head(fd))
                        serve_http(fd, *head, std::nullopt, false, true, port, [] { return "box.local"; });
                      return;
                    }
                  });
  });

  std::vector<int> flood;
  for (size_t i = 0; i < FLOOD; ++i) {
    int fd = connect_from("10.51.0.2", "10.50.0.1", port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    flood.push_back(fd);
  }
  // Each one beyond the peer's 32 is closed at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count_closed(flood) < FLOOD - MAX_PER_PEER && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_closed(flood), FLOOD - MAX_PER_PEER);
  EXPECT_EQ(listener->open(), MAX_PER_PEER);
  // A held connection's handler may not have run yet on a loaded machine: wait for all of them.
  const auto handled = [&] {
    std::lock_guard lock(peers_mu);
    return peers.size();
  };
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handled() < MAX_PER_PEER && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(peers_mu);
    EXPECT_EQ(peers, std::vector<std::string>(MAX_PER_PEER, "10.51.0.2"));
  }
  // The peer gets no further place; another peer is served.
  int more = connect_from("10.51.0.2", "10.50.0.1", port);
  ASSERT_GE(more, 0);
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed_by_server(more) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(closed_by_server(more));
  ::close(more);
  int other = connect_from("10.51.0.3", "10.50.0.1", port);
  ASSERT_GE(other, 0);
  const std::string ask = "GET /display/where.json HTTP/1.1\r\nHost: 10.50.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(other, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(other, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::close(other);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"local\":\"box.local\"}")) << answer;

  for (int fd : flood) ::close(fd);
  done = true;
  epoch = 2;
  wake(port);
  loop.join();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listener->open() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(listener->open(), 0u);
}

}  // namespace
}  // namespace kvt::displays
