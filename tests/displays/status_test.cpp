// The displays status object, a device's public record and its layout message: keys in their
// fixed order, the LAN pages only with the LAN setting and an address, and what a mirror shows.
#include "displays/status.h"

#include <gtest/gtest.h>

#include "displays/device_methods.h"
#include "numerics/pyjson.h"

namespace kvt::displays {
namespace {

// Turns a value into compact text, so the expectations below compare whole strings. That makes the
// order of the keys part of what is tested, which comparing parsed values need not do.
std::string text(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

// A device that sets its own board but leaves `shows` alone. The first expectations in Status and
// Layout therefore also pin the default, "own".
Device kitchen() {
  Device d;
  d.id = "0a1b2c3d4e5f";
  d.name = "Kitchen";
  d.paired_ms = 10;
  d.seen_ms = 20;
  d.own = *json::parse(R"({"name":"mine","board":{"a":1},"opts":{}})");
  d.per = 2;
  return d;
}

TEST(Status, KeyOrderAndTheLanPages) {
  Saved saved;
  saved.enabled = true;
  saved.devices = {kitchen()};
  Facts f;
  f.listening = true;
  f.port = 7272;
  // The 599 comes out unchanged as `left_s`; the code is also what ends the pairing url once the
  // LAN setting is on.
  f.pairing = Offer{"ABCD2345", 599};
  f.online = {"0a1b2c3d4e5f"};
  f.lan_ip = "192.168.1.20";
  f.local_name = "studio";
  f.desktop = *json::parse(R"({"b":1})");
  // No LAN setting: the address, the local page and the pairing's url are null.
  EXPECT_EQ(text(status(saved, f)),
            R"({"enabled":true,"listening":true,"port":7272,"address":null,"page":false,)"
            R"("pairing":{"code":"ABCD2345","url":null,"left_s":599},"lan":false,"local":null,)"
            R"("devices":[{"id":"0a1b2c3d4e5f","name":"Kitchen","paired_ms":10,"seen_ms":20,"online":true,)"
            R"("shows":"own","own":{"name":"mine","board":{"a":1},"opts":{}},"per":2,"screen":null}],)"
            R"("desktop":{"b":1},"anywhere":null})");
  // Only the setting changes here. The address and the local name were in the facts before, so the
  // setting alone held the three urls back.
  f.lan = true;
  json::Value on = status(saved, f);
  EXPECT_EQ(on.find("address")->as_str(), "http://192.168.1.20:7272/display");
  EXPECT_EQ(on.find("pairing")->find("url")->as_str(), "http://192.168.1.20:7272/display#pair=ABCD2345");
  EXPECT_EQ(on.find("local")->as_str(), "http://studio:7272/display");
  // An IPv6 address has to stand in brackets in a url, or its colons would run into the one before
  // the port.
  f.lan_ip = "fd00::20";
  f.local_name.reset();
  f.pairing.reset();
  f.anywhere_host = "kvt.example.ts.net";
  on = status(saved, f);
  EXPECT_EQ(on.find("address")->as_str(), "http://[fd00::20]:7272/display");
  EXPECT_TRUE(on.find("local")->is_null());
  EXPECT_TRUE(on.find("pairing")->is_null());
  EXPECT_EQ(on.find("anywhere")->as_str(), "https://kvt.example.ts.net/display");
  f.lan_ip.reset();
  EXPECT_TRUE(status(saved, f).find("address")->is_null()) << "LAN on but no address";
}

TEST(Layout, MirrorShowsTheSharedBoardOwnItsOwn) {
  Device d = kitchen();
  json::Value board = *json::parse(R"({"board":{"shared":true}})");
  EXPECT_EQ(text(layout(d, board)), R"({"shows":"own","setup":{"name":"mine","board":{"a":1},"opts":{}},"name":"Kitchen","per":2})");
  d.shows = "mirror";
  EXPECT_EQ(text(layout(d, board)), R"({"shows":"mirror","setup":{"board":{"shared":true}},"name":"Kitchen","per":2})");
  // With no shared board a mirror gets a null setup. It doesn't fall back on the device's own
  // board, which is still stored.
  EXPECT_EQ(text(layout(d, json::null())), R"({"shows":"mirror","setup":null,"name":"Kitchen","per":2})");
}

TEST(DeviceChecks, SizesDensitySetupAndShows) {
  // The range of 100 to 10000 applies before rounding: 99.6 and 10000.1 would round to 100 and
  // 10000, yet both are refused. Inside the range a half goes up, so 1280.5 gives 1281.
  struct Size {
    const char* json;
    std::optional<int64_t> want;
  } sizes[] = {{"99.5", std::nullopt}, {"99.6", std::nullopt}, {"99.9999", std::nullopt}, {"100", 100},
               {"1920.4", 1920},      {"1280.5", 1281},       {"10000", 10000},           {"10000.1", std::nullopt},
               {"-500", std::nullopt}, {"\"800\"", std::nullopt}, {"null", std::nullopt}, {"1e3", 1000},
               {"NaN", std::nullopt}, {"Infinity", std::nullopt}};
  for (const auto& s : sizes) EXPECT_EQ(screen_px(*json::parse(s.json)), s.want) << s.json;
  // Density is judged by how the number is written as well as its value: 2.0 and 2e0 equal 2 but
  // are refused, and only the integers 0 to 4 pass.
  struct Per {
    const char* json;
    std::optional<uint8_t> want;
  } pers[] = {{"0", 0}, {"4", 4}, {"2.0", std::nullopt}, {"5", std::nullopt}, {"-1", std::nullopt},
              {"2e0", std::nullopt}, {"true", std::nullopt}, {"\"2\"", std::nullopt}};
  for (const auto& p : pers) EXPECT_EQ(per_of(*json::parse(p.json)), p.want) << p.json;
  // Null is a valid setup. Anything else must be an object whose `board` is an object; `opts` may
  // hold a plain number.
  for (const char* ok : {"null", R"({"board":{}})", R"({"name":"x","board":{"a":[]},"opts":1})"})
    EXPECT_TRUE(setup_ok(*json::parse(ok))) << ok;
  for (const char* bad : {"3", "{}", R"({"board":3})", R"({"board":[]})", R"({"board":null})", "[]"})
    EXPECT_FALSE(setup_ok(*json::parse(bad))) << bad;
  EXPECT_TRUE(shows_ok("mirror"));
  EXPECT_TRUE(shows_ok("own"));
  // These rows are JSON text, so the inner quotes make the first two JSON strings. Other capitals
  // or a trailing space are enough to be refused.
  for (const char* bad : {"\"Mirror\"", "\"own \"", "null", "1"}) EXPECT_FALSE(shows_ok(*json::parse(bad))) << bad;
}

}  // namespace
}  // namespace kvt::displays
