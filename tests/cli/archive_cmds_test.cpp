// probe, sessions, feeds and fetch end to end against the local archive of real sessions.
#include "cli/archive_cmds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/cli_run.h"
#include "feed/decode.h"
#include "hub/hub_server.h"
#include "numerics/json.h"

namespace kvt::cli {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using testing::run_binary;
using testing::run_cli;

const std::string MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";

fs::path archive_root() { return std::getenv("KVT_TEST_ARCHIVE"); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

int local_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

class ArchiveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kvt::testing::ArchiveServer>(kvt::testing::ArchiveServerOptions{.root = archive_root()});
    // The year the probe asks for is the machine's; give it an index whatever the date.
    server_->set_rule(std::to_string(local_year()) + "/Index.json", kvt::testing::Rule{.body = "{\"Meetings\":[]}"});
    setenv("KVT_FEED_URL", server_->base_url().c_str(), 1);
  }
  void TearDown() override { unsetenv("KVT_FEED_URL"); }
  // An empty file secret store: signed out without needing a login keyring.
  std::vector<std::string> env() const {
    return {"KVT_FEED_URL=" + server_->base_url(), "KVT_SECRETS=file", "XDG_STATE_HOME=" + state_.path().string()};
  }
  std::unique_ptr<kvt::testing::ArchiveServer> server_;
  kvt::testing::TempDir state_;
};

// The expected feeds listing from the fixture tree itself: every stream file of the session.
std::vector<std::string> expected_feeds(const fs::path& session) {
  std::vector<std::string> topics;
  for (const auto& e : fs::directory_iterator(session)) {
    std::string f = e.path().filename().string();
    if (f.ends_with(".jsonStream")) topics.push_back(f.substr(0, f.size() - 11));
  }
  std::sort(topics.begin(), topics.end());
  std::vector<std::string> lines;
  for (const auto& t : topics) lines.push_back(t + std::string(28 - std::min<size_t>(28, t.size()), ' ') + " " + t + ".jsonStream");
  return lines;
}

TEST_F(ArchiveCommands, ProbeSignedOut) {
  // The real program: this process's token slot may be filled by other tests.
  Outcome o = run_binary({"probe"}, "", env());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "StreamingStatus: Offline\n"
            "Current/last session: Mexico City Grand Prix Qualifying \u2192 " + MEXICO_Q + "\n"
            "Archive without token: open (200)\n"
            "No token stored; run `kvt-engine login` to test authenticated access.\n");

  // A season index that is refused is a line, not a failure.
  server_->set_rule(std::to_string(local_year()) + "/Index.json", kvt::testing::Rule{.status = 403});
  o = run_binary({"probe"}, "", env());
  EXPECT_EQ(o.code, 0);
  auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].starts_with("Archive without token: ") && lines[2] != "Archive without token: open (200)")
      << lines[2];

  // The unauthenticated reads are the steps that end the probe.
  server_->set_rule("SessionInfo.json", kvt::testing::Rule{.status = 404});
  o = run_binary({"probe"}, "", env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(lines_of(o.out), std::vector<std::string>{"StreamingStatus: Offline"});
  EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
}

TEST_F(ArchiveCommands, ProbeWithToken) {
  // The live service answers on the archive's port, as the real host does.
  // The second negotiation is refused, as the real service refuses a token it does not take.
  kvt::testing::HubServer hub{{.token = "e30.e30.probe-token", .post_statuses = {200, 401}}};
  server_ = std::make_unique<kvt::testing::ArchiveServer>(
      kvt::testing::ArchiveServerOptions{.root = archive_root(), .hub_port = hub.port()});
  server_->set_rule(std::to_string(local_year()) + "/Index.json", kvt::testing::Rule{.body = "{\"Meetings\":[]}"});
  setenv("KVT_FEED_URL", server_->base_url().c_str(), 1);

  Outcome o = run_cli({"--token-stdin", "probe"}, "  e30.e30.probe-token  \n");
  EXPECT_EQ(o.code, 0) << o.err;
  auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 5u) << o.out;
  std::string feeds;
  for (const auto& l : expected_feeds(archive_root() / MEXICO_Q)) feeds += (feeds.empty() ? "" : ", ") + l.substr(0, l.find(' '));
  EXPECT_EQ(lines[3], "Archive with token: OK, 18 feeds in last session: " + feeds);
  EXPECT_EQ(lines[4], "Live negotiate with token: OK");
  EXPECT_EQ(hub.log().problems, std::vector<std::string>{});
  // The token went out trimmed, and only on the authenticated requests: the session index and
  // the negotiation's POST (its OPTIONS goes without).
  int with = 0, without = 0;
  for (const auto& r : server_->requests()) {
    auto auth = r.header("Authorization");
    if (auth) {
      EXPECT_EQ(*auth, "Bearer e30.e30.probe-token");
    }
    (auth ? with : without)++;
  }
  EXPECT_EQ(with, 2);
  EXPECT_EQ(without, 4);

  // A token the live service refuses is the last line, not a failure.
  o = run_cli({"--token-stdin", "probe"}, "e30.e30.probe-token\n");
  EXPECT_EQ(o.code, 0) << o.err;
  lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 5u) << o.out;
  EXPECT_TRUE(lines[4].starts_with("Live negotiate with token: Negotiate refused (401)")) << lines[4];
}

