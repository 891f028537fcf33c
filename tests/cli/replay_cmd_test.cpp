// The `replay` subcommand: the real Mexico City Qualifying against its keyframes, the speed
// check, paced output on a fake clock, the state table's verdicts and exit statuses, --fetch.
#include "cli/replay_cmd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/cli_run.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "feed/pulled_session.h"
#include "testing/testing.h"

namespace kvt::replay_cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each reading of the time moves it on by `step`; sleeps move it by their length.
class SteppingClock final : public replay::Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  Instant now() override { return now_ += step_; }
  void sleep(std::chrono::nanoseconds d) override { now_ += d; }

 private:
  std::chrono::nanoseconds step_;
  Instant now_{};
};

struct Outcome {
  Result<int> status = 0;
  std::string out, err;
};

Outcome run_replay(const ReplayOptions& opts, replay::Clock& clock) {
  std::ostringstream out, err;
  Env env;
  env.clock = &clock;
  Outcome r{run(opts, out, err, env), "", ""};
  r.out = out.str();
  r.err = err.str();
  return r;
}

Outcome run_replay(const ReplayOptions& opts) {
  SteppingClock clock(0ns);
  return run_replay(opts, clock);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const char* REC =
    R"({"recv":"2024-03-01T12:00:00Z","kind":"snapshot","topic":"A","data":{"a":1},"ts":null})"
    "\n"
    R"({"recv":"2024-03-01T12:00:01Z","kind":"feed","topic":"B","data":{"b":1},"ts":null})"
    "\n"
    R"({"recv":"2024-03-01T12:00:02Z","kind":"feed","topic":"A","data":{"a":2},"ts":null})"
    "\n";

TEST(Thousands, Groups) {
  struct Row {
    uint64_t n;
    const char* text;
  } rows[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {18446744073709551615u, "18,446,744,073,709,551,615"}};
  for (const auto& r : rows) EXPECT_EQ(thousands(r.n), r.text);
}

// The whole real session, as fast as possible: every topic equal to its keyframe or differing
// only as the archive is known to differ.
TEST(ReplayCmd, RealSessionMatchesItsKeyframes) {
  auto& pulled = testing::PulledSession::get();
  ReplayOptions opts;
  opts.target = testing::MEXICO_Q;
  opts.fast = true;
  opts.root = pulled.root.path();
  Outcome r = run_replay(opts);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(*r.status, 0) << r.out;
  auto out = lines_of(r.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1], "topic                      deltas  state vs keyframe");
  std::regex row(R"(([A-Za-z0-9]+) +([0-9]+)  (equal|explained: .+))");
  std::vector<std::string> topics;
  for (size_t i = 2; i < out.size(); ++i) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(out[i], m, row)) << out[i];
    if (!m.empty()) topics.push_back(m[1]);
  }
  EXPECT_EQ(topics.size(), 18u);
  EXPECT_TRUE(std::is_sorted(topics.begin(), topics.end()));
  auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_TRUE(std::regex_match(err[0], std::regex(R"([0-9,]+ deltas over 1:[0-9]{2}:[0-9]{2} of session in 0\.0s \(18 topics\))")))
      << err[0];
  EXPECT_TRUE(std::regex_match(err[1], std::regex(R"([0-9]+ equal, [0-9]+ explained, 0 differ, 0 without keyframe)")))
      << err[1];
}

