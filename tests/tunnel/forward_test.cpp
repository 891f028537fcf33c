// The public forwarder between a client that connects as Funnel does (a PROXY header first) and
// a stand-in gateway that echoes what reached it: the host and origin rules, the alive path,
// the forwarded headers, WebSocket echo, the gateway down, requests that could be read two
// ways, heads too slow or malformed, and the connection limits in all and per source.
#include "tunnel/forward.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <optional>
#include <random>
#include <thread>

#include "testing/testing.h"
#include "tunnel/fake_clock.h"
#include "tunnel/fakes.h"
#include "tunnel/limits.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

// Drives serve() over loopback sockets: a Forwarder runs it behind a proxy_listener, a request
// goes in after a PROXY line, and the echo gateway sends back what reached it, so one answer shows
// both the verdict and the rewritten head. The gateway's request count tells a forwarded request
// from one the forwarder answered itself. The timing tests scale the clock, so that limits of many
// seconds pass in fractions of one. The Limits tests do without serve(): a ScriptedListener hands
// socket pairs to Limited, and the ends kept by the test show which connections were closed.
const std::string HOST = "trelvane.tail0000.ts.net";
// Must come back as the whole body of the alive path, which tells the forwarder's own answer from
// the gateway's echo.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";
const std::string FROM = "PROXY TCP4 203.0.113.7 127.0.0.1 40000 443\r\n";

// Capitals are lowered, a final :443 is dropped and then one trailing dot, so HOST + ".:443" loses
// both and HOST + ".." keeps a dot. Another port stays in the result and so makes the name differ
// from HOST.
TEST(HostOf, ComparableForms) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {HOST, HOST},
      {HOST + ":443", HOST},
      {HOST + ".", HOST},
      {HOST + ".:443", HOST},
      {"TrelVane.Tail0000.TS.NET", HOST},
      {HOST + ":8443", HOST + ":8443"},
      {HOST + "..", HOST + "."},
      {":443", ""},
      {"443", "443"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(host_of(r.in), r.out) << r.in;
}

// A forwarder on a PROXY-header listener of its own, serving in the background.
class Forwarder {
 public:
  // The port is known before the thread starts, so callers can use port() as soon as the
  // constructor returns.
  explicit Forwarder(std::string target, double scale = 1.0) : clock_(scaled_clock(scale)) {
    auto ln = proxy_listener(*clock_, port_);
    if (!ln) throw std::runtime_error(ln.error().message());
    ln_ = std::move(*ln);
    // target is copied, since the parameter ends with the constructor while serve() runs on; the
    // rest is reached through this, which the join in the destructor keeps alive long enough.
    thread_ = std::thread([this, target] {
      why_ = serve(*ln_, {.target = target, .host = HOST, .token = TOKEN, .clock = clock_.get(), .threads = 2});
    });
  }
  // Closing the listener is what makes serve() return; without it join() would wait forever. The
  // join must come before the members go, because the thread uses ln_ and clock_ and writes why_.
  ~Forwarder() {
    ln_->close();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // exchange() reads until the connection closes, so a request that leaves it open costs the whole
  // 10 s limit. An empty proxy sends no PROXY line at all.
  std::string ask(const std::string& request, const std::string& proxy = FROM) {
    return fakes::exchange(port_, proxy + request);
  }

 private:
  std::unique_ptr<Clock> clock_;
  uint16_t port_ = 0;
  std::unique_ptr<Listener> ln_;
  std::thread thread_;
  std::string why_;
};

std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// The marker keeps a connection closed without an answer apart from an answer whose body is empty.
std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "<no head>" : answer.substr(at + 4);
}

