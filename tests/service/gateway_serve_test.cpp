// The service's display gateway on the local network, inside a network namespace of the test's
// own: a LAN device is told the computer's ".local" name once it resolves to the probed LAN
// address, a tunnel request never is, and a stop drops the display clients, keeps the desktop
// ones and frees the port for the next start (a new generation); bad input gets its status
// or is dropped unanswered, and the gateway goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "displays/http.h"
#include "displays/lan.h"
#include "service/service.h"
#include "service_fixture.h"
#include "testing/detached_main.h"
#include "testing/netns.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t PORT = 7272;
constexpr const char* COMPUTER = "10.40.0.1";
constexpr const char* DEVICE = "10.41.0.2";

// The whole answer to `request`, sent from `from` to `to`:PORT; empty when no connection.
std::string ask(const char* from, const char* to, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  dst.sin_port = htons(PORT);
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, to, &dst.sin_addr);
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  }
  ::close(fd);
  return answer;
}

// The same, the request sent one byte at a time.
std::string ask_bytewise(const char* from, const char* to, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  dst.sin_port = htons(PORT);
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, to, &dst.sin_addr);
  std::string answer;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    for (char c : request) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(1ms);
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  }
  ::close(fd);
  return answer;
}

std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "<no answer>" : answer.substr(at + 4);
}

std::string where_from_device() {
  return body_of(ask(DEVICE, COMPUTER,
                     "GET /display/where.json HTTP/1.1\r\nHost: " + std::string(COMPUTER) + ":7272\r\n\r\n"));
}

