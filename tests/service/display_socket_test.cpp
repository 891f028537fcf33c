// Display sockets through the real gateway and the real API server: the upgrade's Host and
// Origin check, the first message and its deadlines on the service's clock, the signed-in
// socket's silence, size and acknowledgement rules, unpairing, and a display that pairs,
// follows a live run of the 2025 Mexico City Qualifying and catches up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "archive/archive_server.h"
#include "display_rig.h"
#include "display_ws.h"
#include "displays/http.h"
#include "displays/sockets.h"
#include "feed/pulled_session.h"
#include "service/server.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

using namespace std::chrono_literals;
using testing::DisplayRig;
using testing::Peer;

constexpr const char* TOKEN = "display-socket-test-token";
constexpr const char* PUBLIC_HOST = "kvt-test.tail0000.ts.net";

using kvt::testing::free_port;

// The display settings are read once per process: a port of the test's own, loopback only (a
// tunnel program is "found", so the LAN stays off), no page folder.
struct Settings {
  kvt::testing::TempDir dir;
  uint16_t port = free_port();
  Settings() {
    ::setenv("KVT_DISPLAY_PORT", std::to_string(port).c_str(), 1);
    ::setenv("KVT_DISPLAYS_LAN", "off", 1);
    std::ofstream(dir / "kvt-tunnel") << "#!/bin/sh\n";
    ::setenv("KVT_TUNNEL", (dir / "kvt-tunnel").c_str(), 1);
    ::setenv("KVT_TAILSCALED", (dir / "kvt-tunnel").c_str(), 1);
    ::setenv("KVT_DISPLAY_ROOT", (dir / "no-pages").c_str(), 1);
    EXPECT_EQ(displays::port(), port);
    EXPECT_FALSE(displays::lan());
  }
};
const Settings& settings() {
  static Settings s;
  return s;
}

// The API server and the display gateway over one server state.
struct Served {
  DisplayRig rig;
  std::unique_ptr<Listener> api;
  uint16_t gw = settings().port;

