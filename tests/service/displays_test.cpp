// The display side of the server state without sockets: a display's first message (pairing,
// links, sign-in), what a signed-in display may call and what its calls change and send, the
// catch-up from the ring, and store saves that fail.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "display_rig.h"
#include "displays/pairing.h"

namespace kvt::service {
namespace {

using namespace std::chrono_literals;
using testing::add_client;
using testing::DisplayRig;
using testing::methods_of;
using testing::parsed;

// Both arguments are spliced in without JSON escaping, so a caller must pass text that is already
// valid inside a JSON string. The id is fixed at 7 because CODE_REFUSED holds the same id.
std::string pair_text(std::string_view code, std::string_view name = "Kitchen") {
  return R"({"jsonrpc":"2.0","id":7,"method":"display.pair","params":{"code":")" + std::string(code) +
         R"(","name":")" + std::string(name) + R"("}})";
}

// Puts a code on offer by asking as desktop client 1. The finds are dereferenced unchecked, so
// this serves only where displays.pair succeeds. The code is copied into the returned string
// before the parsed temporary is destroyed.
std::string code_of(DisplayRig& rig) { return parsed(rig.desk(1, "displays.pair")).find("pairing")->find("code")->as_str(); }

// std::tolower is undefined for negative values, which a plain char above 127 can be, so each char
// goes through unsigned char first.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The complete reply, compared byte for byte. Wrong, used and expired codes get this same text, as
// does a try while no code is on offer, so the reply doesn't tell these cases apart.
constexpr std::string_view CODE_REFUSED =
    R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"that code isn't on offer: open Displays on the desktop for a new one"}})";

// One rig serves all the rows: nothing is paired and no code is on offer, so even a well-formed
// display.pair is refused. Valid JSON of the wrong shape still gets an error, with the caller's id
// where there is one and null for an array.
TEST(FirstMessage, OnlyPairLinkOrAuthAndNothingForBadJson) {
  DisplayRig rig;
  struct Row {
    // An empty reply means that nothing is sent back, which is what text that can't be read as
    // JSON gets.
    std::string text, reply;
  } rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"display.ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"pair or sign in first: display.pair, display.link or display.auth"}})"},
      {R"({"id":"a","method":"hello"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"pair or sign in first: display.pair, display.link or display.auth"}})"},
      {R"([1,2])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"pair or sign in first: display.pair, display.link or display.auth"}})"},
      {"{", ""},
      {"", ""},
      {std::string(200, '[') + std::string(200, ']'), ""},  // deeper than the reader takes
      {R"({"id":2,"method":"display.auth","params":{"id":"nobody","token":"x"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32004,"message":"this display isn't paired (or was forgotten): pair it again"}})"},
      {R"({"id":3,"method":"display.link","params":{"link":""}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32004,"message":"this screen was removed on the computer: enter a code from Displays there"}})"},
      {R"({"id":4,"method":"display.link","params":{"link":5}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32004,"message":"this screen was removed on the computer: enter a code from Displays there"}})"},
      {pair_text("ANYCODE1"), std::string(CODE_REFUSED)},
  };
  for (const auto& r : rows) {
    auto [reply, device] = rig.hello(r.text);
    // The nested row is 400 characters long, so a failure prints only the first 80 of the text.
    EXPECT_EQ(reply, r.reply) << r.text.substr(0, 80);
    EXPECT_FALSE(device);
  }
}

