// The display socket's rules without a socket: which upgrades come from the display page, what
// a pairing attempt does to the code on offer, the names and ids of new devices, and which
// texts are acknowledgements.
#include "displays/sockets.h"

#include <gtest/gtest.h>

#include "displays/http.h"
#include "displays/store.h"

namespace kvt::displays {
namespace {

using namespace std::chrono_literals;

TEST(Origin, LocalAndTunnelRules) {
  const std::string p = std::to_string(port());
  set_public_host("kvt-home.tail1234.ts.net");
  struct Row {
    std::string host;
    std::optional<std::string> origin;
    bool tunnel;
    bool want;
  } rows[] = {
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, false, true},
      {"127.0.0.1:" + p, std::nullopt, false, false},                      // no Origin at all
      {"127.0.0.1:" + p, "", false, false},
      {"kitchen.local:" + p, "http://kitchen.local:" + p, false, true},
      {"Kitchen.local:" + p, "http://kitchen.local:" + p, false, false},   // other capitals
      {"127.0.0.1:" + p, "https://127.0.0.1:" + p, false, false},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p + "\x01", false, false},  // a control byte
      {"example.com:" + p, "http://example.com:" + p, false, false},       // no local name
      {"kvt-home.tail1234.ts.net", "https://kvt-home.tail1234.ts.net", true, true},
      {"kvt-home.tail1234.ts.net:443", "https://kvt-home.tail1234.ts.net", true, true},
      {"kvt-home.tail1234.ts.net", "http://kvt-home.tail1234.ts.net", true, false},  // http for https
      {"kvt-home.tail1234.ts.net", std::nullopt, true, false},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, true, false},  // the local page through the tunnel
      {"kvt-home.tail1234.ts.net", "https://kvt-home.tail1234.ts.net", false, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(origin_ok(r.host, r.origin ? &*r.origin : nullptr, r.tunnel), r.want)
        << r.host << " " << r.origin.value_or("(none)") << " tunnel " << r.tunnel;
  set_public_host(std::nullopt);
  std::string origin = "https://kvt-home.tail1234.ts.net";
  EXPECT_FALSE(origin_ok("kvt-home.tail1234.ts.net", &origin, true)) << "no public host set";
}

TEST(Origin, HeaderTextKeepsVisibleAsciiAndTabsOnly) {
  std::string tab = "a\tb", nul = std::string("a\0b", 3), high = "caf\xC3\xA9", del = "a\x7f";
  EXPECT_EQ(header_text(nullptr), "");
  EXPECT_EQ(header_text(&tab), tab);
  EXPECT_EQ(header_text(&nul), "");
  EXPECT_EQ(header_text(&high), "");
  EXPECT_EQ(header_text(&del), "");
}

Pairing offer(std::chrono::steady_clock::time_point now) {
  Pairing p;
  p.code = "ABCD2345";
  p.expires = now + PAIRING_LIFE;
  return p;
}

TEST(PairingTries, WrongCodesExpiryAndTheTwoCounts) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  {
    // The fifth wrong local code withdraws the code; the right one is refused after it.
    std::optional<Pairing> p = offer(t0);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(try_code(p, "WRONG123", false, t0));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tries, 4u);
    EXPECT_FALSE(try_code(p, "WRONG123", false, t0));
    EXPECT_FALSE(p) << "withdrawn";
    EXPECT_FALSE(try_code(p, "ABCD2345", false, t0));
  }
  {
    // Five wrong public codes shut the tunnel out; the right code still works locally.
    std::optional<Pairing> p = offer(t0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(try_code(p, "WRONG123", true, t0));
    EXPECT_EQ(p->public_tries, 5u);
    EXPECT_FALSE(try_code(p, "ABCD2345", true, t0));
    EXPECT_EQ(p->public_tries, 5u) << "a refused attempt counts nothing";
    EXPECT_TRUE(try_code(p, "ABCD2345", false, t0));
    EXPECT_FALSE(p) << "an accepted code is withdrawn";
  }
  {
    // Four wrong public codes still leave the tunnel one attempt.
    std::optional<Pairing> p = offer(t0);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(try_code(p, "WRONG123", true, t0));
    EXPECT_TRUE(try_code(p, "ABCD2345", true, t0));
  }
  {
    // Expired: refused, counted nowhere, still on offer until replaced.
    std::optional<Pairing> p = offer(t0);
    EXPECT_FALSE(try_code(p, "ABCD2345", false, t0 + PAIRING_LIFE));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tries, 0u);
    EXPECT_TRUE(try_code(p, "ABCD2345", false, t0 + PAIRING_LIFE - 1ms));
  }
  {
    std::optional<Pairing> p = offer(t0);
    for (std::string_view wrong : {"", "ABCD234", "ABCD23456", "abcd2345"}) EXPECT_FALSE(try_code(p, wrong, false, t0));
    std::optional<Pairing> none;
    EXPECT_FALSE(try_code(none, "ABCD2345", false, t0));
  }
}

TEST(NewDevice, NamesAndIds) {
  struct Row {
    std::string name, want;
  } rows[] = {
      {"", "Display"},
      {"  \t ", "Display"},
      {"  Kitchen TV  ", "Kitchen TV"},
      {std::string(50, 'k'), std::string(40, 'k')},
      {"  " + std::string(50, 'k') + "  ", std::string(40, 'k')},
      // Forty characters, not forty bytes: "é" is two bytes and stays whole.
      {std::string(39, 'a') + "\xC3\xA9\xC3\xA9", std::string(39, 'a') + "\xC3\xA9"},
  };
  for (const auto& r : rows) EXPECT_EQ(device_name(r.name), r.want) << r.name;
  auto a = new_device_id(), b = new_device_id();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 12u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Ack, OnlyANotificationWithAWholeN) {
  struct Row {
    std::string text;
    std::optional<uint64_t> want;
  } rows[] = {
      {R"({"jsonrpc":"2.0","method":"display.ack","params":{"n":7}})", 7},
      {R"({"method":"display.ack","params":{"n":0}})", 0},
      {R"({"method": "display.ack", "params": {"n": 3.0}})", 3},
      {R"({"method":"display.ack","params":{"n":18446744073709551615}})", UINT64_MAX},
      {R"({"jsonrpc":"2.0","id":1,"method":"display.ack","params":{"n":7}})", std::nullopt},  // a request
      {R"({"id":null,"method":"display.ack","params":{"n":7}})", std::nullopt},
      {R"({"method":"display.ack","params":{"n":-1}})", std::nullopt},
      {R"({"method":"display.ack","params":{"n":1.5}})", std::nullopt},
      {R"({"method":"display.ack","params":{"n":"7"}})", std::nullopt},
      {R"({"method":"display.ack","params":{}})", std::nullopt},
      {R"({"method":"display.ack","params":[7]})", std::nullopt},
      {R"({"method":"display.ping","params":{"n":7,"x":"display.ack"}})", std::nullopt},
      {R"({"method":"display.ack","params":{"n":7})", std::nullopt},  // not JSON
      {R"(["display.ack"])", std::nullopt},
      {R"({"method":"display\u002eack","params":{"n":7}})", std::nullopt},  // the quoted name isn't in it
  };
  for (const auto& r : rows) EXPECT_EQ(ack_of(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace kvt::displays