  explicit Served(std::optional<std::filesystem::path> root = std::nullopt, bool gateway = true)
      : rig(std::nullopt, root) {
    auto l = Listener::bind(0);
    EXPECT_TRUE(l) << l.error().message();
    api = std::move(*l);
    api->start(rig.svc, TOKEN);
    // The previous test's gateway may still be letting go of the port.
    for (int i = 0; gateway && i < 100; ++i) {
      if (Service::start_gateway(rig.svc)) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(!gateway || rig.svc->gateway_up.load());
  }
  ~Served() { rig.svc->stop_gateway(); }

  Peer desktop() { return Peer(api->port(), Peer::desktop_request(TOKEN)); }
  Peer local() { return Peer(gw, Peer::local_request(gw)); }
  // A local display signed in as a freshly paired device.
  std::pair<testing::DisplayRig::Paired, std::unique_ptr<Peer>> signed_in() {
    auto a = rig.pair();
    auto p = std::make_unique<Peer>(gw, Peer::local_request(gw));
    EXPECT_TRUE(p->open()) << p->head;
    auto r = p->call("display.auth", R"({"id":")" + a.id + R"(","token":")" + a.token + R"("})");
    EXPECT_TRUE(r.find("name")) << testing::reply_text(r);
    return {a, std::move(p)};
  }
};

std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(DisplaySocket, HandshakeHostAndOrigin) {
  Served s;
  displays::set_public_host(PUBLIC_HOST);
  const std::string local = "127.0.0.1:" + std::to_string(s.gw);
  struct Row {
    std::string host;
    std::optional<std::string> origin;
    bool tunnel;
    bool open;
  } rows[] = {
      {local, "http://" + local, false, true},
      {local, std::nullopt, false, false},  // no Origin
      {"localhost:" + std::to_string(s.gw), "http://localhost:" + std::to_string(s.gw), false, true},
      {"LocalHost:" + std::to_string(s.gw), "http://localhost:" + std::to_string(s.gw), false, false},  // other capitals
      {local, "https://" + local, false, false},
      {PUBLIC_HOST, std::string("https://") + PUBLIC_HOST, true, true},
      {PUBLIC_HOST, std::string("http://") + PUBLIC_HOST, true, false},  // http for https through the tunnel
      {PUBLIC_HOST, std::nullopt, true, false},
      {local, "http://" + local, true, false},  // the local page through the tunnel
  };
  for (const auto& r : rows) {
    Peer p(s.gw, Peer::display_request(r.host, r.origin, r.tunnel));
    EXPECT_EQ(p.open(), r.open) << r.host << " " << r.origin.value_or("(none)") << "\n" << p.head;
    if (!r.open) {
      EXPECT_TRUE(p.head.starts_with("HTTP/1.1 403")) << p.head;
      EXPECT_EQ(body_of(p.head), "not from the display page\n");
    }
  }
  displays::set_public_host(std::nullopt);
  // Other upgrades and other paths are the HTTP server's.
  Peer other(s.gw, "GET /display/ws2 HTTP/1.1\r\nHost: " + local + "\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_FALSE(other.open());
  EXPECT_FALSE(other.head.starts_with("HTTP/1.1 403")) << other.head;
}

TEST(DisplaySocket, FirstMessage) {
  Served s;
  {
    Peer p = s.local();
    p.send(R"({"jsonrpc":"2.0","id":1,"method":"display.ping"})");
    auto r = p.raw.message();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"pair or sign in first: display.pair, display.link or display.auth"}})");
    EXPECT_TRUE(p.raw.ends());
  }
  {
    Peer p = s.local();
    p.send("{not json");
    EXPECT_FALSE(p.raw.message()) << "closed without a reply";
  }
  {
    // A binary first frame is passed over; the text after it is the first message.
    Peer p = s.local();
    ASSERT_TRUE(p.raw.send(testing::frame(testing::BINARY, R"({"id":1,"method":"display.ping"})")));
    auto r = p.call("display.auth", R"({"id":"nobody","token":"x"})");
    EXPECT_EQ(r.find("code")->as_i64(), -32004);
    EXPECT_TRUE(p.raw.ends());
  }
  {
    // More than 1 MiB ends the socket unanswered; exactly 1 MiB is read (and is no JSON).
    Peer big = s.local();
    (void)big.raw.send(testing::frame(testing::TEXT, std::string(displays::MESSAGE_LIMIT + 1, ' ')));
    EXPECT_FALSE(big.raw.message());
    auto a = s.rig.pair();
    Peer fits = s.local();
    std::string auth = R"({"id":1,"method":"display.auth","params":{"id":")" + a.id + R"(","token":")" + a.token + R"("}})";
    fits.send(auth + std::string(displays::MESSAGE_LIMIT - auth.size(), ' '));
    auto r = fits.raw.message();
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("\"result\""), std::string::npos) << *r;
  }
  {
    // The deadlines run on the service's clock: 30 s locally, 10 s through the tunnel.
    Peer p = s.local();
    ASSERT_TRUE(p.open());
    s.rig.clock->advance(29s);
    EXPECT_FALSE(p.raw.next(400ms));
    EXPECT_FALSE(p.raw.peer_closed());
    s.rig.clock->advance(2s);
    EXPECT_TRUE(p.raw.ends(5s));
    displays::set_public_host(PUBLIC_HOST);
    Peer q(s.gw, Peer::display_request(PUBLIC_HOST, std::string("https://") + PUBLIC_HOST, true));
    ASSERT_TRUE(q.open()) << q.head;
    s.rig.clock->advance(9s);
    EXPECT_FALSE(q.raw.next(400ms));
    s.rig.clock->advance(2s);
    EXPECT_TRUE(q.raw.ends(5s));
    displays::set_public_host(std::nullopt);
  }
}

