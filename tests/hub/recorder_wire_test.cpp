// The recorder against the local hub: negotiate cookies and bodies, the exact bytes of the
// handshake, Subscribe and ping answer, the back-off, and a whole real capture recorded through
// four connections and compared with the recording CPython makes of the same capture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "feed/recorder.h"
#include "hub/hub_server.h"
#include "testing/testing.h"

namespace kvt::recorder {
namespace {

using testing::BodyMode;
using testing::CookieMode;
using testing::HubOptions;
using testing::HubServer;

// Connection tests start from these options and change only what they need. The 3-second read
// timeout makes a hub that falls silent fail the test instead of hanging it.
ConnectOptions at(const HubServer& hub) {
  ConnectOptions o;
  o.base_url = hub.base_url();
  o.read_timeout = std::chrono::milliseconds(3000);
  return o;
}

std::filesystem::path capture(const char* name) {
  return testing::data_dir() / "signalr-recordings/katiekloss-pitwall" / name;
}

TEST(Negotiate, CookieCases) {
  struct Row {
    const char* name;
    CookieMode mode;
    bool has_cookie;
  } rows[] = {{"normal", CookieMode::Normal, true},
              {"none sends an empty cookie", CookieMode::None, false},
              {"other cookies first, leading blank", CookieMode::OthersFirst, true},
              {"404 still sets it", CookieMode::NotFound, true}};
  for (const Row& r : rows) {
    // Each row gets its own hub, so the cookie and the log checked below belong to this row alone.
    HubServer hub(HubOptions{.cookie = r.mode});
    auto n = negotiate("tok", at(hub));
    ASSERT_TRUE(n) << r.name << ": " << n.error().message();
    // With CookieMode::None the negotiate still succeeds and the cookie is the empty string; the
    // absence of one is not an error.
    EXPECT_EQ(n->cookie, r.has_cookie ? hub.cookie() : "") << r.name;
    // The token holds "+", "/" and "=", which must be percent-encoded in a URL. negotiate() hands
    // it back raw; the encoded form appears in the upgrade path, as in UpgradeRedirects.
    EXPECT_EQ(n->connection_token, "a+b/c=9") << r.name;
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(hub.log().problems.empty()) << r.name << ": " << hub.log().problems.front();
  }
}

TEST(Negotiate, BodiesAndStatuses) {
  {
    // This body shape has to give the same token as the default one.
    HubServer hub(HubOptions{.body = BodyMode::IdOnly});
    auto n = negotiate("tok", at(hub));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->connection_token, "a+b/c=9");
  }
  {
    HubServer hub(HubOptions{.body = BodyMode::EmptyToken});
    auto n = negotiate("tok", at(hub));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "negotiate: no connection token");
    // An empty token is an error, but not of kind Live, the kind given to 401 and 403 below.
    EXPECT_NE(n.error().kind(), Error::Kind::Live);
  }
  for (int status : {401, 403}) {
    HubServer hub(HubOptions{.post_statuses = {status}});
    auto n = negotiate("tok", at(hub));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(),
              "Negotiate refused (" + std::to_string(status) + "): token rejected or network blocked.");
    // The kind marks a refusal that retrying cannot cure. BackOffDoublesToThirtyAndResets shows
    // the effect: record() retries after a 500, but a 401 ends it.
    EXPECT_EQ(n.error().kind(), Error::Kind::Live);
  }
  HubServer hub(HubOptions{.post_statuses = {500}});
  auto n = negotiate("tok", at(hub));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().kind(), Error::Kind::Live);
  EXPECT_EQ(n.error().message().find("negotiateVersion"), std::string::npos);  // no query in errors
  // The token is a bearer: never sent over plain http off this machine.
  ConnectOptions plain;
  // The host lies in a range reserved for documentation, so no real server is contacted even if
  // the check is missing. The expected message also shows the default port 80 filled in.
  plain.base_url = "http://192.0.2.1";
  auto refused = negotiate("tok", plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "negotiate: http://192.0.2.1:80 is neither https nor loopback");
}

