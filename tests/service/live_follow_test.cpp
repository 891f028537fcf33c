// Following a growing recording: the file is appended to by the follower's own poll (a fake
// clock whose sleeps run the next step of a script), so no scenario sleeps for real.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "follow_script.h"

namespace kvt::service::testing {
namespace {

using namespace std::chrono_literals;

const std::string OVER = R"({"Path":"2024/a/p3/","Type":"Practice","Meeting":{"Name":"A"},"Name":"Practice 3","SessionStatus":"Ends"})";
const std::string QUALI = R"({"Path":"2024/a/q/","Type":"Qualifying","Name":"Qualifying"})";

struct Followed {
  std::vector<Note> notes;
  json::Value status;
};

Followed follow(Rig& rig, ScriptClock& clock, const fs::path& file, const std::string& start) {
  kvt::testing::write_file(file, start);
  auto c = rig.client();
  auto r = rig.call(c.id, "live.start", R"({"source":")" + file.string() + R"(","follow":true})");
  EXPECT_TRUE(r) << shown(r);
  Followed f;
  f.notes = collect(c, "live_ended", 60s);
  (void)clock;
  if (!f.notes.empty()) f.status = f.notes.back().params;
  return f;
}

// Stops every run once its graph has made the final tick (the graph thread drops what a
// stopped run still has queued, so stopping earlier would race it).
void stop_after_final_tick(Rig& rig) {
  std::vector<std::shared_ptr<LiveRun>> runs;
  {
    std::lock_guard lock(rig.svc->runs_mu);
    for (auto& [c, r] : rig.svc->runs) runs.push_back(r);
  }
  for (auto& r : runs) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard state(r->state.mu);
        if (r->state.final_tick) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    r->request_stop();
  }
}

TEST(Follow, WaitingThenALiveSessionEndsWithAFinalTick) {
  ScriptClock clock;
  Rig rig(std::nullopt, fake_graph(), &clock);
  const fs::path file = rig.root() / "rec.jsonl";
  std::shared_ptr<LiveRun> run;
  clock.steps = {
      // The next session begins; its SessionStatus "Ends" arrives in two writes.
      [&] {
        append(file, rec(20, "feed", "SessionInfo", QUALI) + rec(21, "feed", "Heartbeat", "{}") +
                         rec(22, "feed", "SessionStatus", R"({"Status":"Ends"})").substr(0, 20));
      },
      [&] { append(file, rec(22, "feed", "SessionStatus", R"({"Status":"Ends"})").substr(20)); },
      [&] { append(file, rec(23, "feed", "Heartbeat", "{}")); },
      [&] { stop_after_final_tick(rig); },
  };
  auto f = follow(rig, clock, file,
                  rec(0, "snapshot", "SessionInfo", OVER) + rec(1, "feed", "Heartbeat", "{}") +
                      rec(19, "feed", "Heartbeat", "{}"));
  ASSERT_FALSE(f.notes.empty());
  // The first timing is the waiting screen of the finished session.
  auto first = std::find_if(f.notes.begin(), f.notes.end(), [](const Note& n) { return n.method == "timing"; });
  ASSERT_NE(first, f.notes.end());
  EXPECT_TRUE(first->params.find("waiting") && first->params.find("waiting")->as_bool()) << compact(first->params);
  // One final tick for the qualifying, and a forced timing after it.
  size_t finals = 0;
  for (const auto& n : f.notes)
    if (n.method == "metrics_updated" && n.params.find("final")->as_bool()) {
      ++finals;
      EXPECT_EQ(n.params.find("path")->as_str(), "2024/a/q");
    }
  EXPECT_EQ(finals, 1u);
  EXPECT_EQ(f.status.find("ended")->as_str(), "stopped") << compact(f.status);
  EXPECT_EQ(f.status.find("path")->as_str(), "2024/a/q");
}

TEST(Follow, ACutOffLineIsSkippedAndTheFollowGoesOn) {
  ScriptClock clock;
  Rig rig(std::nullopt, fake_graph(), &clock);
  const fs::path file = rig.root() / "rec.jsonl";
  clock.steps = {
      [&] { append(file, rec(30, "feed", "SessionStatus", R"({"Status":"Ends"})")); },
      [&] { stop_after_final_tick(rig); },
  };
  const std::string cut = rec(2, "feed", "Heartbeat", "{}").substr(0, 15) + "\n";
  ::testing::internal::CaptureStderr();
  auto f = follow(rig, clock, file, rec(0, "snapshot", "SessionInfo", QUALI) + cut + rec(3, "feed", "Heartbeat", "{}"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(f.notes, "metrics_updated"), 1u);
  EXPECT_EQ(f.status.find("ended")->as_str(), "stopped") << compact(f.status);
  // One note, naming the file and the line.
  EXPECT_TRUE(err.starts_with("[live] skipped " + file.string() + ":2: invalid JSON at byte 8: unterminated text\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Follow, AGraphThatFailsOrPanicsEndsTheRun) {
  struct Row {
    const char* name;
    MakeGraph graph;
    const char* error;
  } rows[] = {
      {"failing", [](const std::string&, const std::optional<fs::path>&) -> Result<std::unique_ptr<LiveGraph>> {
         return std::unexpected(Error("no graph"));
       },
       "the live Grid stopped"},
      {"panicking", [](const std::string&, const std::optional<fs::path>&) -> Result<std::unique_ptr<LiveGraph>> {
         throw std::runtime_error("boom");
       },
       "panic: boom"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptClock clock;
    Rig rig(std::nullopt, row.graph, &clock);
    const fs::path file = rig.root() / "rec.jsonl";
    // The reader meets the gone graph thread at its next send, once more lines arrive.
    clock.steps = {[&] {}, [&] { append(file, rec(5, "feed", "Heartbeat", "{}") + rec(6, "feed", "Heartbeat", "{}")); }};
    auto f = follow(rig, clock, file, rec(0, "snapshot", "SessionInfo", QUALI) + rec(1, "feed", "Heartbeat", "{}"));
    ASSERT_FALSE(f.notes.empty());
    EXPECT_EQ(f.status.find("ended")->as_str(), "error") << compact(f.status);
    EXPECT_EQ(f.status.find("error")->as_str(), row.error) << compact(f.status);
  }
}

}  // namespace
}  // namespace kvt::service::testing

namespace kvt::service::testing {
namespace {

// While waiting only the last 2000 ms of feed reach the next session: of the driver lists seen
// 15, 3, 2 and 1 s before its SessionInfo, the two of the last 2 s are replayed into the new
// screen (a window of 1000 ms would lose the one 2 s before; one of 3000 ms would keep AAA).
TEST(Follow, WaitingKeepsTheLastTwoSecondsForTheNextSession) {
  ScriptClock clock;
  Rig rig(std::nullopt, fake_graph(), &clock);
  const fs::path file = rig.root() / "rec.jsonl";
  clock.steps = {[&] { stop_after_final_tick(rig); }};
  auto f = follow(rig, clock, file,
                  rec(0, "snapshot", "SessionInfo", OVER) + rec(5, "feed", "DriverList", R"({"1":{"Tla":"OLD"}})") +
                      rec(17, "feed", "DriverList", R"({"3":{"Tla":"AAA"}})") +
                      rec(18, "feed", "DriverList", R"({"4":{"Tla":"BBB"}})") +
                      rec(19, "feed", "DriverList", R"({"44":{"Tla":"HAM"}})") +
                      rec(20, "feed", "SessionInfo", QUALI) +
                      rec(22, "feed", "SessionStatus", R"({"Status":"Ends"})"));
  std::vector<std::string> drivers;
  for (const auto& n : f.notes)
    if (n.method == "drivers") drivers.push_back(compact(n.params));
  ASSERT_FALSE(drivers.empty());
  for (const auto& d : drivers) {
    EXPECT_EQ(d.find("OLD"), std::string::npos) << d;
    EXPECT_EQ(d.find("AAA"), std::string::npos) << d;
    EXPECT_NE(d.find("2024/a/q"), std::string::npos) << d;
  }
  EXPECT_NE(drivers.back().find("BBB"), std::string::npos) << drivers.back();
  EXPECT_NE(drivers.back().find("HAM"), std::string::npos) << drivers.back();
}

// A followed file written anew under the follower (a second rehearsal onto it) ends the run
// with "error" and the file named, before a line of the new content reaches the session it
// has been showing: no lap, driver list or metrics of the old session are made from it.
TEST(Follow, AFileWrittenAnewEndsTheRun) {
  struct Row {
    const char* name;
    bool replace;  // another file moved onto the path, else the same file truncated and rewritten
  } rows[] = {{"rewritten", false}, {"replaced", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptClock clock;
    Rig rig(std::nullopt, fake_graph(), &clock);
    const fs::path file = rig.root() / "rec.jsonl";
    std::string other = rec(0, "snapshot", "SessionInfo", R"({"Path":"2024/b/r/","Type":"Race","Name":"Race"})") +
                        rec(1, "feed", "DriverList", R"({"9":{"Tla":"NEW"}})");
    for (int lap = 1; lap <= 20; ++lap)
      other += rec(1 + lap, "feed", "TimingData",
                   R"({"Lines":{"9":{"NumberOfLaps":)" + std::to_string(lap) + R"(,"LastLapTime":{"Value":"1:30.000"}}}})");
    clock.steps = {[&] {
      const fs::path target = row.replace ? fs::path(file.string() + ".new") : file;
      kvt::testing::write_file(target, other);
      if (row.replace) fs::rename(target, file);
    }};
    auto f = follow(rig, clock, file,
                    rec(0, "snapshot", "SessionInfo", QUALI) + rec(1, "feed", "DriverList", R"({"1":{"Tla":"VER"}})") +
                        rec(2, "feed", "Heartbeat", "{}"));
    ASSERT_FALSE(f.notes.empty());
    EXPECT_EQ(f.status.find("ended")->as_str(), "error") << compact(f.status);
    EXPECT_EQ(f.status.find("error")->as_str(), file.string() + " was truncated or replaced") << compact(f.status);
    EXPECT_EQ(f.status.find("path")->as_str(), "2024/a/q") << compact(f.status);
    for (const auto& n : f.notes) {
      EXPECT_EQ(compact(n.params).find("NEW"), std::string::npos) << n.method << " " << compact(n.params);
      EXPECT_NE(n.method, "lap_completed") << compact(n.params);
    }
  }
}

}  // namespace
}  // namespace kvt::service::testing

namespace kvt::service::testing {
namespace {

// A file that stops growing for more than six hours of the follower's clock ends the run
// ("end"), and the session still open is closed with its final tick.
TEST(Follow, SixIdleHoursEndTheRunWithAFinalTick) {
  ScriptClock clock;
  Rig rig(std::nullopt, fake_graph(), &clock);
  const fs::path file = rig.root() / "rec.jsonl";
  auto f = follow(rig, clock, file, rec(0, "snapshot", "SessionInfo", QUALI) + rec(1, "feed", "Heartbeat", "{}"));
  ASSERT_FALSE(f.notes.empty());
  EXPECT_EQ(f.status.find("ended")->as_str(), "end") << compact(f.status);
  EXPECT_EQ(count(f.notes, "metrics_updated"), 1u);
  EXPECT_GE(clock.now() - replay::Clock::Instant{}, std::chrono::seconds(21600));
  EXPECT_LT(clock.now() - replay::Clock::Instant{}, std::chrono::seconds(21601));
}

}  // namespace
}  // namespace kvt::service::testing
