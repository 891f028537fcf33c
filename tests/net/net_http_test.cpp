// The engine's HTTP client against a local server: which origins a setting may name, the
// User-Agent, statuses, redirects under each policy, the deadline on the whole exchange, body
// caps checked while reading, Retry-After, peer verification over TLS and path segments; the
// pool's kept connections, methods, encodings, headers kept from the answer, trust roots given
// per request, and addresses off the https-or-loopback rule.
#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "archive/archive_server.h"

namespace kvt::http {
namespace {

using namespace std::chrono_literals;
using testing::ArchiveServer;
using testing::ArchiveServerOptions;
using testing::Rule;

// Every case writes the variable in the process environment and then calls base_url, so the result
// comes from the value at the time of the call.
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
      // The message ends with the refused value as it was set, so c.value must not be null here;
      // the one null value has a wanted address and takes the other branch.
      EXPECT_EQ(r.error().message(),
                std::string("KVT_TEST_ORIGIN is an https origin (http only on loopback): ") + c.value);
    }
  }
}

TEST(Http, SegmentsAreEncoded) {
  EXPECT_EQ(encode_segment("red_bull-ring9"), "red_bull-ring9");
  // Dots and slashes are escaped too, so a segment cannot climb or add a path level. The é is two
  // bytes in UTF-8 and each is escaped by itself: %C3%A9.
  EXPECT_EQ(encode_segment("../a b?c#d/é"), "%2E%2E%2Fa%20b%3Fc%23d%2F%C3%A9");
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // stop after "a".
  EXPECT_EQ(encode_segment(std::string("a\0b", 3)), "a%00b");
}

// The order of requests matters here: the connection counts at the end hold because the slow
// request comes after all the others but one.
TEST(Http, StatusesRedirectsAndDeadline) {
  // A second server is another origin. It and the address built from it are declared before the
  // server whose handler refers to that address, so they outlive it.
  ArchiveServer other(ArchiveServerOptions{.handler = [](std::string_view) { return Rule{.body = "elsewhere"}; }});
  const std::string away = other.base_url() + "/x";
  std::string here;
  ArchiveServer s(ArchiveServerOptions{.handler = [&](std::string_view target) -> std::optional<Rule> {
    if (target == "/ok") return Rule{.body = "fine"};
    if (target == "/hop") return Rule{.status = 302, .body = "", .headers = {{"Location", "/ok"}}};
    if (target == "/away") return Rule{.status = 302, .body = "", .headers = {{"Location", away}}};
    if (target == "/loop") return Rule{.status = 301, .body = "", .headers = {{"Location", "/loop"}}};
    // The delay of 1500 ms is longer than the Agent's 1000 ms deadline, so this target runs out of
    // time.
    if (target == "/slow") return Rule{.body = "late", .delay = 1500ms};
    if (target == "/gone") return Rule{.status = 404};
    return Rule{.status = 500};
  }});
  Agent a(1000ms);
  const std::string base = s.base_url();
  EXPECT_EQ(a.get(base + "/ok").value(), "fine");
  EXPECT_EQ(s.requests().back().header("User-Agent"), "Trelvane");
  EXPECT_EQ(a.get(base + "/hop").value(), "fine");
  // For an Agent a redirect to another origin is an error naming the target, unlike a single
  // exchange, which hands back the 302. The next check shows that the target was not contacted.
  EXPECT_EQ(a.get(base + "/away").error().message(), "redirected to another server: " + away);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(a.get(base + "/loop").error().message(), "too many redirects");
  EXPECT_EQ(a.get(base + "/gone").error().message(), "HTTP 404");
  EXPECT_EQ(a.get(base + "/boom").error().message(), "HTTP 500");
  auto slow = a.get(base + "/slow");
  ASSERT_FALSE(slow);
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(slow.error().message().find("imed out"), std::string::npos) << slow.error().message();
  // The count covers the redirects, the error statuses and the slow request itself: none of them
  // made the Agent open a second connection.
  EXPECT_EQ(s.connections(), 1) << "one handle reuses its connection";
  EXPECT_EQ(a.get(base + "/ok").value(), "fine");
  EXPECT_EQ(s.connections(), 2) << "the timed-out connection is not reused";
}

