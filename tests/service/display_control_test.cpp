// The desktop's displays methods on a server state without sockets: every row's argument
// errors, what each call changes and who hears of it, the shared board and view, the clock from
// the owner only, and the status object it returns.
#include <gtest/gtest.h>

#include "display_rig.h"

namespace kvt::service {
namespace {

using testing::add_client;
using testing::DisplayRig;
using testing::methods_of;
using testing::parsed;

// Each test builds its own rig and plays a desktop (desk), a signed-in device (dev) or a first
// message (hello) straight into the service, then compares the reply text and the messages
// gathered by clients from add_client. The owner of the playhead, the shared board and the last
// clock live in the service, so the steps within a test depend on their order. Reading received()
// also empties it, which is why some calls drop the result: they clear earlier pushes before the
// next count. A client added with a device id stands for that display, one without for a desktop.
TEST(DisplaysMethods, ArgumentErrors) {
  DisplayRig rig;
  auto a = rig.pair();
  // Only the inside of an object: each row adds the opening brace, further members after a comma,
  // and the closing brace.
  const std::string id = R"("id":")" + a.id + R"(")";
  // want is the whole error as the rig gives it, the code, a space and the message. The number
  // rows test the kind as well as the range: per 2.0 and run 1.0 are refused though their values
  // are whole.
  struct Row {
    std::string method, params, want;
  } rows[] = {
      {"displays.status", R"({"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"displays.pair", R"({"x":1,"y":2})", "-32602 got an unexpected keyword argument 'x'"},
      {"displays.frobnicate", "{}", "-32601 no method displays.frobnicate: see hello"},
      {"displays.", "{}", "-32601 no method displays.: see hello"},
      {"displays.enable", R"({"on":"true"})", "-32602 on is true or false"},
      {"displays.enable", R"({})", "-32602 missing a required argument: 'on'"},
      {"displays.edit", R"({"id":5})", "-32602 id is a string"},
      {"displays.edit", R"({"id":"nope"})", "-32004 no display nope"},
      {"displays.edit", "{" + id + R"(,"name":"   "})", "-32602 name is some text"},
      {"displays.edit", "{" + id + R"(,"name":7})", "-32602 name is some text"},
      {"displays.edit", "{" + id + R"(,"shows":"Own"})", R"(-32602 shows is "mirror" or "own")"},
      {"displays.edit", "{" + id + R"(,"own":{"board":[]}})", "-32602 own is a setup {name, board, opts}, or null for the default pages"},
      {"displays.edit", "{" + id + R"(,"per":2.0})", "-32602 per is 0 (by size) to 4"},
      {"displays.edit", "{" + id + R"(,"per":-1})", "-32602 per is 0 (by size) to 4"},
      {"displays.edit", "{" + id + R"(,"per":5})", "-32602 per is 0 (by size) to 4"},
      {"displays.edit", "{" + id + R"(,"name":"Hall","per":9})", "-32602 per is 0 (by size) to 4"},
      {"displays.edit", "{" + id + R"(,"colour":1})", "-32602 got an unexpected keyword argument 'colour'"},
      {"displays.forget", R"({"id":null})", "-32602 id is a string"},
      {"displays.forget", R"({"id":"nope"})", "-32004 no display nope"},
      {"displays.identify", R"({})", "-32602 missing a required argument: 'id'"},
      {"displays.identify", R"({"id":"nope"})", "-32004 no display nope"},
      {"displays.clock", R"({"run":-1,"at":5})", "-32602 run and at are numbers"},
      {"displays.clock", R"({"run":1.5,"at":5})", "-32602 run and at are numbers"},
      {"displays.clock", R"({"run":1.0,"at":5})", "-32602 run and at are numbers"},
      {"displays.clock", R"({"run":1,"at":"5"})", "-32602 run and at are numbers"},
      {"displays.clock", R"({"run":1})", "-32602 missing a required argument: 'at'"},
      {"displays.share", R"({"view":{},"mirror":1})", "-32602 got an unexpected keyword argument 'mirror'"},
  };
  // All rows run against the same rig and device, so a row that wrongly succeeded could also upset
  // the state checks below.
  for (const auto& r : rows) EXPECT_EQ(rig.desk(1, r.method, r.params), r.want) << r.method << " " << r.params;
  // A failed edit leaves the device as it was, the valid name included.
  auto dev = parsed(rig.desk(1, "displays.status")).find("devices")->as_arr()[0];
  // The row with name "Hall" and per 9 is the one that matters here: if members were applied as
  // they were checked, the device would now be called Hall.
  EXPECT_EQ(dev.find("name")->as_str(), "Kitchen");
  EXPECT_EQ(dev.find("per")->as_u64(), 0u);
}

TEST(DisplaysMethods, EditForgetIdentify) {
  DisplayRig rig;
  auto a = rig.pair(), b = rig.pair("Hall");
  auto sock = add_client(*rig.svc, {}, a.id), other = add_client(*rig.svc, {}, b.id);
  // more is either empty or starts with a comma, so edit("") sends an object that holds the id
  // alone.
  auto edit = [&](std::string_view more) { return parsed(rig.desk(1, "displays.edit", R"({"id":")" + a.id + "\"" + std::string(more) + "}")); };
  // The name is trimmed before it is cut to 40. Two spaces, 50 x and two spaces give 40 x; cutting
  // first would keep the two leading spaces and leave only 38 x after the trim.
  auto st = edit(R"(,"name":"  )" + std::string(50, 'x') + R"(  ","shows":"mirror","own":null,"per":0)");
  auto d = st.find("devices")->as_arr()[0];
  EXPECT_EQ(d.find("name")->as_str(), std::string(40, 'x'));
  EXPECT_EQ(d.find("shows")->as_str(), "mirror");
  // The device counts as online because sock was added under its id.
  EXPECT_TRUE(d.find("online")->as_bool());
  EXPECT_EQ(st.find("devices")->as_arr()[1].find("name")->as_str(), "Hall");
  // Only the id: nothing changes, yet the store is saved and the layout pushed again.
  std::filesystem::remove(rig.dir / "displays.json");
  // Drops what the first edit pushed, so that the layout counted below can only come from the edit
  // with nothing but an id.
  sock.received();
  edit("");
  // The file was removed just before, so its presence proves a new save and not a leftover of the
  // first edit.
  EXPECT_TRUE(std::filesystem::exists(rig.dir / "displays.json"));
  EXPECT_EQ(methods_of(sock.received()), std::vector<std::string>{"display.layout"});
  EXPECT_TRUE(other.received().empty());