TEST(DisplaySocket, SignedInSilenceSizeAndAcknowledgements) {
  Served s;
  auto [a, p] = s.signed_in();
  // A display.ack with an id is an ordinary request, refused.
  auto r = p->call("display.ack", R"({"n":1})");
  EXPECT_EQ(testing::reply_text(r), R"({"code":-32601,"message":"display.ack isn't open to a display"})");
  // A real acknowledgement gets no reply: the next reply is the ping's.
  p->ack();
  EXPECT_TRUE(p->call("display.ping").find("t"));
  // A binary request is answered like a text one.
  ASSERT_TRUE(p->raw.send(testing::frame(testing::BINARY, R"({"jsonrpc":"2.0","id":50,"method":"display.ping"})")));
  auto bin = p->raw.message();
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->starts_with(R"({"jsonrpc":"2.0","id":50,"result":{"t":)")) << *bin;
  // Bad input from a signed-in device is answered; the depth limit holds.
  p->send(std::string(200, '[') + std::string(200, ']'));
  auto deep = p->raw.message();
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON"}})");
  // Only pings for 30 s: the socket is closed.
  for (int i = 0; i < 29; ++i) {
    s.rig.clock->advance(1s);
    ASSERT_TRUE(p->raw.send(testing::frame(testing::PING, "")));
  }
  EXPECT_TRUE(p->call("display.ping").find("t")) << "29 s of pings";
  for (int i = 0; i < 31; ++i) {
    s.rig.clock->advance(1s);
    (void)p->raw.send(testing::frame(testing::PING, ""));
  }
  EXPECT_TRUE(p->raw.ends(5s));
  // A message over 1 MiB ends a signed-in socket.
  auto [b, q] = s.signed_in();
  // The engine may end it as soon as the frame's length is in.
  (void)q->raw.send(testing::frame(testing::TEXT, std::string(displays::MESSAGE_LIMIT + 1, ' ')));
  EXPECT_TRUE(q->raw.ends(5s));
}

TEST(DisplaySocket, UnpairClosesEverySocketOfTheDeviceAfterItsReply) {
  Served s;
  auto [a, p] = s.signed_in();
  Peer second = s.local();
  auto link = p->call("display.ticket").find("ticket")->as_str();
  auto joined = second.call("display.link", R"({"link":")" + link + R"("})");
  ASSERT_EQ(joined.find("id")->as_str(), a.id);
  Peer stranger = s.local();
  auto [c, other] = s.signed_in();
  EXPECT_EQ(testing::reply_text(p->call("display.unpair")), "true");
  EXPECT_TRUE(p->raw.ends(5s));
  EXPECT_TRUE(second.raw.ends(5s));
  EXPECT_TRUE(other->call("display.ping").find("t")) << "another device stays";
}