TEST(Connection, ExactBytesAndPingAnswer) {
  // The \x1e that ends each hub record stands in a separate ordinary literal, because a raw string
  // would keep the backslash as text.
  testing::HubScript script{.snapshot = R"({"Heartbeat":{"Utc":"x"}})",
                            .messages = {R"({"type":1,"target":"feed","arguments":["TimingData",{"a":1}]})"
                                         "\x1e"},
                            .pings = 1};
  HubServer hub(HubOptions{.scripts = {script}, .subscribe_topics = live_topics()});
  auto conn = open([] { return Result<std::string>("tok"); }, live_topics(), at(hub));
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<json::Value> records;
  // One read() may return several records or none, so the loop counts records, not reads. The
  // limit of four reads keeps a missing record from looping on.
  for (int i = 0; i < 4 && records.size() < 3; ++i) {
    auto r = (*conn)->read();
    ASSERT_TRUE(r) << r.error().message();
    for (auto& v : *r) {
      auto e = classify(v);
      ASSERT_TRUE(e);
      // The ping is answered as soon as it is seen, while the connection is still open; the hub
      // counts the answer, and the check at the end expects exactly one.
      if (*e && std::holds_alternative<Ping>(**e)) { ASSERT_TRUE(send(**conn, json::Object{{"type", 6}})); }
      records.push_back(v);
    }
  }
  ASSERT_EQ(records.size(), 3u);  // snapshot, ping, feed
  // Reads that succeed without records are skipped until the hub's close arrives as an error.
  auto closed = (*conn)->read();
  while (closed && closed->empty()) closed = (*conn)->read();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "connection closed");
  // One copy of the log is taken after the close, so both checks below see the same state.
  const auto log = hub.log();
  EXPECT_TRUE(log.problems.empty()) << log.problems.front();
  EXPECT_EQ(log.ping_answers, 1);
}

TEST(Connection, HandshakeReplies) {
  struct Row {
    const char* name;
    std::string reply;
    bool binary;
    const char* error;  // nullptr: connects
  } rows[] = {{"empty object", "{}\x1e", false, nullptr},
              {"empty error is falsy", "{\"error\":\"\"}\x1e", false, nullptr},
              {"binary reply ignored", "{\"error\":\"bad\"}\x1e", true, nullptr},
              {"error", "{\"error\":\"bad\"}\x1e", false, "Handshake error: bad"},
              {"not JSON", "{\x1e", false, "hub record"},
              {"silence", "", false, "no answer from the hub"}};
  for (const Row& r : rows) {
    HubServer hub(HubOptions{.handshake_reply = r.reply, .binary_handshake_reply = r.binary});
    ConnectOptions o = at(hub);
    // The "silence" row waits out the whole read timeout, so it is cut from 3000 ms to 300 ms.
    o.read_timeout = std::chrono::milliseconds(300);
    auto conn = open([] { return Result<std::string>("tok"); }, {"Heartbeat"}, o);
    if (!r.error) {
      EXPECT_TRUE(conn) << r.name << ": " << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn) << r.name;
    // Only the start is compared, because text may follow it, such as the JSON parser's own detail
    // after "hub record".
    EXPECT_TRUE(conn.error().message().starts_with(r.error)) << r.name << ": " << conn.error().message();
    // The connection token must not leak into an error message, neither percent-encoded, as in the
    // URL, nor raw, as checked on the next line.
    EXPECT_EQ(conn.error().message().find("a%2Bb"), std::string::npos) << r.name;
    EXPECT_EQ(conn.error().message().find("a+b/c="), std::string::npos) << r.name;
  }
}

// Over TLS the hub's own certificate must be trusted; another root fails the negotiate (the
// HTTP client) and, given the negotiate's trust, the WebSocket checks the peer itself.
TEST(Connection, TlsVerifiesThePeer) {
  testing::HubScript script{.snapshot = R"({"Heartbeat":{}})"};
  HubServer hub(HubOptions{.scripts = {script}, .tls = true});
  ConnectOptions o = at(hub);
  o.ca_file = hub.ca_file().string();
  auto conn = open([] { return Result<std::string>("tok"); }, {"Heartbeat"}, o);
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = (*conn)->read();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(hub.log().problems.empty());

  HubServer other(HubOptions{.tls = true});
  // Only the trusted root changes: base_url still points at the first hub, whose certificate this
  // root did not issue.
  o.ca_file = other.ca_file().string();
  auto refused = open([] { return Result<std::string>("tok"); }, {"Heartbeat"}, o);
  ASSERT_FALSE(refused);
  // The count stays at the one connection made above, so the refused attempt never got as far as a
  // WebSocket.
  EXPECT_TRUE(hub.log().connections == 1);
}