  EXPECT_EQ(rig.desk(1, "displays.identify", R"({"id":")" + a.id + R"("})"), "true");
  auto got = sock.received();
  ASSERT_EQ(got.size(), 1u);
  // The push carries the stored name, already trimmed and cut, not the text that the edit sent.
  EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","method":"display.identify","params":{"name":")" + std::string(40, 'x') + R"("}})");
  EXPECT_TRUE(other.received().empty());

  // The reply is the status after the removal, so the device that is left moves up to index 0.
  auto after = parsed(rig.desk(1, "displays.forget", R"({"id":")" + a.id + R"("})"));
  ASSERT_EQ(after.find("devices")->as_arr().size(), 1u);
  EXPECT_EQ(after.find("devices")->as_arr()[0].find("id")->as_str(), b.id);
  // Forgetting a device drops the service's sending ends of its box, while those of the other
  // device stay.
  EXPECT_TRUE(sock.box->senders_gone());
  EXPECT_FALSE(other.box->senders_gone());
  EXPECT_TRUE(sock.received().empty()) << "nothing is sent before";
}

TEST(DisplaysMethods, ShareAndClock) {
  DisplayRig rig;
  auto a = rig.pair();
  // Done before sock exists, so the layout push of this edit cannot turn up among the messages
  // counted later.
  rig.desk(1, "displays.edit", R"({"id":")" + a.id + R"(","shows":"mirror"})");
  auto desk1 = add_client(*rig.svc, {}), desk2 = add_client(*rig.svc, {});
  auto sock = add_client(*rig.svc, {}, a.id);
  auto share = [&](uint64_t who, std::string_view p) { EXPECT_EQ(rig.desk(who, "displays.share", p), "true"); };

  // The first share takes the playhead: the run state goes out; a null board and an empty view
  // are what the service starts with, so they send nothing.
  share(desk1.id, R"({"board":null,"view":{}})");
  EXPECT_EQ(methods_of(sock.received()), std::vector<std::string>{"display.playhead"});
  share(desk1.id, "{}");
  EXPECT_TRUE(sock.received().empty()) << "the owner, with empty params";
  // The owner is unchanged, so no playhead message comes with these two. The comparison is by
  // order: layout first, then view.
  share(desk1.id, R"({"board":{"b":1},"view":{"tab":"map"}})");
  auto got = sock.received();
  EXPECT_EQ(methods_of(got), (std::vector<std::string>{"display.layout", "display.view"}));
  EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","method":"display.view","params":{"tab":"map"}})");
  share(desk1.id, R"({"board":{"b":1}})");
  EXPECT_TRUE(sock.received().empty()) << "the same board twice pushes once";
  // The status returns the last shared board under "desktop"; the shares that left the board out
  // did not clear it.
  EXPECT_EQ(testing::reply_text(*parsed(rig.desk(1, "displays.status")).find("desktop")), R"({"b":1})");

  // The clock of a desktop that isn't the owner reaches nobody and marks nothing.
  EXPECT_EQ(rig.desk(desk2.id, "displays.clock", R"({"run":3,"at":1000})"), "true");
  EXPECT_TRUE(sock.received().empty());
  // No clock has been accepted yet in this test, so an empty value shows that the refused one was
  // not stored, although its reply was "true".
  EXPECT_FALSE(rig.svc->clock.has_value());
  // A pace that is not a number does not fail the call: it goes out as 1.0, and a missing paused
  // goes out as false.
  EXPECT_EQ(rig.desk(desk1.id, "displays.clock", R"({"run":3,"at":1000,"pace":"fast"})"), "true");
  got = sock.received();
  ASSERT_EQ(got.size(), 1u);
  auto p = parsed(got[0]).find("params")->as_obj();
  std::vector<std::string> keys;
  for (const auto& [k, v] : p) keys.push_back(k);
  // Members keep their order, so this fixes the layout of the message. The value of "sent" is not
  // compared, which is why the prefix below stops right before it.
  EXPECT_EQ(keys, (std::vector<std::string>{"run", "at", "pace", "paused", "sent"}));
  EXPECT_TRUE(got[0].starts_with(R"({"jsonrpc":"2.0","method":"display.clock","params":{"run":3,"at":1000.0,"pace":1.0,"paused":false,"sent":)"))
      << got[0];
  // Only run and at are kept, with at as a double even when it was sent as the integer 1000.
  EXPECT_EQ(rig.svc->clock, (std::pair<uint64_t, double>{3, 1000.0}));
  rig.desk(desk1.id, "displays.clock", R"({"run":3,"at":2000.5,"pace":2,"paused":true})");
  // at(0) throws when nothing was pushed, so a lost message fails the test instead of reading past
  // the end.
  EXPECT_NE(sock.received().at(0).find(R"("at":2000.5,"pace":2.0,"paused":true)"), std::string::npos);

  // Another desktop's share moves the owner and sends the run state; the "displays" pushes go
  // to the owner alone.
  share(desk2.id, "{}");
  EXPECT_EQ(methods_of(sock.received()), std::vector<std::string>{"display.playhead"});
  EXPECT_EQ(rig.svc->playhead, desk2.id);
  // Both desktops may hold earlier pushes; they are emptied so that only the device's change below
  // is counted.
  desk1.received();
  desk2.received();
  rig.dev(sock.id, a.id, "display.shows", R"({"shows":"own"})");
  EXPECT_TRUE(desk1.received().empty());
  EXPECT_EQ(methods_of(desk2.received()), std::vector<std::string>{"displays"});
}