// Whether a listener on every interface at the display port can start within `limit`, as the
// gateway's does (its closed connections may wait in TIME_WAIT); the old accept loop closes
// its listener once it has woken.
bool port_free(std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(PORT);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The settings, the namespace's addresses and a service whose local name only the stand-in
// resolver knows; null (with the test failed) when any of it can't be made.
std::shared_ptr<Service> lan_service() {
  ::setenv("KVT_DISPLAY_PORT", "7272", 1);
  ::setenv("KVT_DISPLAYS_LAN", "on", 1);
  ::unsetenv("KVT_DISPLAY_ROOT");
  EXPECT_EQ(displays::port(), PORT);
  EXPECT_TRUE(displays::lan());
  if (displays::port() != PORT || !displays::lan() || !kvt::testing::ip("addr add 10.40.0.1/24 dev kvt0") ||
      !kvt::testing::ip("route add default via 10.40.0.254") || !kvt::testing::ip("addr add 10.41.0.2/24 dev kvt1"))
    return nullptr;

  ServiceSetup setup;
  setup.app = appsvc::App::create(appsvc::Options{});
  setup.anywhere = kvt::anywhere::Anywhere::make("anywhere");
  setup.transcriber = radio::Transcriber::make(std::nullopt);
  // The real host-name reading stays out: the namespace shares the machine's; the address is
  // the real probe's, and only the stand-in resolver knows the name.
  displays::NameSources names = displays::system_sources();
  names.host = [] { return std::optional<std::string>("Pit-Wall"); };
  names.resolve = [](const std::string& name, uint16_t port) {
    return name == "pit-wall.local" && port == PORT ? std::vector<std::string>{COMPUTER} : std::vector<std::string>{};
  };
  setup.names = std::make_shared<displays::LocalNames>(names, PORT);
  return std::make_shared<Service>(std::move(setup));
}

TEST(GatewayServe, LanDeviceLearnsTheLocalNameAndStopFreesThePort) {
  if (!kvt::testing::in_netns()) return;
  auto svc = lan_service();
  ASSERT_TRUE(svc);
  auto desktop = testing::add_client(*svc, {"displays"});
  auto display = testing::add_client(*svc, {}, "device-1");

  for (int generation = 1; generation <= 2; ++generation) {
    ASSERT_TRUE(Service::start_gateway(svc).has_value()) << "generation " << generation;
    EXPECT_EQ(svc->gateway_epoch.load(), uint64_t(2 * generation - 1));
    // The first answer comes before the name's first refresh has ended.
    std::string where = where_from_device();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         where != R"({"local":"pit-wall.local"})" && std::chrono::steady_clock::now() < until;) {
      EXPECT_EQ(where, generation == 1 ? R"({"local":null})" : R"({"local":"pit-wall.local"})");
      std::this_thread::sleep_for(5ms);
      where = where_from_device();
    }
    EXPECT_EQ(where, R"({"local":"pit-wall.local"})");
    // Through the tunnel the name is never told.
    displays::set_public_host("pit-wall.tail1234.ts.net");
    std::string tunnelled = ask("127.0.0.1", "127.0.0.1",
                                "GET /display/where.json HTTP/1.1\r\nHost: pit-wall.tail1234.ts.net\r\n"
                                "X-KVT-Via: funnel\r\n\r\n");
    EXPECT_EQ(body_of(tunnelled), R"({"local":null})") << tunnelled;
    // Without a page root the display page is 503, and the redirect still answers.
    std::string page = ask(DEVICE, COMPUTER, "GET /display HTTP/1.1\r\nHost: 10.40.0.1:7272\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << page;
    std::string root = ask(DEVICE, COMPUTER, "HEAD / HTTP/1.1\r\nHost: 10.40.0.1:7272\r\n\r\n");
    EXPECT_TRUE(root.starts_with("HTTP/1.1 302 Found\r\n")) << root;
    EXPECT_TRUE(root.ends_with("Location: /display\r\n\r\n")) << root;

    EXPECT_FALSE(port_free(0ms)) << "generation " << generation;
    svc->stop_gateway();
    EXPECT_FALSE(svc->gateway_up.load());
    EXPECT_EQ(svc->gateway_epoch.load(), uint64_t(2 * generation));
    std::vector<uint64_t> left;
    {
      std::lock_guard lock(svc->clients_mu);
      for (const auto& c : svc->clients) left.push_back(c->id);
    }
    EXPECT_EQ(left, std::vector<uint64_t>{desktop.id}) << "generation " << generation;
    EXPECT_TRUE(port_free(10s)) << "generation " << generation;
    // A second stop does nothing.
    svc->stop_gateway();
    EXPECT_EQ(svc->gateway_epoch.load(), uint64_t(2 * generation));
  }
  (void)display;
}

// What the real gateway does with bad input from a LAN device: each request sent whole or
// byte by byte, then the answer's status line, or nothing when the connection is dropped.
TEST(GatewayServe, BadInputFromALanDevice) {
  if (!kvt::testing::in_netns()) return;
  auto svc = lan_service();
  ASSERT_TRUE(svc);
  kvt::testing::TempDir root;
  kvt::testing::write_file(root / "index.html", "<html>display</html>");
  ::setenv("KVT_DISPLAY_ROOT", root.path().c_str(), 1);
  ASSERT_TRUE(Service::start_gateway(svc).has_value());
  const std::string host = "Host: 10.40.0.1:7272\r\n";
  struct Row {
    const char* what;
    std::string request;
    bool bytewise;
    std::string status;  // empty: closed without an answer
  } rows[] = {
      {"a head sent byte by byte", "GET / HTTP/1.1\r\n" + host + "\r\n", true, "HTTP/1.1 302 Found"},
      {"invalid UTF-8 in the target", "GET /display/\xff\xfe HTTP/1.1\r\n" + host + "\r\n", false,
       "HTTP/1.1 200 OK"},
      {"invalid UTF-8 in the Host", "GET / HTTP/1.1\r\nHost: 10.40.0.1\xc3:7272\r\n\r\n", false,
       "HTTP/1.1 421 Misdirected Request"},
      {"GET with no target", "GET\r\n" + host + "\r\n", false, ""},
      {"a Host holding a control character", "GET / HTTP/1.1\r\nHost: 10.40.\x01" "0.1:7272\r\n\r\n", false,
       "HTTP/1.1 421 Misdirected Request"},
      {"a Host holding DEL", "GET / HTTP/1.1\r\nHost: pit\x7fwall.local:7272\r\n\r\n", false,
       "HTTP/1.1 421 Misdirected Request"},
      {"a head over 16 KiB", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(displays::HEAD_LIMIT, 'a') + "\r\n\r\n",
       false, ""},
      {"a NUL in the decoded path", "GET /display/a%00b HTTP/1.1\r\n" + host + "\r\n", false,
       "HTTP/1.1 404 Not Found"},
      {"a backslash in the decoded path", "GET /display/a%5Cb HTTP/1.1\r\n" + host + "\r\n", false,
       "HTTP/1.1 404 Not Found"},
      {"an encoded way up", "GET /display/..%2F..%2Findex.html HTTP/1.1\r\n" + host + "\r\n", false,
       "HTTP/1.1 404 Not Found"},
  };
  for (const auto& r : rows) {
    std::string answer = r.bytewise ? ask_bytewise(DEVICE, COMPUTER, r.request) : ask(DEVICE, COMPUTER, r.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), r.status) << r.what << ": " << answer;
  }
  // The gateway still serves after all of them.
  EXPECT_EQ(where_from_device().substr(0, 9), R"({"local":)");
  svc->stop_gateway();
  ::unsetenv("KVT_DISPLAY_ROOT");
}

}  // namespace
}  // namespace kvt::service
