// The engine's HTTP client against a local server: which origins a setting may name, the
// User-Agent, statuses, redirects under each policy, the deadline on the whole exchange, body
// caps checked while reading, Retry-After, peer verification over TLS and path segments.
#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "archive/archive_server.h"

namespace kvt::http {
namespace {

using namespace std::chrono_literals;
using testing::ArchiveServer;
using testing::ArchiveServerOptions;
using testing::Rule;

TEST(Http, SettingsNameHttpsOrLoopback) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* want;   // nullptr: refused
  };
  const Case cases[] = {
      {nullptr, "https://default.example/base"},
      {"", "https://default.example/base"},
      {"https://results.example//", "https://results.example/base"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/base"},
      {"http://127.1.2.3", "http://127.1.2.3/base"},
      {"http://localhost:9", "http://localhost:9/base"},
      {"http://[::1]:9", "http://[::1]:9/base"},
      {"http://results.example", nullptr},
      {"http://127.0.0.1.example", nullptr},
      {"http://10.0.0.1", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"file:///etc/passwd", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("KVT_TEST_ORIGIN", c.value, 1);
    else unsetenv("KVT_TEST_ORIGIN");
    auto r = base_url("KVT_TEST_ORIGIN", "https://default.example", "/base");
    if (c.want) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(),
                std::string("KVT_TEST_ORIGIN is an https origin (http only on loopback): ") + c.value);
    }
  }
}

TEST(Http, SegmentsAreEncoded) {
  EXPECT_EQ(encode_segment("red_bull-ring9"), "red_bull-ring9");
  EXPECT_EQ(encode_segment("../a b?c#d/é"), "%2E%2E%2Fa%20b%3Fc%23d%2F%C3%A9");
  EXPECT_EQ(encode_segment(std::string("a\0b", 3)), "a%00b");
}

TEST(Http, StatusesRedirectsAndDeadline) {
  ArchiveServer other(ArchiveServerOptions{.handler = [](std::string_view) { return Rule{.body = "elsewhere"}; }});
  const std::string away = other.base_url() + "/x";
  std::string here;
  ArchiveServer s(ArchiveServerOptions{.handler = [&](std::string_view target) -> std::optional<Rule> {
    if (target == "/ok") return Rule{.body = "fine"};
    if (target == "/hop") return Rule{.status = 302, .body = "", .headers = {{"Location", "/ok"}}};
    if (target == "/away") return Rule{.status = 302, .body = "", .headers = {{"Location", away}}};
    if (target == "/loop") return Rule{.status = 301, .body = "", .headers = {{"Location", "/loop"}}};
    if (target == "/slow") return Rule{.body = "late", .delay = 1500ms};
    if (target == "/gone") return Rule{.status = 404};
    return Rule{.status = 500};
  }});
  Agent a(1000ms);
  const std::string base = s.base_url();
  EXPECT_EQ(a.get(base + "/ok").value(), "fine");
  EXPECT_EQ(s.requests().back().header("User-Agent"), "Trelvane");
  EXPECT_EQ(a.get(base + "/hop").value(), "fine");
  EXPECT_EQ(a.get(base + "/away").error().message(), "redirected to another server: " + away);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(a.get(base + "/loop").error().message(), "too many redirects");
  EXPECT_EQ(a.get(base + "/gone").error().message(), "HTTP 404");
  EXPECT_EQ(a.get(base + "/boom").error().message(), "HTTP 500");
  auto slow = a.get(base + "/slow");
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message().find("imed out"), std::string::npos) << slow.error().message();
  EXPECT_EQ(s.connections(), 1) << "one handle reuses its connection";
  EXPECT_EQ(a.get(base + "/ok").value(), "fine");
  EXPECT_EQ(s.connections(), 2) << "the timed-out connection is not reused";
}

TEST(Http, PeersAreVerified) {
  ArchiveServer s(ArchiveServerOptions{.tls = true, .handler = [](std::string_view) { return Rule{.body = "sealed"}; }});
  unsetenv("KVT_CA_FILE");
  {
    Agent a(5000ms);
    auto r = a.get(s.base_url() + "/x");
    ASSERT_FALSE(r) << "a self-signed server is not trusted by default";
  }
  setenv("KVT_CA_FILE", s.ca_file().c_str(), 1);
  Agent a(5000ms);
  EXPECT_EQ(a.get(s.base_url() + "/x").value(), "sealed");
  unsetenv("KVT_CA_FILE");
}

