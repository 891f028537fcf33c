// Live runs on a server state without sockets: the start refusals in the order of their checks,
// the status record, steering and stopping, the state readers, the tick report, and runs whose
// source misbehaves (stuck, failing, cut off).
#include "service/live_run.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "graph/codec.h"
#include "live_rig.h"
#include "service/live_grid.h"

namespace kvt::service {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::count;
using testing::item;
using testing::Rig;
using testing::shown;

// Each path is a key for the rig's cache and scripts. The refusal table never caches NOT_CACHED,
// while later tests do cache it, as a second session beside A.
const std::string A = "2025/2025-01-01_Test_Grand_Prix/2025-01-01_Race";
const std::string NOT_CACHED = "2025/2025-01-01_Test_Grand_Prix/2025-01-02_Sprint";
const std::string STALE = "2025/2025-01-01_Test_Grand_Prix/2025-01-03_Qualifying";
// Expected refusals are written the way shown() prints an error: the code, a space, then the
// message. Both the code and the exact wording are therefore compared.
const std::string FOLLOW_MSG = "-32602 follow reads a recording (.jsonl) that `kvt-engine live` is writing";
const std::string SPEED_MSG = "-32602 speed is 1–50 (null: as fast as it goes), and none when following";
const std::string SKIP_MSG = "-32602 skip_to is session ms (an integer ≥ 0), and none when following";

// A source that hands out nothing until the gate opens, then ends.
std::function<replay::Deltas()> gated(std::shared_ptr<std::atomic<bool>> gate) {
  // The gate is captured by value as a shared pointer, so the flag outlives the test body for as
  // long as a run's thread still polls it. The poll looks at no stop flag, so a test using this
  // source has to open the gate for the run to end.
  return [gate] {
    return std::make_unique<testing::ScriptedSource>(std::deque<replay::Item>{}, [gate] {
      while (!*gate) std::this_thread::sleep_for(5ms);
    });
  };
}

// The steady clock keeps the time limits below unaffected by changes to the system time.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Several rows carry two faults at once, and the message tells which check came first. A missing
// recording with speed 99 reports the recording, speed 50.5 with skip_to -1 reports the speed, and
// skip_to 1.0 with path "/x" reports skip_to.
TEST(LiveStart, RefusalsInTheOrderOfTheirChecks) {
  Rig rig;
  rig.cache(A);
  rig.cache(STALE, R"({"stale": true})");
  const std::string rec = (rig.root() / "rec.jsonl").string();
  // An empty file is enough here, since the rows only need a recording that exists at this path.
  kvt::testing::write_file(rec, "");
  struct Row {
    const char* name;
    std::string params;
    std::string expected;  // "ok" for a start
  } rows[] = {
      {"follow with a session path, before any cache check", R"({"source":")" + NOT_CACHED + R"(","follow":true})",
       FOLLOW_MSG},
      {"a non-empty text is true", R"({"source":")" + A + R"(","follow":"no"})", FOLLOW_MSG},
      {"a recording that is not there", R"({"source":"/no/such/rec.jsonl","speed":99})",
       "-32004 no recording at /no/such/rec.jsonl"},
      {"a source that is no text", R"({"source":5})",
       "-32602 not a session path: 5 (e.g. 2026/2026-10-11_Singapore_Grand_Prix/2026-10-11_Race)"},
      {"not cached, before the speed", R"({"source":")" + NOT_CACHED + R"(","speed":99})",
       "-32004 " + NOT_CACHED + " isn't cached: run `kvt-engine pull " + NOT_CACHED + "`"},
      {"cached before the archive was complete", R"({"source":")" + STALE + R"("})",
       "-32004 " + STALE + " was cached before F1's archive of it was complete: it's downloaded again once it is"},
      {"speed 4 while following", R"({"source":")" + rec + R"(","follow":true,"speed":4})", SPEED_MSG},
      {"speed above 50, before skip_to", R"({"source":")" + A + R"(","speed":50.5,"skip_to":-1})", SPEED_MSG},
      {"speed below 1", R"({"source":")" + A + R"(","speed":0.5})", SPEED_MSG},
      {"speed as text", R"({"source":")" + A + R"(","speed":"5"})", SPEED_MSG},
      {"skip_to as a float, before the path", R"({"source":")" + A + R"(","skip_to":1.0,"path":"/x"})", SKIP_MSG},
      {"skip_to negative", R"({"source":")" + A + R"(","skip_to":-1})", SKIP_MSG},
      {"skip_to past 64 bits", R"({"source":")" + A + R"(","skip_to":9223372036854775808})", SKIP_MSG},
      {"skip_to while following", R"({"source":")" + rec + R"(","follow":true,"skip_to":5})", SKIP_MSG},
      {"a path that is no session path", R"({"source":")" + rec + R"(","path":"/abs"})",
       "-32602 not a session path: '/abs' (e.g. 2026/2026-10-11_Singapore_Grand_Prix/2026-10-11_Race)"},
      {"speed 50", R"({"source":")" + A + R"(","speed":50})", "ok"},
      {"speed 1", R"({"source":")" + A + R"(","speed":1})", "ok"},
      {"skip_to 0", R"({"source":")" + A + R"(","skip_to":0})", "ok"},
      {"follow 0 is false", R"({"source":")" + A + R"(","follow":0})", "ok"},
      {"follow \"\" is false", R"({"source":")" + A + R"(","follow":""})", "ok"},
      {"speed null while following", R"({"source":")" + rec + R"(","follow":true,"speed":null})", "ok live"},
      {"a recording with a path", R"({"source":")" + rec + R"(","path":")" + A + R"(/"})", "ok " + A},
  };
  // Each row gets a client number of its own, from 101 up. With a shared one, a run started by an
  // earlier row could turn a later row's answer into "a live session is running".
  uint64_t client = 100;
  for (const auto& row : rows) {
    auto r = rig.call(++client, "live.start", row.params);
    if (row.expected.starts_with("ok")) {
      ASSERT_TRUE(r) << row.name << ": " << shown(r);
      // A status (the run may already have ended: these sources are short).
      EXPECT_TRUE(r->find("run")) << row.name;
      // The lookup by client still finds a run that has ended, so this holds however quickly the
      // short source finishes.
      EXPECT_EQ(rig.svc->mine(client)->id, r->find("run")->as_u64()) << row.name;
      // Text after "ok " is the path the status must give: "ok live" has 7 characters and
      // substr(3) leaves "live", while a bare "ok" skips the check. The last row passes A with a
      // final slash and expects it back without one.
      if (row.expected.size() > 3) {
        EXPECT_EQ(r->find("path")->as_str(), row.expected.substr(3)) << row.name;
      }
    } else {
      EXPECT_EQ(shown(r), row.expected) << row.name;
      EXPECT_EQ(rig.svc->mine(client), nullptr) << row.name << ": a refused start leaves no run";
    }
  }
}

// A manifest that exists but doesn't parse is told apart from a session that isn't cached: the
// error has the internal code and names the file.
TEST(LiveStart, AManifestThatCannotBeReadIsAnInternalError) {
  Rig rig;
  rig.cache(A, "{not json");
  auto r = rig.call(1, "live.start", R"({"source":")" + A + R"("})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, INTERNAL);
  // Only the beginning is compared, which leaves the parser free to word the rest.
  EXPECT_TRUE(r.error().message.starts_with((rig.root() / A / "manifest.json").string() + ": invalid JSON"))
      << r.error().message;
}

TEST(LiveRun, StatusWhileSteeredAndAfterTheEnd) {
  Rig rig;
  rig.cache(A);
  // With the gate shut the source delivers nothing, so each progress field stays at its starting
  // value and whole status records can be compared as text while the run is being steered.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  rig.script(A + "/", gated(gate));  // the source text as given, final slash and all
  auto c = rig.client();
  auto started = rig.call(c.id, "live.start", R"({"source":")" + A + R"(/","speed":4})");
  ASSERT_TRUE(started) << shown(started);
  // The run number is read from the reply, so the expected texts don't depend on how runs are
  // numbered.
  const std::string id = std::to_string(started->find("run")->as_u64());
  // Builds the whole expected record. "source" keeps the final slash as it was given while "path"
  // has lost it. The tail holds the progress fields, which change when the run ends.
  auto status = [&](std::string running, std::string speed, std::string paused, std::string tail) {
    return R"({"running":)" + running + R"(,"run":)" + id + R"(,"source":")" + A + R"(/","path":")" + A +
           R"(","meeting":null,"session":null,"speed":)" + speed + R"(,"paused":)" + paused +
           R"(,"follow":false,"skip_to":null,)" + tail;
  };
  const std::string fresh = R"("lap":0,"t":0,"ticks":0,"laps_completed":0,"waiting":null,"ended":null,"error":null})";
  EXPECT_EQ(shown(started), status("true", "4", "false", fresh));
  EXPECT_EQ(shown(rig.call(c.id, "live.speed", R"({"speed":4.5})")), status("true", "4.5", "false", fresh));
  EXPECT_EQ(shown(rig.call(c.id, "live.speed", R"({"speed":null})")), status("true", "null", "false", fresh));
  // A refused value must leave the run as it was: the pause two calls later still reports the
  // speed as null, and "paused" turns true only on the accepted call.
  EXPECT_EQ(shown(rig.call(c.id, "live.speed", R"({"speed":51})")), SPEED_MSG);
  EXPECT_EQ(shown(rig.call(c.id, "live.pause", R"({"paused":"yes"})")),
            "-32602 paused is true or false, and a run following a recording can't pause");
  EXPECT_EQ(shown(rig.call(c.id, "live.pause", R"({"paused":true})")), status("true", "null", "true", fresh));
  // Before any message has arrived the readers differ: metrics and timing refuse, while laps,
  // control and drivers answer with empty lists.
  EXPECT_EQ(shown(rig.call(c.id, "live.metrics", "{}")),
            "-32004 no live tables yet: live.start, then wait for metrics_updated");
  EXPECT_EQ(shown(rig.call(c.id, "live.laps", "{}")), R"({"run":)" + id + R"(,"laps":[]})");
  EXPECT_EQ(shown(rig.call(c.id, "live.timing", "{}")), "-32004 no timing yet: wait for the timing event");
  EXPECT_EQ(shown(rig.call(c.id, "live.control", "{}")),
            R"({"run":)" + id + R"(,"messages":[],"start":null,"gmt_offset":null})");
  EXPECT_EQ(shown(rig.call(c.id, "live.drivers", "{}")), R"({"path":")" + A + R"(","drivers":[]})");
  // One client can have only one running run. The refusal depends on the run still going, as the
  // start at the end of this test shows.
  EXPECT_EQ(shown(rig.call(c.id, "live.start", R"({"source":")" + A + R"("})")),
            "-32009 a live session is running: live.stop it first");

