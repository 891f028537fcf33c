// The gateway's listener: the caps on open connections, the generation that ends an accept
// loop, and a port that is free again after the loop has woken.
#include "displays/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
  auto bound = Listener::bind(false, 0);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::shared_ptr<Listener> listener(std::move(*bound));
  uint16_t port = listener->port();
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
  for (int i = 0; i < 300; ++i) clients.push_back(connect_to(port));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
}

}  // namespace
}  // namespace kvt::displays
