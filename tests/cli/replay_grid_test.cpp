// `replay --grid`: tick blocks lap by lap from a real recording, the live-versus-batch table on
// a real session pulled from the local archive, and the errors of the check.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/replay_cmd.h"
#include "graph/live_registry.h"
#include "tables/pulled_sessions.h"
#include "testing/testing.h"

namespace kvt::replay_cmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* MIAMI_S = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";

struct Outcome {
  Result<int> status = 0;
  std::string out, err;
};

Outcome replay(const ReplayOptions& opts, const grid::engine::Registry* reg = nullptr) {
  std::ostringstream out, err;
  Env env;
  env.registry = reg;
  Outcome r{run(opts, out, err, env), "", ""};
  r.out = out.str();
  r.err = err.str();
  return r;
}

fs::path recording(const char* name) {
  const char* v = std::getenv("KVT_TEST_RECORDINGS");
  return fs::path(v ? v : "") / name;
}

// Timings masked, and the slowest nodes after them, whose order is the timings'.
std::string masked(std::string s) { return std::regex_replace(s, std::regex(R"(\d+\.\d+s(  [^\n]*)?)"), "#s"); }

TEST(ReplayGrid, OneBlockPerLeaderLapAndTheClose) {
  ReplayOptions opts{.target = recording("2025_austin_sprint.jsonl").string(), .fast = true, .grid = true, .verbose = true};
  Outcome a = replay(opts), b = replay(opts);
  ASSERT_TRUE(a.status) << a.status.error().message();
  EXPECT_EQ(*a.status, 0);
  std::istringstream in(a.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The Austin sprint runs 19 laps: a block of two lines per lap and the close. On lap 1 the
  // per-lap nodes run and what they need; the per-stint "rows.stint" and "pit_net" wait for an
  // in-lap, and the session-end rows (the strategy columns of drivers, stints and session among
  // them) for the close.
  ASSERT_EQ(lines.size(), 40u) << a.out;
  EXPECT_TRUE(lines[0].starts_with("lap   1  0:0")) << lines[0];
  EXPECT_EQ(lines[1], "         changed: laps, info, rows.session, classification, rows.driver, rows.lap, telemetry, total_laps, "
                      "fuel, stint_model, is_race, events, strategy.stops, consistency, true_pace, consistency.cols, "
                      "dirty_air_driver, dirty_air.cols, driving, energy.cols, strikes, strategy.pressure, "
                      "fuel_corrected, lap.pace, lap.air, lap.energy, strategy.snapshots, strategy.catch, "
                      "strategy.undercut");
  EXPECT_EQ(lines[3], "         changed: laps, rows.session, classification, rows.driver, rows.stint, rows.lap, fuel, events, "
                      "consistency, true_pace, consistency.cols, dirty_air.cols, energy.cols, strikes, deg, pit_net, "
                      "fuel_corrected, lap.pace, lap.air, lap.energy");
  EXPECT_TRUE(lines[36].starts_with("lap  19  ")) << lines[36];
  EXPECT_TRUE(lines[38].starts_with("close    ")) << lines[38];
  EXPECT_EQ(lines[39], "         changed: laps, rows.session, classification, rows.driver, rows.stint, rows.lap, track, minisectors, "
                       "rows.minisector, quali_parts, corner_signature, rows.corner, rows.straight, "
                       "rows.driver_corner, rows.driver_straight, session.fuel, stint_model, session.model, "
                       "session.dirty_air, session.track, churn, strategy.hindsight, events, strategy.regret, "
                       "strategy.session, track.cols, straight_time, straight_time.cols, strikes, "
                       "strategy.driver_cols, deg, pit_net, strategy.stint_cols, fuel_corrected, lap.pace, lap.air, "
                       "lap.energy, tables");
  EXPECT_TRUE(a.err.find("19 laps: re-evaluation median ") != std::string::npos) << a.err;
  EXPECT_EQ(masked(a.out), masked(b.out));
}

TEST(ReplayGrid, CheckTableOnARealSession) {
  static testing::PulledSessions pulled({MIAMI_S});
  ReplayOptions opts{.target = MIAMI_S, .fast = true, .grid = true, .check = true, .root = pulled.root()};
  std::vector<std::string> only;
  for (const auto& n : testing::sources().nodes()) only.push_back(n.name);
  opts.only = only;
  Outcome r = replay(opts, &testing::sources());
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(*r.status, 0) << r.out;
  std::string table = "\nnode                   live vs batch\n";
  for (const auto& n : only) table += n + std::string(23 - n.size(), ' ') + "equal\n";
  EXPECT_TRUE(r.out.ends_with(table)) << r.out;
  EXPECT_TRUE(r.err.ends_with("9 of 9 nodes equal, 0 equal up to row order, 0 differ\n")) << r.err;

  // The process registry: every node, the ones "tables" does not need included, is equal.
  ReplayOptions plain{.target = MIAMI_S, .fast = true, .grid = true, .check = true, .root = pulled.root()};
  for (const auto& n : grid::engine::registry().nodes()) plain.only.push_back(n.name);
  Outcome p = replay(plain);
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(*p.status, 0);
  const std::size_t all = grid::engine::registry().nodes().size();
  EXPECT_EQ(all, 55u);
  auto at = p.out.find("\nnode                   live vs batch\n");
  ASSERT_NE(at, std::string::npos) << p.out;
  std::istringstream rows(p.out.substr(at + 1));
  std::vector<std::string> checked;
  for (std::string l; std::getline(rows, l);) checked.push_back(l);
  ASSERT_EQ(checked.size(), all + 1) << p.out;
  for (std::size_t i = 1; i < checked.size(); ++i) EXPECT_TRUE(checked[i].ends_with(" equal")) << checked[i];
  EXPECT_TRUE(p.err.ends_with("55 of 55 nodes equal, 0 equal up to row order, 0 differ\n")) << p.err;

  // A node whose value depends on the folder it reads from differs, and the exit status says so.
  std::vector<grid::engine::NodeDef> nodes = testing::sources().nodes();
  nodes.push_back(grid::engine::NodeDef::make<std::string>("where", {}, [](const grid::engine::Ctx& ctx) {
    return std::string(ctx.write() ? "batch" : "live");
  }));
  grid::engine::Registry reg(std::move(nodes));
  opts.only = {"where"};
  Outcome d = replay(opts, &reg);
  ASSERT_TRUE(d.status) << d.status.error().message();
  EXPECT_EQ(*d.status, 1);
  EXPECT_TRUE(d.out.ends_with("where                  differs  12 vs 13 bytes\n")) << d.out;
  EXPECT_TRUE(d.err.ends_with("0 of 1 nodes equal, 0 equal up to row order, 1 differ\n")) << d.err;

  // A recording checked against a session that is not cached.
  ReplayOptions rec{.target = recording("2025_austin_sprint.jsonl").string(), .fast = true, .grid = true,
                    .check = true, .keyframes = "2025/nowhere/Sprint/", .no_check_state = true, .root = pulled.root()};
  Outcome nc = replay(rec);
  ASSERT_FALSE(nc.status);
  EXPECT_EQ(nc.status.error().message(), "2025/nowhere/Sprint/ is not cached. Run `kvt-engine pull 2025/nowhere/Sprint/`.");

  // A recording checked without --keyframes: told what is missing before anything is replayed.
  rec.keyframes.reset();
  Outcome none = replay(rec);
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().message(),
            "--check: the recording \"" + rec.target +
                "\" has no archived session to check against; give --keyframes <session path>");
  EXPECT_EQ(none.out, "");
}

}  // namespace
}  // namespace kvt::replay_cmd