  *gate = true;  // the source ends: the graph is closed with one final tick
  // The run is still paused when its source ends. The pause doesn't hold back the end, and the
  // final record still says "paused":true.
  auto notes = collect(c);
  ASSERT_EQ(notes.back().method, "live_ended");
  ASSERT_EQ(count(notes, "metrics_updated"), 1u);
  // The one tick counted here comes from closing the graph, since no message was ever fed to it.
  const std::string ended = R"("lap":0,"t":0,"ticks":1,"laps_completed":0,"waiting":null,"ended":"end","error":null})";
  // The parameters of the closing event and a later live.status are the same record, so a client
  // that missed the event can still read how the run ended.
  EXPECT_EQ(testing::compact(notes.back().params), status("false", "null", "true", ended));
  EXPECT_EQ(shown(rig.call(c.id, "live.status")), status("false", "null", "true", ended));
  // Once ended, a run can no longer be steered and the answer is the same as for no run at all,
  // though its status and tables can still be read.
  EXPECT_EQ(shown(rig.call(c.id, "live.pause", R"({"paused":false})")), "-32004 no live run: live.start first");
  EXPECT_EQ(shown(rig.call(c.id, "live.speed", R"({"speed":5})")), "-32004 no live run: live.start first");
  EXPECT_EQ(shown(rig.call(c.id, "live.metrics", R"({"level":"session"})")),
            R"({"path":")" + A + R"(","level":"session","lap":0,"final":true,"provisional_t":null,"schema_version":"2.5",)"
            R"("columns":["max_lap"],"rows":[{"max_lap":0}]})");
  EXPECT_EQ(shown(rig.call(c.id, "live.metrics", R"({"level":"lap"})")),
            "-32004 no live tables yet: live.start, then wait for metrics_updated");
  // A finished run is replaced by the next start.
  auto again = rig.call(c.id, "live.start", R"({"source":")" + A + R"("})");
  ASSERT_TRUE(again) << shown(again);
  // Run numbers go up by one per start, and the client's entry now points to the new run, not the
  // finished one.
  EXPECT_EQ(again->find("run")->as_u64(), started->find("run")->as_u64() + 1);
  EXPECT_EQ(rig.svc->mine(c.id)->id, again->find("run")->as_u64());
}