TEST(Forward, AnswersAndForwards) {
  fakes::EchoGateway gateway;
  Forwarder f("127.0.0.1:" + std::to_string(gateway.port()));
  // extra must be whole header lines, each with its own \r\n, as it is pasted in before
  // Connection.
  auto get = [](std::string target, std::string host, std::string extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
  };
  const std::string ws = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Forwarded rows expect the Host line to read HOST even where the client sent a port, a dot or
  // capitals. Origin gets no such leniency: the right name in capitals is still refused with 403.
  // An empty body in a refused row means that only the status is checked.
  struct Row {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // the answer's body, or (for forwarded requests) a part of the echo
    bool forwarded;
  } rows[] = {
      {"the host", get("/display", HOST), "HTTP/1.1 200 OK", "GET /display\n", true},
      {"with :443", get("/display", HOST + ":443"), "HTTP/1.1 200 OK", "Host: " + HOST + "\n", true},
      {"with a trailing dot", get("/display", HOST + "."), "HTTP/1.1 200 OK", "Host: " + HOST + "\n", true},
      {"in capitals", get("/display", "TRELVANE.tail0000.ts.net"), "HTTP/1.1 200 OK", "Host: " + HOST + "\n", true},
      {"another port", get("/display", HOST + ":8443"), "HTTP/1.1 421 Misdirected Request",
       "open this computer by its address\n", false},
      {"another name", get("/display", "evil.example"), "HTTP/1.1 421 Misdirected Request",
       "open this computer by its address\n", false},
      {"no host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 421 Misdirected Request",
       "open this computer by its address\n", false},
      {"alive with a query", get("/.kvt-tunnel/alive?x=1", HOST), "HTTP/1.1 200 OK", TOKEN, false},
      {"alive by any method", "POST /.kvt-tunnel/alive HTTP/1.1\r\nHost: " + HOST + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", TOKEN, false},
      {"alive with a slash after", get("/.kvt-tunnel/alive/", HOST), "HTTP/1.1 200 OK", "GET /.kvt-tunnel/alive/\n",
       true},
      {"a WebSocket without Origin", get("/display/ws", HOST, ws), "HTTP/1.1 403 Forbidden",
       "not from the display page\n", false},
      {"a WebSocket from another origin", get("/display/ws", HOST, ws + "Origin: https://evil.example\r\n"),
       "HTTP/1.1 403 Forbidden", "not from the display page\n", false},
      {"a WebSocket with the host in capitals", get("/display/ws", HOST, ws + "Origin: https://TRELVANE.tail0000.ts.net\r\n"),
       "HTTP/1.1 403 Forbidden", "not from the display page\n", false},
      {"ordinary requests need no Origin", get("/display?x=1", HOST), "HTTP/1.1 200 OK", "GET /display?x=1\n", true},
      {"a client's own forwarding headers", get("/", HOST, "X-KVT-Via: lan\r\nX-Forwarded-For: 10.0.0.1\r\nForwarded: for=10.0.0.1\r\n"
                                                           "X-Forwarded-Host: evil.example\r\nX-Forwarded-Proto: http\r\n"),
       "HTTP/1.1 200 OK", "X-Forwarded-For: 203.0.113.7\nX-Forwarded-Proto: https\nX-KVT-Via: funnel\n\n", true},
      {"both Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: " + HOST + "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", false},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: " + HOST + "\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 400 Bad Request", "", false},
      {"an encoding other than chunked",
       "POST / HTTP/1.1\r\nHost: " + HOST + "\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", "HTTP/1.1 400 Bad Request", "",
       false},
      {"a control byte in a header", get("/", HOST, "X-A: b\x01" "c\r\n"), "HTTP/1.1 400 Bad Request", "", false},
      {"a space in a header name", get("/", HOST, "X A: b\r\n"), "HTTP/1.1 400 Bad Request", "", false},
      {"an absolute target", get("http://evil.example/", HOST), "HTTP/1.1 400 Bad Request", "", false},
      {"a chunked body", "POST /up HTTP/1.1\r\nHost: " + HOST + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "\nabcde", true},
      {"a sized body", "PUT /up HTTP/1.1\r\nHost: " + HOST + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nwxyz",
       "HTTP/1.1 200 OK", "\nwxyz", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The gateway is shared by the rows, so its count is compared as a difference. Exactly 1 also
    // shows that no request was split in two or sent twice on the way, and 0 that a refused one
    // never got there.
    int before = gateway.requests();
    std::string answer = f.ask(r.request);
    EXPECT_EQ(status_of(answer), r.status) << answer;
    std::string body = body_of(answer);
    if (r.forwarded) {
      EXPECT_NE(body.find(r.body), std::string::npos) << body;
    } else if (!r.body.empty()) {
      EXPECT_EQ(body, r.body);
    }
    EXPECT_EQ(gateway.requests() - before, r.forwarded ? 1 : 0);
    // Picks out the alive rows; no-store keeps a cache from answering in the forwarder's place.
    if (r.body == TOKEN) {
      EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    }
    // The fragments are cut so that the forwarder's own lines can't match them: "Forwarded: " does
    // not occur in "X-Forwarded-For: ", and "Proto: http\n" does not match "Proto: https\n".
    if (r.forwarded) {
      // The rewritten head: only the forwarder's own forwarding headers, nothing hop-by-hop.
      for (std::string gone : {"X-KVT-Via: lan", "10.0.0.1", "Forwarded: ", "X-Forwarded-Host", "Proto: http\n",
                               "Connection:"})
        EXPECT_EQ(body.find(gone), std::string::npos) << gone << " in\n" << body;
      EXPECT_NE(body.find("\nX-KVT-Via: funnel\n"), std::string::npos);
    }
  }
  // Without a PROXY header the source is the connection's own address; PROXY UNKNOWN gives none.
  EXPECT_NE(f.ask(get("/", HOST), "").find("X-Forwarded-For: 127.0.0.1\n"), std::string::npos);
  std::string unknown = f.ask(get("/", HOST), "PROXY UNKNOWN\r\n");
  EXPECT_EQ(status_of(unknown), "HTTP/1.1 200 OK");
  EXPECT_NE(unknown.find("X-Forwarded-For: 127.0.0.1\n"), std::string::npos) << unknown;
  // An IPv6 source is written without brackets.
  EXPECT_NE(f.ask(get("/", HOST), "PROXY TCP6 2001:db8::7 ::1 40000 443\r\n").find("X-Forwarded-For: 2001:db8::7\n"),
            std::string::npos);
}

TEST(Forward, KeepsAliveBetweenRequests) {
  fakes::EchoGateway gateway;
  Forwarder f("127.0.0.1:" + std::to_string(gateway.port()));
  // All three requests go out in one write, so the bytes behind the first head must be kept for
  // the next round. The gateway closes after each answer, so the client's connection has to
  // outlive the one to the gateway. The count is 2 because the forwarder answers the middle
  // request itself.
  std::string two = "GET /a HTTP/1.1\r\nHost: " + HOST + "\r\n\r\nGET /.kvt-tunnel/alive HTTP/1.1\r\nHost: " + HOST +
                    "\r\n\r\nGET /b HTTP/1.1\r\nHost: " + HOST + "\r\nConnection: close\r\n\r\n";
  std::string answer = fakes::exchange(f.port(), FROM + two);
  EXPECT_NE(answer.find("GET /a\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(TOKEN), std::string::npos);
  EXPECT_NE(answer.find("GET /b\n"), std::string::npos);
  EXPECT_EQ(gateway.requests(), 2);
}

TEST(Forward, GatewayDown) {
  Forwarder f("127.0.0.1:" + std::to_string(kvt::testing::free_port()));  // a port nobody listens on
  // The alive path with a slash after it is an ordinary target, so it gets the 502 like the
  // others.
  for (std::string target : {"/display", "/", "/.kvt-tunnel/alive/"}) {
    std::string answer = f.ask("GET " + target + " HTTP/1.1\r\nHost: " + HOST + "\r\n\r\n");
    EXPECT_EQ(status_of(answer), "HTTP/1.1 502 Bad Gateway") << target;
    EXPECT_EQ(body_of(answer), "Trelvane isn't answering on this computer right now\n");
  }
  // The exact alive path needs no gateway: it tells whether the forwarder is up, not what lies
  // behind it.
  EXPECT_EQ(body_of(f.ask("GET /.kvt-tunnel/alive HTTP/1.1\r\nHost: " + HOST + "\r\nConnection: close\r\n\r\n")), TOKEN);
}

TEST(Forward, WebSocketEcho) {
  namespace asio = boost::asio;
  namespace ws = boost::beast::websocket;
  fakes::EchoGateway gateway;
  Forwarder f("127.0.0.1:" + std::to_string(gateway.port()));
  asio::io_context ioc;
  ws::stream<asio::ip::tcp::socket> s(ioc);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), f.port()});
  // The PROXY line has to be the first bytes on the connection, so it is written to the bare
  // socket before the WebSocket handshake.
  asio::write(s.next_layer(), asio::buffer(FROM));
  // Without this Origin the forwarder answers 403 and handshake() throws.
  s.set_option(ws::stream_base::decorator(
      [](ws::request_type& r) { r.set(boost::beast::http::field::origin, "https://" + HOST); }));
  s.handshake(HOST, "/display/ws");
  // The 100000-byte message is too big to pass in one piece, and the short one after it shows that
  // the stream is still in step.
  for (std::string msg : {std::string("hello"), std::string(100000, 'z'), std::string("again")}) {
    s.write(asio::buffer(msg));
    boost::beast::flat_buffer got;
    s.read(got);
    EXPECT_EQ(boost::beast::buffers_to_string(got.data()), msg);
  }
  // Waits for the peer's close frame and throws on failure, so the closing handshake must pass
  // through in both directions as well.
  s.close(ws::close_code::normal);
}

// Limits of 10 s (the head) and 120 s (idle) at 1/100 of real time.
TEST(Forward, SlowAndOversizedHeads) {
  fakes::EchoGateway gateway;
  // At this scale the 10 s limit runs out after 100 ms and the 120 s limit after 1.2 s.
  Forwarder f("127.0.0.1:" + std::to_string(gateway.port()), 0.01);
  {
    SCOPED_TRACE("a head sent byte by byte is cut at 10 s");
    int fd = fakes::connect_from("127.0.0.1", f.port());
    ::send(fd, FROM.data(), FROM.size(), MSG_NOSIGNAL);
    // More than 400 bytes at 5 ms each take over 2 s, so the head can't be complete before the
    // cut. The steady trickle also means that a limit on silence alone would not end it.
    std::string head = "GET / HTTP/1.1\r\nHost: " + HOST + "\r\nX-Pad: " + std::string(400, 'p') + "\r\n\r\n";
    auto t0 = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : head) {
      // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
      // would end the test program.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
      // One second is ten times the scaled limit but allows at most 200 bytes, so the head is
      // still unfinished when the loop gives up.
      if (std::chrono::steady_clock::now() - t0 > 1s) break;
    }
    bool closed = false;
    std::string got = fakes::read_until_closed(fd, 5s, &closed);
    // The close may show up first as a failed send or as the end of the read, so either counts.
    EXPECT_TRUE(closed || cut);
    // The connection is dropped without any status line.
    EXPECT_EQ(got, "");
    EXPECT_EQ(gateway.requests(), 0);
    ::close(fd);
  }
  {
    SCOPED_TRACE("an idle keep-alive connection is closed after 120 s");
    int fd = fakes::connect_from("127.0.0.1", f.port());
    std::string req = FROM + "GET /.kvt-tunnel/alive HTTP/1.1\r\nHost: " + HOST + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    std::string got = fakes::read_until_closed(fd, 10s, &closed);
    EXPECT_TRUE(closed);
    // The bound lies 100 ms under the expected 1.2 s because t0 is taken after the send and may
    // lag behind the forwarder's own start. It is still far above 100 ms, so the limit for heads
    // must not apply to a connection waiting between requests.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1100ms);
    EXPECT_NE(got.find(TOKEN), std::string::npos);
    ::close(fd);
  }
  {
    SCOPED_TRACE("a head over 16 KiB");
    // The padding alone fills the limit, and the other lines take the head over it.
    std::string big = "GET / HTTP/1.1\r\nHost: " + HOST + "\r\nX-Pad: " + std::string(HEADER_LIMIT, 'p') + "\r\n\r\n";
    EXPECT_EQ(status_of(f.ask(big)), "HTTP/1.1 431 Request Header Fields Too Large");
    // This head comes to 16,078 bytes, a little under the 16,384 of 16 KiB.
    std::string fits = "GET / HTTP/1.1\r\nHost: " + HOST + "\r\nConnection: close\r\nX-Pad: " + std::string(16000, 'p') + "\r\n\r\n";
    EXPECT_EQ(status_of(f.ask(fits)), "HTTP/1.1 200 OK");
  }
  {
    SCOPED_TRACE("a PROXY header longer than the protocol allows closes the connection");
    // Version 1 of the PROXY protocol allows a line of 107 bytes with its line end; this one has
    // 133.
    std::string answer = f.ask("GET / HTTP/1.1\r\n\r\n", "PROXY TCP4 " + std::string(120, '1') + "\r\n");
    EXPECT_EQ(answer, "");
    // A new connection still gets its answer, so only the bad one was dropped.
    EXPECT_EQ(body_of(f.ask("GET /.kvt-tunnel/alive HTTP/1.1\r\nHost: " + HOST + "\r\nConnection: close\r\n\r\n")), TOKEN);
  }
}