TEST(Http, PeersAreVerified) {
  ArchiveServer s(ArchiveServerOptions{.tls = true, .handler = [](std::string_view) { return Rule{.body = "sealed"}; }});
  // Cleared first, so that a root inherited from the environment cannot make the untrusted case
  // succeed.
  unsetenv("KVT_CA_FILE");
  {
    Agent a(5000ms);
    auto r = a.get(s.base_url() + "/x");
    ASSERT_FALSE(r) << "a self-signed server is not trusted by default";
  }
  setenv("KVT_CA_FILE", s.ca_file().c_str(), 1);
  // A new Agent, built once the variable is set, so the check does not depend on an earlier Agent
  // noticing the change.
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
  // The cap of 2 MiB lies between the two bodies: 1 MiB fits and 3 MiB does not.
  Agent a(5000ms, 2 * MIB);
  EXPECT_EQ(a.get(base + "/fits").value().size(), MIB);
  EXPECT_EQ(a.get(base + "/big").error().message(), "the answer is larger than 2 MiB");
  auto once = exchange(Request{.url = base + "/big", .max_bytes = 2 * MIB});
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "the answer is larger than 2 MiB");
  auto exact = exchange(Request{.url = base + "/fits", .max_bytes = MIB});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), MIB) << "a body of exactly the cap is whole";
  // One byte under the body's size is enough to fail. 1048575 is not a whole number of MiB, so the
  // message gives bytes, where 2 * MIB reads "2 MiB".
  EXPECT_EQ(exchange(Request{.url = base + "/fits", .max_bytes = MIB - 1}).error().message(),
            "the answer is larger than 1048575 bytes");
  EXPECT_EQ(too_large(DEFAULT_MAX_BYTES), "the answer is larger than 8 MiB");
}

// A body sent without a length (chunked) is cut off once it passes the cap: the transfer ends
// there, the rest is never read into memory.
TEST(Http, AnUnannouncedBodyIsCutAtTheCap) {
  // A bare socket stands in for the server because the test needs control over the framing:
  // chunked, with no Content-Length that would give the size away beforehand.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The port was left zero in the bind, so the kernel picked a free one; getsockname writes it
  // into the address, from which the URL is built below.
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::atomic<size_t> sent{0};
  // The thread starts after the socket setup checks, since a failed ASSERT returns from the test
  // and destroying a joinable std::thread ends the process. The socket is already listening, so
  // the client may connect before accept runs.
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)!::read(c, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    (void)!::write(c, head.data(), head.size());
    // A chunk's length is written in hex: 10000 is 65536, matching the 0x10000 bytes of data, and
    // a line end follows both the length and the data.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    // 64 MiB offered, 64 KiB a chunk, until the client hangs up.
    for (int i = 0; i < 1024; ++i) {
      // Once the client has closed, a plain send could raise SIGPIPE and kill the test program.
      // MSG_NOSIGNAL turns that into an error return, which ends the loop.
      if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      sent += chunk.size();
    }
    ::close(c);
  });
  auto a = exchange(Request{.url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/", .max_bytes = MIB});
  // Joined before any ASSERT that could return early, and before the total is read, so the loop
  // has finished counting.
  server.join();
  ::close(listener);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "the answer is larger than 1 MiB");
  // A chunk with its framing is 65545 bytes, so 1024 of them make 67118080, above the 67108864 of
  // 64 MiB: a loop that ran to its end fails this check. The bound is far looser than the 1 MiB
  // cap because socket buffers take in bytes the client never reads.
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
  // A redirect the policy does not allow is not an error here: the 302 itself is the answer.
  // Secure follows /away although it is another origin, because that server is on loopback, but
  // stops at /plain, which is plain http elsewhere; example.com is therefore not contacted.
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
  // Retry-After comes back as the text the server sent, not as a number.
  EXPECT_EQ(exchange(Request{.url = base + "/busy"}).value().retry_after, "7");
  // A program on this machine is asked over plain http only.
  EXPECT_EQ(exchange(Request{.url = base + "/ok", .local = true}).value().body, "fine");
  ArchiveServer sealed(ArchiveServerOptions{.tls = true, .handler = [](std::string_view) { return Rule{.body = "x"}; }});
  EXPECT_FALSE(exchange(Request{.url = sealed.base_url() + "/ok", .local = true}));
}

// A pool hands each exchange running at once its own client and keeps the clients, so later
// exchanges, on any thread, reuse their connections: never more connections than workers.
TEST(Http, PoolKeepsOneClientAWorker) {
  ArchiveServer s(ArchiveServerOptions{.handler = [](std::string_view target) -> std::optional<Rule> {
    // The delay keeps requests open long enough for those of different workers to overlap.
    if (target == "/slow") return Rule{.body = "late", .delay = 50ms};
    return Rule{.body = "fine"};
  }});
  Pool pool;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.exchange(Request{.url = s.base_url() + "/ok"}).value().body, "fine");
  EXPECT_EQ(s.connections(), 1) << "one after another: one connection";
  // Clears the peak left by the sequential requests, so the later check speaks for the workers
  // alone.
  s.reset_max_in_flight();
  std::atomic<int> ok{0};
  {
    // The vector's jthreads join when this block closes, so the counts below are read after the
    // last exchange.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&] {
        for (int k = 0; k < 5; ++k)
          if (auto a = pool.exchange(Request{.url = s.base_url() + "/slow"}); a && a->body == "late") ++ok;
      });
  }
  // Four workers with five exchanges make 20; a failed exchange or a wrong body would leave the
  // count short.
  EXPECT_EQ(ok.load(), 20);
  EXPECT_GT(s.max_in_flight(), 1) << "exchanges at once do not wait for one client";
  // The connection from the sequential requests is in this count too, so the limit of 4 leaves no
  // room for abandoning it and opening four new ones.
  EXPECT_LE(s.connections(), 4) << "each worker's client keeps its connection";
}