TEST(LiveRun, StopEndsARunWithoutAFinalTickAndASecondStopDoesNotWait) {
  Rig rig;
  rig.cache(A);
  // Heartbeats without end, one every 2 ms of wall time.
  rig.script(A, [] {
    // This source never returns an empty item, so nothing but the stop can end the run. The short
    // sleep gives the run regular moments between messages to notice it.
    struct Beats : replay::Source {
      int64_t t = 0;
      std::optional<replay::Item> next() override {
        std::this_thread::sleep_for(2ms);
        // The stream time moves on before it is used, so the first beat is at 1000 ms and each
        // later one a second after the last.
        return item("Heartbeat", t += 1000, R"({"Utc":"2025-01-01T12:00:00Z"})");
      }
    };
    return std::make_unique<Beats>();
  });
  auto c = rig.client();
  ASSERT_TRUE(rig.call(c.id, "live.start", R"({"source":")" + A + R"("})"));
  // Lets the run take some beats first, at most about 50 at 2 ms each, so that the stop hits a run
  // in progress.
  std::this_thread::sleep_for(100ms);
  auto stopped = rig.call(c.id, "live.stop");
  ASSERT_TRUE(stopped) << shown(stopped);
  EXPECT_FALSE(stopped->find("running")->as_bool());
  EXPECT_EQ(stopped->find("ended")->as_str(), "stopped");
  // A stopped run skips the closing tick that a source's own end brings, so the count stays 0 and
  // no "metrics_updated" goes out below.
  EXPECT_EQ(stopped->find("ticks")->as_u64(), 0u);
  const auto again_at = std::chrono::steady_clock::now();
  // The second stop finds the run already over and repeats its last status. The time limit after
  // it shows that it doesn't sit out the join limit.
  EXPECT_EQ(shown(rig.call(c.id, "live.stop")), shown(stopped));
  EXPECT_LT(seconds_since(again_at), 0.5);
  auto notes = collect(c);
  // Two stops still make one closing event.
  EXPECT_EQ(count(notes, "live_ended"), 1u);
  EXPECT_EQ(count(notes, "metrics_updated"), 0u);
  // The run stays in the map after its stop.
  EXPECT_EQ(shown(rig.call(c.id, "live.status")), shown(stopped));
}

