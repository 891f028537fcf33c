// The real transport on 127.0.0.1: the token check, framing over the wire, notifications, and
// the inputs a hostile or broken client sends. After each case the server must still answer a
// fresh client, and the connection must be gone from the client list.
#include "service/server.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "numerics/json.h"
#include "raw_ws.h"
#include "service_fixture.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

using testing::RawClient;
using testing::frame;

// Made only of characters that need no escaping in a query, so `open()` can append it to the
// target as it stands.
constexpr const char* TOKEN = "s3cr-t_token";
constexpr const char* HELLO = R"({"jsonrpc":"2.0","id":1,"method":"hello"})";

// Each test gets its own service and its own listener on a port the system picks (bind to 0), so
// no client list carries over from one test to the next.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = testing::make_service();
    auto l = Listener::bind(0);
    // A fatal failure here makes gtest skip the test body, so the tests can use `listener_`
    // without checking it.
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    listener_->start(svc_, TOKEN);
  }

  uint16_t port() const { return listener_->port(); }

  // The list changes on the server's threads, so the count is read under `clients_mu`. Call this
  // without holding that lock.
  size_t clients() {
    std::lock_guard lock(svc_->clients_mu);
    return svc_->clients.size();
  }

  // Waits up to 10 s for the client list to reach n (a loaded 2-core machine is slow).
  bool clients_become(size_t n) {
    // 1000 polls 10 ms apart make the 10 s. The lock is free between polls, so the server can
    // change the list. Only an exact match counts: a number the list merely passes through between
    // two polls can be missed.
    for (int i = 0; i < 1000; ++i) {
      if (clients() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A connected, upgraded client.
  std::unique_ptr<RawClient> open() {
    auto c = std::make_unique<RawClient>(port());
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
    // upgrade the caller still gets the client, and its later reads fail.
    EXPECT_TRUE(c->upgrade(std::string("/?token=") + TOKEN).starts_with("HTTP/1.1 101"));
    return c;
  }

  // A fresh client still gets hello answered.
  void expect_alive(const char* name) {
    // This client is closed when the helper returns, so a caller that needs an empty list must
    // wait for it again.
    auto c = open();
    c->send(frame(testing::TEXT, HELLO));
    auto reply = c->message();
    // Ends this helper only; the calling test goes on.
    ASSERT_TRUE(reply) << name;
    EXPECT_TRUE(reply->starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"service":"kvt")")) << name;
  }

  // Declared before the listener, so it is destroyed after it: the fixture still holds the service
  // while the listener goes away.
  std::shared_ptr<Service> svc_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(Server, TokenInTheQuery) {
  const std::string refused_body = "a token is required: url?token=\xE2\x80\xA6\n";
  // The size is in bytes: 31 of ASCII, 3 for the UTF-8 ellipsis and 1 for the newline.
  ASSERT_EQ(refused_body.size(), 35u);
  // Targets go on the wire exactly as written. In the percent-encoded row %73, %33 and %2D are
  // "s", "3" and "-", which gives the token back.
  struct Row {
    const char* name;
    std::string target;
    std::string headers;
    bool accepted;
  } rows[] = {
      {"token alone", "/?token=s3cr-t_token", "", true},
      {"after other parameters", "/?x=1&token=s3cr-t_token", "", true},
      {"any path", "/some/where?token=s3cr-t_token", "", true},
      {"percent-encoded", "/?token=%73%33cr%2Dt_token", "", true},
      {"first token piece wins", "/?token=s3cr-t_token&token=other", "", true},
      {"a later piece is not looked at", "/?token=other&token=s3cr-t_token", "", false},
      {"no query", "/", "", false},
      {"empty token", "/?token=", "", false},
      {"tokenx is not token", "/?tokenx=s3cr-t_token", "", false},
      {"wrong token", "/?token=s3cr-t_tokem", "", false},
      {"prefix of the token", "/?token=s3cr-t_toke", "", false},
      {"token with more after it", "/?token=s3cr-t_token%", "", false},
      {"only in a header", "/", "Authorization: Bearer s3cr-t_token\r\ntoken: s3cr-t_token\r\n", false},
      {"plus is not a space", "/?token=s3cr-t+token", "", false},
  };
  for (const auto& r : rows) {
    RawClient c(port());
    std::string res = c.upgrade(r.target, r.headers);
    if (r.accepted) {
      EXPECT_TRUE(res.starts_with("HTTP/1.1 101")) << r.name << "\n" << res;
      // A 101 alone doesn't show that the connection is served, so an accepted row must also get a
      // reply.
      c.send(frame(testing::TEXT, HELLO));
      EXPECT_TRUE(c.message().has_value()) << r.name;
    } else {
      EXPECT_TRUE(res.starts_with("HTTP/1.1 401")) << r.name << "\n" << res;
      // The blank line before the body ties the match to the whole body, not just to its last
      // words.
      EXPECT_TRUE(res.ends_with("\r\n\r\n" + refused_body)) << r.name << "\n" << res;
      EXPECT_TRUE(c.ends()) << r.name;
    }
  }
  EXPECT_TRUE(clients_become(0));
}

// Calls the two helpers directly, without a connection. In the first case %41 decodes to "A" and
// the second token piece is ignored; a target without a token gives an empty string.
TEST_F(Server, PresentedTokenAndComparison) {
  EXPECT_EQ(presented_token("/?a=b&token=x%41y&token=z"), "xAy");
  EXPECT_EQ(presented_token("/path"), "");
  EXPECT_EQ(presented_token("/?tokenx=1"), "");
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abc", "abd"));
  // A matching start is not enough: the lengths must agree too.
  EXPECT_FALSE(same_token("abc", "abcd"));
  EXPECT_FALSE(same_token("", "a"));
}

TEST_F(Server, RequestsInOrderRepliesBeforeLaterNotifications) {
  auto c = open();
  ASSERT_TRUE(clients_become(1));
  c->send(frame(testing::TEXT, R"({"jsonrpc":"2.0","id":"a","method":"subscribe","params":{"events":["recap"]}})"));
  EXPECT_EQ(c->message(), R"({"jsonrpc":"2.0","id":"a","result":{"events":["recap"]}})");
  // Emitted only after the subscribe reply was read, so the subscription is already in place.
  svc_->emit("recap", json::Value(json::Object{{"path", "2026/x"}}));
  // If this one were sent, it would turn up between the two recap messages and fail the second
  // read below.
  svc_->emit("season", json::Value(json::Object{}));  // not subscribed
  svc_->emit("recap", json::Value(json::Object{{"path", "2026/y"}}));
  EXPECT_EQ(c->message(), R"({"jsonrpc":"2.0","method":"recap","params":{"path":"2026/x"}})");
  EXPECT_EQ(c->message(), R"({"jsonrpc":"2.0","method":"recap","params":{"path":"2026/y"}})");
  // Framing over the wire: no reply without an id, the next request's reply comes first.
  c->send(frame(testing::TEXT, R"({"jsonrpc":"2.0","method":"hello"})"));
  // Without params, unsubscribe drops the whole subscription. Its reply must be the next message,
  // which also shows that the hello without an id got none.
  c->send(frame(testing::TEXT, R"({"jsonrpc":"2.0","id":7,"method":"unsubscribe"})"));
  EXPECT_EQ(c->message(), R"({"jsonrpc":"2.0","id":7,"result":{"events":[]}})");
  // No longer subscribed, so the next message read must be the error for the array below and not
  // this event.
  svc_->emit("recap", json::Value(json::Object{}));
  // Valid JSON but not an object, hence -32600 with a null id rather than the parse error -32700.
  c->send(frame(testing::TEXT, "[1,2]"));
  EXPECT_EQ(c->message(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a JSON-RPC 2.0 request object"}})");
}

TEST_F(Server, RemovedClientClosesItself) {
  auto c = open();
  ASSERT_TRUE(clients_become(1));
  {
    std::lock_guard lock(svc_->clients_mu);
    // Taking the client off the list is all the test does; the server has to notice and end the
    // connection by itself.
    svc_->clients.clear();
  }
  // Reads a raw frame rather than a message, so that the close frame itself can be examined.
  auto f = c->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->op, testing::CLOSE);
  EXPECT_EQ(f->payload, "") << "a close frame without a code";
}

TEST_F(Server, ClosingSocketStopsTheClientsRun) {
  auto c = open();
  ASSERT_TRUE(clients_become(1));
  uint64_t id;
  {
    std::lock_guard lock(svc_->clients_mu);
    // The wait above saw exactly one client, so index 0 is the one this test opened.
    id = svc_->clients[0]->id;
  }
  auto run = std::make_shared<LiveRun>(1);
  {
    std::lock_guard lock(svc_->runs_mu);
    // The run and the playhead are planted by hand under the client's id, as if that client had
    // started them.
    svc_->runs[id] = run;
  }
  {
    std::lock_guard lock(svc_->playhead_mu);
    svc_->playhead = id;
  }
  c.reset();
  ASSERT_TRUE(clients_become(0));
  // The client can be off the list before its run is told to stop, so the flag gets up to 5 s more
  // (500 polls of 10 ms). The test's own `run` pointer keeps the flag readable after the service
  // lets go of the run.
  for (int i = 0; i < 500 && !*run->stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*run->stop);
  EXPECT_EQ(svc_->mine(id), nullptr);
  std::lock_guard lock(svc_->playhead_mu);
  EXPECT_FALSE(svc_->playhead.has_value());
}

// A hello request of exactly `total` bytes. The fixed text takes 61, so 5000 gives 4939 times "x".
// `total` must be at least 61, or the unsigned subtraction wraps round. Since hello takes no
// `pad`, the short error reply shows that the message was read to its end and parsed.
std::string padded_request(size_t total) {
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"pad":")";
  std::string tail = R"("}})";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST_F(Server, BadInputFromTheNetwork) {
  constexpr size_t MAX = size_t{16} << 20;
  const std::string unexpected_pad =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"got an unexpected keyword argument 'pad'"}})";
  struct Row {
    const char* name;
    std::function<void(RawClient&)> act;  // runs on an upgraded connection
  };
  // `want` is captured by value because the returned lambda outlives the parameter.
  auto answered = [](std::string want) {
    return [want](RawClient& c) { EXPECT_EQ(c.message(), want); };
  };
  auto closed = [](RawClient& c) { EXPECT_TRUE(c.ends()); };
  std::vector<Row> rows = {
      {"unmasked client frame",
       [&](RawClient& c) {
         // The last argument turns masking off; WebSocket requires frames from a client to be
         // masked.
         c.send(frame(testing::TEXT, HELLO, true, false));
         closed(c);
       }},
      {"frame length 2^63",
       [&](RawClient& c) {
         // Only the announced length is huge; no payload follows. 2^63 sets the top bit of the
         // 64-bit length field, which the protocol requires to be 0.
         c.send(frame(testing::TEXT, "", true, true, uint64_t{1} << 63));
         closed(c);
       }},
      {"frame length 2^63-1",
       [&](RawClient& c) {
         // The largest length the field may legally hold, so here it is the size limit that must
         // end the connection, from the header alone.
         c.send(frame(testing::TEXT, "", true, true, (uint64_t{1} << 63) - 1));
         closed(c);
       }},
      {"a message of 16 MiB is read",
       [&](RawClient& c) {
         c.send(frame(testing::TEXT, padded_request(MAX)));
         answered(unexpected_pad)(c);
       }},
      {"a message of 16 MiB + 1 ends the connection",
       [&](RawClient& c) {
         c.send(frame(testing::TEXT, padded_request(MAX + 1)));
         closed(c);
       }},
      {"16 MiB + 1 in fragments ends the connection",
       [&](RawClient& c) {
         // Cut into 16 fragments of 1 MiB and a last one of 1 byte. No fragment is near the limit,
         // so the server has to count the message as a whole.
         std::string m = padded_request(MAX + 1);
         size_t step = 1 << 20;
         for (size_t at = 0; at < m.size(); at += step) {
           bool last = at + step >= m.size();
           // The server may close before the last fragment is out; a failed send then ends the
           // loop and is not an error.
           if (!c.send(frame(at == 0 ? testing::TEXT : testing::CONT, std::string_view(m).substr(at, step), last)))
             break;
         }
         closed(c);
       }},
      {"invalid UTF-8 text frame",
       [&](RawClient& c) {
         // The byte FF can't occur in UTF-8, and a text frame must be valid UTF-8. The same byte
         // in a binary frame is replaced instead, as a later row shows.
         c.send(frame(testing::TEXT, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xFF\"}"));
         closed(c);
       }},
      {"binary frame holding a request",
       [&](RawClient& c) {
         c.send(frame(testing::BINARY, R"({"jsonrpc":"2.0","id":2,"method":"unsubscribe"})"));
         answered(R"({"jsonrpc":"2.0","id":2,"result":{"events":[]}})")(c);
       }},
      {"binary frame with broken UTF-8 is read with U+FFFD",
       [&](RawClient& c) {
         c.send(frame(testing::BINARY, "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"a\xFF\"}"));
         answered("{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"no method a\xEF\xBF\xBD: see hello\"}}")(c);
       }},
      {"one message in 1000 fragments",
       [&](RawClient& c) {
         std::string m = padded_request(5000);
         std::string all;
         // 1000 pieces of 5 bytes make up the 5000; only the last, i = 999, carries the final
         // flag.
         for (int i = 0; i < 1000; ++i)
           all += frame(i == 0 ? testing::TEXT : testing::CONT, std::string_view(m).substr(i * 5, 5), i == 999);
         c.send(all);
         answered(unexpected_pad)(c);
       }},
      {"10000 pings, then a request",
       [&](RawClient& c) {
         std::string all;
         for (int i = 0; i < 10000; ++i) all += frame(testing::PING, "p");
         all += frame(testing::TEXT, R"({"jsonrpc":"2.0","id":9,"method":"unsubscribe"})");
         c.send(all);
         // Counting stops at the first frame that isn't a pong, so the reply must come after 10000
         // pongs, one for each ping.
         int pongs = 0;
         std::optional<testing::Frame> f;
         while ((f = c.next()) && f->op == testing::PONG) ++pongs;
         ASSERT_TRUE(f);
         EXPECT_EQ(f->payload, R"({"jsonrpc":"2.0","id":9,"result":{"events":[]}})");
         EXPECT_EQ(pongs, 10000);
       }},
      {"a 1 MiB-deep array",
       [&](RawClient& c) {
         c.send(frame(testing::TEXT, std::string(1 << 20, '[')));
         answered(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON"}})")(c);
         // Brackets that balance, 524288 deep: correct by JSON's grammar but refused for its depth
         // with the same error. It goes over the same connection, which must have outlived the
         // first array.
         c.send(frame(testing::TEXT, std::string(1 << 19, '[') + std::string(1 << 19, ']')));
         answered(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON"}})")(c);
       }},
      {"10000 pipelined requests read only at the end",
       [&](RawClient& c) {
         std::string all;
         for (int i = 0; i < 10000; ++i)
           all += frame(testing::TEXT,
                        R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"hello","params":{"x":0}})");
         // Nothing is read until the writer has finished, so replies pile up while requests still
         // arrive. A server that stopped reading until its replies were taken could leave this
         // send blocked.
         std::thread writer([&] { c.send(all); });
         writer.join();
         for (int i = 0; i < 10000; ++i) {
           auto m = c.message();
           ASSERT_TRUE(m) << i;
           // Only the id is compared: 0 to 9999 must come back in the order sent.
           ASSERT_TRUE(m->starts_with(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + ",")) << *m;
         }
       }},
      {"close frame",
       [&](RawClient& c) {
         // 03 E8 is 1000, the code for a normal close.
         c.send(frame(testing::CLOSE, std::string("\x03\xE8", 2)));
         closed(c);
       }},
  };
  for (const auto& r : rows) {
    {
      // The inner scope closes the client before the list is checked. An ASSERT that fails inside
      // a row's lambda leaves only that lambda, so the checks below and the later rows still run.
      auto c = open();
      r.act(*c);
    }
    EXPECT_TRUE(clients_become(0)) << r.name;
    expect_alive(r.name);
    // Waits for the fresh client to go as well, so that the next row starts from an empty list.
    EXPECT_TRUE(clients_become(0)) << r.name;
  }
}