// What a request says and what its answer keeps: the method, the agent, headers in, offered
// encodings (the body then decoded), and the chosen headers of the last response alone.
TEST(Http, MethodsEncodingsAndKeptHeaders) {
  ArchiveServer s(ArchiveServerOptions{.handler = [](std::string_view target) -> std::optional<Rule> {
    if (target == "/zipped") return Rule{.body = "plain text", .gzip = true};
    if (target == "/hop")
      return Rule{.status = 302, .body = "", .headers = {{"Location", "/cookies"}, {"Set-Cookie", "hop=1"}}};
    if (target == "/cookies")
      return Rule{.body = "c",
                  .headers = {{"Set-Cookie", "a=1"}, {"X-Other", "o"}, {"SET-COOKIE", "b=2; Path=/ "}, {"Server", "S3"}}};
    return Rule{.status = 404};
  }});
  const std::string base = s.base_url();
  Pool pool;

  auto zipped = pool.exchange(Request{.url = base + "/zipped", .user_agent = "BestHTTP", .encodings = "gzip, identity"});
  ASSERT_TRUE(zipped) << zipped.error().message();
  EXPECT_EQ(zipped->body, "plain text");
  EXPECT_EQ(s.requests().back().header("Accept-Encoding"), "gzip, identity");
  EXPECT_EQ(s.requests().back().header("User-Agent"), "BestHTTP");
  // This follows a request with its own agent and encodings on the same pool, so it also shows
  // that a kept client does not carry them over.
  auto raw = pool.exchange(Request{.url = base + "/zipped"});
  ASSERT_TRUE(raw);
  // The bytes 1f 8b open a gzip stream.
  EXPECT_TRUE(raw->body.starts_with("\x1f\x8b")) << "nothing offered: the bytes as sent";
  EXPECT_FALSE(s.requests().back().header("Accept-Encoding"));
  EXPECT_EQ(s.requests().back().header("User-Agent"), "Trelvane");

  auto kept = pool.exchange(Request{.url = base + "/hop",
                                    .redirects = Redirects::SameOrigin,
                                    .keep = {"set-cookie", "server"}});
  ASSERT_TRUE(kept) << kept.error().message();
  using Kept = std::vector<std::pair<std::string, std::string>>;
  // Names match without regard to case and come back in lower case, values lose their trailing
  // space, and repeated headers stay separate entries in the order sent.
  EXPECT_EQ(kept->kept, (Kept{{"set-cookie", "a=1"}, {"set-cookie", "b=2; Path=/"}, {"server", "S3"}}));
  EXPECT_EQ(kept->redirects, 1);
  // With repeated headers, header() gives the first.
  EXPECT_EQ(kept->header("set-cookie"), "a=1");
  EXPECT_EQ(kept->header("x-other"), std::nullopt) << "not asked for";
  // No policy is given, and the default does not follow even a redirect within the same origin.
  auto not_taken = pool.exchange(Request{.url = base + "/hop", .keep = {"set-cookie"}});
  ASSERT_TRUE(not_taken);
  EXPECT_EQ(not_taken->status, 302);
  EXPECT_EQ(not_taken->location, base + "/cookies") << "a redirect not taken names its target, made absolute";
  EXPECT_EQ(not_taken->header("set-cookie"), "hop=1");

  struct Case {
    Request request;
    const char* method;
  };
  // The server answers /m with 404, which still counts as an answer. An empty post body makes a
  // POST all the same: what decides is that post is given, not what it holds.
  const Case cases[] = {
      {Request{.url = base + "/m", .headers = {"Authorization: Bearer t"}}, "GET"},
      {Request{.url = base + "/m", .headers = {"Authorization: Bearer t"}, .method = "OPTIONS"}, "OPTIONS"},
      {Request{.url = base + "/m", .headers = {"Authorization: Bearer t"}, .post = ""}, "POST"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pool.exchange(c.request)) << c.method;
    EXPECT_EQ(s.requests().back().method, c.method);
    EXPECT_EQ(s.requests().back().header("Authorization"), "Bearer t") << c.method;
  }
}