// Arguments are checked before the run is looked up: the level "Lap", an unknown 'run' and a
// missing 'paused' are each reported although this client has no run. Stop and status don't treat
// the lack of a run as an error and answer "running":false.
TEST(LiveMethods, AClientWithoutARun) {
  Rig rig;
  struct Row {
    const char* method;
    const char* params;
    const char* expected;
  } rows[] = {
      {"live.timing", "{}", "-32004 no live run: live.start first"},
      {"live.laps", "{}", "-32004 no live run: live.start first"},
      {"live.control", "{}", "-32004 no live run: live.start first"},
      {"live.drivers", "{}", "-32004 no live run: live.start first"},
      {"live.pause", R"({"paused":true})", "-32004 no live run: live.start first"},
      {"live.speed", R"({"speed":5})", "-32004 no live run: live.start first"},
      {"live.metrics", "{}", "-32004 no live tables yet: live.start, then wait for metrics_updated"},
      {"live.metrics", R"({"level":"Lap"})",
       "-32602 level is one of session, driver, stint, lap, minisector, corner, straight, driver_corner, "
       "driver_straight"},
      {"live.stop", "{}", R"({"running":false})"},
      {"live.status", "{}", R"({"running":false})"},
      {"live.laps", R"({"run":1})", "-32602 got an unexpected keyword argument 'run'"},
      {"live.pause", "{}", "-32602 missing a required argument: 'paused'"},
      {"live.speed", "{}", "-32602 missing a required argument: 'speed'"},
  };
  for (const auto& row : rows) EXPECT_EQ(shown(rig.call(7, row.method, row.params)), row.expected) << row.method;
}

// The tables the stand-in graph evaluates to, with a driver count to vary.
class TwoTables : public testing::FakeGraph {
 public:
  // The order of the tables here is the order of "levels" and "rows" in the tick report. The
  // session table never changes and the driver table has one row per driver, so changing the count
  // changes one digest and leaves the other.
  Result<LiveTables> tables() override {
    auto session = pq::Table::with_schema({{"max_lap", pq::Dtype::I64}});
    session.push_row({int64_t{3}});
    auto driver = pq::Table::with_schema({{"driver", pq::Dtype::Str}, {"laps", pq::Dtype::I64}});
    for (int i = 0; i < drivers; ++i) driver.push_row({std::to_string(i + 1), int64_t{3}});
    LiveTables out;
    out.emplace_back("session", std::move(session));
    out.emplace_back("driver", std::move(driver));
    return out;
  }
  int drivers = 2;
};

// Calls tick() directly, with no run thread, so each report follows from the graph's tables and
// the GraphTick set by hand.
TEST(LiveTick, LevelsNameOnlyTheTablesWhoseDigestChanged) {
  Rig rig;
  auto c = rig.client();
  LiveRun run(RunSetup{.id = 9, .client = c.id, .source = A, .path = A, .follow = false, .skip_to = {}, .speed = 0});
  {
    std::lock_guard lock(rig.svc->runs_mu);
    // The run lives on the stack, so the map gets a pointer whose deleter does nothing. The entry
    // is cleared at the end because the run is destroyed before the rig, and the map would
    // otherwise hold a dangling pointer.
    rig.svc->runs[c.id] = std::shared_ptr<LiveRun>(&run, [](LiveRun*) {});
  }
  TwoTables graph;
  GraphTick t;
  t.lap = 3;
  t.clock = 120000;
  t.changed = {"laps"};
  t.errors = {{"fuel", "no stints"}};
  t.elapsed = 0.0625;  // exactly 1/16: the tie rounds to even, 0.062
  ASSERT_TRUE(tick(*rig.svc, run, graph, t));
  // Same tables as the tick before: the report still goes out with its row counts, but "levels" is
  // empty.
  ASSERT_TRUE(tick(*rig.svc, run, graph, t));
  // A third driver changes only the driver table, so the next report names "driver" alone and its
  // row count goes from 2 to 3.
  graph.drivers = 3;
  t.provisional = true;
  ASSERT_TRUE(tick(*rig.svc, run, graph, t));
  t.provisional = false;
  t.final = true;
  // Without a lap the report says "lap":null, while the run's own state keeps lap 3, as checked
  // below.
  t.lap.reset();
  ASSERT_TRUE(tick(*rig.svc, run, graph, t));
  // No event is called "none", so this gathers everything that arrives within the 300 ms.
  auto notes = collect(c, "none", 300ms);
  ASSERT_EQ(notes.size(), 4u);
  const std::string head = R"({"path":")" + A + R"(","run":9,)";
  const std::string tail = R"("nodes":["laps"],"errors":{"fuel":"no stints"},"eval_s":0.062})";
  EXPECT_EQ(testing::compact(notes[0].params),
            head + R"("lap":3,"t":120000,"final":false,"provisional":false,"levels":["session","driver"],)"
                   R"("rows":{"session":1,"driver":2},)" + tail);
  EXPECT_EQ(testing::compact(notes[1].params),
            head + R"("lap":3,"t":120000,"final":false,"provisional":false,"levels":[],)"
                   R"("rows":{"session":1,"driver":2},)" + tail);
  EXPECT_EQ(testing::compact(notes[2].params),
            head + R"("lap":3,"t":120000,"final":false,"provisional":true,"levels":["driver"],)"
                   R"("rows":{"session":1,"driver":3},)" + tail);
  EXPECT_EQ(testing::compact(notes[3].params),
            head + R"("lap":null,"t":120000,"final":true,"provisional":false,"levels":[],)"
                   R"("rows":{"session":1,"driver":3},)" + tail);
  // The run's state is read under its own mutex, apart from the one that guards the map of runs.
  std::lock_guard lock(run.state.mu);
  EXPECT_EQ(run.state.ticks, 4u);
  EXPECT_EQ(run.state.lap, 3);  // a tick without a lap leaves it
  EXPECT_FALSE(run.state.provisional_t.has_value());  // set by the provisional tick, cleared by the final one
  {
    std::lock_guard runs(rig.svc->runs_mu);
    rig.svc->runs.clear();
  }
}

