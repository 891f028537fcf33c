// Live runs over the 2025 Mexico City Qualifying pulled from the local archive: through a real
// WebSocket client at speed 50 (every event, pause, speed, the state readers and a closing
// socket), and on a server state without sockets for the skips ahead.
#include <gtest/gtest.h>

#include <map>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "live_rig.h"
#include "raw_ws.h"
#include "service/live_grid.h"
#include "service/server.h"

namespace kvt::service {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::compact;
using testing::count;
using testing::Note;
using testing::parse_or_null;
using testing::Rig;

constexpr const char* TOKEN = "live-test-token";
const std::string MEXICO = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

// A WebSocket client that keeps replies by id and notifications in arrival order.
class WireClient {
 public:
  explicit WireClient(uint16_t port) : raw_(port) {
    EXPECT_TRUE(raw_.upgrade(std::string("/?token=") + TOKEN).starts_with("HTTP/1.1 101"));
  }
  // Sends a request and reads until its reply; notifications on the way are kept.
  json::Value call(std::string_view method, std::string_view params = "{}") {
    const int id = ++id_;
    std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                      R"(","params":)" + std::string(params) + "}";
    EXPECT_TRUE(raw_.send(testing::frame(testing::TEXT, req)));
    for (;;) {
      auto m = raw_.message(30s);
      if (!m) {
        ADD_FAILURE() << "no reply to " << method;
        return json::null();
      }
      auto v = parse_or_null(*m);
      if (const json::Value* rid = v.find("id"); rid && !rid->is_null()) {
        EXPECT_EQ(rid->as_u64(), static_cast<uint64_t>(id));
        const json::Value* r = v.find("result");
        return r ? *r : *v.find("error");
      }
      keep(v);
    }
  }
  // Reads notifications for `d`, or until one named `last` arrives.
  void read_for(std::chrono::milliseconds d, std::string_view last = "") {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto m = raw_.message(std::max(left, 1ms));
      if (!m) return;
      keep(parse_or_null(*m));
      if (!last.empty() && notes.back().method == last) return;
    }
  }
  std::vector<Note> notes;

 private:
  void keep(const json::Value& v) {
    notes.push_back({v.find("method")->as_str(), *v.find("params"), std::chrono::steady_clock::now()});
  }
  testing::RawClient raw_;
  int id_ = 0;
};

std::vector<Note> since(const std::vector<Note>& all, size_t from) { return {all.begin() + from, all.end()}; }