TEST(DisplaySocket, PairsFollowsALiveRunAndCatchesUp) {
  auto& pulled = kvt::testing::PulledSession::get();
  Served s(pulled.root.path(), false);
  Peer desk = s.desktop();
  ASSERT_TRUE(desk.open()) << desk.head;
  auto on = desk.call("displays.enable", R"({"on":true})");
  ASSERT_TRUE(on.find("listening") && on.find("listening")->as_bool()) << testing::reply_text(on);
  auto offered = desk.call("displays.pair");
  ASSERT_TRUE(offered.find("pairing")) << testing::reply_text(offered);
  std::string code = offered.find("pairing")->find("code")->as_str();
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  testing::DisplayRig::Paired a;
  {
    Peer first = s.local();
    auto r = first.call("display.pair", R"({"code":"  )" + code + R"( ","name":"Kitchen"})");
    ASSERT_TRUE(r.find("token")) << testing::reply_text(r);
    a = {r.find("id")->as_str(), r.find("token")->as_str(), r.find("link")->as_str()};
    EXPECT_EQ(r.find("name")->as_str(), "Kitchen");
  }
  Peer screen = s.local();
  EXPECT_EQ(testing::reply_text(screen.call("display.auth", R"({"id":")" + a.id + R"(","token":")" + a.token + R"("})")),
            R"({"id":")" + a.id + R"(","name":"Kitchen"})");
  Peer joined = s.local();
  auto j = joined.call("display.link", R"({"link":")" + a.link + R"("})");
  ASSERT_EQ(j.find("id")->as_str(), a.id);
  EXPECT_NE(j.find("token")->as_str(), a.token);

  auto st = desk.call("displays.status");
  ASSERT_EQ(st.find("devices")->as_arr().size(), 1u);
  EXPECT_TRUE(st.find("devices")->as_arr()[0].find("online")->as_bool());
  EXPECT_TRUE(st.find("address")->is_null());

  EXPECT_EQ(testing::reply_text(screen.call("display.shows", R"({"shows":"mirror"})")), "true");
  EXPECT_EQ(testing::reply_text(desk.call("displays.share", R"({"board":{"tiles":["map"]},"view":{"tab":"timing"}})")), "true");
  EXPECT_EQ(testing::reply_text(desk.call("displays.clock", R"({"run":1,"at":1761421200000})")), "true");
  ASSERT_TRUE(screen.wait_for("display.clock"));
  std::vector<std::string> order;
  for (const auto& n : screen.notes) order.push_back(n.find("method")->as_str());
  // Numbered by the device from 1 in this order.
  EXPECT_EQ(order, (std::vector<std::string>{"display.layout", "display.layout", "display.view", "display.playhead",
                                             "display.clock"}));
  EXPECT_EQ(testing::reply_text(*screen.notes[1].find("params")->find("setup")), R"({"tiles":["map"]})");
  screen.ack();
  // The desktop, now the owner, hears of the displays.
  EXPECT_EQ(testing::reply_text(desk.call("displays.identify", R"({"id":")" + a.id + R"("})")), "true");
  EXPECT_TRUE(joined.wait_for("display.identify"));

  auto started = desk.call("live.start", R"({"source":")" + std::string(kvt::testing::MEXICO_Q) + R"(","speed":50})");
  ASSERT_TRUE(started.find("run")) << testing::reply_text(started);
  const uint64_t run = started.find("run")->as_u64();
  auto head = screen.wait_for("display.playhead");
  ASSERT_TRUE(head);
  const json::Value& ph = *head->find("params");
  // The run's status object, as live.start answered it.
  EXPECT_EQ(testing::reply_text(ph), testing::reply_text(started));
  EXPECT_TRUE(ph.find("meeting") && ph.find("session"));

  // Let the ring fill, then subscribe: the catch-up comes at once, before anything newer.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(s.rig.svc->ring_mu);
      if (s.rig.svc->ring.size() >= 20) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  size_t ringed;
  {
    std::lock_guard lock(s.rig.svc->ring_mu);
    ringed = s.rig.svc->ring.size();
  }
  ASSERT_GE(ringed, 20u);
  const size_t before = screen.notes.size();
  screen.call("subscribe", R"({"events":["positions","timing"]})");
  auto first = screen.wait_for("positions", 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("params")->find("run")->as_u64(), run);
  EXPECT_EQ(screen.notes.size(), before + 1) << "the ring's oldest position first";
  // Acknowledging from now on: "timing" goes as "timing.patch".
  bool patched = false;
  for (int i = 0; i < 600 && !patched; ++i) {
    auto m = screen.raw.message(10s);
    ASSERT_TRUE(m);
    auto v = json::parse(*m);
    ASSERT_TRUE(v);
    screen.notes.push_back(*v);
    patched = v->find("method")->as_str() == "timing.patch";
    if (screen.notes.size() % 4 == 0) screen.ack();
  }
  EXPECT_TRUE(patched);
  // The owner's live.speed pushes the run state again, by now with its meeting and session.
  desk.call("live.speed", R"({"speed":50})");
  bool named = false;
  for (int i = 0; i < 2000 && !named; ++i) {
    auto m = screen.raw.message(10s);
    ASSERT_TRUE(m);
    auto v = json::parse(*m);
    ASSERT_TRUE(v);
    if (v->find("method")->as_str() != "display.playhead") continue;
    const json::Value& p = *v->find("params");
    ASSERT_TRUE(p.find("meeting")->is_str()) << *m;
    EXPECT_EQ(p.find("meeting")->as_str(), "Mexico City Grand Prix");
    EXPECT_EQ(p.find("session")->as_str(), "Qualifying");
    named = true;
  }
  EXPECT_TRUE(named);

  // The run stopped first: at 50x the owner's unread events pile up ahead of what follows, and
  // on a loaded runner reading through them outlasted the wait below.
  desk.call("live.stop");
  // Forgetting the device closes its sockets.
  auto after = desk.call("displays.forget", R"({"id":")" + a.id + R"("})");
  ASSERT_TRUE(after.find("devices")) << testing::reply_text(after);
  EXPECT_TRUE(after.find("devices")->as_arr().empty());
  EXPECT_TRUE(screen.raw.ends(10s));
  EXPECT_TRUE(joined.raw.ends(10s));
  // The sockets' ends are told to the owner, with the device gone.
  auto told = desk.wait_for("displays");
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->find("params")->find("devices")->as_arr().empty());
}

}  // namespace
}  // namespace kvt::service