// Takes an outside tool as the reference: a change in the encoding or in the hash shows up here,
// and not as wrong "levels" in a tick.
TEST(LiveTick, TheDigestIsTheHeadOfTheSha256OfTheCacheEncoding) {
  kvt::testing::TempDir dir;
  TwoTables g;
  auto tables = g.tables();
  for (const auto& [name, table] : *tables) {
    const auto file = dir.path() / name;
    kvt::testing::write_file(file, grid::codec::encode(table));
    auto out = kvt::testing::run("sha256sum " + file.string());
    // sha256sum prints the hash first, as 64 hex digits. The digest is the first 24 of them, which
    // is 12 bytes.
    EXPECT_EQ(table_digest(table), out.substr(0, 24)) << name;
  }
}

// A graph whose first message finishes 6,001 laps of one car.
class ManyLaps : public testing::FakeGraph {
 public:
  // The list is emptied on each call because fresh() stands for the laps finished by the latest
  // message alone. Laps left in it would be reported a second time with the next message.
  Result<std::optional<GraphTick>> feed(const replay::Delta& d) override {
    auto r = FakeGraph::feed(d);
    laps_.clear();
    if (!fed_) {
      for (int64_t i = 1; i <= 6001; ++i) {
        laps::Lap l;
        l.driver = "44";
        l.lap = i;
        l.t_end = i * 1000;
        laps_.push_back(l);
      }
    }
    fed_ = true;
    return r;
  }
  // Emptied here too, so that the closing tick doesn't bring the same 6,001 laps again.
  Result<GraphTick> close() override {
    laps_.clear();
    return FakeGraph::close();
  }
  // Hands out a reference to the member, so its contents change with the next feed() or close().
  const std::vector<laps::Lap>& fresh() const override { return laps_; }

 private:
  std::vector<laps::Lap> laps_;
  bool fed_ = false;
};

TEST(LiveRun, TheLapListKeepsSixThousandAndTheCountGoesOn) {
  Rig rig(std::nullopt, [](const std::string&, const auto&) -> Result<std::unique_ptr<LiveGraph>> {
    return std::make_unique<ManyLaps>();
  });
  rig.cache(A);
  rig.script(A, [] {
    return std::make_unique<testing::ScriptedSource>(
        std::deque<replay::Item>{item("Heartbeat", 0, R"({"Utc":"2025-01-01T12:00:00Z"})")});
  });
  auto c = rig.client();
  ASSERT_TRUE(rig.call(c.id, "live.start", R"({"source":")" + A + R"("})"));
  auto notes = collect(c);
  // The limit applies to the stored list alone: every one of the 6,001 laps is sent as an event
  // and counted.
  EXPECT_EQ(count(notes, "lap_completed"), 6001u);
  EXPECT_EQ(notes.back().params.find("laps_completed")->as_u64(), 6001u);
  auto laps = rig.call(c.id, "live.laps");
  ASSERT_TRUE(laps);
  const auto& list = laps->find("laps")->as_arr();
  ASSERT_EQ(list.size(), 6000u);
  // The list ends at lap 6000, so when it is full the new lap is left out and the oldest ones
  // stay.
  EXPECT_EQ(list.back().find("lap")->as_u64(), 6000u);
}

// Through the real live graph: lap counts beyond any race (1e15, 2^63 - 1) send no
// "lap_completed" and never become live.status's lap.
TEST(LiveRun, LapCountsBeyondAnyRaceAreNoLaps) {
  Rig rig(std::nullopt, grid_graph());
  rig.cache(A);
  // The two absurd counts sit between laps 1 and 2 of the same car. Lap 2 must still be recognised
  // afterwards, so neither of them may be kept as the car's latest count.
  rig.script(A, [] {
    return std::make_unique<testing::ScriptedSource>(std::deque<replay::Item>{
        item("TimingData", 1000, R"({"Lines":{"1":{"NumberOfLaps":1}}})"),
        item("TimingData", 5000, R"({"Lines":{"1":{"NumberOfLaps":1e15}}})"),
        item("TimingData", 9000, R"({"Lines":{"1":{"NumberOfLaps":9223372036854775807}}})"),
        item("TimingData", 12000, R"({"Lines":{"1":{"NumberOfLaps":2}}})"),
        item("TimingData", 13000, R"({"Lines":{"2":{"Position":"2"}}})")});
  });
  auto c = rig.client();
  ASSERT_TRUE(rig.call(c.id, "live.start", R"({"source":")" + A + R"("})"));
  auto notes = collect(c, "live_ended", 60s);
  ASSERT_EQ(notes.back().method, "live_ended");
  std::vector<uint64_t> laps;
  for (const auto& n : notes)
    if (n.method == "lap_completed") laps.push_back(n.params.find("lap")->as_u64());
  EXPECT_EQ(laps, (std::vector<uint64_t>{1, 2}));
  auto status = rig.call(c.id, "live.status");
  ASSERT_TRUE(status) << shown(status);
  // The status shows the highest lap accepted and the number of laps reported, and both are 2
  // here.
  EXPECT_EQ(status->find("lap")->as_u64(), 2u);
  EXPECT_EQ(status->find("laps_completed")->as_u64(), 2u);
}