TEST(FirstMessage, PairingTries) {
  {
    // Lower case with blanks round it is the same code; the device gets an id, a token, a link.
    DisplayRig rig;
    std::string code = code_of(rig);
    // The doubled backslash leaves the two characters \t in the message, which the JSON reader
    // turns into a tab. A raw tab would not be valid inside a JSON string. Trimming therefore has
    // to cover tabs as well as spaces.
    auto [reply, device] = rig.hello(pair_text("  " + lower(code) + " \\t"));
    ASSERT_TRUE(device) << reply;
    // Kept in a named value because r and the finds below point into it.
    const json::Value answer = parsed(reply);
    const json::Value* r = answer.find("result");
    EXPECT_EQ(r->find("id")->as_str(), *device);
    EXPECT_EQ(r->find("token")->as_str().size(), 43u);
    EXPECT_EQ(r->find("name")->as_str(), "Kitchen");
    // Read back from disk, so the checks below cover what was saved and not only the state in
    // memory.
    auto saved = displays::Store::load(rig.dir / "displays.json");
    ASSERT_EQ(saved.saved.devices.size(), 1u);
    EXPECT_TRUE(saved.saved.devices[0].holds(r->find("token")->as_str()));
    EXPECT_EQ(saved.saved.devices[0].links.size(), 1u);
    // The store keeps a hash of the token, and the reply to the display must not carry that hash.
    EXPECT_EQ(reply.find(saved.saved.devices[0].token_sha256), std::string::npos);
    EXPECT_EQ(rig.hello(pair_text(code)).first, CODE_REFUSED) << "used once";
  }
  {
    // The fifth wrong local code withdraws the code.
    DisplayRig rig;
    std::string code = code_of(rig);
    // All five tries get the same reply, so the fifth doesn't reveal that it has just withdrawn
    // the code.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.hello(pair_text("WRONG999")).first, CODE_REFUSED);
    EXPECT_FALSE(rig.hello(pair_text(code)).second);
    EXPECT_TRUE(parsed(rig.desk(1, "displays.status")).find("pairing")->is_null());
  }
  {
    // Five wrong public codes: the tunnel is refused even the right one; locally it still works.
    DisplayRig rig;
    std::string code = code_of(rig);
    // The second argument marks the message as coming through the tunnel. Public misses are
    // counted apart from local ones: the same five tries made locally would have withdrawn the
    // code for everybody.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.hello(pair_text("WRONG999"), true).first, CODE_REFUSED);
    EXPECT_FALSE(rig.hello(pair_text(code), true).second);
    // This has to come after the refused public try, since a successful pairing uses the code up.
    EXPECT_TRUE(rig.hello(pair_text(code), false).second);
  }
  {
    // Expired after 600 s on the service's clock; a new code replaces it and the old one is gone.
    DisplayRig rig;
    std::string old = code_of(rig);
    // The two steps pin the limit from both sides: at 599 s one second is left, and at exactly 600
    // s the code is already gone.
    rig.clock->advance(599s);
    EXPECT_EQ(parsed(rig.desk(1, "displays.status")).find("pairing")->find("left_s")->as_u64(), 1u);
    rig.clock->advance(1s);
    EXPECT_TRUE(parsed(rig.desk(1, "displays.status")).find("pairing")->is_null());
    EXPECT_EQ(rig.hello(pair_text(old)).first, CODE_REFUSED);
    std::string fresh = code_of(rig);
    auto left = parsed(rig.desk(1, "displays.status")).find("pairing")->find("left_s")->as_u64();
    // Either whole-second value passes. Both show that the new code started its own 600 s and
    // didn't carry on from the expired one.
    EXPECT_TRUE(left == 599 || left == 600) << left;
    // A new code could by chance equal the old one. The old text would then pair, which would fail
    // the check and use up the code needed below.
    if (fresh != old) {
      EXPECT_EQ(rig.hello(pair_text(old)).first, CODE_REFUSED);
    }
    EXPECT_TRUE(rig.hello(pair_text(fresh)).second);
  }
  {
    // Names: blank, too long.
    DisplayRig rig;
    struct Row {
      // A name of only blanks becomes "Display", and one of 50 characters is cut to its first 40.
      std::string name, want;
    } rows[] = {{"   ", "Display"}, {std::string(50, 'n'), std::string(40, 'n')}};
    for (const auto& r : rows) {
      // Each row needs a new code because the pairing of the row before used up the last one.
      auto [reply, device] = rig.hello(pair_text(code_of(rig), r.name));
      ASSERT_TRUE(device) << reply;
      EXPECT_EQ(parsed(reply).find("result")->find("name")->as_str(), r.want);
    }
  }
}