// The speed is checked before anything is opened (the targets here do not exist).
TEST(ReplayCmd, SpeedOutsideTheRangeExitsWithTwo) {
  struct Row {
    double speed;
    bool fast;
    int status;
  } rows[] = {{0.5, false, 2}, {51, false, 2}, {0, false, 2}, {-1, false, 2}, {std::nan(""), false, 2},
              {80, true, -1}, {1, false, -1}, {50, false, -1}};
  for (const auto& r : rows) {
    ReplayOptions opts;
    opts.target = "2099/none/none/";
    opts.speed = r.speed;
    opts.fast = r.fast;
    testing::TempDir root;
    opts.root = root.path();
    Outcome run = run_replay(opts);
    if (r.status == 2) {
      ASSERT_TRUE(run.status) << r.speed;
      EXPECT_EQ(*run.status, 2) << r.speed;
      EXPECT_EQ(run.err, "--speed must be 1–50 (or --fast)\n") << r.speed;
      EXPECT_EQ(run.out, "");
    } else {
      // Accepted: the replay goes on to open the session, which is not cached.
      ASSERT_FALSE(run.status) << r.speed;
      EXPECT_EQ(run.status.error().message(), "nothing cached for 2099/none/none/. Run `kvt-engine pull 2099/none/none/`.");
    }
  }
}

// Paced at speed 2 on a fake clock: 2 s of session take 1 s; a recording without --keyframes
// skips the state check.
TEST(ReplayCmd, PacedRecording) {
  testing::TempDir dir;
  testing::write_file(dir / "r.jsonl", REC);
  ReplayOptions opts;
  opts.target = (dir / "r.jsonl").string();
  opts.speed = 2;
  SteppingClock clock(0ns);
  Outcome r = run_replay(opts, clock);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(*r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "3 deltas over 0:00:02 of session in 1.0s (2 topics); at most 0.0s behind the 2× feed\n");

  opts.speed = 2.5;
  opts.fast = true;
  // Every look at the clock takes 6 s: the start at 6, the first delta looks at 12 (6 s since
  // the start), the second at 18 (12 s: a progress line, which looks again at 24), the third
  // at 30 (6 s since that line), the end at 36.
  SteppingClock slow(6s);
  r = run_replay(opts, slow);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.err,
            "0:00:01  2 deltas  A 1 · B 1\n"
            "3 deltas over 0:00:02 of session in 30.0s (2 topics)\n");
}

// A recording checked against a session's keyframes with --keyframes: the table, the counts
// line and the exit status.
TEST(ReplayCmd, StateTableAndExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keyframes;
    bool no_check_state;
    int status;
    std::string out;
    std::string last_err;
  } cases[] = {
      {"a topic differs",
       {{"A", R"({"a":3})"}, {"B", R"({"b":1.0})"}},
       false,
       1,
       "\ntopic                      deltas  state vs keyframe\n"
       "A                               2  differs  /a\n"
       "B                               1  equal\n",
       "1 equal, 0 explained, 1 differ, 0 without keyframe"},
      {"one keyframe missing",
       {{"A", R"({"a":2})"}},
       false,
       0,
       "\ntopic                      deltas  state vs keyframe\n"
       "A                               2  equal\n"
       "B                               1  no keyframe\n",
       "1 equal, 0 explained, 0 differ, 1 without keyframe"},
      {"no keyframes at all: no table", {}, false, 0, "", "(2 topics)"},
      {"--no-check-state", {{"A", R"({"a":3})"}}, true, 0, "", "(2 topics)"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir / "r.jsonl", REC);
    const std::string session = "2024/m/s/";
    fs::path kf = cache::session_dir(session, dir.path()) / "keyframes";
    fs::create_directories(kf);
    for (const auto& [topic, text] : c.keyframes) testing::write_file(kf / (topic + ".json"), text);
    ReplayOptions opts;
    opts.target = (dir / "r.jsonl").string();
    opts.fast = true;
    opts.keyframes = session;
    opts.no_check_state = c.no_check_state;
    opts.root = dir.path();
    Outcome r = run_replay(opts);
    ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().message();
    EXPECT_EQ(*r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    auto err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(err.back().ends_with(c.last_err)) << c.name << ": " << err.back();
  }
}

