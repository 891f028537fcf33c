// The backfill command end to end against the local archive: the relabelled 2026 Mexico City
// Qualifying is pulled and computed, the Chinese GP Race is answered as not complete yet, and
// the British practice serves the practice rules.
#include "cli/backfill_cmd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/cli_run.h"
#include "testing/testing.h"

namespace kvt::cli {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using testing::run_cli;

const std::string MEXICO = "2026/2026-10-25_Mexico_City_Grand_Prix/2026-10-24_Qualifying/";
const std::string CHINA = "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race/";
const std::string BRITISH_P1 = "2026/2026-07-05_British_Grand_Prix/2026-07-03_Practice_1/";

fs::path archive_root() { return std::getenv("KVT_TEST_ARCHIVE"); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A progress line "{:7} {:6.1}s  {:24} {:18} {}" cut at its columns (the texts here are ASCII).
struct Line {
  std::string status, seconds, meeting, session, detail;
};
std::optional<Line> progress(const std::string& l) {
  if (l.size() < 61 || l[7] != ' ' || l.substr(14, 3) != "s  " || l[41] != ' ' || l[60] != ' ') return std::nullopt;
  auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
  const std::string seconds = l.substr(8, 6);
  if (!std::regex_match(seconds, std::regex(R"( *\d+\.\d)"))) return std::nullopt;
  return Line{trim(l.substr(0, 7)), seconds, trim(l.substr(17, 24)), trim(l.substr(42, 18)), l.substr(61)};
}

class BackfillCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kvt::testing::ArchiveServer>(kvt::testing::ArchiveServerOptions{
        .root = archive_root(), .handler = [this](std::string_view target) -> std::optional<kvt::testing::Rule> {
          if (target == "/static/2031/Index.json") return kvt::testing::Rule{.body = long_index_};
          return std::nullopt;
        }});
    // The Chinese GP is still being generated, as its SessionInfo stream ends.
    server_->set_rule(CHINA + "ArchiveStatus.json", kvt::testing::Rule{.body = R"({"Status":"Generating"})"});
    setenv("KVT_FEED_URL", server_->base_url().c_str(), 1);
  }
  void TearDown() override { unsetenv("KVT_FEED_URL"); }
  Outcome backfill(std::vector<std::string> words) {
    words.insert(words.begin(), {"--token-stdin", "backfill", "--root", root_.path().string()});
    return run_cli(words, "e30.e30.tok\n");
  }
  std::string log_text() const { return kvt::testing::read_file(root_ / "backfill.jsonl"); }

  std::string long_index_ = R"({"Meetings": [{"Name": "A Meeting Whose Name Runs Past Twenty-Four", "Sessions": [
      {"Name": "Race", "StartDate": "2031-05-02T15:00:00", "Path": "2031/2031-05-02_Long/2031-05-02_Race/"}]}]})";
  std::unique_ptr<kvt::testing::ArchiveServer> server_;
  kvt::testing::TempDir root_;
};

TEST_F(BackfillCommand, ASeasonIsPulledComputedSkippedAndForced) {
  Outcome first = backfill({"2026", "--pause", "0"});
  EXPECT_EQ(first.code, 0) << first.err;
  auto lines = lines_of(first.err);
  ASSERT_EQ(lines.size(), 4u) << first.err;
  EXPECT_EQ(lines[0], "2 sessions in 2026");
  auto mexico = progress(lines[1]), china = progress(lines[2]);
  ASSERT_TRUE(mexico && china) << first.err;
  EXPECT_EQ(mexico->status, "ok");
  EXPECT_EQ(mexico->meeting, "Mexico City Grand Prix");
  EXPECT_EQ(mexico->session, "Qualifying");
  // The counts are the session table's; telemetry says whether the graph wrote its table
  // (it does once a pack needs the car data).
  static const std::regex counts(R"((\d+) drivers, (\d+) laps, model (\d+|None), telemetry (yes|no))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(mexico->detail, m, counts)) << mexico->detail;
  EXPECT_EQ(m[1], "20");
  EXPECT_GT(std::stoi(m[2]), 0);
  EXPECT_EQ(m[4], fs::exists(root_ / MEXICO / "telemetry.parquet") ? "yes" : "no");
  EXPECT_EQ(china->status, "waiting");
  EXPECT_NE(china->detail.find("isn't complete yet"), std::string::npos) << china->detail;
  EXPECT_EQ(lines[3], "1 done, 0 skipped, 0 failed \u00b7 log: " + (root_ / "backfill.jsonl").string());
  EXPECT_TRUE(fs::exists(root_ / MEXICO / "metrics" / "session.parquet"));
  auto log = lines_of(log_text());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with(R"({"path": ")" + MEXICO + R"(", "meeting": "Mexico City Grand Prix", )"
                                 R"("session": "Qualifying", "status": "ok", "stage": "done", )"))
      << log[0];
  EXPECT_NE(log[1].find(R"("status": "waiting", "stage": "pull", )"), std::string::npos) << log[1];

  // Done now: skipped without a pull.
  server_->clear_requests();
  Outcome second = backfill({"2026", "--pause", "0"});
  EXPECT_EQ(second.code, 0) << second.err;
  lines = lines_of(second.err);
  ASSERT_EQ(lines.size(), 4u) << second.err;
  auto skipped = progress(lines[1]);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, "skipped");
  EXPECT_EQ(skipped->detail, "already done");
  EXPECT_EQ(lines[3].substr(0, 24), "0 done, 1 skipped, 0 fai");
  for (const auto& r : server_->requests()) EXPECT_EQ(r.target.find(MEXICO), std::string::npos) << r.target;

  // Offline: the cache alone, no token and no request; forced, the metrics are computed again.
  server_->clear_requests();
  Outcome offline = run_cli({"backfill", "2026", "--offline", "--force", "--root", root_.path().string()});
  EXPECT_EQ(offline.code, 0) << offline.err;
  EXPECT_TRUE(server_->requests().empty());
  lines = lines_of(offline.err);
  ASSERT_GE(lines.size(), 3u) << offline.err;
  auto recomputed = progress(lines[1]);
  ASSERT_TRUE(recomputed) << offline.err;
  EXPECT_EQ(recomputed->status, "ok");
  EXPECT_NE(lines_of(log_text()).back().find(R"("stage": "done", "seconds": )"), std::string::npos);
  EXPECT_NE(lines_of(log_text()).back().find(R"("topics_fetched": 0, "topics_missing": 0, "topics_failed": 0)"),
            std::string::npos);

  // Forced online: pulled again, and one failed topic makes the run fail after its summary.
  server_->set_rule(MEXICO + "WeatherData.jsonStream", kvt::testing::Rule{.status = 500});
  Outcome forced = backfill({"2026", "--pause", "0", "--force", "--limit", "1"});
  EXPECT_EQ(forced.code, 1) << forced.err;
  lines = lines_of(forced.err);
  ASSERT_EQ(lines.size(), 3u) << forced.err;
  EXPECT_EQ(lines[0], "1 sessions in 2026");
  auto failed = progress(lines[1]);
  ASSERT_TRUE(failed) << forced.err;
  EXPECT_EQ(failed->status, "error");
  EXPECT_TRUE(failed->detail.starts_with("WeatherData: ")) << failed->detail;
  EXPECT_TRUE(lines[2].starts_with("0 done, 0 skipped, 1 failed \u00b7 log: ")) << lines[2];
}