TEST(LiveServe, MexicoCityQualifyingThroughAWebSocketClient) {
  auto& pulled = kvt::testing::PulledSession::get();
  Rig rig(pulled.root.path());
  auto listener = Listener::bind(0);
  ASSERT_TRUE(listener) << listener.error().message();
  (*listener)->start(rig.svc, TOKEN);
  WireClient client((*listener)->port());
  client.call("subscribe", "{}");

  auto started = client.call("live.start", R"({"source":")" + MEXICO + R"(","speed":50})");
  ASSERT_TRUE(started.find("running")) << compact(started);
  // Nothing of the run came before its reply.
  EXPECT_EQ(client.notes.size(), 0u);
  const uint64_t run = started.find("run")->as_u64();

  client.read_for(6s);
  const auto played = client.notes;
  for (const char* kind : {"drivers", "timing", "car_data", "positions"})
    EXPECT_GT(count(played, kind), 0u) << kind;
  // "timing" at most twice a second, besides urgent changes: a generous bound for a loaded
  // machine, where arrivals bunch up.
  EXPECT_LE(count(played, "timing"), 6000u / 500u + 8u);
  for (const auto& n : played) EXPECT_EQ(n.params.find("run")->as_u64(), run) << n.method;

  // Paused: nothing paced goes out once what was due has drained.
  auto paused = client.call("live.pause", R"({"paused":true})");
  EXPECT_TRUE(paused.find("paused")->as_bool()) << compact(paused);
  client.read_for(300ms);
  const size_t at_pause = client.notes.size();
  client.read_for(1200ms);
  EXPECT_EQ(count(since(client.notes, at_pause), "car_data"), 0u);
  EXPECT_EQ(count(since(client.notes, at_pause), "positions"), 0u);
  EXPECT_FALSE(client.call("live.pause", R"({"paused":false})").find("paused")->as_bool());

  // As fast as it goes, to the end.
  EXPECT_TRUE(client.call("live.speed", R"({"speed":null})").find("speed")->is_null());
  client.read_for(240s, "live_ended");
  ASSERT_EQ(client.notes.back().method, "live_ended");
  const json::Value& ended = client.notes.back().params;
  EXPECT_EQ(ended.find("ended")->as_str(), "end") << compact(ended);
  EXPECT_EQ(ended.find("meeting")->as_str(), "Mexico City Grand Prix");
  EXPECT_EQ(ended.find("session")->as_str(), "Qualifying");
  EXPECT_FALSE(ended.find("running")->as_bool());

  // One "metrics_updated" per new highest lap, then the final one.
  int64_t top_lap = 0;
  std::vector<int64_t> tick_laps;
  size_t finals = 0;
  const json::Value* last_timing = nullptr;
  for (const auto& n : client.notes) {
    if (n.method == "lap_completed") top_lap = std::max<int64_t>(top_lap, n.params.find("lap")->as_u64());
    if (n.method == "timing") last_timing = &n.params;
    if (n.method != "metrics_updated") continue;
    if (n.params.find("final")->as_bool()) {
      ++finals;
      continue;
    }
    EXPECT_EQ(finals, 0u) << "a tick after the final one";
    tick_laps.push_back(n.params.find("lap")->as_u64());
  }
  EXPECT_EQ(finals, 1u);
  ASSERT_FALSE(tick_laps.empty());
  for (size_t i = 1; i < tick_laps.size(); ++i) EXPECT_LT(tick_laps[i - 1], tick_laps[i]);
  EXPECT_EQ(tick_laps.back(), top_lap);
  EXPECT_EQ(ended.find("ticks")->as_u64(), tick_laps.size() + 1);
  EXPECT_EQ(ended.find("laps_completed")->as_u64(), count(client.notes, "lap_completed"));

  // The state readers answer from what the run sent.
  ASSERT_NE(last_timing, nullptr);
  EXPECT_EQ(compact(client.call("live.timing")), compact(*last_timing));
  auto laps = client.call("live.laps");
  EXPECT_EQ(laps.find("laps")->as_arr().size(), count(client.notes, "lap_completed"));
  auto control = client.call("live.control");
  EXPECT_FALSE(control.find("messages")->as_arr().empty());
  EXPECT_TRUE(control.find("start")->is_int()) << compact(control);
  EXPECT_EQ(control.find("gmt_offset")->as_str(), "-06:00:00");
  EXPECT_GT(client.call("live.drivers").find("drivers")->as_arr().size(), 10u);
  auto metrics = client.call("live.metrics", R"({"level":"session"})");
  EXPECT_TRUE(metrics.find("final")->as_bool()) << compact(metrics);
  EXPECT_EQ(metrics.find("rows")->as_arr()[0].find("max_lap")->as_u64(), static_cast<uint64_t>(top_lap));
}

// The engine's own live graph behind the run, as `serve` sets it up: one tick per new highest
// lap, then the final one, each with the nine output levels.
TEST(LiveServe, TheEnginesLiveGraphTicksOncePerLeaderLap) {
  auto& pulled = kvt::testing::PulledSession::get();
  Rig rig(pulled.root.path(), grid_graph());
  auto listener = Listener::bind(0);
  ASSERT_TRUE(listener) << listener.error().message();
  (*listener)->start(rig.svc, TOKEN);
  WireClient client((*listener)->port());
  client.call("subscribe", "{}");
  auto started = client.call("live.start", R"({"source":")" + MEXICO + R"(","speed":null})");
  ASSERT_TRUE(started.find("running")) << compact(started);
  client.read_for(240s, "live_ended");
  ASSERT_EQ(client.notes.back().method, "live_ended");
  EXPECT_EQ(client.notes.back().params.find("ended")->as_str(), "end") << compact(client.notes.back().params);

  int64_t top_lap = 0;
  std::vector<int64_t> tick_laps;
  size_t finals = 0;
  for (const auto& n : client.notes) {
    if (n.method == "lap_completed") top_lap = std::max<int64_t>(top_lap, n.params.find("lap")->as_u64());
    if (n.method != "metrics_updated") continue;
    EXPECT_EQ(n.params.find("rows")->as_obj().size(), 9u) << compact(n.params);
    if (n.params.find("final")->as_bool()) {
      ++finals;
      continue;
    }
    tick_laps.push_back(n.params.find("lap")->as_u64());
  }
  EXPECT_EQ(finals, 1u);
  ASSERT_FALSE(tick_laps.empty());
  for (size_t i = 1; i < tick_laps.size(); ++i) EXPECT_LT(tick_laps[i - 1], tick_laps[i]);
  EXPECT_EQ(tick_laps.back(), top_lap);
  auto metrics = client.call("live.metrics", R"({"level":"driver"})");
  EXPECT_TRUE(metrics.find("final")->as_bool()) << compact(metrics);
  // Until the packs declare the row nodes, the driver level has its columns and no rows.
  EXPECT_EQ(metrics.find("columns")->as_arr().size(), 181u);
}