// A link signs in to the device it belongs to and doesn't create another. Each use hands out a new
// token while the earlier ones stay valid, so the one from pairing and both from the links are
// tried in turn.
TEST(FirstMessage, LinksAndSignIn) {
  DisplayRig rig;
  auto a = rig.pair();
  auto link = [&](std::string_view l) {
    return rig.hello(R"({"id":1,"method":"display.link","params":{"link":")" + std::string(l) + R"("}})");
  };
  auto [r1, d1] = link(a.link);
  auto [r2, d2] = link("  " + a.link + " ");
  ASSERT_TRUE(d1 && d2) << r1 << r2;
  EXPECT_EQ(*d1, a.id);
  auto t1 = parsed(r1).find("result")->find("token")->as_str(), t2 = parsed(r2).find("result")->find("token")->as_str();
  EXPECT_NE(t1, t2);
  EXPECT_EQ(parsed(r2).find("result")->find("link")->as_str(), a.link) << "as received, trimmed";
  for (const auto& token : {a.token, t1, t2}) {
    auto [reply, device] = rig.hello(R"({"id":9,"method":"display.auth","params":{"id":")" + a.id + R"(","token":")" +
                                     token + R"("}})");
    // Signing in with a token returns only the id and name, with no new token or link.
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":9,"result":{"id":")" + a.id + R"(","name":"Kitchen"}})");
    EXPECT_EQ(device, a.id);
  }
  // With the first character missing, a link or token must fail, so matching only its tail is not
  // enough.
  EXPECT_FALSE(link(a.link.substr(1)).second);
  EXPECT_FALSE(rig.hello(R"({"id":9,"method":"display.auth","params":{"id":")" + a.id + R"(","token":")" +
                         a.token.substr(1) + R"("}})")
                   .second);
  // Forgotten: neither the link nor the tokens pass.
  rig.desk(1, "displays.forget", R"({"id":")" + a.id + R"("})");
  EXPECT_FALSE(link(a.link).second);
}

