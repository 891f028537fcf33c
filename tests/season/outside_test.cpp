// The HTTP side of the outside-data readers against a local server: which origins a setting
// may name, the User-Agent, statuses, redirects kept to the same server, the deadline on the
// whole exchange, peer verification over TLS and path segments from outside.
#include "season/outside.h"

#include <gtest/gtest.h>

#include "archive/archive_server.h"

namespace kvt::outside {
namespace {

using namespace std::chrono_literals;
using testing::ArchiveServer;
using testing::ArchiveServerOptions;
using testing::Rule;

TEST(Outside, SettingsNameHttpsOrLoopback) {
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

TEST(Outside, SegmentsAreEncoded) {
  EXPECT_EQ(encode_segment("red_bull-ring9"), "red_bull-ring9");
  // The slash is encoded, so the text stays one path segment; é is two bytes in UTF-8 and gives
  // two escapes.
  EXPECT_EQ(encode_segment("../a b?c#d/é"), "%2E%2E%2Fa%20b%3Fc%23d%2F%C3%A9");
  // The length is given because a string built from the literal alone would end at the NUL.
  EXPECT_EQ(encode_segment(std::string("a\0b", 3)), "a%00b");
}

TEST(Outside, StatusesRedirectsAndDeadline) {
  // The handler of s holds away by reference, so away is declared before s and outlives it.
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
  // One agent makes all the requests, since the connection counts below depend on it. Its 1000 ms
  // limit lies under the 1500 ms delay of /slow.
  Agent a(1000ms);
  const std::string base = s.base_url();
  EXPECT_EQ(a.get(base + "/ok").value(), "fine");
  EXPECT_EQ(s.requests().back().header("User-Agent"), "Trelvane");
  EXPECT_EQ(a.get(base + "/hop").value(), "fine");
  EXPECT_EQ(a.get(base + "/away").error().message(), "redirected to another server: " + away);
  // The error text alone would not show that the other server was left uncontacted; its empty
  // request log does.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(a.get(base + "/loop").error().message(), "too many redirects");
  EXPECT_EQ(a.get(base + "/gone").error().message(), "HTTP 404");
  EXPECT_EQ(a.get(base + "/boom").error().message(), "HTTP 500");
  auto slow = a.get(base + "/slow");
  ASSERT_FALSE(slow);
  // Leaving out the first letter lets both "Timed out" and "timed out" match.
  EXPECT_NE(slow.error().message().find("imed out"), std::string::npos) << slow.error().message();
  // Redirects, the loop, error statuses and the slow request have all run over the first
  // connection by now.
  EXPECT_EQ(s.connections(), 1) << "one handle reuses its connection";
  EXPECT_EQ(a.get(base + "/ok").value(), "fine");
  EXPECT_EQ(s.connections(), 2) << "the timed-out connection is not reused";
}

TEST(Outside, PeersAreVerified) {
  ArchiveServer s(ArchiveServerOptions{.tls = true, .handler = [](std::string_view) { return Rule{.body = "sealed"}; }});
  // A value inherited from the environment could change the outcome of the first half.
  unsetenv("KVT_CA_FILE");
  {
    Agent a(5000ms);
    auto r = a.get(s.base_url() + "/x");
    ASSERT_FALSE(r) << "a self-signed server is not trusted by default";
  }
  setenv("KVT_CA_FILE", s.ca_file().c_str(), 1);
  // A new agent built after the variable is set, so the result does not hang on whether it is read
  // at construction or at the request.
  Agent a(5000ms);
  EXPECT_EQ(a.get(s.base_url() + "/x").value(), "sealed");
  unsetenv("KVT_CA_FILE");
}

}  // namespace
}  // namespace kvt::outside