TEST(LiveRun, AStopDuringThePacersWaitEndsWithinASlice) {
  Rig rig;
  rig.cache(A);
  // The second message is 86,400,000 ms after the first, which is 24 hours. At speed 1 the run
  // would wait a whole day for it, so only the stop can end this test.
  rig.script(A, [] {
    return std::make_unique<testing::ScriptedSource>(std::deque<replay::Item>{
        item("SessionInfo", 0, R"({"Name":"Race","Meeting":{"Name":"Test Grand Prix"}})"),
        item("SessionInfo", 86'400'000, R"({"Name":"Later"})")});
  });
  auto c = rig.client();
  ASSERT_TRUE(rig.call(c.id, "live.start", R"({"source":")" + A + R"(","speed":1})"));
  auto first = collect(c, "timing", 10s);
  ASSERT_EQ(first.back().method, "timing");
  std::this_thread::sleep_for(200ms);  // the run is in the wait for the second message
  // Reading the status works while the run is waiting, and shows the names taken from the first
  // SessionInfo.
  auto status = rig.call(c.id, "live.status");
  EXPECT_EQ(status->find("meeting")->as_str(), "Test Grand Prix");
  EXPECT_EQ(status->find("session")->as_str(), "Race");
  auto run = rig.svc->mine(c.id);
  const auto at = std::chrono::steady_clock::now();
  // Uses the run's handle in place of live.stop: request_stop() only asks, and join() does the
  // waiting, so the time measured is what the run needs to leave its wait.
  run->request_stop();
  ASSERT_TRUE(run->join(5s));
  EXPECT_LT(seconds_since(at), 1.0);  // one 50 ms slice, with room for a loaded machine
  auto rest = collect(c);
  ASSERT_EQ(rest.back().method, "live_ended");
  EXPECT_EQ(rest.back().params.find("ended")->as_str(), "stopped");
  EXPECT_EQ(count(rest, "metrics_updated"), 0u);
  // The message the run was waiting for is dropped, not played on the way out: no further "timing"
  // is sent, and no closing tick either.
  EXPECT_EQ(count(rest, "timing"), 0u);
}

// A recording's line that cannot be read costs that line: the run notes it on stderr with the
// file and line and plays on to the end of the file (a driver list after it still arrives); a
// last line cut off mid-write is not a line yet.
TEST(LiveRun, RecordingsSkipABadLineWithANote) {
  Rig rig;
  const std::string good = R"({"topic":"SessionInfo","data":{"Name":"Race"},"ts":"2025-01-01T12:00:00Z"})";
  const std::string drivers = R"({"topic":"DriverList","data":{"1":{"Tla":"VER"}},"ts":"2025-01-01T12:00:02Z"})";
  struct Row {
    const char* name;
    std::string text;
    std::string note;  // after "[live] skipped {file}:"
  } rows[] = {
      {"a whole recording", good + "\n" + good + "\n" + drivers + "\n", ""},
      {"a last line cut off mid-write", good + "\n" + drivers + "\n" + good.substr(0, 30), ""},
      {"a line without a topic", good + "\n" + R"({"data":{},"ts":"2025-01-01T12:00:01Z"})" + "\n" + drivers + "\n",
       "2: recording line without a topic"},
      {"a killed recorder's line ended by the next recorder", good + "\n" + good.substr(0, 30) + "\n" + drivers + "\n",
       "2: invalid JSON at byte 30: "},
      {"a garbage line", good + "\n\n" + "garbage\n" + drivers + "\n", "3: invalid JSON at byte 0: "},
  };
  uint64_t client_n = 0;
  for (const auto& row : rows) {
    const std::string file = (rig.root() / (std::to_string(++client_n) + ".jsonl")).string();
    kvt::testing::write_file(file, row.text);
    auto c = rig.client();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rig.call(c.id, "live.start", R"({"source":")" + file + R"("})")) << row.name;
    auto notes = collect(c);
    // Read only after "live_ended" has been collected, because the notes are written while the run
    // plays and could otherwise be missed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(notes.back().method, "live_ended") << row.name;
    EXPECT_EQ(notes.back().params.find("ended")->as_str(), "end") << row.name << ": " << testing::compact(notes.back().params);
    EXPECT_TRUE(notes.back().params.find("error")->is_null()) << row.name;
    // A recording started without a path of its own runs under the path "live".
    EXPECT_EQ(notes.back().params.find("path")->as_str(), "live") << row.name;
    bool ver = false;
    // The driver list comes after the bad line in each row, so seeing VER proves that the run went
    // on past it.
    for (const auto& n : notes) ver |= n.method == "drivers" && testing::compact(n.params).find("VER") != std::string::npos;
    EXPECT_TRUE(ver) << row.name;
    if (row.note.empty()) {
      EXPECT_EQ(err, "") << row.name;
    } else {
      EXPECT_TRUE(err.starts_with("[live] skipped " + file + ":" + row.note)) << row.name << ": " << err;
      // One newline means one note: a bad line is reported once, and the good lines around it
      // print nothing.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << row.name << ": " << err;
    }
  }
}