// The rows share one paired device, which works because each call is either refused or only reads.
// Methods off the allow list answer -32601 even when their arguments look right, as with
// live.start.
TEST(DeviceMethods, ArgumentsAndTheAllowList) {
  DisplayRig rig;
  auto a = rig.pair();
  // Sizes aren't rounded into range: 99.6 is refused although it would round to 100. When both
  // sizes are bad, w is the one reported. per must be written as a whole number, so 2.0 fails, and
  // null is not the same as leaving it out.
  struct Row {
    const char* method;
    const char* params;
    // What dev returns: the result as JSON text on success, otherwise the error code, a space and
    // the message.
    std::string want;
  } rows[] = {
      {"display.ping", R"({"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"display.hello", R"({"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"display.screen", R"({"w":99.5,"h":800})", "-32602 w is a size in px"},
      {"display.screen", R"({"w":99.6,"h":800})", "-32602 w is a size in px"},
      {"display.screen", R"({"w":"1280","h":800})", "-32602 w is a size in px"},
      {"display.screen", R"({"w":99,"h":99})", "-32602 w is a size in px"},
      {"display.screen", R"({"w":1280,"h":10000.5})", "-32602 h is a size in px"},
      {"display.screen", R"({"w":1280,"h":800,"per":2.0})", "-32602 per is 0 (by size) to 4"},
      {"display.screen", R"({"w":1280,"h":800,"per":5})", "-32602 per is 0 (by size) to 4"},
      {"display.screen", R"({"w":1280,"h":800,"per":null})", "-32602 per is 0 (by size) to 4"},
      {"display.screen", R"({"w":1280})", "-32602 missing a required argument: 'h'"},
      {"display.board", R"({"setup":{"board":3}})", "-32602 setup is {name, board, opts}, or null for the default pages"},
      {"display.board", R"({"setup":3})", "-32602 setup is {name, board, opts}, or null for the default pages"},
      {"display.board", R"({})", "-32602 missing a required argument: 'setup'"},
      {"display.shows", R"({"shows":"Mirror"})", R"(-32602 shows is "mirror" or "own")"},
      {"display.follow", R"({})", "-32602 missing a required argument: 'car'"},
      {"display.ticket", R"({"n":1})", "-32602 got an unexpected keyword argument 'n'"},
      {"display.unpair", R"({"n":1})", "-32602 got an unexpected keyword argument 'n'"},
      {"live.start", R"({"source":"x"})", "-32601 live.start isn't open to a display"},
      {"live.stop", "{}", "-32601 live.stop isn't open to a display"},
      {"display.ack", R"({"n":1})", "-32601 display.ack isn't open to a display"},
      {"display.pair", R"({"code":"x"})", "-32601 display.pair isn't open to a display"},
      {"displays.status", "{}", "-32601 displays.status isn't open to a display"},
      {"anywhere.status", "{}", "-32601 anywhere.status isn't open to a display"},
      {"cache.status", "{}", "-32601 cache.status isn't open to a display"},
      {"recordings", "{}", "-32601 recordings isn't open to a display"},
      {"live.status", "{}", R"({"running":false})"},
      {"hello", R"({"x":1})", "-32602 got an unexpected keyword argument 'x'"},
  };
  for (const auto& r : rows) EXPECT_EQ(rig.dev(10, a.id, r.method, r.params), r.want) << r.method << " " << r.params;
  auto hello = parsed(rig.dev(10, a.id, "display.hello"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : hello.as_obj()) keys.push_back(k);
  // Compared as a vector, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"shows", "setup", "name", "per", "id", "view", "playhead", "desktop", "t"}));
  // Nobody owns the playhead in this rig, hence the idle playhead here and the false desktop
  // below.
  EXPECT_EQ(testing::reply_text(*hello.find("playhead")), R"({"running":false})");
  EXPECT_FALSE(hello.find("desktop")->as_bool());
}

TEST(DeviceMethods, WhatTheCallsChangeAndSend) {
  DisplayRig rig;
  auto a = rig.pair();
  // The desktop subscribes to no events and still gets the "displays" notices. The two sockets
  // belong to the same device, so what one changes can be watched on the other.
  auto desk = add_client(*rig.svc, {});
  auto sock1 = add_client(*rig.svc, {}, a.id), sock2 = add_client(*rig.svc, {}, a.id);
  rig.own_playhead(desk.id);
  const auto file = rig.dir / "displays.json";
  // Loads the file afresh on each call and returns a copy, because find points into the temporary
  // store. It dereferences without a check, so it may only be used while the device is in the
  // file.
  auto stored = [&] { return *displays::Store::load(file).find(a.id); };

  // The screen: rounded, saved and told only when it changed; per pushes the layout.
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.screen", R"({"w":1920.4,"h":1080})"), "true");
  EXPECT_EQ(testing::reply_text(stored().screen), R"({"w":1920,"h":1080})");
  // Reading also empties the client's queue, so each later check sees only what arrived since the
  // last read. Skipping a read would let old texts spill into the next check.
  EXPECT_EQ(methods_of(desk.received()), std::vector<std::string>{"displays"});
  // 1080.2 rounds to the stored 1080. Rounding comes before the comparison, so this counts as no
  // change.
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.screen", R"({"w":1920,"h":1080.2})"), "true");
  EXPECT_TRUE(desk.received().empty()) << "the same size again";
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.screen", R"({"w":1920,"h":1080,"per":2})"), "true");
  EXPECT_EQ(stored().per, 2);
  EXPECT_EQ(methods_of(sock2.received()), std::vector<std::string>{"display.layout"});
  EXPECT_EQ(methods_of(desk.received()), std::vector<std::string>{"displays"});
  sock1.received();

  // The same setup twice saves once.
  const char* setup = R"({"setup":{"name":"grid","board":{"tiles":[1,2]},"opts":{}}})";
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.board", setup), "true");
  // With the file removed, any save would bring it back, so its absence after the second call
  // proves that nothing was written. Later changes write the whole store again, which is why
  // stored() works further down.
  std::filesystem::remove(file);
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.board", setup), "true");
  EXPECT_FALSE(std::filesystem::exists(file)) << "saved again";
  // One notice for the two board calls: the repeated setup isn't announced either.
  EXPECT_EQ(methods_of(desk.received()), std::vector<std::string>{"displays"});

  // Mirror: the layout carries the shared board (null before the desktop shared one).
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.shows", R"({"shows":"mirror"})"), "true");
  auto got = sock2.received();
  // sock2 was last read after the per change, so a single text also shows that the board calls
  // sent it nothing. The device has its own grid setup saved, yet the layout checked next holds
  // null because it now mirrors.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(testing::reply_text(*parsed(got[0]).find("params")),
            R"({"shows":"mirror","setup":null,"name":"Kitchen","per":2})");
  // Emptied so that the read after the share holds only what the share sent.
  sock1.received();
  EXPECT_EQ(rig.desk(desk.id, "displays.share", R"({"board":{"b":1}})"), "true");
  got = sock1.received();
  ASSERT_EQ(methods_of(got), (std::vector<std::string>{"display.layout"}));
  EXPECT_EQ(testing::reply_text(*parsed(got[0]).find("params")->find("setup")), R"({"b":1})");

  // Follow: the desktop hears the car and the device.
  desk.received();
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.follow", R"({"car":"44"})"), "true");
  got = desk.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","method":"display.follow","params":{"car":"44","device":")" + a.id + R"("}})");

  // Tickets differ; only the four newest links stay.
  std::set<std::string> tickets;
  for (int i = 0; i < 5; ++i) tickets.insert(parsed(rig.dev(sock1.id, a.id, "display.ticket")).find("ticket")->as_str());
  EXPECT_EQ(tickets.size(), 5u);
  // Pairing left one link and the five tickets come on top of it, yet the list stays at four.
  EXPECT_EQ(stored().links.size(), 4u);

  // Unpair: every socket of the device goes, the caller's included; the desktop is told.
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.unpair"), "true");
  EXPECT_TRUE(sock1.box->senders_gone());
  EXPECT_TRUE(sock2.box->senders_gone());
  // Looked up directly because stored() would dereference the null that find gives for a removed
  // device.
  EXPECT_FALSE(displays::Store::load(file).find(a.id));
  got = desk.received();
  ASSERT_EQ(methods_of(got), std::vector<std::string>{"displays"});
  EXPECT_EQ(parsed(got[0]).find("params")->find("devices")->as_arr().size(), 0u);
  // A socket still signed in for the removed device.
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.hello"), "-32004 this display was forgotten");
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.screen", R"({"w":800,"h":600})"), "-32004 this display was forgotten");
  EXPECT_EQ(rig.dev(sock1.id, a.id, "display.ticket"), "-32004 this display was removed");
}