// A bounded fuzz of both parsers: mutated requests and PROXY headers never crash the forwarder
// or reach the gateway unless well formed, and it answers a good request after each.
TEST(Forward, FuzzedRequestsAndProxyHeaders) {
  fakes::EchoGateway gateway;
  Forwarder f("127.0.0.1:" + std::to_string(gateway.port()), 0.01);
  // The fixed seed draws the same kinds of edit at the same positions on each run.
  std::mt19937 rng(67);
  // With both Content-Length and Transfer-Encoding the base is refused as it stands; an edit that
  // spoils one of the two names leads further into the parser.
  const std::string base = "POST /x?y=1 HTTP/1.1\r\nHost: " + HOST + "\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
                           "Upgrade: websocket\r\nOrigin: https://" + HOST + "\r\nConnection: close\r\n\r\nabc";
  const std::string alphabet = std::string("\r\n :\t\x00\x7f\xff,;-/0123456789PROXYTCP", 36);
  for (int i = 0; i < 300; ++i) {
    std::string req = base, proxy = FROM;
    // Only one part is changed per round, the PROXY line in 100 of the 300, so that damage to one
    // doesn't hide how the other is handled.
    std::string& m = (i % 3 == 0) ? proxy : req;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The + 1 lets an insert land at the very end. Erasing and overwriting need an existing
      // byte, hence their checks of at.
      size_t at = rng() % (m.size() + 1);
      switch (rng() % 3) {
        case 0: m.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < m.size()) m.erase(at, 1 + rng() % 4); break;
        default: if (at < m.size()) m[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    (void)fakes::exchange(f.port(), proxy + req, "127.0.0.1", 3000ms);
  }
  // serve() runs in this process, so a crash in an earlier round would already have ended the
  // test; this shows that it still accepts and answers too.
  EXPECT_EQ(body_of(f.ask("GET /.kvt-tunnel/alive HTTP/1.1\r\nHost: " + HOST + "\r\nConnection: close\r\n\r\n")), TOKEN);
}

// A listener of scripted connections: each a socket pair whose far end the test keeps.
class ScriptedListener final : public Listener {
 public:
  // Blocks until there is a connection or close() is called. The queue is checked rather than
  // closed_, so connections pushed before the close are still handed out before accept() fails.
  kvt::Result<Conn> accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return kvt::fail("closed");
    Conn c = queue_.front();
    queue_.pop_front();
    return c;
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // A new connection from `remote`; returns the test's end.
  int push(const std::string& remote) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::lock_guard lock(mu_);
    // From here the near end belongs to whoever accepts it; the test keeps only the far end and
    // must close that itself.
    queue_.push_back({sv[0], remote});
    cv_.notify_all();
    return sv[1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> queue_;
  bool closed_ = false;
};

// Whether the far end of a socket pair sees its other end closed (within a moment).
bool closed_at_once(int far) {
  // Stays false if 2 s pass with the pair still open.
  bool closed = false;
  fakes::read_until_closed(far, 2000ms, &closed);
  return closed;
}

// The steps build on each other: 32 from one source, 1 from another and 31 more make 64. In held,
// 0 to 31 are the first source, 32 the second and 33 to 63 the rest, so held[40] is 192.0.2.8.
TEST(Limits, InAllAndPerSource) {
  ScriptedListener ln;
  Limited lim(ln);
  std::vector<Held> held;
  std::vector<int> ends;
  // 32 from one source fill it; a 33rd from it is closed while others still get in.
  for (int i = 0; i < 32; ++i) ends.push_back(ln.push("198.51.100.1:" + std::to_string(1000 + i)));
  for (int i = 0; i < 32; ++i) held.push_back(std::move(*lim.accept()));
  int over = ln.push("198.51.100.1:2000");
  int other = ln.push("[::ffff:198.51.100.2]:2001");
  // This one call meets both waiting connections: it closes the 33rd from the full source and goes
  // on to return the other.
  auto next = lim.accept();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->source(), "198.51.100.2");  // an IPv4 address in IPv6 form counts as IPv4
  EXPECT_TRUE(closed_at_once(over));
  held.push_back(std::move(*next));
  // The refused connection must not be counted.
  EXPECT_EQ(lim.open_from("198.51.100.1"), 32u);
  // Up to 64 in all; a 65th is closed at once and the listener goes on.
  for (int i = 0; i < 31; ++i) ends.push_back(ln.push("192.0.2." + std::to_string(i + 1) + ":80"));
  for (int i = 0; i < 31; ++i) held.push_back(std::move(*lim.accept()));
  EXPECT_EQ(lim.open(), 64u);
  int sixty_fifth = ln.push("192.0.2.200:80");
  std::optional<kvt::Result<Held>> admitted;
  // Needs its own thread, since accept() closes the 65th and then keeps waiting for one it can
  // admit. admitted is read only after join(), so it needs no lock.
  std::thread acceptor([&] { admitted.emplace(lim.accept()); });
  EXPECT_TRUE(closed_at_once(sixty_fifth));
  held[40].close();  // one of the 64 closes: a new one is admitted
  held[40].close();  // a second close frees nothing more
  EXPECT_EQ(lim.open(), 63u);
  // Pushed only after a slot is free: a connection that arrives at a full house is closed, not
  // kept waiting.
  int after = ln.push("192.0.2.201:80");
  acceptor.join();
  ASSERT_TRUE(admitted && *admitted);
  EXPECT_EQ((*admitted)->remote(), "192.0.2.201:80");
  EXPECT_EQ(lim.open(), 64u);
  int full = ln.push("192.0.2.202:80");
  std::thread last([&] { EXPECT_FALSE(lim.accept()); });
  EXPECT_TRUE(closed_at_once(full));  // the double close did not free a second slot
  // The last accept() is still waiting with all slots taken; closing the listener makes it fail,
  // and join() can return.
  ln.close();
  last.join();
  // Destroying a Held gives its slot back, and for the one already closed it must not do so again.
  // admitted holds the last slot.
  held.clear();
  (*admitted)->close();
  EXPECT_EQ(lim.open(), 0u);
  EXPECT_EQ(lim.open_from("198.51.100.1"), 0u);
  for (int fd : ends) ::close(fd);
  for (int fd : {over, other, sixty_fifth, after, full}) ::close(fd);
}

TEST(Limits, UnknownSourcesShareOneKey) {
  ScriptedListener ln;
  Limited lim(ln);
  // Declared after lim and so destroyed before it, as each Held still gives its slot back to lim.
  std::vector<Held> held;
  std::vector<int> ends;
  const std::string unknown[] = {"", "not an address", "@abstract", "[::1", "300.1.1.1:5"};
  // The five forms come 6 or 7 times each, far from 32 on their own, so the limit is reached only
  // if they all count under the empty source.
  for (int i = 0; i < 32; ++i) ends.push_back(ln.push(unknown[i % 5]));
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::move(*lim.accept()));
    EXPECT_EQ(held.back().source(), "");
  }
  int over = ln.push("garbage");
  int known = ln.push("203.0.113.9:1");
  auto next = lim.accept();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->source(), "203.0.113.9");
  // Yet another unreadable address is refused, while the known one behind it got in.
  EXPECT_TRUE(closed_at_once(over));
  ln.close();
  for (int fd : ends) ::close(fd);
  ::close(over);
  ::close(known);
}

// The result is the key for counting, so spellings of one address must agree: "[2001:DB8:0::7]:1"
// and "[2001:db8::7]:443" both give "2001:db8::7". Host names and incomplete addresses give the
// empty key.
TEST(Limits, SourceOf) {
  struct Row {
    std::string remote, source;
  } rows[] = {
      {"203.0.113.7:443", "203.0.113.7"}, {"[2001:db8::7]:443", "2001:db8::7"}, {"[::ffff:10.1.2.3]:1", "10.1.2.3"},
      {"[2001:DB8:0::7]:1", "2001:db8::7"}, {"", ""}, {"host.example:1", ""}, {"1.2.3:4", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(source_of(r.remote), r.source) << r.remote;
}

}  // namespace
}  // namespace tunnel