TEST_F(Server, BrokenHandshakes) {
  {
    RawClient c(port());
    // The token is right but the upgrade headers are absent, so the answer is 400 and not 401.
    c.send("GET /?token=s3cr-t_token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string res = c.response();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 400")) << res;
    EXPECT_TRUE(c.ends());
  }
  {
    RawClient c(port());
    c.send("this is not HTTP\r\n\r\n");
    EXPECT_TRUE(c.ends());
  }
  {
    RawClient c(port());
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // head never finished, then dropped
  }
  // Read at once, without waiting: a connection that hasn't finished its handshake must not be on
  // the list at all.
  EXPECT_EQ(clients(), 0u);
  expect_alive("after broken handshakes");
}

// fds of this process, to see that connections leave nothing behind.
size_t open_fds() {
  // The count includes "." and ".." and the directory's own descriptor. That surplus is the same
  // on each call, so only the difference between two counts means something.
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(Server, ConnectionsLeaveNoDescriptorsBehind) {
  expect_alive("warm-up");
  ASSERT_TRUE(clients_become(0));
  // Leaving the client list doesn't prove that the socket is closed yet, so the warm-up connection
  // gets a moment before the baseline is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t before = open_fds();
  {
    std::vector<std::unique_ptr<RawClient>> many;
    // Both ends of these connections live in this process, so a descriptor left open on either
    // side raises the count.
    for (int i = 0; i < 50; ++i) many.push_back(open());
    ASSERT_TRUE(clients_become(50));
  }
  ASSERT_TRUE(clients_become(0));
  // Starts above the baseline so that the loop takes at least one real count; it then polls for up
  // to 5 s.
  size_t after = before + 1;
  for (int i = 0; i < 500 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = open_fds();
  }
  // Earlier tests' connections may still be finishing when `before` is taken.
  EXPECT_LE(after, before);
}

// The Python client: hello, subscribe, two events, and a wrong token refused with 401.
constexpr const char* CLIENT = R"py(
import asyncio, json, sys
import websockets

async def main(url, token):
    try:
        async with websockets.connect(url + "/?token=wrong"):
            print("wrong token accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        print("wrong token", e.status_code)
    async with websockets.connect(url + "/?token=" + token) as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "hello"}))
        hello = json.loads(await ws.recv())
        r = hello["result"]
        print("hello", r["service"], r["protocol"], r["schema_version"], len(r["events"]), len(r["methods"]),
              r["methods"] == sorted(r["methods"]))
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": "s", "method": "subscribe", "params": {"events": ["auth"]}}))
        print("subscribed", json.loads(await ws.recv())["result"]["events"])
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 2, "method": "no.such"}))
        # Events may already be on their way; the reply is the message that carries an id.
        notes = []
        while True:
            m = json.loads(await ws.recv())
            if "id" in m:
                print("error", m["error"]["code"])
                break
            notes.append(m)
        while len(notes) < 3:
            notes.append(json.loads(await ws.recv()))
        for note in notes:
            print("event", note["method"], note["params"]["n"])

asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), 20))
)py";


TEST_F(Server, PythonWebsocketsClient) {
  kvt::testing::TempDir dir;
  kvt::testing::write_file(dir / "client.py", CLIENT);
  std::string out;
  // The run lasts as long as the Python client, so it needs its own thread while this one emits.
  // `out` belongs to that thread until the join.
  std::thread py([&] {
    out = kvt::testing::run(kvt::testing::python() + " " + (dir / "client.py").string() + " ws://127.0.0.1:" +
                            std::to_string(port()) + " " + TOKEN + " 2>&1");
  });
  // Emit once the client has subscribed.
  bool subscribed = false;
  for (int i = 0; i < 2000 && !subscribed; ++i) {
    {
      std::lock_guard lock(svc_->clients_mu);
      for (const auto& c : svc_->clients) {
        // `clients_mu` is taken first, then the lock of that client's event set.
        std::lock_guard set_lock(c->events->mu);
        subscribed = subscribed || c->events->names.contains("auth");
      }
    }
    if (!subscribed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must not be an ASSERT: returning while `py` is still joinable would end the whole program.
  EXPECT_TRUE(subscribed);
  for (int n = 1; n <= 3; ++n) {
    // Not subscribed to, so it must not reach the client; if it did, "event download 0" would show
    // in the output.
    svc_->emit("download", json::Value(json::Object{{"n", 0}}));
    svc_->emit("auth", json::Value(json::Object{{"n", n}}));
  }
  py.join();
  // 13 and 40 are the numbers of events and methods that hello lists, so adding or removing one
  // changes this text. Python's stderr is part of the output too, so a traceback would show here.
  EXPECT_EQ(out,
            "wrong token 401\n"
            "hello kvt 1 2.5 13 40 True\n"
            "subscribed ['auth']\n"
            "error -32601\n"
            "event auth 1\nevent auth 2\nevent auth 3\n");
  EXPECT_TRUE(clients_become(0));
}

TEST_F(Server, HandshakeTimesOutAfterTenSeconds) {
  // Connects but sends nothing, so only the server's own time limit can end the connection.
  RawClient silent(port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ends(std::chrono::seconds(15)));
  auto took = std::chrono::steady_clock::now() - start;
  // Slightly under 10 s, because the server may start its clock when the connection is made, just
  // before `start` is read.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(14));
}

}  // namespace
}  // namespace kvt::service