// A display has no run of its own, so its live queries are answered as if the playhead's owner had
// asked.
TEST(DeviceMethods, LiveQueriesAnswerForThePlayheadOwner) {
  DisplayRig rig;
  auto a = rig.pair();
  testing::add_run(*rig.svc, 5, 77);
  EXPECT_EQ(rig.dev(20, a.id, "live.status"), R"({"running":false})") << "nobody holds the playhead: client 0";
  rig.own_playhead(5);
  std::string owners = rig.desk(5, "live.status");
  // Rules out that the comparison below passes merely because both sides give the idle answer.
  EXPECT_NE(owners, R"({"running":false})");
  EXPECT_EQ(rig.dev(20, a.id, "live.status"), owners);
  EXPECT_TRUE(parsed(rig.dev(20, a.id, "display.hello")).find("desktop")->as_bool());
}

// A car-data or position text of run `run` at ring time `t`.
Text ring_text(std::string_view kind, uint64_t run, int64_t t) {
  return std::make_shared<const std::string>(R"({"jsonrpc":"2.0","method":")" + std::string(kind) +
                                             R"(","params":{"run":)" + std::to_string(run) + ",\"t\":" +
                                             std::to_string(t) + "}}");
}

TEST(CatchUp, FromTheRingOnTheFirstPositionsSubscribe) {
  DisplayRig rig;
  auto a = rig.pair();
  testing::add_run(*rig.svc, 5, 77);
  rig.own_playhead(5);
  {
    std::lock_guard lock(rig.svc->ring_mu);
    for (int64_t i = 0; i < 300; ++i) {
      // The ring time is 1000 * i, while the text carries plain i as its t. Every tenth entry is
      // filed under run 78 although its text says 77, so the filter must go by the entry's run.
      // Odd entries are car_data, which makes all those of run 78 car_data.
      rig.svc->ring.push_back(RingEntry{i % 10 == 9 ? 78u : 77u, 1000 * i, ring_text(i % 2 ? "car_data" : "positions", 77, i)});
      while (rig.svc->ring.size() > RING_SIZE) rig.svc->ring.pop_front();
    }
  }
  // Uses a new client each time, already subscribed to `before`. The call gets that client's own
  // event set, since what is replayed depends on the subscriptions held before it. The returned
  // texts are the replay alone.
  auto replayed = [&](std::vector<std::string> before, std::string_view params) {
    auto c = add_client(*rig.svc, std::move(before), a.id);
    EXPECT_TRUE(rig.dev(c.id, a.id, "subscribe", params, c.events.get()).starts_with("{\"events\""));
    return c.received();
  };
  auto counts = [](const std::vector<std::string>& texts) {
    std::map<std::string, size_t> n;
    for (const auto& m : methods_of(texts)) ++n[m];
    return n;
  };
  // No clock mark: the whole ring of the playhead run (entries of run 78 left out), oldest first.
  auto all = replayed({}, R"({"events":["positions","car_data"]})");
  std::vector<std::string> want;
  {
    std::lock_guard lock(rig.svc->ring_mu);
    // Shows that the 300 pushes filled the ring. The expected texts are then taken from the ring
    // itself, so they hold for whatever RING_SIZE is.
    ASSERT_EQ(rig.svc->ring.size(), RING_SIZE);
    for (const auto& e : rig.svc->ring)
      if (e.run == 77) want.push_back(*e.text);
  }
  const size_t of_run = want.size();
  EXPECT_EQ(all, want);
  // car_data only when subscribed before or in the same call.
  EXPECT_EQ(counts(replayed({}, R"({"events":["positions"]})")).count("car_data"), 0u);
  EXPECT_GT(counts(replayed({"car_data"}, R"({"events":["positions"]})"))["car_data"], 0u);
  // Already subscribed, or not to positions: nothing.
  EXPECT_TRUE(replayed({"positions"}, R"({"events":["positions","car_data"]})").empty());
  EXPECT_TRUE(replayed({}, R"({"events":["car_data"]})").empty());
  {
    // Both calls must come from one client here, so replayed, which makes a new one each time,
    // won't do.
    auto c = add_client(*rig.svc, {}, a.id);
    EXPECT_FALSE(rig.dev(c.id, a.id, "subscribe", R"({"events":["positions"]})", c.events.get()).empty());
    EXPECT_FALSE(c.received().empty());
    rig.dev(c.id, a.id, "subscribe", R"({"events":["positions"]})", c.events.get());
    EXPECT_TRUE(c.received().empty()) << "a second subscribe replays nothing";
  }
  // A clock mark of the playhead run: from its at (cut to a whole number) minus 3000 ms.
  {
    std::lock_guard lock(rig.svc->clock_mu);
    // 290000.9 is cut to 290000, and less 3000 gives 287000, exactly the ring time of entry 287,
    // which is included. Without the cut the threshold would be 287000.9 and that entry would be
    // lost.
    rig.svc->clock = std::pair{uint64_t{77}, 290000.9};
  }
  // Entry 287 is odd and so car_data; without the earlier car_data subscription it would not come
  // first.
  auto late = replayed({"car_data"}, R"({"events":["positions"]})");
  ASSERT_FALSE(late.empty());
  EXPECT_NE(late.front().find("\"t\":287"), std::string::npos) << late.front();
  for (const auto& t : late) EXPECT_EQ(t.find("\"t\":286"), std::string::npos);
  // A mark of another run sets no threshold; one beyond any time replays nothing; NaN none.
  struct Mark {
    uint64_t run;
    double at;
    // True where the mark leaves nothing to replay; otherwise the whole run is expected. 1e300 and
    // NaN have no int64 value, and converting them directly would be undefined in C++.
    bool none;
  } marks[] = {{78, 290000, false}, {77, 1e300, true}, {77, std::nan(""), false}, {77, -1e300, false}};
  for (const auto& m : marks) {
    {
      std::lock_guard lock(rig.svc->clock_mu);
      rig.svc->clock = std::pair{m.run, m.at};
    }
    EXPECT_EQ(replayed({"car_data"}, R"({"events":["positions"]})").size(), m.none ? 0u : of_run) << m.at;
  }
  // No playhead owner: nothing to catch up.
  {
    std::lock_guard lock(rig.svc->playhead_mu);
    rig.svc->playhead.reset();
  }
  EXPECT_TRUE(replayed({}, R"({"events":["positions"]})").empty());
}

