// The recorder against the one-port test host (archive and hub together, plain or TLS): a
// session of the local archive with its car data recorded and replayed, the hub's pacing, the
// record loop's state machine over synthetic scripts on a fast clock, and the message cap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "archive/archive_server.h"
#include "feed/archive.h"
#include "feed/decode.h"
#include "feed/recorder.h"
#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "hub/feed_host.h"
#include "hub/hub_server.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::recorder {
namespace {

using testing::FeedHost;
using testing::HubOptions;
using testing::HubScript;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

fs::path archive_root() {
  const char* root = std::getenv("KVT_TEST_ARCHIVE");
  return root ? fs::path(root) : fs::path();
}

std::string compact(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_ASCII); }

size_t count_lines(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

std::string feed(std::string_view topic, std::string_view data) {
  return R"({"type":1,"target":"feed","arguments":[")" + std::string(topic) + "\"," + std::string(data) + "]}\x1e";
}

// "kind:topic" of every line of a recording.
std::vector<std::string> kinds(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) {
    auto v = json::parse(l);
    EXPECT_TRUE(v) << l;
    if (v) out.push_back(v->find("kind")->as_str() + ":" + v->find("topic")->as_str());
  }
  return out;
}

// The Mexico City Qualifying played by the hub behind the archive's TLS port: snapshot of
// SessionInfo and DriverList, then Heartbeat, TimingData, CarData.z and Position.z as the
// archive's streams hold them. A replay of the recording has the car data, whose final states
// equal the archive's keyframes (made by build_archive.py's own merge and encoding).
TEST(HostRecord, ArchiveSessionWithCarDataReplays) {
  const fs::path session = archive_root() / MEXICO_Q;
  ASSERT_TRUE(fs::exists(session / "CarData.z.jsonStream")) << session;
  const std::vector<std::string> feeds{"Heartbeat", "TimingData", "CarData.z", "Position.z"};
  HubScript script = testing::session_script(session, {"SessionInfo", "DriverList"}, feeds, 20);
  FeedHost host(HubOptions{.scripts = {script}, .subscribe_topics = live_topics()}, {.tls = true});

  testing::TempDir dir;
  RecordOptions o;
  o.token = [] { return Result<std::string>("tok"); };
  o.out = dir.path() / "mexico.jsonl";
  o.idle_s = 0.5;
  o.connect.base_url = host.base_url();
  o.connect.ca_file = host.ca_file().string();
  std::vector<std::string> log;
  o.log = [&](const std::string& l) { log.push_back(l); };
  ASSERT_TRUE(record(o));
  EXPECT_TRUE(host.hub().log().problems.empty()) << host.hub().log().problems.front();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "Disconnected (connection closed); reconnecting in 1s");

  size_t stream_lines = 2;  // the snapshot's
  for (const auto& t : feeds) stream_lines += count_lines(session / (t + ".jsonStream"));
  EXPECT_EQ(count_lines(o.out), stream_lines);

  auto source = replay::recording(o.out);
  ASSERT_TRUE(source);
  replay::State state;
  int64_t last_car_t = -1;
  while (auto item = (*source)->next()) {
    ASSERT_TRUE(*item) << item->error().message();
    if ((*item)->topic == "CarData") last_car_t = (*item)->t;
    state.apply(**item);
  }
  EXPECT_EQ(state.count("CarData"), count_lines(session / "CarData.z.jsonStream"));
  EXPECT_EQ(state.count("Position"), count_lines(session / "Position.z.jsonStream"));
  for (const char* topic : {"CarData.z", "Position.z"}) {
    auto keyframe = json::parse(testing::read_file(session / (std::string(topic) + ".json")));
    ASSERT_TRUE(keyframe) << topic;
    auto want = decode::decoded(topic, *keyframe);
    ASSERT_TRUE(want) << topic;
    const json::Value* got = state.get(topic);
    ASSERT_TRUE(got) << topic;
    EXPECT_EQ(compact(*got), compact(*want)) << topic;
  }
  // Session time comes from the feed's time stamps: the last car-data message's stream offset
  // (01:18:42.969 in the file) less the moment between making the script and the first line.
  std::ifstream car(session / "CarData.z.jsonStream");
  std::string last;
  for (std::string l; std::getline(car, l);) last = l;
  const int64_t offset = ((std::stoll(last.substr(0, 2)) * 60 + std::stoll(last.substr(3, 2))) * 60 +
                          std::stoll(last.substr(6, 2))) * 1000 + std::stoll(last.substr(9, 3));
  EXPECT_LE(last_car_t, offset);
  EXPECT_GT(last_car_t, offset - 15000);
}

