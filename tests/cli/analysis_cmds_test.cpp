// `run` and `ported`: the console lines of a run (cached nodes as "hit", what only a hit needed
// as "–"), results in path order whatever fails, the saved tables of the real Mexico City
// Qualifying, the shipped evidence ledger found from the build tree and from an install.
#include "cli/analysis_cmds.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/cli_run.h"
#include "feed/cache.h"
#include "feed/pulled_session.h"
#include "graph/catalog.h"
#include "graph/tables.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::cli {
namespace {

using grid::engine::Ctx;
using grid::engine::NodeDef;
using grid::engine::Registry;

TEST(AnalysisCmds, ElapsedText) {
  struct Row {
    double s;
    const char* text;
  } rows[] = {{3.47, "3.47s"},       {812.3e-3, "812.30ms"}, {45.1e-6, "45.10\u00b5s"}, {120e-9, "120.00ns"},
              {1.0, "1.00s"},        {1e-3, "1.00ms"},       {0.0, "0.00ns"},           {75.0, "75.00s"}};
  for (const auto& r : rows) EXPECT_EQ(elapsed_text(r.s), r.text) << r.s;
}

// c feeds the cached b; a is cached; e fails; tables takes them all as optional inputs.
Registry small_registry() {
  std::vector<NodeDef> nodes;
  nodes.push_back(NodeDef::make<std::int64_t>("c", {}, [](const Ctx&) { return std::int64_t{2}; }));
  nodes.push_back(NodeDef::make_cached<std::int64_t>("b", {"c"}, [](const Ctx& ctx) -> Result<std::int64_t> {
    auto c = ctx.need<std::int64_t>("c");
    if (!c) return std::unexpected(c.error());
    return **c * 10;
  }));
  nodes.push_back(NodeDef::make_cached<std::int64_t>("a", {}, [](const Ctx&) { return std::int64_t{1}; }));
  nodes.push_back(NodeDef::make<std::int64_t>("e", {}, [](const Ctx&) -> Result<std::int64_t> {
    return fail("no laps");
  }));
  nodes.push_back(grid::tables::node({}).optional({"b", "a", "e"}));
  return Registry(std::move(nodes));
}

// The -v lines without their seconds, and the result line with its time masked.
std::vector<std::string> masked(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  std::regex secs(R"(\d+\.\d{3}s  )"), took(R"( in \d+\.\d\d(s|ms|µs|ns)$)");
  while (std::getline(in, line)) out.push_back(std::regex_replace(std::regex_replace(line, secs, "<t>  "), took, " in <t>"));
  return out;
}

TEST(AnalysisCmds, VerboseRunThenCachedRun) {
  kvt::testing::TempDir root;
  Registry reg = small_registry();
  AnalysisRun o{.paths = {"s/"}, .verbose = true, .root = root.path(), .registry = &reg};
  std::ostringstream first, second, nocache;
  EXPECT_FALSE(run_sessions(o, first));  // "e" failed
  EXPECT_EQ(masked(first.str()), (std::vector<std::string>{
                                     "c                      run     <t>  ",
                                     "b                      run     <t>  ",
                                     "a                      run     <t>  ",
                                     "e                      error   <t>  no laps",
                                     "tables                 run     <t>  ",
                                     "s/: 0 hit, 4 run, 1 error in <t>",
                                 }));
  run_sessions(o, second);
  EXPECT_EQ(masked(second.str()), (std::vector<std::string>{
                                      "c                      \u2013       <t>  ",
                                      "b                      hit     <t>  ",
                                      "a                      hit     <t>  ",
                                      "e                      error   <t>  no laps",
                                      "tables                 run     <t>  ",
                                      "s/: 2 hit, 1 run, 1 error in <t>",
                                  }));
  o.cache = false;
  o.verbose = false;
  run_sessions(o, nocache);
  EXPECT_EQ(masked(nocache.str()), (std::vector<std::string>{"s/: 0 hit, 4 run, 1 error in <t>"}));
}

// --save replaces a session's tables only when every row node succeeded: a failed one leaves
// the saved set as it was and fails the path; a clean run replaces the set and succeeds.
TEST(AnalysisCmds, SaveOnlyWhenEveryRowNodeSucceeded) {
  kvt::testing::TempDir root, evidence;
  kvt::testing::write_file(evidence / "ledger.json", R"({"validated":{}})");
  ::setenv("KVT_EVIDENCE", evidence.path().c_str(), 1);
  auto registry = [](bool drivers_fail) {
    std::vector<NodeDef> nodes;
    nodes.push_back(NodeDef::make<grid::Rows>("rows.driver", {}, [drivers_fail](const Ctx&) -> Result<grid::Rows> {
      if (drivers_fail) return fail("no laps");
      grid::Row r;
      r.append("driver", pq::Cell("44"));
      return grid::Rows{std::move(r)};
    }));
    nodes.push_back(grid::tables::node({"rows.driver"}));
    return Registry(std::move(nodes));
  };
  const auto drivers = cache::out_dir("s/", root.path()) / "metrics" / "drivers.parquet";
  Registry good = registry(false), bad = registry(true);
  AnalysisRun o{.paths = {"s/"}, .save = true, .root = root.path(), .registry = &good};
  std::ostringstream first, second;
  EXPECT_TRUE(run_sessions(o, first)) << first.str();
  EXPECT_EQ(masked(first.str()), (std::vector<std::string>{"s/: 0 hit, 2 run, 0 error in <t>"}));
  const std::string saved = kvt::testing::read_file(drivers);
  EXPECT_EQ(pq::Table::read(drivers.string())->height(), 1u);

  o.registry = &bad;
  EXPECT_FALSE(run_sessions(o, second));
  EXPECT_EQ(masked(second.str()),
            (std::vector<std::string>{"s/: error not saved: rows.driver failed: no laps; 0 hit, 1 run, 1 error in <t>"}));
  EXPECT_EQ(kvt::testing::read_file(drivers), saved);
  ::unsetenv("KVT_EVIDENCE");
}

// A refused save names the failure behind the row node that refused it: the row node was only
// skipped, and the node whose own error it is (the file and the byte, as -v shows) is named with it.
TEST(AnalysisCmds, ARefusedSaveNamesTheFailedNodeBehindIt) {
  kvt::testing::TempDir root;
  std::vector<NodeDef> nodes;
  nodes.push_back(NodeDef::make<std::int64_t>("info", {}, [](const Ctx&) -> Result<std::int64_t> {
    return fail("reading s/SessionInfo.parquet: row 3: invalid JSON at byte 17");
  }));
  nodes.push_back(NodeDef::make<std::int64_t>("facts", {"info"}, [](const Ctx&) { return std::int64_t{1}; }));
  nodes.push_back(NodeDef::make<grid::Rows>("rows.session", {"facts", "info"}, [](const Ctx&) { return grid::Rows{}; }));
  nodes.push_back(grid::tables::node({}).optional({"rows.session"}));
  Registry reg(std::move(nodes));
  AnalysisRun o{.paths = {"s/"}, .save = true, .root = root.path(), .registry = &reg};
  std::ostringstream err;
  EXPECT_FALSE(run_sessions(o, err));
  EXPECT_EQ(masked(err.str()),
            (std::vector<std::string>{"s/: error not saved: rows.session failed: skipped: facts, info failed; info "
                                      "failed: reading s/SessionInfo.parquet: row 3: invalid JSON at byte 17; 0 hit, "
                                      "1 run, 3 error in <t>"}));
}

TEST(AnalysisCmds, PortedListsColumnsOfRegisteredNodes) {
  std::vector<NodeDef> nodes;
  for (const char* n : {"rows.corner", "true_pace", "not.a.catalogue.node"})
    nodes.push_back(NodeDef::make<std::int64_t>(n, {}, [](const Ctx&) { return std::int64_t{0}; }));
  std::ostringstream out;
  ported(Registry(std::move(nodes)), out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u + 15u);
  EXPECT_EQ(lines[0], "drivers.parquet:true_pace_s");
  EXPECT_EQ(lines[3], "drivers.parquet:true_pace_gap_se");
  EXPECT_EQ(lines[4], "corners.parquet:corner");
  EXPECT_EQ(lines[18], "corners.parquet:flat_share");
  // The process-wide registry: the core pack's four row sets and the row nodes of the pace,
  // traffic, energy, track, racecraft and strategy packs fill exactly these 180 columns, in
  // catalogue order.
  auto o = testing::run_binary({"ported"});
  EXPECT_EQ(o.code, 0);
  std::vector<std::string> got;
  std::istringstream all(o.out);
  for (std::string l; std::getline(all, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 180u) << o.out;
  std::map<std::string, int> per_file;
  for (const auto& l : got) ++per_file[l.substr(0, l.find(':'))];
  EXPECT_EQ(per_file, (std::map<std::string, int>{{"session.parquet", 30},
                                                  {"drivers.parquet", 52},
                                                  {"stints.parquet", 22},
                                                  {"laps.parquet", 26},
                                                  {"minisectors.parquet", 7},
                                                  {"corners.parquet", 15},
                                                  {"straights.parquet", 7},
                                                  {"driver_corners.parquet", 14},
                                                  {"driver_straights.parquet", 7}}));
  EXPECT_EQ(got.front(), "session.parquet:path");
  EXPECT_EQ(got[10], "session.parquet:fuel_s_per_lap");
  // The planned column of "session.model" is listed with its node; the node leaves it null.
  EXPECT_EQ(got[15], "session.parquet:track_evolution_s_per_lap");
  EXPECT_EQ(got[16], "session.parquet:dirty_air_tax_s");
  EXPECT_EQ(got[20], "session.parquet:minisectors");
  EXPECT_EQ(got[26], "session.parquet:pit_churn_places");
  EXPECT_EQ(got[29], "session.parquet:pit_loss_n");
  EXPECT_EQ(got[30], "drivers.parquet:driver");
  EXPECT_EQ(got[42], "drivers.parquet:consistency_s");
  EXPECT_EQ(got[46], "drivers.parquet:dirty_air_laps");
  EXPECT_EQ(got[47], "drivers.parquet:energy_clip_s");
  EXPECT_EQ(got[65], "drivers.parquet:corner_reach");
  EXPECT_EQ(got[73], "drivers.parquet:straight_time_laps");
  EXPECT_EQ(got[112], "laps.parquet:fuel_corrected_s");
  EXPECT_EQ(got[116], "laps.parquet:air");
  EXPECT_EQ(got[118], "laps.parquet:lift_coast_s");
  EXPECT_EQ(got[129], "laps.parquet:undercut_target");
  EXPECT_EQ(got.back(), "driver_straights.parquet:top_delta");
}

// Puts one topic table of the pulled qualifying into `session` under `root`: a cached session
// as far as `run` can tell.
void cache_one_topic(const std::filesystem::path& root, const std::string& session) {
  auto& pulled = kvt::testing::PulledSession::get();
  std::filesystem::create_directories(cache::session_dir(session, root));
  std::filesystem::copy_file(cache::topic_file(kvt::testing::MEXICO_Q, "SessionInfo", pulled.root.path()),
                             cache::topic_file(session, "SessionInfo", root));
}

std::size_t columns_saved(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& level : grid::catalog::levels()) {
    auto t = pq::Table::read((dir / level.file).string());
    EXPECT_TRUE(t.has_value()) << level.file;
    if (t) n += t->names.size();
  }
  return n;
}

TEST(AnalysisCmds, RunTheMexicoCityQualifying) {
  auto& pulled = kvt::testing::PulledSession::get();
  const std::string root = pulled.root.path().string();
  const std::string path = kvt::testing::MEXICO_Q;
  cache_one_topic(pulled.root.path(), "blocked/x");
  kvt::testing::write_file(pulled.root / "blocked/x/metrics", "a file where the tables' folder would be");
  auto o = testing::run_binary({"run", "blocked/x", path, "--save", "-v"}, "", {"-u", "KVT_EVIDENCE", "KVT_DATA=" + root});
  EXPECT_EQ(o.code, 1) << o.err;  // the refused save of blocked/x
  auto lines = masked(o.err);
  const std::vector<std::string> nodes = {
      "laps",                 "info",                 "rows.session",         "classification",       "rows.driver",
      "rows.stint",           "rows.lap",             "telemetry",            "track",
      "minisectors",          "rows.minisector",      "quali_parts",          "corner_signature",
      "rows.corner",          "rows.straight",        "rows.driver_corner",   "rows.driver_straight",
      "total_laps",           "fuel",                 "session.fuel",         "stint_model",
      "session.model",        "session.dirty_air",    "session.track",        "is_race",
      "churn",                "strategy.hindsight",   "events",               "strategy.stops",
      "strategy.regret",      "strategy.session",     "consistency",          "true_pace",
      "consistency.cols",     "dirty_air_driver",     "dirty_air.cols",       "driving",
      "energy.cols",          "track.cols",           "straight_time",        "straight_time.cols",
      "strikes",              "strategy.pressure",    "strategy.driver_cols", "deg",
      "pit_net",              "strategy.stint_cols",  "fuel_corrected",       "lap.pace",
      "lap.air",              "lap.energy",           "strategy.snapshots",   "strategy.catch",
      "strategy.undercut",    "tables"};
  // untouched: cached nodes that only hits needed, so they are neither served nor run.
  auto block = [&](const std::vector<std::string>& hits, const std::vector<std::string>& untouched = {}) {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
      const bool hit = std::find(hits.begin(), hits.end(), n) != hits.end();
      const bool none = std::find(untouched.begin(), untouched.end(), n) != untouched.end();
      out.push_back(n + std::string(23 - n.size(), ' ') + (none ? "\u2013    " : hit ? "hit  " : "run  ") + "   <t>  ");
    }
    return out;
  };
  // The refused save ends its session before the -v lines; its error line still comes first.
  // With one topic and no timing its row nodes are skipped, so nothing is written, not even
  // into the file in the way.
  std::vector<std::string> want = block({});
  ASSERT_EQ(lines.size(), want.size() + 2) << o.err;
  const std::size_t n = want.size();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n)), want);
  EXPECT_EQ(lines[n], "blocked/x: error not saved: rows.session failed: skipped: laps failed; laps failed: TimingData is "
                      "not cached for blocked/x. Run `kvt-engine pull blocked/x`.; 0 hit, 6 run, 49 error in <t>");
  EXPECT_EQ(lines[n + 1], path + ": 0 hit, 55 run, 0 error in <t>");

  auto dir = cache::out_dir(path, pulled.root.path()) / "metrics";
  EXPECT_EQ(columns_saved(dir), 371u);
  int code = 0;
  std::string out = kvt::testing::run(
      kvt::testing::python() + " -c 'import json,sys; m=json.load(open(sys.argv[1])); s=m[\"session\"]; "
                               "print(len(m[\"catalog\"]), s[\"meeting\"], s[\"session_type\"], s[\"start_utc\"], "
                               "s[\"laps\"], s[\"drivers\"], s[\"fuel_s_per_lap\"], s[\"fuel_kg_per_lap\"], "
                               "len(m[\"drivers\"]), m[\"drivers\"][0][\"tla\"], m[\"metrics\"])' '" +
          (dir / "metrics.json").string() + "'",
      {}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "371 Mexico City Grand Prix Qualifying 2025-10-25T21:00:00Z 21 20 0.03 None 20 NOR None\n");

  // Unchanged session, second run: the cached lap facts, stint model, per-driver dirty-air fit,
  // strategy values and the track and energy packs' cached values are served; "tables" and the
  // nodes that are not cached run again. The snapshots feed only the served catch and undercut,
  // and "quali_parts" only the served "corner_signature": neither is even looked at.
  auto again = testing::run_binary({"run", path, "-v"}, "", {"KVT_DATA=" + root});
  std::vector<std::string> second =
      block({"laps", "stint_model", "dirty_air_driver", "strategy.hindsight", "strategy.catch", "strategy.undercut",
             "track", "minisectors", "corner_signature", "straight_time", "driving"},
            {"strategy.snapshots", "quali_parts"});
  second.push_back(path + ": 11 hit, 42 run, 0 error in <t>");
  EXPECT_EQ(masked(again.err), second);
}