TEST(StoreSaves, FailuresAreAnsweredWhereTheyWouldLoseAPairingOrTheSwitch) {
  kvt::testing::TempDir scratch;
  // A folder that can't be written, even by root: the store's folder is a file.
  { std::ofstream(scratch / "blocked") << "x"; }
  // The path runs through a regular file, so no folder can be made or opened there.
  const auto file = scratch / "blocked" / "displays.json";
  DisplayRig rig(file);
  auto [reply, device] = rig.hello(pair_text(code_of(rig)));
  EXPECT_FALSE(device);
  const json::Value answer = parsed(reply);
  const json::Value* err = answer.find("error");
  ASSERT_TRUE(err) << reply;
  EXPECT_EQ(err->find("code")->as_i64(), -32000);
  // Only the start is compared, as the rest gives the cause of the failure.
  EXPECT_TRUE(err->find("message")->as_str().starts_with("can't save " + file.string() + ": ")) << reply;
  // The pairing is undone in memory too, so no device is left that a restart would forget.
  EXPECT_TRUE(parsed(rig.desk(1, "displays.status")).find("devices")->as_arr().empty());

  std::string enabled = rig.desk(1, "displays.enable", R"({"on":false})");
  EXPECT_TRUE(enabled.starts_with("-32000 can't save " + file.string() + ": ")) << enabled;
  {
    std::lock_guard lock(rig.svc->store_mu);
    // Unlike the pairing, the switch keeps its new value in memory although the call answered with
    // an error.
    EXPECT_FALSE(rig.svc->store.saved.enabled);
  }
  // The other edits answer as if saved (and the save failure is on stderr once).
  rig.svc->store.saved.devices.push_back(displays::Device{.id = "abc", .name = "Hall"});
  // The device was put straight into memory because no pairing can succeed with this store. The
  // edit returns the status and not an error, despite the failed save.
  EXPECT_TRUE(rig.desk(1, "displays.edit", R"({"id":"abc","name":"Porch"})").starts_with("{\"enabled\""));
  EXPECT_EQ(rig.dev(9, "abc", "display.screen", R"({"w":800,"h":600})"), "true");
}

}  // namespace
}  // namespace kvt::service