// A machine without a login keyring (no session bus) is signed out: the unauthenticated checks
// still run and the hint ends the probe.
TEST_F(ArchiveCommands, ProbeWithoutAKeyring) {
  Outcome o = run_binary({"probe"}, "",
                         {"-u", "KVT_SECRETS", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (state_ / "no-bus").string(),
                          "KVT_FEED_URL=" + server_->base_url()});
  EXPECT_EQ(o.code, 0) << o.err;
  auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 4u) << o.out << o.err;
  EXPECT_EQ(lines[0], "StreamingStatus: Offline");
  EXPECT_EQ(lines[3], "No token stored; run `kvt-engine login` to test authenticated access.");
}

// Names from the archive with control characters are quoted: a line feed cannot add a line.
TEST_F(ArchiveCommands, ArchiveTextsWithControlCharactersAreQuoted) {
  server_->set_rule(MEXICO_Q + "Index.json",
                    kvt::testing::Rule{.body = R"({"Feeds":{"Bad\nTopic":{"StreamPath":"Bad\r.jsonStream"},)"
                                               R"("Good":{"StreamPath":"Good.jsonStream"}}})"});
  Outcome o = run_cli({"--token-stdin", "feeds", MEXICO_Q}, "e30.e30.tok\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(lines_of(o.out), (std::vector<std::string>{
                                 "\"Bad\\nTopic\"" + std::string(28 - 12, ' ') + " \"Bad\\r.jsonStream\"",
                                 "Good" + std::string(24, ' ') + " Good.jsonStream",
                             }));
  server_->set_rule("SessionInfo.json",
                    kvt::testing::Rule{.body = R"({"Meeting":{"Name":"Mexico\nCity"},"Name":"Q","Path":")" + MEXICO_Q +
                                               R"("})"});
  o = run_binary({"probe"}, "", env());
  EXPECT_EQ(o.code, 0) << o.err;
  auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 4u) << o.out;
  EXPECT_EQ(lines[1], "Current/last session: \"Mexico\\nCity\" Q \u2192 " + MEXICO_Q);
}

