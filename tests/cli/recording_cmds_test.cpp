// live and rehearse as the program runs them: live against the local hub playing a real
// capture (and a replay of what it wrote), also behind the archive's port as on the real host,
// live without a token or onto a recording another recorder writes, rehearse of a session that
// is not cached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/cli_run.h"
#include "feed/lock_holder.h"
#include "feed/recorder.h"
#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "archive/archive_server.h"
#include "hub/feed_host.h"
#include "hub/hub_server.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::cli {
namespace {

using testing::Outcome;
using testing::shell_quoted;

// The program run in `cwd` with the given environment.
Outcome run_in(const std::filesystem::path& cwd, const std::vector<std::string>& words, const std::string& input,
               const std::vector<std::string>& env) {
  kvt::testing::TempDir dir;
  std::string cmd = "cd " + shell_quoted(cwd.string()) + " && env";
  for (const auto& e : env) cmd += " " + shell_quoted(e);
  cmd += " " + shell_quoted(std::getenv("KVT_ENGINE"));
  for (const auto& w : words) cmd += " " + shell_quoted(w);
  cmd += " 2>" + shell_quoted((dir.path() / "err").string());
  Outcome o;
  o.out = kvt::testing::run(cmd, input, &o.code);
  o.err = kvt::testing::read_file(dir.path() / "err");
  return o;
}

TEST(Live, WithoutATokenFailsBeforeAnyFile) {
  kvt::testing::TempDir cwd, state;
  Outcome o = run_in(cwd.path(), {"live", "--idle", "1"}, "",
                     {"KVT_FEED_URL=http://127.0.0.1:9", "KVT_SECRETS=file", "XDG_STATE_HOME=" + state.path().string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // The token store's not-signed-in sentence, as the entry point prints it.
  EXPECT_TRUE(o.err.starts_with("error: No F1 TV token in ")) << o.err;
  EXPECT_TRUE(o.err.ends_with(". Run `kvt-engine login` first.\n")) << o.err;
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// The lines of a recording without their "recv" member, from line `from` on.
std::vector<std::string> without_recv(const std::filesystem::path& p, size_t from = 0) {
  std::vector<std::string> out;
  std::ifstream in(p);
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n)
    if (n >= from) out.push_back(line.substr(line.find(",\"kind\":")));
  return out;
}

// The real host's layout: one port, archive and hub. test.txt's four connections (two pings
// each) land in one recording after the partial line a killed recorder left in it, equal to
// the lines CPython's json.dumps makes of the capture, in four snapshot blocks, with a
// reconnection 1 s after each close, and its replay reaches the hub's final state.
TEST(Live, RecordsThroughTheArchivesPortOntoAPartialFile) {
  const char* recordings = std::getenv("KVT_TEST_RECORDINGS");
  ASSERT_TRUE(recordings);
  auto scripts = kvt::testing::capture_scripts(
      kvt::testing::data_dir() / "signalr-recordings/katiekloss-pitwall/test.txt", 3);
  ASSERT_EQ(scripts.size(), 4u);
  for (auto& s : scripts) s.pings = 2;
  kvt::testing::FeedHost host(kvt::testing::HubOptions{.token = "e30.e30.tok",
                                                       .scripts = scripts,
                                                       .subscribe_topics = recorder::live_topics()});
  kvt::testing::TempDir cwd;
  const auto out = cwd.path() / "live.jsonl";
  kvt::testing::write_file(out, "{\"cut");
  Outcome o = run_in(cwd.path(), {"--token-stdin", "live", "--out", out.string(), "--idle", "0.5"}, "e30.e30.tok\n",
                     {"KVT_FEED_URL=" + host.base_url()});
  EXPECT_EQ(o.code, 0) << o.err;
  const auto hub = host.hub().log();
  EXPECT_TRUE(hub.problems.empty()) << hub.problems.front();
  EXPECT_EQ(hub.connections, 5);
  EXPECT_EQ(hub.ping_answers, 8);
  size_t reconnects = 0;
  for (size_t at = 0; (at = o.out.find("\nDisconnected (connection closed); reconnecting in 1s\n", at)) != std::string::npos;
       ++at)
    ++reconnects;
  EXPECT_EQ(reconnects, 4u) << o.out;
  EXPECT_TRUE(o.out.ends_with("Disconnected (Server closed connection: no reason) and idle; stopping.\n")) << o.out;

  const std::string text = kvt::testing::read_file(out);
  EXPECT_TRUE(text.starts_with("{\"cut\n{\"recv\":")) << text.substr(0, 40);
  const auto lines = without_recv(out, 1);
  EXPECT_EQ(lines, without_recv(std::filesystem::path(recordings) / "test.jsonl"));
  // Each block opens with SessionInfo (the third connection's block has no feed line after it).
  int blocks = 0;
  for (const auto& l : lines) blocks += l.starts_with(",\"kind\":\"snapshot\",\"topic\":\"SessionInfo\"");
  EXPECT_EQ(blocks, 4);

  auto expect = json::parse(kvt::testing::read_file(std::filesystem::path(recordings) / "test.expect.json"));
  ASSERT_TRUE(expect);
  // The partial line fails as one error item; every other line replays.
  auto source = replay::recording(out);
  ASSERT_TRUE(source);
  replay::State state;
  int errors = 0;
  while (auto item = (*source)->next()) {
    if (!*item) {
      ++errors;
      continue;
    }
    state.apply(**item);
  }
  EXPECT_EQ(errors, 1);
  const json::Value& want = *expect->find("state");
  for (const auto& [topic, value] : want.as_obj()) {
    const json::Value* got = state.get(topic);
    ASSERT_TRUE(got) << topic;
    EXPECT_EQ(pyjson::dumps(*got, pyjson::COMPACT_ASCII), pyjson::dumps(value, pyjson::COMPACT_ASCII)) << topic;
  }
}

// Another recorder holds the file: live refuses before it connects, and the file is untouched.
TEST(Live, RefusesARecordingAnotherRecorderWrites) {
  kvt::testing::TempDir cwd;
  const auto out = cwd.path() / "held.jsonl";
  kvt::testing::write_file(out, "{\"a\":1}\n");
  kvt::testing::LockHolder holder(out);
  ASSERT_TRUE(holder.holds());
  kvt::testing::HubServer hub(kvt::testing::HubOptions{
      .token = "e30.e30.tok", .scripts = {kvt::testing::HubScript{.snapshot = R"({"Heartbeat":{}})"}}});
  Outcome o = run_in(cwd.path(), {"--token-stdin", "live", "--out", out.string(), "--idle", "0.5"}, "e30.e30.tok\n",
                     {"KVT_FEED_URL=" + hub.base_url()});
  holder.release();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: " + out.string() + " is being written by another recorder\n");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(hub.log().requests.empty());
  EXPECT_EQ(kvt::testing::read_file(out), "{\"a\":1}\n");
}

TEST(Live, RecordsARealCaptureThatReplaysToTheHubsState) {
  const char* recordings = std::getenv("KVT_TEST_RECORDINGS");
  ASSERT_TRUE(recordings);
  auto scripts = kvt::testing::capture_scripts(
      kvt::testing::data_dir() / "signalr-recordings/katiekloss-pitwall/test.txt", 4);
  kvt::testing::HubServer hub(kvt::testing::HubOptions{.token = "e30.e30.tok",
                                                        .scripts = scripts,
                                                        .subscribe_topics = recorder::live_topics()});
  kvt::testing::TempDir cwd;
  const auto out = cwd.path() / "x" / "live.jsonl";
  Outcome o = run_in(cwd.path(), {"--token-stdin", "live", "--out", out.string(), "--idle", "0.5"}, "e30.e30.tok\n",
                     {"KVT_FEED_URL=" + hub.base_url()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Connected, subscribed to 31 topics \u2192 " + out.string() + "\nRecording to " +
                                out.string() + "\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("Disconnected (Server closed connection: no reason) and idle; stopping.\n")) << o.out;
  EXPECT_TRUE(hub.log().problems.empty());

  // The replay's merged state equals the one the fixture script computed from the capture.
  auto expect = json::parse(kvt::testing::read_file(std::filesystem::path(recordings) / "test.expect.json"));
  ASSERT_TRUE(expect);
  auto source = replay::recording(out);
  ASSERT_TRUE(source);
  replay::State state;
  while (auto item = (*source)->next()) {
    ASSERT_TRUE(*item) << item->error().message();
    state.apply(**item);
  }
  const json::Value& want = *expect->find("state");
  for (const auto& [topic, value] : want.as_obj()) {
    const json::Value* got = state.get(topic);
    ASSERT_TRUE(got) << topic;
    EXPECT_EQ(pyjson::dumps(*got, pyjson::COMPACT_ASCII), pyjson::dumps(value, pyjson::COMPACT_ASCII)) << topic;
  }
  EXPECT_EQ(state.values().size(), want.as_obj().size());
}

TEST(Live, WithoutOutCarriesOnTheSessionsRecording) {
  auto scripts = kvt::testing::capture_scripts(
      kvt::testing::data_dir() / "signalr-recordings/katiekloss-pitwall/test.txt", 4);
  scripts.resize(1);
  kvt::testing::TempDir cwd;
  std::vector<std::string> outs;
  for (int run = 0; run < 2; ++run) {
    kvt::testing::HubServer hub(kvt::testing::HubOptions{.token = "e30.e30.tok", .scripts = scripts});
    Outcome o = run_in(cwd.path(), {"--token-stdin", "live", "--idle", "0.5"}, "e30.e30.tok\n",
                       {"KVT_FEED_URL=" + hub.base_url()});
    EXPECT_EQ(o.code, 0) << o.err;
    outs.push_back(o.out);
  }
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(cwd.path() / "recordings")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string rel = "recordings/" + files[0].filename().string();
  EXPECT_EQ(outs[0].find("Carrying on"), std::string::npos);
  EXPECT_NE(outs[1].find("Carrying on this session's recording: " + rel + "\nRecording to " + rel + "\n"),
            std::string::npos)
      << outs[1];
}

TEST(Rehearse, UncachedSessionWritesNothing) {
  kvt::testing::TempDir cwd;
  Outcome o = run_in(cwd.path(), {"rehearse", "2025/none/none", "--out", "r.jsonl", "--speed", "100"}, "",
                     {"KVT_DATA=" + (cwd.path() / "data").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: nothing cached for 2025/none/none")) << o.err;
  EXPECT_FALSE(std::filesystem::exists(cwd.path() / "r.jsonl"));
}

// Another recorder holds the file: rehearse refuses it with live's sentence before it reads the
// session or truncates anything.
TEST(Rehearse, RefusesARecordingAnotherRecorderWrites) {
  kvt::testing::TempDir cwd;
  const auto out = cwd.path() / "held.jsonl";
  kvt::testing::write_file(out, "{\"a\":1}\n");
  kvt::testing::LockHolder holder(out);
  ASSERT_TRUE(holder.holds());
  Outcome o = run_in(cwd.path(), {"rehearse", "2025/none/none", "--out", out.string(), "--speed", "100"}, "",
                     {"KVT_DATA=" + (cwd.path() / "data").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: " + out.string() + " is being written by another recorder\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(kvt::testing::read_file(out), "{\"a\":1}\n");
  holder.release();
  // Free again: the same call now gets as far as the session.
  o = run_in(cwd.path(), {"rehearse", "2025/none/none", "--out", out.string()}, "",
             {"KVT_DATA=" + (cwd.path() / "data").string()});
  EXPECT_TRUE(o.err.starts_with("error: nothing cached for 2025/none/none")) << o.err;
}

// Every duration and rate is checked before it reaches integer time: out of its range (NaN,
// infinite, negative, beyond a day for one wait) it ends the subcommand with status 2 and one
// line, before a token is asked for or a file is touched.
TEST(RecordingCmds, DurationsAndRatesOutOfRange) {
  struct Row {
    std::vector<std::string> words;
    std::string err;  // "" when accepted: the call then fails on the uncached session (rehearse)
  } rows[] = {
      {{"rehearse", "2025/none/none", "--gap=inf"}, "--gap must be 0\u201386400 seconds, not inf"},
      {{"rehearse", "2025/none/none", "--gap=-1"}, "--gap must be 0\u201386400 seconds, not -1.0"},
      {{"rehearse", "2025/none/none", "--gap=nan"}, "--gap must be 0\u201386400 seconds, not nan"},
      {{"rehearse", "2025/none/none", "--gap=86401"}, "--gap must be 0\u201386400 seconds, not 86401.0"},
      {{"rehearse", "2025/none/none", "--gap=86400"}, ""},
      {{"rehearse", "2025/none/none", "--speed=1e-300"}, "--speed must be 0.01\u20131000000, not 1e-300"},
      {{"rehearse", "2025/none/none", "--speed=0"}, "--speed must be 0.01\u20131000000, not 0.0"},
      {{"rehearse", "2025/none/none", "--speed=inf"}, "--speed must be 0.01\u20131000000, not inf"},
      {{"rehearse", "2025/none/none", "--speed=0.01"}, ""},
      {{"rehearse", "2025/none/none", "--burst=-1e300"}, "--burst must be 0\u20131440 minutes, not -1e+300"},
      {{"rehearse", "2025/none/none", "--burst=-1e10"}, "--burst must be 0\u20131440 minutes, not -10000000000.0"},
      {{"rehearse", "2025/none/none", "--burst=nan"}, "--burst must be 0\u20131440 minutes, not nan"},
      {{"rehearse", "2025/none/none", "--burst=1440"}, ""},
      {{"live", "--idle=nan"}, "--idle must be 0\u201386400 seconds, not nan"},
      {{"live", "--idle=-inf"}, "--idle must be 0\u201386400 seconds, not -inf"},
      {{"live", "--idle=-0.5"}, "--idle must be 0\u201386400 seconds, not -0.5"},
      {{"live", "--idle=1e9"}, "--idle must be 0\u201386400 seconds, not 1000000000.0"},
  };
  for (const auto& r : rows) {
    const std::string shown = r.words[0] + " " + r.words.back();
    kvt::testing::TempDir cwd, state;
    std::vector<std::string> words = r.words;
    if (words[0] == "rehearse") {
      words.push_back("--out");
      words.push_back("r.jsonl");
    }
    Outcome o = run_in(cwd.path(), words, "",
                       {"KVT_DATA=" + (cwd.path() / "data").string(), "KVT_FEED_URL=http://127.0.0.1:9",
                        "KVT_SECRETS=file", "XDG_STATE_HOME=" + state.path().string()});
    EXPECT_EQ(o.out, "") << shown;
    if (r.err.empty()) {
      EXPECT_EQ(o.code, 1) << shown;
      EXPECT_TRUE(o.err.starts_with("error: nothing cached for 2025/none/none")) << shown << ": " << o.err;
    } else {
      EXPECT_EQ(o.code, 2) << shown;
      EXPECT_EQ(o.err, r.err + "\n") << shown;
      EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << shown;
    }
  }
}

}  // namespace
}  // namespace kvt::cli
