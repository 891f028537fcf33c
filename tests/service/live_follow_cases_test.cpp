// Following a growing recording, case by case: snapshot blocks, partial lines, the quiet catch-up,
// provisional ticks, stopping and which error a run ends with. The file grows only when the
// follower polls (a scripted clock), and each step can cut the events seen so far into a phase.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "follow_script.h"

namespace kvt::service::testing {
namespace {

using namespace std::chrono_literals;

const std::string QUALI = R"({"Path":"2024/a/q/","Type":"Qualifying","Name":"Qualifying"})";

// One followed file; the events arrive in phases cut by `mark` (called from a step).
struct Follow {
  explicit Follow(MakeGraph graph = fake_graph()) : rig(std::nullopt, std::move(graph), &clock, &stats) {}

  ScriptClock clock;
  FollowQueueStats stats;  // written by the reader: read it in a step
  Rig rig;
  fs::path file = rig.root() / "rec.jsonl";
  FakeClient client = rig.client();
  std::shared_ptr<LiveRun> run;
  std::vector<std::vector<Note>> phases;

  // Starts following a file that holds `start`.
  void start(const std::string& start) {
    kvt::testing::write_file(file, start);
    auto r = rig.call(client.id, "live.start", R"({"source":")" + file.string() + R"(","follow":true})");
    ASSERT_TRUE(r) << shown(r);
    std::lock_guard lock(rig.svc->runs_mu);
    run = rig.svc->runs.at(client.id);
  }
  // The events so far become the next phase.
  void mark() {
    std::vector<Note> phase;
    for (const auto& t : client.box->take()) {
      auto v = parse_or_null(*t);
      phase.push_back({v.find("method")->as_str(), *v.find("params"), std::chrono::steady_clock::now()});
    }
    phases.push_back(std::move(phase));
  }
  // Waits for the run's end; the rest of the events become the last phase. The status of the
  // ended run is returned.
  json::Value finish() {
    EXPECT_TRUE(run->join(60s));
    phases.push_back(collect(client, "live_ended", 10s));
    const auto& last = phases.back();
    EXPECT_FALSE(last.empty());
    return last.empty() ? json::null() : last.back().params;
  }
  std::vector<Note> all() const {
    std::vector<Note> out;
    for (const auto& p : phases) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

std::string text(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->is_str() ? m->as_str() : "";
}
int64_t integer(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_int()) return -1;
  return m->type() == json::Type::I64 ? m->as_i64() : static_cast<int64_t>(m->as_u64());
}
bool flag(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}
std::vector<std::string> methods(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.method);
  return out;
}

// Snapshot lines before their block's SessionInfo wait for it, then reach the new screen in file
// order (the later DriverList snapshot replaces the earlier); the first feed line after a block
// makes the graph report the laps the snapshots show as "lap_completed" with "before_join". A
// reconnection's block later reports only the laps added since.
TEST(FollowCases, SnapshotBlocksAndTheLapsBeforeThem) {
  Follow f;
  f.clock.steps = {[&] {
    append(f.file, rec(40, "snapshot", "DriverList", R"({"44":{"Tla":"NEW"}})") +
                       rec(40, "snapshot", "TimingData", R"({"Lines":{"44":{"NumberOfLaps":6}}})") +
                       rec(40, "snapshot", "SessionInfo", QUALI) + rec(41, "feed", "Heartbeat", "{}"));
  }};
  f.start(rec(0, "snapshot", "DriverList", R"({"44":{"Tla":"OLD"}})") +
          rec(0, "snapshot", "DriverList", R"({"44":{"Tla":"HAM"}})") +
          rec(0, "snapshot", "TimingData", R"({"Lines":{"44":{"NumberOfLaps":4}}})") +
          rec(0, "snapshot", "SessionInfo", QUALI) + rec(1, "feed", "Heartbeat", "{}"));
  const json::Value status = f.finish();
  EXPECT_EQ(text(status, "ended"), "end") << compact(status);

  std::vector<std::string> drivers, laps;
  for (const auto& n : f.all()) {
    if (n.method == "drivers") {
      EXPECT_EQ(text(n.params, "path"), "2024/a/q") << compact(n.params);
      drivers.push_back(compact(n.params));
    }
    if (n.method == "lap_completed") {
      EXPECT_EQ(text(n.params, "path"), "2024/a/q");
      laps.push_back(text(n.params, "tla") + ":" + std::to_string(integer(n.params, "lap")) + (flag(n.params, "before_join") ? "b" : ""));
    }
  }
  ASSERT_GE(drivers.size(), 2u);
  // Held in order: OLD, then HAM in place of it.
  EXPECT_NE(drivers[0].find("OLD"), std::string::npos) << drivers[0];
  EXPECT_NE(drivers[1].find("HAM"), std::string::npos) << drivers[1];
  EXPECT_EQ(drivers[1].find("OLD"), std::string::npos) << drivers[1];
  EXPECT_NE(drivers.back().find("NEW"), std::string::npos) << drivers.back();
  // Each block's count shows the lap just completed, which the graph's lap builder reports itself;
  // the laps before it come from the merged state ("b": before_join), each once.
  EXPECT_EQ(laps, (std::vector<std::string>{"HAM:1b", "HAM:2b", "HAM:3b", "HAM:4", "NEW:5b", "NEW:6"}));
}

// A line is read only once its newline has arrived.
TEST(FollowCases, APartialLineWaitsForItsNewline) {
  Follow f;
  const std::string line = rec(5, "feed", "DriverList", R"({"1":{"Tla":"VER"}})");
  f.clock.steps = {
      [&] { append(f.file, line.substr(0, line.size() / 2)); },
      [&] {},
      [&] {
        f.mark();
        append(f.file, line.substr(line.size() / 2));
      },
  };
  f.start(rec(0, "snapshot", "SessionInfo", QUALI) + rec(1, "feed", "Heartbeat", "{}"));
  const json::Value status = f.finish();
  EXPECT_EQ(text(status, "ended"), "end") << compact(status);
  ASSERT_EQ(f.phases.size(), 2u);
  for (const auto& n : f.phases[0]) EXPECT_EQ(compact(n.params).find("VER"), std::string::npos) << n.method;
  bool seen = false;
  for (const auto& n : f.phases[1]) seen |= n.method == "drivers" && compact(n.params).find("VER") != std::string::npos;
  EXPECT_TRUE(seen);
}

// While catching up no "car_data", "positions" or "timing" is sent, "drivers" is; at the end
// of the file one "drivers" and one forced "timing" follow; then the live lines send them all.
TEST(FollowCases, TheQuietCatchUp) {
  const std::string car = R"({"Entries":[{"Utc":"2024-05-01T12:00:02Z","Cars":{"1":{"Channels":{"0":11000,"2":280,"3":7,"4":100,"5":0}}}}]})";
  const std::string pos = R"({"Position":[{"Timestamp":"2024-05-01T12:00:02Z","Entries":{"1":{"X":10,"Y":20,"Z":30}}}]})";
  const std::string lines = R"({"Lines":{"1":{"Position":"1"}}})";
  Follow f;
  f.clock.steps = {[&] {
    f.mark();
    append(f.file, rec(20, "feed", "CarData", car) + rec(21, "feed", "Position", pos));
  }};
  f.start(rec(0, "snapshot", "SessionInfo", QUALI) + rec(1, "feed", "DriverList", R"({"1":{"Tla":"VER"}})") +
          rec(2, "feed", "CarData", car) + rec(3, "feed", "Position", pos) + rec(4, "feed", "TimingData", lines) +
          rec(5, "feed", "CarData", car));
  f.finish();
  ASSERT_EQ(f.phases.size(), 2u);
  const auto catch_up = methods(f.phases[0]);
  EXPECT_EQ(catch_up, (std::vector<std::string>{"drivers", "drivers", "timing"}));
  const auto live = methods(f.phases[1]);
  EXPECT_EQ(std::count(live.begin(), live.end(), "car_data"), 1);
  EXPECT_EQ(std::count(live.begin(), live.end(), "positions"), 1);
  for (const auto& n : f.phases[1])
    if (n.method == "car_data" || n.method == "positions") {
      EXPECT_GE(integer(n.params, "t"), 20000) << n.method;
    }
}

// A lap completed while catching up makes one held-back tick at the end of the file (at the feed
// time of the last line then, not of the lap). Outside a
// race the first message after that makes a provisional tick at once, then one each time the
// feed time is 300 000 ms or more past the last; a race makes none.
TEST(FollowCases, ProvisionalTicksOutsideARace) {
  struct Row {
    const char* type;
    std::vector<int64_t> provisional;  // feed ms
  } rows[] = {
      {"Practice", {20000, 320000, 630000}},
      {"Qualifying", {20000, 320000, 630000}},
      {"Race", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    Follow f;
    f.clock.steps = {[&] {
      append(f.file, rec(20, "feed", "Heartbeat", "{}") + rec(100, "feed", "Heartbeat", "{}") +
                         rec(319, "feed", "Heartbeat", "{}") + rec(320, "feed", "Heartbeat", "{}") +
                         rec(619, "feed", "Heartbeat", "{}"));
    },
                     [&] { append(f.file, rec(630, "feed", "Heartbeat", "{}")); }};
    f.start(rec(0, "snapshot", "SessionInfo",
                R"({"Path":"2024/a/s/","Name":"S","Type":")" + std::string(row.type) + R"("})") +
            rec(1, "feed", "TimingData", R"({"Lines":{"1":{"Position":"1"}}})") +
            rec(5, "feed", "TimingData", R"({"Lines":{"1":{"NumberOfLaps":1,"LastLapTime":{"Value":"1:38.791"}}}})") +
            rec(10, "feed", "Heartbeat", "{}"));
    f.finish();
    // The graph's events, in the order its thread sent them.
    std::vector<std::string> ticks;
    for (const auto& n : f.all())
      if (n.method == "metrics_updated")
        ticks.push_back(std::to_string(integer(n.params, "lap")) + "@" + std::to_string(integer(n.params, "t")) +
                        (flag(n.params, "provisional") ? " provisional" : "") + (flag(n.params, "final") ? " final" : ""));
    std::vector<std::string> expected{"1@10000"};
    for (int64_t t : row.provisional) expected.push_back("1@" + std::to_string(t) + " provisional");
    expected.push_back("1@630000 final");
    EXPECT_EQ(ticks, expected);
  }
}

// A stop ends the follow within the poll it arrives in: the clock moves no further.
TEST(FollowCases, AStopEndsTheFollowWithinOnePoll) {
  Follow f;
  replay::Clock::Instant stopped_at;
  f.clock.steps = {
      [&] { append(f.file, rec(2, "feed", "Heartbeat", "{}")); },
      [&] {
        f.run->request_stop();
        stopped_at = f.clock.now();
      },
  };
  f.start(rec(0, "snapshot", "SessionInfo", QUALI) + rec(1, "feed", "Heartbeat", "{}"));
  const json::Value status = f.finish();
  EXPECT_EQ(text(status, "ended"), "stopped") << compact(status);
  EXPECT_EQ(f.clock.now(), stopped_at);
  EXPECT_EQ(stopped_at - replay::Clock::Instant{}, 500ms);
}

// Which error a run ends with when its graph thread fails: the graph's own error when the reader
// never sends to it again, a panic always.
TEST(FollowCases, WhichErrorWinsAtTheJoin) {
  struct Row {
    const char* name;
    bool panics;
    const char* error;
  } rows[] = {
      {"the graph fails after the stop", false, "no graph"},
      {"the graph panics after the stop", true, "panic: boom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The graph maker holds on until the reader has gone quiet and the run is stopped, so the
    // reader's sends all succeed.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    const bool panics = row.panics;
    Follow f([entered, release, panics](const std::string&,
                                        const std::optional<fs::path>&) -> Result<std::unique_ptr<LiveGraph>> {
      entered->store(true);
      while (!release->load()) std::this_thread::sleep_for(1ms);
      if (panics) throw std::runtime_error("boom");
      return std::unexpected(Error("no graph"));
    });
    f.clock.steps = {[&] {
      while (!entered->load()) std::this_thread::sleep_for(1ms);
      f.run->request_stop();
      release->store(true);
    }};
    f.start(rec(0, "snapshot", "SessionInfo", QUALI) + rec(1, "feed", "Heartbeat", "{}"));
    const json::Value status = f.finish();
    EXPECT_EQ(text(status, "ended"), "error") << compact(status);
    EXPECT_EQ(text(status, "error"), row.error) << compact(status);
  }
}

// The stand-in graph, held up at a gate: while the gate is closed its next message waits for it
// to open, at most `limit_ms`, and then opens it. With `open_when_queued` set it also opens once
// the reader's queue has held that many messages, so that a slow machine cannot open it early.
struct Gate {
  std::atomic<bool> closed{true};
  std::atomic<int> limit_ms{300};
  const FollowQueueStats* stats = nullptr;
  std::atomic<size_t> open_when_queued{0};
  bool queued_enough() const {
    const size_t n = open_when_queued;
    return stats && n > 0 && stats->peak_items.load() >= n;
  }
};
class GatedGraph : public FakeGraph {
 public:
  explicit GatedGraph(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Result<std::optional<GraphTick>> feed(const replay::Delta& d) override {
    if (gate_->closed) {
      for (int i = 0; gate_->closed && !gate_->queued_enough() && i < gate_->limit_ms; ++i)
        std::this_thread::sleep_for(1ms);
      gate_->closed = false;
    }
    return FakeGraph::feed(d);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

std::string heartbeats(int64_t from_s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += rec(from_s, "feed", "Heartbeat", "{}");
  return out;
}

// While catching up the reader waits for a slow graph once 4096 messages are queued; once
// live it never waits: a graph held up until the reader has read everything does not stop it.
// The gate opens on what the queue held, not on a time, so that a loaded machine cannot pass
// or fail it by its speed (the time limits only end a run that would otherwise hang).
TEST(FollowCases, TheQueueIsBoundedOnlyWhileCatchingUp) {
  auto gate = std::make_shared<Gate>();
  gate->limit_ms = 60000;
  Follow f([gate](const std::string&, const std::optional<fs::path>&) -> Result<std::unique_ptr<LiveGraph>> {
    return std::make_unique<GatedGraph>(gate);
  });
  gate->stats = &f.stats;
  gate->open_when_queued = 4096;
  size_t caught_up_peak = 0, live_peak = 0;
  bool held_while_reading = false;
  f.clock.steps = {
      [&] {
        caught_up_peak = f.stats.peak_items;
        gate->open_when_queued = 0;
        gate->limit_ms = 60000;
        gate->closed = true;
        append(f.file, heartbeats(20, 6000));
      },
      [&] {
        live_peak = f.stats.peak_items;
        held_while_reading = gate->closed;
        gate->closed = false;
      },
  };
  f.start(rec(0, "snapshot", "SessionInfo", QUALI) + heartbeats(1, 10000));
  const json::Value status = f.finish();
  EXPECT_EQ(text(status, "ended"), "end") << compact(status);
  EXPECT_LE(caught_up_peak, 4096u);
  EXPECT_GE(caught_up_peak, 4000u);
  EXPECT_TRUE(held_while_reading);
  EXPECT_GE(live_peak, 5990u);  // the graph holds the first of them
}

// The graph thread can be a session behind the reader: a lap of the practice reported after the
// reader has begun the qualifying still carries the practice's path.
TEST(FollowCases, AGraphBehindTheReaderReportsItsOwnSession) {
  auto gate = std::make_shared<Gate>();
  gate->closed = false;
  Follow f([gate](const std::string&, const std::optional<fs::path>&) -> Result<std::unique_ptr<LiveGraph>> {
    return std::make_unique<GatedGraph>(gate);
  });
  f.clock.steps = {
      [&] {
        gate->limit_ms = 5000;
        gate->closed = true;
        append(f.file, rec(8, "feed", "TimingData", R"({"Lines":{"1":{"NumberOfLaps":1,"LastLapTime":{"Value":"1:38.791"}}}})") +
                           rec(10, "feed", "TimingData", R"({"Lines":{"1":{"Position":"1"}}})") +
                           rec(11, "feed", "SessionInfo", QUALI) + rec(12, "feed", "Heartbeat", "{}"));
      },
      [&] { gate->closed = false; },
  };
  f.start(rec(0, "snapshot", "SessionInfo", R"({"Path":"2024/a/p3/","Type":"Practice","Name":"Practice 3"})") +
          rec(1, "feed", "TimingData", R"({"Lines":{"1":{"Position":"1"}}})"));
  const json::Value status = f.finish();
  EXPECT_EQ(text(status, "path"), "2024/a/q") << compact(status);
  std::vector<std::string> seen;
  for (const auto& n : f.all())
    if (n.method == "lap_completed" || n.method == "metrics_updated")
      seen.push_back(n.method + " " + text(n.params, "path") + (flag(n.params, "final") ? " final" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"lap_completed 2024/a/p3", "metrics_updated 2024/a/p3",
                                            "metrics_updated 2024/a/q final"}));
}

}  // namespace
}  // namespace kvt::service::testing