TEST(Connection, UpgradeRedirects) {
  // This is the connection token a+b/c=9 percent-encoded as the id: %2B, %2F and %3D.
  const std::string path = "/signalrcore?id=a%2Bb%2Fc%3D9";
  struct Row {
    const char* name;
    // The hub answers the upgrade with these locations in turn. Three redirects are followed,
    // whether relative or absolute; a fourth is refused, as the rows with three and four entries
    // show.
    std::vector<std::string> locations;
    bool tls;
    const char* error;  // nullptr: connects
  } rows[] = {{"relative", {path}, false, nullptr},
              {"same host, three times", {"{base}" + path, path, "{base}" + path}, false, nullptr},
              {"four times", {path, path, path, path}, false, "WebSocket upgrade: too many redirects"},
              {"another host", {"ws://localhost:1" + path}, false, "WebSocket redirect to another host refused"},
              {"down from wss", {"{base}" + path}, true, "WebSocket redirect from wss to ws refused"}};
  for (const Row& r : rows) {
    HubServer hub(HubOptions{.scripts = {testing::HubScript{.snapshot = R"({"Heartbeat":{}})"}},
                             .redirects = r.locations,
                             .tls = r.tls});
    ConnectOptions o = at(hub);
    // The TLS row must trust the hub's root, or it would fail at the negotiate and never reach the
    // redirect under test.
    if (r.tls) o.ca_file = hub.ca_file().string();
    auto conn = open([] { return Result<std::string>("tok"); }, {"Heartbeat"}, o);
    if (!r.error) {
      ASSERT_TRUE(conn) << r.name << ": " << conn.error().message();
      auto got = (*conn)->read();
      ASSERT_TRUE(got) << r.name;
      EXPECT_EQ(got->size(), 1u) << r.name;
      EXPECT_TRUE(hub.log().problems.empty()) << r.name;
      continue;
    }
    ASSERT_FALSE(conn) << r.name;
    EXPECT_EQ(conn.error().message(), r.error) << r.name;
  }
}

// A control character in the token would split a header: refused before any request.
TEST(Connection, ControlCharacterInTheTokenSendsNothing) {
  // The cases are CR LF, DEL and 0x01. A hex escape takes in as many hex digits as follow, and "k"
  // is not one, so \x7f and \x01 end where they should.
  for (std::string token : {std::string("to\r\nX-Injected: 1"), std::string("to\x7fk"), std::string("to\x01k")}) {
    HubServer hub(HubOptions{});
    auto conn = open([&] { return Result<std::string>(token); }, {"Heartbeat"}, at(hub));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "invalid header value for Authorization");
    EXPECT_TRUE(hub.log().requests.empty());
  }
}

TEST(Connection, TokenSourceErrorPassesUnchanged) {
  HubServer hub(HubOptions{});
  auto conn = open([]() -> Result<std::string> { return fail("not signed in", Error::Kind::TokenNotSignedIn); },
                   {"Heartbeat"}, at(hub));
  ASSERT_FALSE(conn);
  // The whole Error is compared, kind included, so open() may not wrap or reword what the token
  // source returned.
  EXPECT_EQ(conn.error(), Error("not signed in", Error::Kind::TokenNotSignedIn));
  EXPECT_TRUE(hub.log().requests.empty());
}

// The lines of a recording without their "recv" member (the only part that depends on when).
std::vector<std::string> without_recv(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  // Everything before ,"kind": is cut away. On a line without that text find() gives npos and
  // substr() throws, so a malformed line fails the test instead of slipping through.
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find(",\"kind\":")));
  return out;
}