TEST(LiveServe, ClosingTheSocketStopsTheRun) {
  auto& pulled = kvt::testing::PulledSession::get();
  Rig rig(pulled.root.path());
  auto listener = Listener::bind(0);
  ASSERT_TRUE(listener);
  (*listener)->start(rig.svc, TOKEN);
  std::shared_ptr<LiveRun> run;
  {
    WireClient client((*listener)->port());
    client.call("subscribe", "{}");
    ASSERT_TRUE(client.call("live.start", R"({"source":")" + MEXICO + R"(","speed":50})").find("running"));
    client.read_for(1s);
    std::lock_guard lock(rig.svc->runs_mu);
    ASSERT_EQ(rig.svc->runs.size(), 1u);
    run = rig.svc->runs.begin()->second;
  }
  const auto closed = std::chrono::steady_clock::now();
  while (run->is_running() && std::chrono::steady_clock::now() - closed < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(run->is_running());
  EXPECT_EQ(run->status().find("ended")->as_str(), "stopped");
}

// Where the first "timing" is, and what came before it.
struct Split {
  size_t first_timing;
  std::map<std::string, size_t> before;
};
Split split(const std::vector<Note>& notes) {
  Split s{notes.size(), {}};
  for (size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].method == "timing") {
      s.first_timing = i;
      break;
    }
    ++s.before[notes[i].method];
  }
  return s;
}

TEST(LiveServe, SkipsBeyondTheEndAndIntoTheMiddle) {
  auto& pulled = kvt::testing::PulledSession::get();
  Rig rig(pulled.root.path());

  auto beyond = rig.client();
  ASSERT_TRUE(rig.call(beyond.id, "live.start", R"({"source":")" + MEXICO + R"(","skip_to":100000000000})"));
  auto all = collect(beyond, "live_ended", 240s);
  ASSERT_EQ(all.back().method, "live_ended");
  EXPECT_EQ(all.back().params.find("ended")->as_str(), "end");
  // Only the final "timing" of the end goes out; no car data or positions at all.
  EXPECT_EQ(count(all, "timing"), 1u);
  EXPECT_EQ(count(all, "car_data"), 0u);
  EXPECT_EQ(count(all, "positions"), 0u);
  EXPECT_GT(count(all, "drivers"), 0u);
  EXPECT_GT(count(all, "lap_completed"), 10u);
  // The held tick never runs (the skip never ends); the close reports the final one.
  ASSERT_EQ(count(all, "metrics_updated"), 1u);
  const size_t laps_in_session = count(all, "lap_completed");

  // Into the middle: 40 minutes of stream time.
  auto middle = rig.client();
  ASSERT_TRUE(rig.call(middle.id, "live.start", R"({"source":")" + MEXICO + R"(","skip_to":2400000})"));
  auto notes = collect(middle, "live_ended", 240s);
  ASSERT_EQ(notes.back().method, "live_ended");
  EXPECT_EQ(notes.back().params.find("ended")->as_str(), "end");
  Split s = split(notes);
  ASSERT_LT(s.first_timing, notes.size());
  ASSERT_GE(s.first_timing, 1u);
  EXPECT_EQ(notes[s.first_timing - 1].method, "drivers");
  EXPECT_EQ(s.before["car_data"], 0u);
  EXPECT_EQ(s.before["positions"], 0u);
  EXPECT_GT(s.before["lap_completed"], 0u) << "the skip covers laps";
  EXPECT_LT(s.before["lap_completed"], laps_in_session);
  EXPECT_LE(s.before["metrics_updated"], 1u);
  EXPECT_EQ(s.before["metrics_updated"], 1u) << "a lap was completed while skipping, so a tick was held";
  EXPECT_EQ(notes[s.first_timing - 2].method, "metrics_updated");
  EXPECT_EQ(count(notes, "lap_completed"), laps_in_session);
}

}  // namespace
}  // namespace kvt::service