// An address that is neither https nor plain http on loopback is refused before any request,
// by each way in; the refusal names the origin alone (a query may carry a key).
TEST(Http, AddressesOffTheRuleAreRefused) {
  struct Case {
    const char* url;
    const char* message;
  };
  // The port is spelled out even when the address leaves it to the scheme: 80 for http, 21 for
  // ftp. In the second case the path and query are gone from the message.
  const Case cases[] = {
      {"http://example.com/x", "http://example.com:80 is neither https nor loopback"},
      {"http://10.0.0.1:8080/k?key=secret", "http://10.0.0.1:8080 is neither https nor loopback"},
      {"http://127.0.0.1.example/", "http://127.0.0.1.example:80 is neither https nor loopback"},
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1:21 is neither https nor loopback"},
      {"file:///etc/passwd", "not an http(s) address"},
      {"not a url", "not an http(s) address"},
  };
  // Turns either outcome into text, so an address wrongly let through fails the comparison as "an
  // answer" instead of asking a success for its error.
  auto said = [](const auto& got) { return got ? std::string("an answer") : got.error().message(); };
  Pool pool;
  Agent agent(1000ms);
  for (const auto& c : cases) {
    const Request r{.url = c.url, .timeout = 1000ms};
    EXPECT_EQ(said(exchange(r)), c.message) << c.url;
    EXPECT_EQ(said(pool.exchange(r)), c.message) << c.url;
    EXPECT_EQ(said(agent.get(c.url)), c.message) << c.url;
  }
}

// A pool's cap holds for decoded bytes (a small compressed body may unpack past it), and a
// client whose transfer the cap cut off serves the next exchange.
TEST(Http, PoolCapsDecodedBodies) {
  const std::string big(3 * MIB, 'x');
  ArchiveServer s(ArchiveServerOptions{.handler = [&](std::string_view target) -> std::optional<Rule> {
    if (target == "/big") return Rule{.body = big};
    // 3 MiB of one letter compresses to far less than the 2 MiB cap, so a count of the bytes on
    // the wire would let it pass.
    if (target == "/bomb") return Rule{.body = big, .gzip = true};
    return Rule{.body = "small"};
  }});
  const std::string base = s.base_url();
  Pool pool;
  struct Case {
    const char* path;
    std::string_view encodings;
  };
  for (const Case& c : {Case{"/big", ""}, Case{"/bomb", "gzip"}}) {
    auto a = pool.exchange(Request{.url = base + c.path, .max_bytes = 2 * MIB, .encodings = c.encodings});
    ASSERT_FALSE(a) << c.path;
    EXPECT_EQ(a.error().message(), "the answer is larger than 2 MiB") << c.path;
    // Run straight after the cut transfer, so a client left unusable by it, or leftovers of the
    // large body, would show here.
    EXPECT_EQ(pool.exchange(Request{.url = base + "/ok", .max_bytes = 2 * MIB}).value().body, "small") << c.path;
  }
}

// A trust root given with the request stands in for KVT_CA_FILE's; an empty one leaves the
// system roots alone, whatever KVT_CA_FILE names.
TEST(Http, TrustRootPerRequest) {
  ArchiveServer s(ArchiveServerOptions{.tls = true, .handler = [](std::string_view) { return Rule{.body = "sealed"}; }});
  // This server is here for its certificate file: a valid root that does not vouch for the first
  // server.
  ArchiveServer other(ArchiveServerOptions{.tls = true, .handler = [](std::string_view) { return Rule{.body = "x"}; }});
  const std::string url = s.base_url() + "/x";
  setenv("KVT_CA_FILE", other.ca_file().c_str(), 1);
  Pool pool;
  EXPECT_FALSE(pool.exchange(Request{.url = url})) << "KVT_CA_FILE names another server's root";
  // The variable still names the wrong root and the pool has just failed with it, so success here
  // comes from the request's own file.
  EXPECT_EQ(pool.exchange(Request{.url = url, .ca_file = s.ca_file().string()}).value().body, "sealed");
  setenv("KVT_CA_FILE", s.ca_file().c_str(), 1);
  EXPECT_EQ(exchange(Request{.url = url}).value().body, "sealed");
  // The environment is the same as in the line before, where the exchange succeeded, so the empty
  // ca_file alone makes the difference: it is not the same as leaving the field out.
  EXPECT_FALSE(exchange(Request{.url = url, .ca_file = ""})) << "an empty root: the system's alone";
  unsetenv("KVT_CA_FILE");
}

}  // namespace
}  // namespace kvt::http