// The committed golden listing was made by tests/oracles/cli_sessions.py from the real index.
TEST_F(ArchiveCommands, Sessions2023) {
  Outcome o = run_cli({"sessions", "2023", "--token-stdin"}, "e30.e30.tok\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, kvt::testing::read_file(kvt::testing::source_dir() / "tests/oracles/cli_sessions_2023.golden"));

  o = run_cli({"sessions", "1999", "--token-stdin"}, "e30.e30.tok\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
}

TEST_F(ArchiveCommands, FeedsOfLatestSortedByBytes) {
  Outcome o = run_cli({"--token-stdin", "feeds", "latest"}, "e30.e30.tok\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(lines_of(o.out), expected_feeds(archive_root() / MEXICO_Q));
  // "latest" is exact; anything else is a path as given.
  o = run_cli({"--token-stdin", "feeds", "Latest"}, "e30.e30.tok\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
  for (const auto& r : server_->requests()) EXPECT_NE(r.target, "/static/SessionInfo.json/Index.json");
}

TEST_F(ArchiveCommands, RefusesPathsThatLeaveTheRoot) {
  for (const char* cmd : {"feeds", "fetch", "pull"}) {
    std::vector<std::string> words{"--token-stdin", cmd, "2025/../../etc/"};
    if (std::string(cmd) == "fetch") words.push_back("TimingData");
    Outcome o = run_cli(words, "e30.e30.tok\n");
    EXPECT_EQ(o.code, 1) << cmd;
    EXPECT_EQ(o.err, "error: not an archive path: \"2025/../../etc/\"\n") << cmd;
  }
  // Nothing was asked of the archive for them.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ArchiveCommands, FetchStreamWithLimit) {
  const std::string session = MEXICO_Q;
  auto raw = decode::parse_jsonstream(*decode::utf8_sig(kvt::testing::read_file(archive_root() / session / "RaceControlMessages.jsonStream")), "RaceControlMessages");
  ASSERT_TRUE(raw.has_value());
  ASSERT_GT(raw->size(), 3u);

  for (uint64_t limit : {uint64_t(3), uint64_t(0)}) {
    Outcome o = run_cli({"--token-stdin", "fetch", session, "RaceControlMessages", "--stream", "--limit", std::to_string(limit)}, "e30.e30.tok\n");
    EXPECT_EQ(o.code, 0) << o.err;
    auto lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), limit ? limit : raw->size());
    for (size_t i = 0; i < lines.size(); ++i) {
      auto v = json::parse(lines[i]);
      ASSERT_TRUE(v.has_value()) << lines[i];
      json::Object want;
      want.push_back("offset", json::Value((*raw)[i].time));
      want.push_back("data", (*raw)[i].value);
      EXPECT_EQ(*v, json::Value(std::move(want))) << lines[i];
      EXPECT_TRUE(lines[i].starts_with("{\"offset\":\"")) << "compact form: " << lines[i];
    }
  }
}

TEST_F(ArchiveCommands, FetchKeyframeToFile) {
  kvt::testing::TempDir dir;
  const std::string out = (dir / "kf.json").string();
  kvt::testing::write_file(out, "old content that must go");
  Outcome o = run_cli({"--token-stdin", "fetch", "latest", "SessionInfo", "--out", out}, "e30.e30.tok\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  std::string text = kvt::testing::read_file(out);
  auto got = json::parse(text);
  auto want = json::parse(*decode::utf8_sig(kvt::testing::read_file(archive_root() / MEXICO_Q / "SessionInfo.json")));
  ASSERT_TRUE(got && want);
  EXPECT_EQ(*got, *want);
  EXPECT_TRUE(text.starts_with("{\n  \"")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

  // An output file that cannot be created ends the subcommand before the archive is asked.
  server_->clear_requests();
  o = run_cli({"--token-stdin", "fetch", MEXICO_Q, "SessionInfo", "--out", (dir / "no/such/dir/x").string()}, "e30.e30.tok\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: creating ")) << o.err;
  EXPECT_TRUE(server_->requests().empty());
}

// Output that cannot be written is an error, never a success.
TEST_F(ArchiveCommands, FullDiskIsAnError) {
  Outcome o = run_binary({"--token-stdin", "fetch", "latest", "SessionInfo", "--out", "/dev/full"}, "e30.e30.tok\n", env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: writing \"/dev/full\": No space left on device\n");
  // stdout itself, for fetch and for a listing
  for (std::vector<std::string> words : {std::vector<std::string>{"--token-stdin", "fetch", "latest", "SessionInfo"},
                                         {"--token-stdin", "feeds", "latest"}}) {
    kvt::testing::TempDir dir;
    std::string cmd = "printf 'e30.e30.tok\\n' | env KVT_FEED_URL=" + server_->base_url() + " " +
                      testing::shell_quoted(std::getenv("KVT_ENGINE"));
    for (const auto& w : words) cmd += " " + w;
    cmd += " >/dev/full 2>" + (dir / "err").string() + "; echo $?";
    std::string code = kvt::testing::run(cmd);
    EXPECT_EQ(code, "1\n") << words[1];
    EXPECT_TRUE(kvt::testing::read_file(dir / "err").starts_with("error: writing stdout")) << words[1];
  }
}

TEST(Resolve, LatestOnly) {
  kvt::testing::ArchiveServer server({.root = archive_root()});
  setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
  archive::Archive client(std::nullopt, 30);
  EXPECT_EQ(resolve("latest", client).value(), MEXICO_Q);
  EXPECT_EQ(resolve("Latest", client).value(), "Latest");
  EXPECT_EQ(resolve("2024/x/", client).value(), "2024/x/");
  server.set_rule("SessionInfo.json", {.body = "{\"Path\": 5}"});
  EXPECT_EQ(resolve("latest", client).value(), "");
  server.set_rule("SessionInfo.json", {.status = 500});
  EXPECT_FALSE(resolve("latest", client).has_value());
  unsetenv("KVT_FEED_URL");
}

}  // namespace
}  // namespace kvt::cli