TEST(ReplayCmd, ErrorsEndTheSubcommand) {
  testing::TempDir dir;
  testing::write_file(dir / "bad.jsonl", std::string(REC) + "{not json}\n");
  fs::create_directories(dir / "folder.jsonl");
  struct Row {
    const char* name;
    ReplayOptions opts;
    const char* error;
  } rows[] = {
      {"a source that cannot be read", {.target = (dir / "folder.jsonl").string(), .fast = true}, ""},
      {"--keyframes outside the data root, before the recording is read",
       {.target = (dir / "bad.jsonl").string(), .fast = true, .keyframes = "../outside/", .root = dir.path()},
       "not a session path: \"../outside/\""},
      {"--keyframes with a backslash",
       {.target = (dir / "bad.jsonl").string(), .fast = true, .keyframes = "2024\\..\\x", .root = dir.path()},
       "not a session path: \"2024\\\\..\\\\x\""},
      {"an --only name the registry lacks, before the source is read",
       {.target = (dir / "bad.jsonl").string(), .fast = true, .grid = true, .only = {"nope"}},
       "unknown node \"nope\""},
  };
  for (const auto& r : rows) {
    Outcome run = run_replay(r.opts);
    ASSERT_FALSE(run.status) << r.name;
    if (*r.error) {
      EXPECT_EQ(run.status.error().message(), r.error) << r.name;
    }
    EXPECT_EQ(run.out, "") << r.name;
  }
}