// The shipped ledger from an install (cmake --install of this build) and, when it is missing
// there, no table put in place, the ledger's error on the session's line and status 1.
TEST(AnalysisCmds, ShippedLedgerFromAnInstall) {
  const char* engine = std::getenv("KVT_ENGINE");
  ASSERT_NE(engine, nullptr);
  kvt::testing::TempDir prefix, data;
  int code = 0;
  std::string log = kvt::testing::run("cmake --install '" + std::filesystem::path(engine).parent_path().string() +
                                          "' --prefix '" + prefix.path().string() + "' 2>&1",
                                      {}, &code);
  ASSERT_EQ(code, 0) << log;
  const std::string installed = (prefix / "bin/kvt-engine").string();
  ASSERT_TRUE(std::filesystem::exists(prefix / "share/kvt/evidence/ledger.json"));
  auto run_installed = [&](const std::string& session) {
    testing::Outcome o;
    kvt::testing::TempDir err;
    o.out = kvt::testing::run("env -u KVT_EVIDENCE KVT_DATA='" + data.path().string() + "' '" + installed + "' run " +
                                  session + " --save 2>'" + (err / "e").string() + "'",
                              {}, &o.code);
    o.err = kvt::testing::read_file(err / "e");
    return o;
  };
  // Two whole synthetic races, whose row nodes all succeed, so their tables may be saved.
  const std::string a = "2030/2030-01-01_Synthetic_Grand_Prix/2030-01-01_Race";
  const std::string c = "2030/2030-01-08_Other_Grand_Prix/2030-01-08_Race";
  const auto race = kvt::testing::simulate({.seed = 2, .drivers = 6, .laps = 12});
  ASSERT_TRUE(kvt::testing::write_session(race, data.path(), a + "/"));
  ASSERT_TRUE(kvt::testing::write_session(race, data.path(), c + "/"));
  auto ok = run_installed(a);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(ok.err.starts_with(a + ": 0 hit, ")) << ok.err;
  EXPECT_TRUE(std::filesystem::exists(data / a / "metrics/metrics.json"));

  // Without the ledger the save fails after the tables were written beside the old ones: none
  // of them is put in place, and the run says so in its status.
  std::filesystem::remove_all(prefix / "share");
  auto missing = run_installed(c);
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with(c + ": error read ")) << missing.err;
  EXPECT_NE(missing.err.find("ledger.json"), std::string::npos) << missing.err;
  EXPECT_TRUE(std::filesystem::is_empty(data / c / "metrics"));
}