// Bodies past the cap fail before they are kept, through an Agent or a single exchange; a body
// of exactly the cap is whole.
TEST(Http, BodiesAreCappedWhileRead) {
  const std::string big(3 * MIB, 'x');
  ArchiveServer s(ArchiveServerOptions{.handler = [&](std::string_view target) -> std::optional<Rule> {
    if (target == "/big") return Rule{.body = big};
    if (target == "/fits") return Rule{.body = std::string(MIB, 'y')};
    return Rule{.status = 404};
  }});
  const std::string base = s.base_url();
  Agent a(5000ms, 2 * MIB);
  EXPECT_EQ(a.get(base + "/fits").value().size(), MIB);
  EXPECT_EQ(a.get(base + "/big").error().message(), "the answer is larger than 2 MiB");
  auto once = exchange(Request{.url = base + "/big", .max_bytes = 2 * MIB});
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "the answer is larger than 2 MiB");
  auto exact = exchange(Request{.url = base + "/fits", .max_bytes = MIB});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), MIB) << "a body of exactly the cap is whole";
  EXPECT_EQ(exchange(Request{.url = base + "/fits", .max_bytes = MIB - 1}).error().message(),
            "the answer is larger than 1048575 bytes");
  EXPECT_EQ(too_large(DEFAULT_MAX_BYTES), "the answer is larger than 8 MiB");
}

// A body sent without a length (chunked) is cut off once it passes the cap: the transfer ends
// there, the rest is never read into memory.
TEST(Http, AnUnannouncedBodyIsCutAtTheCap) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::atomic<size_t> sent{0};
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)!::read(c, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    (void)!::write(c, head.data(), head.size());
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    // 64 MiB offered, 64 KiB a chunk, until the client hangs up.
    for (int i = 0; i < 1024; ++i) {
      if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      sent += chunk.size();
    }
    ::close(c);
  });
  auto a = exchange(Request{.url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/", .max_bytes = MIB});
  server.join();
  ::close(listener);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "the answer is larger than 1 MiB");
  EXPECT_LT(sent.load(), 64 * MIB) << "the client stopped reading";
}

// Each redirect policy of a single exchange, a 429's Retry-After, and a local peer.
TEST(Http, ExchangePolicies) {
  ArchiveServer other(ArchiveServerOptions{.handler = [](std::string_view) { return Rule{.body = "elsewhere"}; }});
  const std::string away = other.base_url() + "/x";
  ArchiveServer s(ArchiveServerOptions{.handler = [&](std::string_view target) -> std::optional<Rule> {
    if (target == "/ok") return Rule{.body = "fine"};
    if (target == "/hop") return Rule{.status = 302, .body = "", .headers = {{"Location", "/ok"}}};
    if (target == "/away") return Rule{.status = 302, .body = "", .headers = {{"Location", away}}};
    if (target == "/plain") return Rule{.status = 302, .body = "", .headers = {{"Location", "http://example.com/x"}}};
    if (target == "/busy") return Rule{.status = 429, .body = "", .headers = {{"Retry-After", "7"}}};
    return Rule{.status = 404};
  }});
  const std::string base = s.base_url();
  struct Case {
    const char* path;
    Redirects policy;
    long status;
  };
  const Case cases[] = {
      {"/hop", Redirects::None, 302},       {"/hop", Redirects::SameOrigin, 200}, {"/hop", Redirects::Secure, 200},
      {"/away", Redirects::SameOrigin, 302}, {"/away", Redirects::Secure, 200},    {"/away", Redirects::Any, 200},
      {"/plain", Redirects::Secure, 302},   {"/busy", Redirects::Any, 429},
  };
  for (const auto& c : cases) {
    auto a = exchange(Request{.url = base + c.path, .redirects = c.policy});
    ASSERT_TRUE(a) << c.path << ": " << a.error().message();
    EXPECT_EQ(a->status, c.status) << c.path << " " << static_cast<int>(c.policy);
  }
  EXPECT_EQ(exchange(Request{.url = base + "/busy"}).value().retry_after, "7");
  // A program on this machine is asked over plain http only.
  EXPECT_EQ(exchange(Request{.url = base + "/ok", .local = true}).value().body, "fine");
  ArchiveServer sealed(ArchiveServerOptions{.tls = true, .handler = [](std::string_view) { return Rule{.body = "x"}; }});
  EXPECT_FALSE(exchange(Request{.url = sealed.base_url() + "/ok", .local = true}));
}

}  // namespace
}  // namespace kvt::http