// The same port serves the archive's files and the hub.
TEST(Host, OnePortServesArchiveAndHub) {
  FeedHost host(HubOptions{});
  ::setenv("KVT_FEED_URL", host.base_url().c_str(), 1);
  archive::Archive a(std::nullopt, 10);
  auto status = a.streaming_status();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "Offline");
  ConnectOptions o;
  o.base_url = host.base_url();
  auto n = negotiate("tok", o);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->cookie, host.hub().cookie());
  const auto requests = host.archive().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/static/StreamingStatus.json");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "OPTIONS /signalrcore/negotiate");
  EXPECT_EQ(host.hub().log().requests.back(), "POST /signalrcore/negotiate?negotiateVersion=1");
  ::unsetenv("KVT_FEED_URL");
}

// Scripts with times are played at N times real time; without a speed, at once.
TEST(Hub, PacesScriptsAtNTimesRealTime) {
  struct Row {
    const char* name;
    double speed;
    double second_ms, last_ms, max_ms;  // least time to the second and last messages; most to the last
  } rows[] = {{"10x real time: 4 s of session in 400 ms", 10, 200, 400, 3000},
              {"as fast as possible", 0, 0, 0, 2000}};
  for (const Row& r : rows) {
    HubScript script{.snapshot = R"({"Heartbeat":{}})",
                     .messages = {feed("A", "{}"), feed("B", "{}"), feed("C", "{}")},
                     .start_ms = 60000,
                     .times_ms = {60000, 62000, 64000}};
    FeedHost host(HubOptions{.scripts = {script}, .speed = r.speed});
    ConnectOptions o;
    o.base_url = host.base_url();
    o.read_timeout = std::chrono::milliseconds(5000);
    // Before the hub can start its clock: each arrival is no sooner than its due time after this.
    const Clock::time_point before = Clock::now();
    auto conn = open([] { return Result<std::string>("tok"); }, {"Heartbeat"}, o);
    ASSERT_TRUE(conn) << r.name << ": " << conn.error().message();
    std::vector<Clock::time_point> at;
    while (at.size() < 4) {
      auto got = (*conn)->read();
      ASSERT_TRUE(got) << r.name << ": " << got.error().message();
      for (size_t i = 0; i < got->size(); ++i) at.push_back(Clock::now());
    }
    const auto ms = [&](size_t i) { return std::chrono::duration<double, std::milli>(at[i] - before).count(); };
    EXPECT_GE(ms(2), r.second_ms) << r.name;
    EXPECT_GE(ms(3), r.last_ms) << r.name;
    EXPECT_LE(ms(3), r.max_ms) << r.name;
  }
}

// The loop's clock runs `scale` times faster than real time, so its 60-second rules take
// tenths of a second against the real hub.
Timer fast_timer(double scale) {
  return Timer{[scale] {
                 return scale * std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
               },
               [scale](double s) {
                 if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s / scale));
               }};
}

