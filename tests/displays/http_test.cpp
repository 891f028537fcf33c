// The gateway's HTTP side over a socket pair: settings, the head reader, the Host checks, the
// tunnel test, the routes and the static file server with its MIME table.
#include "displays/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "testing/testing.h"

namespace kvt::displays {
namespace {

namespace fs = std::filesystem;

// A connected pair of stream sockets that stands in for a network connection: the test plays the
// client on `a`, and the code under test gets `b`. The pair owns both descriptors, and -1 marks an
// end the destructor must leave alone.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    // If the call fails, both ends stay -1, so the write in `send` fails its assertion instead of
    // reaching some other descriptor.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) a = fds[0], b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // A fatal gtest assertion needs a void function and only leaves this one, so the calling test
  // carries on after a failure. One write must take the whole text, with nobody reading yet, so
  // the text has to fit the socket buffer.
  void send(std::string_view s) const { ASSERT_EQ(::write(a, s.data(), s.size()), ssize_t(s.size())); }
  // Shutting down the write side of `b` is what ends the read loop: `b` is still open, so without
  // it the last read would wait forever. Nothing can be sent from `b` afterwards, so call this
  // once the server is done.
  std::string answer() {
    ::shutdown(b, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(a, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

// Two name sources for `ask`: this one plays a machine whose local name is unknown, the next one a
// machine that has a name.
std::optional<std::string> no_name() { return std::nullopt; }
std::optional<std::string> box_name() { return "box.local"; }

// The answer to `request` against `root`, as a local request on port 7272 with LAN on.
std::string ask(const std::string& request, const std::optional<fs::path>& root, bool is_pub = false,
                LocalName local = box_name) {
  // Everything runs on one thread: the request is written before the head is read, and the answer
  // is read only after `serve_http` has returned. Request and answer must therefore each fit the
  // socket buffer.
  Pair p;
  p.send(request);
  auto head = peek_head(p.b);
  // A marker that no status line can equal, so a dropped head shows up as a failed comparison in
  // the caller.
  if (!head) return "<no head>";
  serve_http(p.b, *head, root, is_pub, true, 7272, local);
  return p.answer();
}

// The Host line carries the port that `ask` hands to the server, so the Host check passes and the
// route itself decides the answer.
std::string get(const std::string& target, const std::optional<fs::path>& root, const std::string& method = "GET") {
  return ask(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:7272\r\n\r\n", root);
}

// Without a line end `find` gives npos and the whole text comes back, so the `<no head>` marker
// stays visible in a failure.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}
// The + 2 keeps the line end of the last header, so that header can match too, while the body
// stays out of the search. The leading line end rules out the status line. Without a blank line
// npos + 2 wraps to 1, a single character is searched and the result is false.
bool has_line(const std::string& answer, const std::string& line) {
  return answer.substr(0, answer.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") != std::string::npos;
}

// A small built front end.
struct Root {
  testing::TempDir dir;
  Root() {
    testing::write_file(dir / "index.html", "<html>index</html>");
    fs::create_directories(dir / "assets");
    fs::create_directories(dir / "display");
    testing::write_file(dir / "assets" / "app-1234.js", "console.log(1)");
    // Deliberately not valid JSON: `start_url` appears twice, so the rewriting row in the routes
    // test shows that both places are changed as text.
    testing::write_file(dir / "display" / "manifest.webmanifest",
                        R"({"name": "x", "start_url": "/display", "again": "start_url": "/display"})");
    testing::write_file(dir / "display" / "icon.png", "PNG");
    // The file really exists, so a 404 for it comes from the leading dot and not from a missing
    // file.
    testing::write_file(dir / ".secret", "hidden");
  }
};

TEST(GatewaySettings, PortAndLan) {
  // 7272 is the fallback for unset, empty, zero, negative, too large and non-numeric values.
  // Surrounding spaces are accepted, but trailing letters spoil the whole value: "80x" gives 7272,
  // not 80.
  struct PortRow {
    const char* value;
    uint16_t want;
  } ports[] = {{" 8080 ", 8080}, {"0", 7272}, {"70000", 7272}, {"letters", 7272}, {nullptr, 7272},
               {"", 7272},       {"65535", 65535}, {"80x", 7272}, {"-1", 7272}};
  for (const auto& r : ports) EXPECT_EQ(port_from(r.value), r.want) << (r.value ? r.value : "unset");
  // Without a tunnel LAN serving is on, even for "false". With a tunnel it has to be asked for:
  // "on", "true" and "1" do so, while unset or upper-case "ON" leaves it off.
  struct LanRow {
    const char* value;
    bool tunnel;
    bool want;
  } lans[] = {{"on", true, true},      {" true ", true, true},  {"1", true, true},     {"false", true, false},
              {"false", false, true},  {"0", true, false},      {"ON", true, false},   {nullptr, false, true},
              {nullptr, true, false}};
  for (const auto& r : lans) EXPECT_EQ(lan_from(r.value, r.tunnel), r.want) << (r.value ? r.value : "unset") << r.tunnel;
}

TEST(GatewayHost, LocalAndTunnelChecks) {
  // The port is required and compared as a number: 07272 equals 7272, and 99999999999 is refused
  // rather than wrapped. Letter case is ignored. A hex escape swallows every hex digit after it,
  // so the letter following \x01 or \x7f must not be one of a to f.
  struct Row {
    const char* host;
    bool ok;
  } local[] = {
      {"192.168.1.20:7272", true}, {"[fe80::1]:7272", true},   {"LOCALHOST:7272", true},
      {"Pit-Wall.Local:7272", true}, {"192.168.1.20", false},  {"192.168.1.20:7273", false},
      {"pit.example:7272", false}, {".local:7272", false},     {"fe80::1]:7272", false},
      {"localhost:", false},       {"localhost:07272", true},  {"localhost:99999999999", false},
      {"", false},                 {"loc\x01lhost:7272", false}, {"pit\x7fwall.local:7272", false},
      {"pit wall.local:7272", false},
  };
  for (const auto& r : local) EXPECT_EQ(host_ok(r.host, 7272), r.ok) << r.host;

  set_public_host("Box.Tail1234.TS.net");
  // Letter case and trailing dots don't matter. The port may be absent or 443; 8443 is refused.
  struct Row2 {
    const char* host;
    bool ok;
  } tunnel[] = {{"box.tail1234.ts.net", true}, {"BOX.tail1234.ts.net:443", true}, {"box.tail1234.ts.net..", true},
                {"box.tail1234.ts.net:8443", false}, {"other.ts.net", false}, {"", false}};
  for (const auto& r : tunnel) EXPECT_EQ(public_host_ok(r.host), r.ok) << r.host;
  // The public host outlives the call that sets it, so it is cleared for the tests that follow.
  // With none set, even the name accepted above is refused.
  set_public_host(std::nullopt);
  EXPECT_FALSE(public_host_ok("box.tail1234.ts.net"));

  // The marker's value must match exactly, so "Funnel" fails, and a second header with another
  // value doesn't undo the first.
  Head via;
  via.headers = {{"x-kvt-via", "funnel"}, {"X-KVT-Via", "other"}};
  Head second;
  second.headers = {{"X-KVT-Via", "Funnel"}};
  // The marker counts only when the peer is a loopback address. A LAN peer that sends the same
  // header, or a peer whose address is unknown, stays local.
  EXPECT_TRUE(is_public(via, "127.0.0.1"));
  EXPECT_TRUE(is_public(via, "127.9.9.9"));
  EXPECT_TRUE(is_public(via, "::1"));
  EXPECT_FALSE(is_public(via, "192.168.1.20"));
  EXPECT_FALSE(is_public(via, std::nullopt));
  EXPECT_FALSE(is_public(second, "127.0.0.1"));
  EXPECT_FALSE(is_public(Head{}, "127.0.0.1"));
}

TEST(GatewayHead, ParsingAndBadInput) {
  auto h = parse_head("GET /display?x=1 HTTP/1.1\r\nHost : a:1 \r\nno colon line\r\nX:  y:z\r\n\r\nbody");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->method, "GET");
  EXPECT_EQ(h->target, "/display?x=1");
  // Two headers from three lines: the one without a colon is skipped. Names and values are
  // trimmed, and the split is at the first colon, so "X:  y:z" keeps "y:z" as its value.
  ASSERT_EQ(h->headers.size(), 2u);
  EXPECT_EQ(h->headers[0], (std::pair<std::string, std::string>{"Host", "a:1"}));
  EXPECT_EQ(h->headers[1], (std::pair<std::string, std::string>{"X", "y:z"}));
  // The length runs through the blank line and leaves out the four bytes of "body".
  EXPECT_EQ(h->length, std::string_view("GET /display?x=1 HTTP/1.1\r\nHost : a:1 \r\nno colon line\r\nX:  y:z\r\n\r\n").size());
  EXPECT_FALSE(parse_head("GET\r\n\r\n"));
  EXPECT_FALSE(parse_head("GET / HTTP/1.1\r\n"));
  // Bytes that aren't valid UTF-8 don't reject the head: \xff in the target becomes U+FFFD, the
  // three bytes EF BF BD.
  auto bad = parse_head("GET /\xff HTTP/1.1\r\nHost: \xc3\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->target, "/\xEF\xBF\xBD");

  // Byte by byte: the head is complete only with its blank line.
  Pair p;
  // The writer needs its own thread because `peek_head` blocks this one. Forty bytes with a 1 ms
  // pause after each stay far below the five-second limit.
  std::thread slow([&] {
    for (char c : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1:7272\r\n\r\n")) {
      p.send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto got = peek_head(p.b);
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  slow.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->target, "/");

  // More than 16 KiB without a blank line is dropped at once.
  Pair big;
  // The 19 bytes in front of the filler put the total at HEAD_LIMIT + 19, just past the limit.
  big.send("GET / HTTP/1.1\r\nX: " + std::string(HEAD_LIMIT, 'a'));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(peek_head(big.b));
  // The bound separates a drop for size from the five-second timeout, which would return none as
  // well.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // A peer that closed gives none.
  Pair closed;
  ::close(closed.a);
  // Keeps the destructor from closing the same number twice, since it may belong to another
  // descriptor by then.
  closed.a = -1;
  EXPECT_FALSE(peek_head(closed.b));
}

TEST(GatewayHead, RequestLineAloneIsDroppedAfterFiveSeconds) {
  Pair p;
  // The client end stays open and silent, so neither a closed peer nor the size limit can end the
  // wait, only the clock.
  p.send("GET / HTTP/1.1\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(peek_head(p.b));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(7));
}

TEST(GatewayRoutes, Answers) {
  Root root;
  std::optional<fs::path> r = root.dir.path();
  // Several refused paths lead to files that exist, such as index.html behind the dot-dot and
  // icon.png before the NUL, so their 404 comes from the path rules. A link value of 15
  // characters, or one with a plus, leaves the manifest as it is; the one of 32 is inserted, and
  // the second link in that query is ignored.
  struct Row {
    const char* name;
    std::string request;
    std::optional<fs::path> root;
    std::string status;
    std::string line;  // one header line the answer must hold, or ""
    std::string body;
  } rows[] = {
      {"root redirects", "GET / HTTP/1.1\r\nHost: 127.0.0.1:7272\r\n\r\n", r, "HTTP/1.1 302 Found", "Location: /display", ""},
      {"display is the index", "GET /display HTTP/1.1\r\nHost: 127.0.0.1:7272\r\n\r\n", r, "HTTP/1.1 200 OK",
       "Cache-Control: no-cache", "<html>index</html>"},
      {"client routes are the index", "GET /display/setup HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r,
       "HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8", "<html>index</html>"},
      {"ws without upgrade", "GET /display/ws HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 200 OK",
       "Cache-Control: no-cache", "<html>index</html>"},
      {"asset", "GET /assets/app-1234.js HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 200 OK",
       "Cache-Control: public, max-age=31536000, immutable", "console.log(1)"},
      {"missing asset", "GET /assets/gone.js HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 404 Not Found",
       "", "not found\n"},
      {"missing file with extension", "GET /display/gone.png HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r,
       "HTTP/1.1 404 Not Found", "", "not found\n"},
      {"dot dot", "GET /assets/../index.html HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 404 Not Found",
       "", "not found\n"},
      {"encoded dot dot", "GET /%2e%2e/etc/passwd HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r,
       "HTTP/1.1 404 Not Found", "", "not found\n"},
      {"leading dot component", "GET /.secret HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 404 Not Found",
       "", "not found\n"},
      {"NUL in the path", "GET /display/icon.png%00.txt HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r,
       "HTTP/1.1 404 Not Found", "", "not found\n"},
      {"backslash in the path", "GET /assets%5C..%5Cindex.html HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r,
       "HTTP/1.1 404 Not Found", "", "not found\n"},
      {"where.json", "GET /display/where.json HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 200 OK",
       "Access-Control-Allow-Origin: *", R"({"local":"box.local"})"},
      {"encoded slash is where.json", "GET /display%2Fwhere.json HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r,
       "HTTP/1.1 200 OK", "Cache-Control: no-store", R"({"local":"box.local"})"},
      {"where.json without a root", "GET /display/where.json HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", std::nullopt,
       "HTTP/1.1 200 OK", "Content-Type: application/json", R"({"local":"box.local"})"},
      {"root redirects without a root", "GET / HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", std::nullopt,
       "HTTP/1.1 302 Found", "Location: /display", ""},
      {"no root", "GET /display HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", std::nullopt,
       "HTTP/1.1 503 Service Unavailable", "", "the display page isn't built: bash scripts/build\n"},
      {"wrong host", "GET /display HTTP/1.1\r\nHost: example.com:7272\r\n\r\n", r, "HTTP/1.1 421 Misdirected Request",
       "", "open this computer by its address\n"},
      {"no host", "GET /display HTTP/1.1\r\n\r\n", r, "HTTP/1.1 421 Misdirected Request", "",
       "open this computer by its address\n"},
      {"control characters in host", "GET / HTTP/1.1\r\nHost: pit\x01wall.local:7272\r\n\r\n", r,
       "HTTP/1.1 421 Misdirected Request", "", "open this computer by its address\n"},
      {"post", "POST /display HTTP/1.1\r\nHost: localhost:7272\r\nContent-Length: 3\r\n\r\nabc", r,
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD", ""},
      {"lower-case get", "get /display HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 405 Method Not Allowed",
       "Allow: GET, HEAD", ""},
      {"head of root", "HEAD / HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 302 Found", "Content-Length: 0",
       ""},
      {"head of index", "HEAD /display HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, "HTTP/1.1 200 OK",
       "Content-Length: 18", ""},
      {"link of 15 is the plain file", "GET /display/manifest.webmanifest?link=abcdefghijklmno HTTP/1.1\r\nHost: localhost:7272\r\n\r\n",
       r, "HTTP/1.1 200 OK", "Cache-Control: no-cache",
       R"({"name": "x", "start_url": "/display", "again": "start_url": "/display"})"},
      {"link of 20 with a plus is the plain file",
       "GET /display/manifest.webmanifest?link=abcdefghij+lmnopqrst HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r,
       "HTTP/1.1 200 OK", "Content-Type: application/manifest+json",
       R"({"name": "x", "start_url": "/display", "again": "start_url": "/display"})"},
      {"link of 32 rewrites",
       "GET /display/manifest.webmanifest?a=1&link=abcdefghijklmnopqrstuvwxyz0123-_&link=zzzzzzzzzzzzzzzzzzzz HTTP/1.1\r\nHost: localhost:7272\r\n\r\n",
       r, "HTTP/1.1 200 OK", "Cache-Control: no-store",
       R"({"name": "x", "start_url": "/display?link=abcdefghijklmnopqrstuvwxyz0123-_", "again": "start_url": "/display?link=abcdefghijklmnopqrstuvwxyz0123-_"})"},
  };
  for (const auto& row : rows) {
    std::string a = ask(row.request, row.root);
    EXPECT_EQ(status_of(a), row.status) << row.name;
    if (!row.line.empty()) { EXPECT_TRUE(has_line(a, row.line)) << row.name << "\n" << a; }
    // Compared even when empty, which proves that HEAD, redirects and 405 send no body. HEAD of
    // the index still announces 18, the size of `<html>index</html>`.
    EXPECT_EQ(body_of(a), row.body) << row.name;
    EXPECT_TRUE(has_line(a, "Connection: close")) << row.name;
    EXPECT_TRUE(has_line(a, "X-Content-Type-Options: nosniff")) << row.name;
  }
  // The head layout, line by line.
  EXPECT_EQ(get("/", r),
            "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nX-Content-Type-Options: "
            "nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\nLocation: /display\r\n\r\n");
  // Through the tunnel, or with LAN serving off, where.json names nothing.
  set_public_host("box.ts.net");
  // `ask` still supplies box.local here, so the null comes from the request being public.
  EXPECT_EQ(body_of(ask("GET /display/where.json HTTP/1.1\r\nHost: box.ts.net\r\n\r\n", r, true)), R"({"local":null})");
  // A Host that passes the local check is refused for a public request: each side accepts only its
  // own names.
  EXPECT_EQ(status_of(ask("GET /display HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, true)),
            "HTTP/1.1 421 Misdirected Request");
  set_public_host(std::nullopt);
  EXPECT_EQ(body_of(ask("GET /display/where.json HTTP/1.1\r\nHost: localhost:7272\r\n\r\n", r, false, no_name)),
            R"({"local":null})");
}

TEST(GatewayRoutes, MimeTable) {
  // The type follows the text after the last dot of the last path component, in exact case. So
  // a.tar.gz is looked up as gz, dir.js/file has no extension, and a.PNG isn't a known image.
  struct Row {
    const char* file;
    const char* type;
  } rows[] = {{"a.js", "text/javascript; charset=utf-8"},  {"a.mjs", "text/javascript; charset=utf-8"},
              {"a.css", "text/css; charset=utf-8"},        {"a.html", "text/html; charset=utf-8"},
              {"a.json", "application/json"},              {"a.webmanifest", "application/manifest+json"},
              {"a.svg", "image/svg+xml"},                  {"a.png", "image/png"},
              {"a.jpg", "image/jpeg"},                     {"a.jpeg", "image/jpeg"},
              {"a.webp", "image/webp"},                    {"a.ico", "image/x-icon"},
              {"a.woff", "font/woff"},                     {"a.woff2", "font/woff2"},
              {"a.glb", "model/gltf-binary"},              {"a.wasm", "application/wasm"},
              {"a.txt", "text/plain; charset=utf-8"},      {"a.PNG", "application/octet-stream"},
              {"README", "application/octet-stream"},      {"dir.js/file", "application/octet-stream"},
              {"a.tar.gz", "application/octet-stream"}};
  for (const auto& r : rows) EXPECT_EQ(kind_of(r.file), r.type) << r.file;
}

// Random heads and targets never crash the reader or the server and always answer or drop.
TEST(GatewayFuzz, PeekAndServe) {
  Root root;
  // The fixed seed gives the same requests on every run, so a failure can be repeated.
  std::mt19937 rng(58);
  const std::string pieces[] = {"GET", "HEAD", "POST", " ", "/", "%", "%2", "%2F", "%00", "..", ".", "\\", "?", "#",
                                "link=", "&", "\r\n", "Host:", "localhost:7272", "\xff", "\xc3", "assets", "display",
                                "where.json", "manifest.webmanifest", ":", "[", "]"};
  for (int i = 0; i < 2000; ++i) {
    std::string req;
    int n = 1 + int(rng() % 24);
    for (int k = 0; k < n; ++k) req += pieces[rng() % std::size(pieces)];
    // Supplies the blank line a complete head needs; the random pieces may already have formed an
    // earlier one.
    req += "\r\n\r\n";
    auto head = parse_head(req);
    // Skipping these keeps `ask` away from input without a usable head. What parses here must get
    // a real answer, and the `<no head>` marker would fail the check below.
    if (!head) continue;
    std::string a = ask(req, root.dir.path());
    EXPECT_TRUE(a.starts_with("HTTP/1.1 ")) << req;
  }
}

}  // namespace
}  // namespace kvt::displays