// The push depends on who calls and on which method, not on whether the call succeeds. The rig has
// no run, so the state sent each time is running false.
TEST(Playhead, PushedAfterTheOwnersLiveCallsEvenWhenTheyFail) {
  DisplayRig rig;
  auto a = rig.pair();
  auto desk = add_client(*rig.svc, {}), other = add_client(*rig.svc, {});
  auto sock = add_client(*rig.svc, {}, a.id);
  // Nobody holds the playhead: the device's follow and its changes reach no desktop.
  EXPECT_EQ(rig.dev(sock.id, a.id, "display.follow", R"({"car":"1"})"), "true");
  EXPECT_EQ(rig.dev(sock.id, a.id, "display.shows", R"({"shows":"own"})"), "true");
  EXPECT_TRUE(desk.received().empty());
  EXPECT_TRUE(other.received().empty());
  // Two clean-ups around the share: first what the device's own change sent it, then the playhead
  // message that the share itself causes.
  sock.received();
  rig.desk(desk.id, "displays.share", "{}");
  sock.received();
  struct Row {
    uint64_t who;
    const char* method;
    const char* params;
    bool pushed;
  } rows[] = {
      {desk.id, "live.speed", R"({"speed":5})", true},  // fails (no run), still pushed
      {desk.id, "live.pause", R"({"paused":true})", true},
      {desk.id, "live.stop", "{}", true},
      {desk.id, "live.status", "{}", false},
      {other.id, "live.speed", R"({"speed":5})", false},  // not the owner
  };
  // The reply is ignored since some calls are meant to fail. Reading the box in each round keeps a
  // push from being counted for the next row.
  for (const auto& r : rows) {
    rig.desk(r.who, r.method, r.params);
    auto got = sock.received();
    EXPECT_EQ(got.size(), r.pushed ? 1u : 0u) << r.method;
    if (!got.empty()) {
      EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","method":"display.playhead","params":{"running":false}})") << r.method;
    }
  }
}