// A recording that opens with the previous session's state (as the feed hands it out between
// sessions) or holds two sessions: the timing picture starts afresh at the new SessionInfo, so
// the last driver list names only the new session's cars.
TEST(LiveRun, ANewSessionInARecordingStartsTheTimingPictureAfresh) {
  Rig rig;
  // The data goes in as raw JSON, so it must be valid already. The doubled braces are fmt's way to
  // write a single one, and the second is padded to two digits: 5 becomes 12:00:05.
  auto line = [](const char* topic, const std::string& data, int s) {
    return fmt::format(R"({{"topic":"{}","data":{},"ts":"2025-01-01T12:00:{:02}Z"}})", topic, data, s) + "\n";
  };
  // The two sessions differ in both name and path, as two real ones would.
  const std::string old_info = R"({"Name":"Race","Path":"2025/2025-01-01_Old/2025-01-01_Race/"})";
  const std::string new_info = R"({"Name":"Qualifying","Path":"2025/2025-01-08_New/2025-01-07_Qualifying/"})";
  const std::string file = (rig.root() / "two.jsonl").string();
  kvt::testing::write_file(file, line("SessionInfo", old_info, 0) + line("DriverList", R"({"1":{"Tla":"VER"}})", 1) +
                                     line("SessionInfo", new_info, 5) + line("DriverList", R"({"44":{"Tla":"HAM"}})", 6));
  auto c = rig.client();
  ASSERT_TRUE(rig.call(c.id, "live.start", R"({"source":")" + file + R"("})"));
  auto notes = collect(c);
  ASSERT_EQ(notes.back().method, "live_ended");
  // Only the last "drivers" event counts. An earlier one may rightly name VER, as it belongs to
  // the first session.
  std::string last;
  for (const auto& n : notes)
    if (n.method == "drivers") last = testing::compact(n.params);
  EXPECT_NE(last.find("HAM"), std::string::npos) << last;
  EXPECT_EQ(last.find("VER"), std::string::npos) << last;
}

// A source that sleeps once for `hold`, whatever the run's stop flag says, then ends.
std::function<replay::Deltas()> sleeper(std::chrono::milliseconds hold, std::shared_ptr<std::atomic<bool>> woke) {
  return [hold, woke] {
    // Made anew for each source, so each run sleeps once, while `woke` is shared with the test to
    // tell it when the sleep is over.
    auto slept = std::make_shared<bool>(false);
    return std::make_unique<testing::ScriptedSource>(std::deque<replay::Item>{}, [hold, woke, slept] {
      // Makes any further call of the callback return at once, so the source can end after its one
      // sleep.
      if (*slept) return;
      *slept = true;
      std::this_thread::sleep_for(hold);
      *woke = true;
    });
  };
}

TEST(LiveRun, JoinWaitsForTheEndOrTheLimitAndAStuckRunIsLetGo) {
  Rig rig;
  // Two sessions are needed because the scripted sources are set per path, and here each run needs
  // its own.
  const std::string short_run = A, stuck_run = NOT_CACHED;
  rig.cache(short_run);
  rig.cache(stuck_run);
  auto short_woke = std::make_shared<std::atomic<bool>>(false);
  auto stuck_woke = std::make_shared<std::atomic<bool>>(false);
  rig.script(short_run, sleeper(3s, short_woke));
  // 15 s is chosen to outlast everything before it: about 3 s for the short run plus the full 10 s
  // join make 13 s, so this source is still asleep when the join gives up.
  rig.script(stuck_run, sleeper(15s, stuck_woke));
  auto a = rig.client(), b = rig.client();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.call(a.id, "live.start", R"({"source":")" + short_run + R"("})"));
  ASSERT_TRUE(rig.call(b.id, "live.start", R"({"source":")" + stuck_run + R"("})"));
  auto short_handle = rig.svc->mine(a.id);
  EXPECT_TRUE(short_handle->join(10s));
  EXPECT_GT(seconds_since(t0), 2.9);
  // Well below the 10 s limit, which shows that the join returned when the run ended and not when
  // its time ran out.
  EXPECT_LT(seconds_since(t0), 7.0);
  EXPECT_EQ(short_handle->status().find("ended")->as_str(), "end");

  // The stuck run ignores its stop flag: the join gives up after its limit, and the server drops
  // the run the way a closing connection does. Its thread ends later, holding the last reference.
  std::weak_ptr<LiveRun> stuck_ref;
  {
    // This handle lives only in the inner block. After the block and the erase from the map, the
    // run's own thread is the one left holding the run.
    auto stuck = rig.svc->mine(b.id);
    stuck_ref = stuck;
    const auto t1 = std::chrono::steady_clock::now();
    stuck->request_stop();
    EXPECT_FALSE(stuck->join(10s));
    EXPECT_GT(seconds_since(t1), 9.9);
    EXPECT_LT(seconds_since(t1), 14.0);
    EXPECT_FALSE(*stuck_woke);
    std::lock_guard lock(rig.svc->runs_mu);
    rig.svc->runs.erase(b.id);
  }
  // The event still reaches the client after its run was dropped from the map, once the sleep is
  // over, about 2 s from here.
  auto notes = collect(b, "live_ended", 20s);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().method, "live_ended");
  // The source ended by itself in the end, but the stop had been asked for before that, so the run
  // counts as stopped.
  EXPECT_EQ(notes.back().params.find("ended")->as_str(), "stopped");
  EXPECT_TRUE(*stuck_woke);
  // The thread may let go of the run a moment after sending its last event, so the test polls for
  // up to 2 s (100 times 20 ms).
  for (int i = 0; i < 100 && !stuck_ref.expired(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stuck_ref.expired());  // gone with its thread, and the process is still here
}

