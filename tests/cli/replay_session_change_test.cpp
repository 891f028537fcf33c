// `replay --grid --check` of recordings that hold more than the session checked: one that opens
// with another session's state (the block the feed hands out between sessions, then the new
// SessionInfo) and one holding two sessions in a row. The live graph starts afresh at the new
// session, so every node equals the batch run over the archived session, as does the state.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/replay_cmd.h"
#include "feed/recorder.h"
#include "graph/node.h"
#include "tables/pulled_sessions.h"
#include "testing/testing.h"

namespace kvt::replay_cmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* MIAMI_S = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";
constexpr const char* BAKU_S = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";
constexpr const char* BAKU_SS = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint_Shootout/";

const testing::PulledSessions& pulled() {
  static testing::PulledSessions p({MIAMI_S, BAKU_S, BAKU_SS});
  return p;
}

// The session rehearsed at once into `out`, stamped from `later` after now, after `stale`'s
// keyframes (stamped now) when given.
void rehearse(const std::string& session, const fs::path& out, std::chrono::hours later,
              std::optional<std::string> stale = {}) {
  recorder::RehearseOptions o;
  const auto start = std::chrono::system_clock::now() + later;
  o.utc_now = [start] { return start; };
  o.session = session;
  o.stale = std::move(stale);
  o.out = out;
  o.root = pulled().root();
  o.speed = 1e9;
  o.burst_min = 1e9;
  o.timer = recorder::Timer{[] { return 0.0; }, [](double) {}};
  auto r = recorder::rehearse(o);
  ASSERT_TRUE(r) << r.error().message();
}

struct Checked {
  int status = -1;
  std::string out, err;
};

Checked check(const fs::path& recording, const std::string& session) {
  ReplayOptions opts{.target = recording.string(), .fast = true, .grid = true, .check = true, .keyframes = session,
                     .root = pulled().root()};
  std::ostringstream out, err;
  auto status = run(opts, out, err, Env{});
  EXPECT_TRUE(status) << (status ? "" : status.error().message());
  return Checked{status ? *status : -1, out.str(), err.str()};
}

std::string all_equal() {
  const std::string n = std::to_string(grid::engine::registry().order({"tables"})->size());
  return n + " of " + n + " nodes equal, 0 equal up to row order, 0 differ\n";
}

TEST(ReplaySessionChange, StaleOpeningBlockFeedsNothing) {
  testing::TempDir dir;
  const fs::path rec = dir / "baku_after_miami.jsonl";
  // An hour between the stale block and the session, as a recorder started early sees it.
  rehearse(BAKU_S, rec, std::chrono::hours(1), MIAMI_S);
  Checked c = check(rec, BAKU_S);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_TRUE(c.err.ends_with(all_equal())) << c.err;
  // The state check too sees only the new session: no topic differs from its keyframe.
  EXPECT_NE(c.err.find(" explained, 0 differ, "), std::string::npos) << c.err;
}

TEST(ReplaySessionChange, TwoSessionsInARow) {
  testing::TempDir dir;
  const fs::path first = dir / "shootout.jsonl", second = dir / "sprint.jsonl", both = dir / "both.jsonl";
  // A day apart, as a recorder left running over a weekend writes them.
  rehearse(BAKU_SS, first, std::chrono::hours(0));
  rehearse(BAKU_S, second, std::chrono::hours(24));
  testing::write_file(both, testing::read_file(first) + testing::read_file(second));
  Checked c = check(both, BAKU_S);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_TRUE(c.err.ends_with(all_equal())) << c.err;
}

}  // namespace
}  // namespace kvt::replay_cmd