TEST_F(BackfillCommand, PracticeRulesDryRunAndRefusals) {
  // Listing only: two sessions, padded columns, nothing written.
  Outcome dry = backfill({"2026", "--dry-run", "--limit", "2", "--practice"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.err, "2 sessions in 2026\n");
  auto listed = lines_of(dry.out);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], "British Grand Prix               Practice 1         " + BRITISH_P1);
  EXPECT_EQ(listed[1], "Mexico City Grand Prix           Qualifying         " + MEXICO);
  EXPECT_FALSE(fs::exists(root_ / "backfill.jsonl"));

  // The first practice in full: computed, without telemetry (it has no car data).
  Outcome practice = backfill({"2026", "--practice", "--only-practice", "--practice-telemetry", "12", "--pause", "0"});
  EXPECT_EQ(practice.code, 0) << practice.err;
  auto lines = lines_of(practice.err);
  ASSERT_EQ(lines.size(), 3u) << practice.err;
  EXPECT_EQ(lines[0], "1 sessions in 2026");
  auto p1 = progress(lines[1]);
  ASSERT_TRUE(p1) << practice.err;
  EXPECT_EQ(p1->status, "ok");
  EXPECT_TRUE(std::regex_match(p1->detail, std::regex(R"(\d+ drivers, \d+ laps, model (\d+|None), telemetry no)"))) << p1->detail;
  EXPECT_TRUE(fs::exists(root_ / BRITISH_P1 / "metrics" / "session.parquet"));

  // --only-practice without --practice: nothing chosen, three zeros, the log's folder made.
  const fs::path out = root_ / "elsewhere";
  setenv("KVT_OUT", "elsewhere", 1);
  Outcome none = backfill({"2026", "--only-practice"});
  unsetenv("KVT_OUT");
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.err, "0 sessions in 2026\n0 done, 0 skipped, 0 failed \u00b7 log: " + (out / "backfill.jsonl").string() + "\n");
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_FALSE(fs::exists(out / "backfill.jsonl"));

  // Years before the regulations are refused before any request; a pause must be a duration.
  server_->clear_requests();
  Outcome early = backfill({"2026", "2025"});
  EXPECT_EQ(early.code, 1);
  EXPECT_EQ(early.err, "error: 2025: metrics are built for the 2026 regulations only\n");
  EXPECT_TRUE(server_->requests().empty());
  for (const char* pause : {"-1", "nan", "inf", "86401"}) {
    Outcome refused = backfill({"2026", std::string("--pause=") + pause});
    EXPECT_EQ(refused.code, 2) << pause;
    EXPECT_NE(refused.err.find("usage error: invalid value \"" + std::string(pause) +
                               "\" for '--pause <PAUSE>': seconds from 0 to 86400"),
              std::string::npos)
        << refused.err;
  }
}

TEST_F(BackfillCommand, AMeetingNameIsCutInProgressLinesOnly) {
  // Its own index for a later year: the session is not in the archive, so it fails at once.
  Outcome dry = backfill({"2031", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "A Meeting Whose Name Runs Past Twenty-Four Race               2031/2031-05-02_Long/2031-05-02_Race/\n");
  Outcome run = backfill({"2031", "--pause", "0"});
  EXPECT_EQ(run.code, 1) << run.err;
  auto lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  auto line = progress(lines[1]);
  ASSERT_TRUE(line) << run.err;
  EXPECT_EQ(line->meeting, "A Meeting Whose Name Run");
  EXPECT_EQ(line->status, "error");
}

}  // namespace
}  // namespace kvt::cli