TEST(Record, RealCaptureThroughFourConnections) {
  auto scripts = testing::capture_scripts(capture("test.txt"), 3);
  ASSERT_EQ(scripts.size(), 4u);
  // Two pings on each of the four connections give the eight answers expected below.
  for (auto& s : scripts) s.pings = 2;
  HubServer hub(HubOptions{.scripts = scripts, .subscribe_topics = live_topics()});
  testing::TempDir dir;
  std::vector<std::string> log, files;
  RecordOptions o;
  o.token = [] { return Result<std::string>("tok"); };
  // Nothing here creates the "rec" directory, so the recorder has to make it before it writes.
  o.out = dir.path() / "rec" / "live.jsonl";
  o.idle_s = 0.5;
  o.connect = at(hub);
  o.log = [&](const std::string& l) { log.push_back(l); };
  o.on_file = [&](const Path& p) { files.push_back(p.string()); };
  auto r = record(o);
  ASSERT_TRUE(r) << r.error().message();
  const auto hub_log = hub.log();
  EXPECT_TRUE(hub_log.problems.empty()) << hub_log.problems.front();
  // Four connections play the scripts. The fifth finds none left, is closed by the server without
  // a reason, and the idle recorder stops there.
  EXPECT_EQ(hub_log.connections, 5);
  EXPECT_EQ(hub_log.ping_answers, 8);
  // The reconnects carry on in the same output file, so on_file is called once.
  EXPECT_EQ(files.size(), 1u);
  int reconnects = 0;
  // The text is matched with its "1s": each connection that worked resets the back-off, so the
  // delay does not grow over the four reconnects.
  for (const auto& l : log) reconnects += l == "Disconnected (connection closed); reconnecting in 1s";
  EXPECT_EQ(reconnects, 4);
  EXPECT_EQ(log.back(), "Disconnected (Server closed connection: no reason) and idle; stopping.");
  // getenv() gives null when the variable is unset, and a path must not be built from null, so the
  // test stops here in that case.
  const char* recordings = std::getenv("KVT_TEST_RECORDINGS");
  ASSERT_TRUE(recordings);
  EXPECT_EQ(without_recv(o.out), without_recv(std::filesystem::path(recordings) / "test.jsonl"));
}

TEST(Record, BackOffDoublesToThirtyAndResets) {
  // Seven refused-with-500 negotiations, one good connection that closes, then a 401 that ends it.
  HubServer hub(HubOptions{.post_statuses = {500, 500, 500, 500, 500, 500, 500, 200, 401},
                           .scripts = {testing::HubScript{.snapshot = R"({"Heartbeat":{}})"}}});
  testing::TempDir dir;
  std::vector<double> sleeps;
  // Sleeping only moves this offset forward, so the recorder sees the waits pass without the test
  // spending them.
  double offset = 0;
  RecordOptions o;
  o.token = [] { return Result<std::string>("tok"); };
  o.out = dir.path() / "b.jsonl";
  // The faked sleeps add up to 122 s, far below this limit, so idleness cannot end the recording
  // before the 401 does.
  o.idle_s = 1e6;
  o.connect = at(hub);
  const Timer real = system_timer();
  o.timer = Timer{[&] { return real.now() + offset; }, [&](double s) {
                    sleeps.push_back(s);
                    offset += s;
                  }};
  auto r = record(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Negotiate refused (401): token rejected or network blocked.");
  // The seven 500s wait 1, 2, 4, 8, 16, then 30 in place of 32, then 30 again. The good connection
  // resets the delay, so its close waits 1, and the 401 ends without a sleep.
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 1}));
}

TEST(Record, BadJsonFailsItsMessageAndKeepsEarlierLines) {
  // The second message packs a valid LapCount record and a broken one together, to show that a
  // message is taken whole or not at all.
  testing::HubScript script{.snapshot = R"({"Heartbeat":{}})",
                            .messages = {R"({"type":1,"target":"feed","arguments":["TimingData",{"a":1}]})"
                                         "\x1e",
                                         R"({"type":1,"target":"feed","arguments":["LapCount",{}]})"
                                         "\x1e{nope\x1e"}};
  HubServer hub(HubOptions{.scripts = {script}});
  testing::TempDir dir;
  std::vector<std::string> log;
  RecordOptions o;
  o.token = [] { return Result<std::string>("tok"); };
  o.out = dir.path() / "j.jsonl";
  o.idle_s = 0.5;
  o.connect = at(hub);
  o.log = [&](const std::string& l) { log.push_back(l); };
  // Broken JSON counts as a lost connection, not as a failure of the recording: record()
  // reconnects, later goes idle and returns success.
  ASSERT_TRUE(record(o));
  ASSERT_GE(log.size(), 2u);
  // The middle of the line is the parser's own wording, so only its start and end are checked.
  EXPECT_TRUE(log[1].starts_with("Disconnected (hub record: ")) << log[1];
  EXPECT_TRUE(log[1].ends_with("); reconnecting in 1s")) << log[1];
  const std::string text = testing::read_file(o.out);
  EXPECT_NE(text.find("\"topic\":\"TimingData\""), std::string::npos);
  // LapCount was well formed, yet it is not written, because the record after it in the same
  // message was broken. TimingData came in an earlier message and stays.
  EXPECT_EQ(text.find("\"topic\":\"LapCount\""), std::string::npos);
}

}  // namespace
}  // namespace kvt::recorder