// What the feed lacks, played by the hub: a move to another session, the snapshot of a finished
// session, SessionStatus "Ends" and silence, each with the record loop's outcome.
TEST(HostRecord, SyntheticScriptsDriveTheStateMachine) {
  const std::string live_a = R"({"SessionInfo":{"Path":"2024/a/","SessionStatus":"Started"},"Heartbeat":{"Utc":"x"}})";
  const std::string live_b = R"({"TimingData":{},"SessionInfo":{"Path":"2024/b/"}})";
  const std::string over = R"({"SessionInfo":{"Path":"2024/a/b/","ArchiveStatus":{"Status":"Complete"}}})";
  struct Row {
    const char* name;
    std::vector<HubScript> scripts;
    int tokens;  // then the token source says not signed in
    double idle_s;
    bool signed_out;  // the call ends with the token error, else with success
    std::vector<std::string> logged;
    const char* last_log;  // nullptr: not checked
    std::vector<std::string> lines;
    int connections;
    double min_s;  // fast-clock seconds the call must last at least
  } rows[] = {
      {"session switch",
       {HubScript{.snapshot = live_a,
                  .messages = {feed("Heartbeat", "{}"), feed("SessionInfo", R"({"Path":"2024/b/"})") +
                                                            feed("Heartbeat", R"({"dropped":1})")}},
        HubScript{.snapshot = live_b, .messages = {feed("Heartbeat", "{}")}, .hold_open = true}},
       99, 100, false,
       {"New session 2024/b: subscribing again for its snapshot."},
       "No data for 100s, stopping.",
       {"snapshot:SessionInfo", "snapshot:Heartbeat", "feed:Heartbeat", "feed:SessionInfo", "snapshot:SessionInfo",
        "snapshot:TimingData", "feed:Heartbeat"},
       2, 100},
      {"finished session",
       {HubScript{.snapshot = over, .hold_open = true}, HubScript{.snapshot = over, .hold_open = true}},
       2, 10, true,
       {"The feed is on 2024/a/b, which is over: waiting for the next session.",
        "Still the last session's snapshot: waiting for the next."},
       nullptr,
       {"snapshot:SessionInfo"},
       2, 120},
      {"session ends",
       {HubScript{.snapshot = live_a, .messages = {feed("SessionStatus", R"({"Status":"Ends"})")}, .hold_open = true}},
       99, 1e6, false,
       {},
       "The session has ended: stopping.",
       {"snapshot:SessionInfo", "snapshot:Heartbeat", "feed:SessionStatus"},
       1, 60},
      {"silence",
       {HubScript{.snapshot = live_a, .hold_open = true}},
       99, 20, false,
       {},
       "No data for 20s, stopping.",
       {"snapshot:SessionInfo", "snapshot:Heartbeat"},
       1, 20},
  };
  for (const Row& r : rows) {
    FeedHost host(HubOptions{.scripts = r.scripts});
    testing::TempDir dir;
    int tokens = 0;
    std::vector<std::string> log;
    RecordOptions o;
    o.token = [&]() -> Result<std::string> {
      if (tokens++ >= r.tokens) return fail("not signed in", Error::Kind::TokenNotSignedIn);
      return "tok";
    };
    o.out = dir.path() / "s.jsonl";
    o.idle_s = r.idle_s;
    o.connect.base_url = host.base_url();
    o.connect.read_timeout = std::chrono::milliseconds(200);  // 20 s on the loop's clock
    o.timer = fast_timer(100);
    o.log = [&](const std::string& l) { log.push_back(l); };
    const double start = o.timer.now();
    auto result = record(o);
    const double lasted = o.timer.now() - start;
    if (r.signed_out) {
      ASSERT_FALSE(result) << r.name;
      EXPECT_EQ(result.error().kind(), Error::Kind::TokenNotSignedIn) << r.name;
    } else {
      EXPECT_TRUE(result) << r.name << ": " << result.error().message();
    }
    for (const auto& l : r.logged) EXPECT_NE(std::find(log.begin(), log.end(), l), log.end()) << r.name << ": " << l;
    if (r.last_log) { EXPECT_EQ(log.back(), r.last_log) << r.name; }
    EXPECT_EQ(kinds(o.out), r.lines) << r.name;
    EXPECT_EQ(host.hub().log().connections, r.connections) << r.name;
    EXPECT_TRUE(host.hub().log().problems.empty()) << r.name;
    EXPECT_GE(lasted, r.min_s) << r.name;
  }
}

// A message longer than the cap ends the attempt like any other read failure; a message of
// exactly the cap is still read, and every line written before stays.
TEST(HostRecord, OversizedMessageEndsTheAttempt) {
  EXPECT_EQ(MAX_MESSAGE_BYTES, 268435456u);  // 256 MiB
  EXPECT_EQ(ConnectOptions{}.max_message, MAX_MESSAGE_BYTES);
  constexpr size_t CAP = 65536;
  // A feed message of exactly `bytes` bytes on the wire, U+001E included.
  auto sized = [](std::string_view topic, size_t bytes) {
    const std::string head = R"({"type":1,"target":"feed","arguments":[")" + std::string(topic) + "\",\"";
    const std::string tail = "\"]}\x1e";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  HubScript script{.snapshot = R"({"Heartbeat":{}})",
                   // Unknown record types around the first feed message are ignored.
                   .messages = {std::string("{\"type\":2,\"item\":1}\x1e{\"type\":99}\x1e") +
                                    feed("TimingData", R"({"a":1})") + "{\"type\":4}\x1e",
                                sized("AtCap", CAP), sized("OverCap", CAP + 1),
                                feed("Never", "{}")}};
  ASSERT_EQ(script.messages[1].size(), CAP);
  FeedHost host(HubOptions{.scripts = {script}});
  testing::TempDir dir;
  std::vector<std::string> log;
  RecordOptions o;
  o.token = [] { return Result<std::string>("tok"); };
  o.out = dir.path() / "cap.jsonl";
  o.idle_s = 0.5;
  o.connect.base_url = host.base_url();
  o.connect.max_message = CAP;
  o.log = [&](const std::string& l) { log.push_back(l); };
  ASSERT_TRUE(record(o));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "Disconnected (WebSocket message longer than 65536 bytes); reconnecting in 1s");
  EXPECT_EQ(kinds(o.out), (std::vector<std::string>{"snapshot:Heartbeat", "feed:TimingData", "feed:AtCap"}));
  const std::string text = testing::read_file(o.out);
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace kvt::recorder