TEST(DisplaysMethods, PairReplacesTheCodeAndEnableSwitchesNothingWhenRefused) {
  DisplayRig rig;
  auto first = parsed(rig.desk(1, "displays.pair")).find("pairing")->find("code")->as_str();
  auto st = parsed(rig.desk(1, "displays.pair"));
  auto second = st.find("pairing")->find("code")->as_str();
  EXPECT_EQ(second.size(), 8u);
  // The code was made by the call just above, so the full 600 seconds are still left.
  EXPECT_EQ(st.find("pairing")->find("left_s")->as_u64(), 600u);
  // Two draws may give the same code; the first would then still be valid, so the check is
  // skipped.
  if (first != second) {
    auto [reply, device] = rig.hello(R"({"id":1,"method":"display.pair","params":{"code":")" + first + R"("}})");
    EXPECT_FALSE(device) << "only the newest code is on offer";
  }
  // With the gateway off: enabled false saved, the status says so.
  auto off = parsed(rig.desk(1, "displays.enable", R"({"on":false})"));
  EXPECT_FALSE(off.find("enabled")->as_bool());
  EXPECT_FALSE(off.find("listening")->as_bool());
  // Loads the file afresh, so this checks what was written and not what the service holds in
  // memory.
  EXPECT_FALSE(displays::Store::load(rig.dir / "displays.json").saved.enabled);
}

}  // namespace
}  // namespace kvt::service