// --fetch downloads the raw streams of a session that is not cached and replays them.
TEST(ReplayCmd, FetchThenReplay) {
  testing::ArchiveServer server({.root = testing::test_archive()});
  ::setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
  testing::TempDir root;
  const std::string session = "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race/";
  ReplayOptions opts{.target = session, .fast = true, .fetch = true, .root = root.path()};
  SteppingClock clock(0ns);
  std::ostringstream out, err;
  Env env;
  env.clock = &clock;
  bool asked = false;
  env.token = [&]() -> Result<std::string> {
    asked = true;
    return std::string("token");
  };
  auto status = run(opts, out, err, env);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(asked);
  EXPECT_EQ(out.str(), "");  // nothing pulled, so no keyframes: no table
  auto lines = lines_of(err.str());
  ASSERT_EQ(lines.size(), 5u) << err.str();
  EXPECT_EQ(lines[0], "  fetched Heartbeat                  0.00 MB");
  EXPECT_EQ(lines[2], "  fetched TrackStatus                0.00 MB");
  EXPECT_EQ(lines[3], "3 streams fetched → " + (root.path() / "streams" / session.substr(0, session.size() - 1)).string());
  EXPECT_EQ(lines[4], "12 deltas over 7:10:00 of session in 0.0s (3 topics)");

  // A token failure ends the subcommand before any download.
  env.token = []() -> Result<std::string> { return fail("not signed in", Error::Kind::TokenNotSignedIn); };
  testing::TempDir other;
  opts.root = other.path();
  auto failed = run(opts, out, err, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not signed in");
}

// Through the program: --keyframes names a session under the data root or nothing is read.
TEST(ReplayCmd, KeyframesOutsideTheRootAreRefused) {
  testing::TempDir dir;
  testing::write_file(dir / "r.jsonl", REC);
  fs::create_directories(dir / "outside" / "keyframes");
  testing::write_file(dir / "outside" / "keyframes" / "A.json", R"({"a":2})");
  auto o = cli::testing::run_binary({"replay", (dir / "r.jsonl").string(), "--fast", "--keyframes", "../outside/",
                                     "--root", (dir / "root").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: not a session path: \"../outside/\"\n");
}

// Through the program: --fetch leaves out a feed whose name is not a safe file name, with a
// line, and fetches and replays the rest.
TEST(ReplayCmd, FetchSkipsAnUnsafeFeedName) {
  testing::ArchiveServer server({.root = testing::test_archive()});
  const std::string session = "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race/";
  server.set_rule(session + "Index.json", {.body = R"({"Feeds":{"../../x":{"StreamPath":"Heartbeat.jsonStream"},)"
                                                   R"("Heartbeat":{"StreamPath":"Heartbeat.jsonStream"}}})"});
  testing::TempDir root;
  auto o = cli::testing::run_binary({"--token-stdin", "replay", session, "--fast", "--fetch", "--root", root.path().string()},
                                    "e30.e30.tok\n", {"KVT_FEED_URL=" + server.base_url()});
  EXPECT_EQ(o.code, 0) << o.err;
  auto err = lines_of(o.err);
  ASSERT_EQ(err.size(), 4u) << o.err;
  EXPECT_EQ(err[0], "  fetched \"../../x\"" + std::string(18, ' ') + "skipped: unsafe topic name");
  EXPECT_EQ(err[1], "  fetched Heartbeat                  0.00 MB");
  EXPECT_TRUE(err[2].starts_with("1 streams fetched \u2192 ")) << err[2];
  EXPECT_TRUE(err[3].starts_with("6 deltas over ")) << err[3];
}

// A recording's line that cannot be read costs that line alone, through the program: the real
// capture with a recorder's cut-off line (ended by the next recorder's line feed) or a garbage
// line in its middle replays every other line, notes the skipped one with its file and line on
// stderr, counts it in the summary and ends with status 0.
TEST(ReplayCmd, ADamagedLineIsSkippedWithANote) {
  const char* recordings = std::getenv("KVT_TEST_RECORDINGS");
  ASSERT_TRUE(recordings);
  const std::string real = testing::read_file(fs::path(recordings) / "test.jsonl");
  auto expect = json::parse(testing::read_file(fs::path(recordings) / "test.expect.json"));
  ASSERT_TRUE(expect);
  const uint64_t deltas = expect->find("deltas")->as_u64();
  std::vector<size_t> starts{0};
  for (size_t i = 0; i + 1 < real.size(); ++i)
    if (real[i] == '\n') starts.push_back(i + 1);
  const size_t half = starts.size() / 2;
  const std::string head = real.substr(0, starts[half]), rest = real.substr(starts[half]);
  struct Row {
    const char* name;
    std::string damage;  // inserted as line half + 1
    std::string error;
  } rows[] = {
      {"a killed recorder's line ended by the next recorder", rest.substr(0, 57) + "\n", "invalid JSON at byte "},
      {"a garbage line", "\x01garbage {\n", "invalid JSON at byte 0: "},
  };
  testing::TempDir dir;
  const std::string whole = (dir / "whole.jsonl").string();
  testing::write_file(whole, real);
  auto reference = cli::testing::run_binary({"replay", whole, "--fast"});
  ASSERT_EQ(reference.code, 0) << reference.err;
  ASSERT_EQ(lines_of(reference.err).size(), 1u) << reference.err;
  // The summary without its wall time.
  auto timeless = [](const std::string& line) { return std::regex_replace(line, std::regex(" in [0-9.]+s "), " in _s "); };
  const std::string summary = timeless(lines_of(reference.err)[0]);
  EXPECT_TRUE(summary.starts_with(thousands(deltas) + " deltas over ")) << summary;
  ASSERT_TRUE(summary.ends_with(" topics)")) << summary;
  for (const auto& r : rows) {
    const std::string file = (dir / "damaged.jsonl").string();
    testing::write_file(file, head + r.damage + rest);
    auto o = cli::testing::run_binary({"replay", file, "--fast"});
    EXPECT_EQ(o.code, 0) << r.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << r.name;
    auto err = lines_of(o.err);
    ASSERT_EQ(err.size(), 2u) << r.name << ": " << o.err;
    EXPECT_TRUE(err[0].starts_with("skipped " + file + ":" + std::to_string(half + 1) + ": " + r.error))
        << r.name << ": " << err[0];
    // Every other line arrived: the same summary as the whole capture's, with the skip counted.
    EXPECT_EQ(timeless(err[1]), summary.substr(0, summary.size() - 1) + ", 1 line skipped)") << r.name;
  }
}

}  // namespace
}  // namespace kvt::replay_cmd