TEST(LiveRun, StopWaitsUpToItsJoinLimitThenAnswersWithTheRunStillGoing) {
  EXPECT_EQ(LiveParts{}.stop_join, 30s) << "live.stop waits 30 s for a run to end";
  // The last argument shortens the join limit to 1 s for this test. The usual 30 s is checked only
  // as a default, on the line above.
  Rig rig(std::nullopt, testing::fake_graph(), nullptr, nullptr, 1000ms);
  const std::string stuck_run = A, quick_run = NOT_CACHED;
  rig.cache(stuck_run);
  rig.cache(quick_run);
  auto woke = std::make_shared<std::atomic<bool>>(false), quick_woke = std::make_shared<std::atomic<bool>>(false);
  rig.script(stuck_run, sleeper(2500ms, woke));
  rig.script(quick_run, sleeper(150ms, quick_woke));
  struct Row {
    const char* name;
    std::string source;
    bool running;  // when live.stop answers
    // The stuck run must take the full 1 s limit, yet stay well under its 2.5 s sleep. The quick
    // one sleeps 150 ms, but the clock starts after live.start has answered, when part of that may
    // have passed, so its lower bound is 0.1.
    double at_least_s, below_s;
  };
  const Row rows[] = {
      {"a run that ignores its stop: the whole limit", stuck_run, true, 0.99, 2.0},
      {"a run that ends within the limit: at its end", quick_run, false, 0.1, 0.99},
  };
  for (const auto& r : rows) {
    auto c = rig.client();
    ASSERT_TRUE(rig.call(c.id, "live.start", R"({"source":")" + r.source + R"("})")) << r.name;
    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = rig.call(c.id, "live.stop");
    const double took = seconds_since(t0);
    ASSERT_TRUE(stopped) << r.name;
    // Running out of time is no error: live.stop then answers with the status of a run that is
    // still going.
    EXPECT_EQ(stopped->find("running")->as_bool(), r.running) << r.name << ": " << shown(stopped);
    EXPECT_GE(took, r.at_least_s) << r.name;
    EXPECT_LT(took, r.below_s) << r.name;
  }
  // The two stops take about 1.15 s together, so the 2.5 s sleep of the first run should not be
  // over yet.
  EXPECT_FALSE(*woke) << "live.stop waited past its limit";
}

TEST(LiveStart, ASlowStartHoldsNeitherTheRunMapNorAnotherStartOfTheSameClient) {
  Rig rig;
  rig.cache(A);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  rig.script(A, gated(gate));
  // The manifest is a pipe: reading it blocks the start in its disk checks until it is written.
  const auto manifest = rig.root() / A / "manifest.json";
  // mkfifo fails if the name already exists, so rig.cache(A) without a manifest text must not have
  // put a manifest.json there.
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  auto c = rig.client();
  // Each start writes its reply before raising this count, and the replies are read only after
  // both threads are joined.
  std::atomic<int> answered{0};
  std::atomic<bool> release{false};
  Reply first, second;
  // Feeds the pipe until both starts have answered, once released (or after 3 s, so that a start
  // holding the run map fails the timing below instead of hanging the test).
  std::thread writer([&] {
    const auto t0 = std::chrono::steady_clock::now();
    while (!release && seconds_since(t0) < 3.0) std::this_thread::sleep_for(5ms);
    while (answered < 2) {
      // Opening a pipe for writing with O_NONBLOCK fails as long as no reader has it open. The
      // loop then tries again, and so never blocks when no start is reading.
      int fd = ::open(manifest.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      (void)!::write(fd, "{}", 2);
      ::close(fd);
      // One document per reader: give the reader time to take it before writing another, or a
      // slow reader sees two joined.
      const int seen = answered;
      // Waits for one start to answer, but for 1 s at most. If none has, the outer loop offers the
      // document again.
      const auto wrote = std::chrono::steady_clock::now();
      while (answered == seen && seconds_since(wrote) < 1.0) std::this_thread::sleep_for(5ms);
    }
  });
  std::thread t1([&] {
    first = rig.call(c.id, "live.start", R"({"source":")" + A + R"("})");
    ++answered;
  });
  std::this_thread::sleep_for(200ms);
  // The second start comes from the same client while the first is still in its disk checks. It
  // isn't refused yet, as the first has not been entered as a running run.
  std::thread t2([&] {
    second = rig.call(c.id, "live.start", R"({"source":")" + A + R"("})");
    ++answered;
  });
  std::this_thread::sleep_for(200ms);
  // Both starts are now held up by the pipe. An answer at this point would mean that one of them
  // didn't wait for the manifest.
  EXPECT_EQ(answered, 0);
  // Meanwhile the run map is free: lookups and events of other runs go on.
  const auto at = std::chrono::steady_clock::now();
  // The lookup needs the run map. If a waiting start held it, this call would hang until the
  // writer begins by itself at 3 s, some 2.6 s from now, far beyond the 0.5 s allowed below.
  EXPECT_EQ(rig.svc->mine(12345), nullptr);
  rig.svc->emit("drivers", testing::parse_or_null(R"({"run":777})"));
  EXPECT_LT(seconds_since(at), 0.5);
  release = true;
  t1.join();
  t2.join();
  writer.join();
  // One started; the other came after it and found it running.
  const std::string busy = "-32009 a live session is running: live.stop it first";
  // Either start may win, depending on which gets its document first, so the test asks only that
  // exactly one succeeds and that the other is refused as busy.
  EXPECT_NE(first.has_value(), second.has_value()) << shown(first) << " / " << shown(second);
  EXPECT_EQ(first ? shown(second) : shown(first), busy);
  *gate = true;
}

}  // namespace
}  // namespace kvt::service