// A path that could leave the data root and one that is not cached each fail on their own line,
// in path order, before anything is written; the cached session beside them still runs, and
// the status is 1 after every line.
TEST(AnalysisCmds, RunRefusesEscapingAndUncachedPaths) {
  kvt::testing::TempDir top;
  const std::filesystem::path data = top / "data";
  cache_one_topic(data, "a/b");
  std::filesystem::create_directories(data / "2099/empty");  // a folder, but no topic in it
  auto o = testing::run_binary({"run", "../escape", "2099/nope", "a/b", "2099/empty", "x/../../up", "--save"}, "",
                               {"KVT_DATA=" + data.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(masked(o.err), (std::vector<std::string>{
                               "../escape: error not an archive path: \"../escape\"",
                               "2099/nope: error 2099/nope is not cached. Run `kvt-engine pull 2099/nope`.",
                               // One topic and no timing: its row nodes are skipped, so no save.
                               "a/b: error not saved: rows.session failed: skipped: laps failed; laps failed: TimingData is not cached for a/b. "
      "Run `kvt-engine pull a/b`.; 0 hit, 6 run, 49 error in <t>",
                               "2099/empty: error 2099/empty is not cached. Run `kvt-engine pull 2099/empty`.",
                               "x/../../up: error not an archive path: \"x/../../up\"",
                           }));
  EXPECT_FALSE(std::filesystem::exists(data / "a/b/metrics"));
  EXPECT_FALSE(std::filesystem::exists(data / "2099/nope"));
  EXPECT_FALSE(std::filesystem::exists(data / "2099/empty/metrics"));
  EXPECT_FALSE(std::filesystem::exists(top / "escape"));
  EXPECT_FALSE(std::filesystem::exists(top / "up"));
}

}  // namespace
}  // namespace kvt::cli
