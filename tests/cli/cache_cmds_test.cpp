// pull and cached end to end: real sessions served from 127.0.0.1 into a scratch data root,
// and the listing of hand-made manifests.
#include "cli/cache_cmds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <optional>
#include <set>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/cli_run.h"

namespace kvt::cli {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using testing::run_cli;

const std::string MIAMI = "2023/2023-05-07_Miami_Grand_Prix/2023-05-07_Race/";
const std::string SYNTHETIC = "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race/";
const std::string MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";

fs::path archive_root() { return std::getenv("KVT_TEST_ARCHIVE"); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The topics of a session in the fixture tree, and the message count of each stream.
std::map<std::string, size_t> streams(const std::string& session) {
  std::map<std::string, size_t> out;
  for (const auto& e : fs::directory_iterator(archive_root() / session)) {
    std::string f = e.path().filename().string();
    if (!f.ends_with(".jsonStream")) continue;
    std::string text = kvt::testing::read_file(e.path());
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.find_first_not_of("\r\xEF\xBB\xBF ") != std::string::npos) ++n;
    out[f.substr(0, f.size() - 11)] = n;
  }
  return out;
}

class CacheCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kvt::testing::ArchiveServer>(kvt::testing::ArchiveServerOptions{.root = archive_root()});
    setenv("KVT_FEED_URL", server_->base_url().c_str(), 1);
  }
  void TearDown() override { unsetenv("KVT_FEED_URL"); }
  Outcome pull(std::vector<std::string> words) {
    words.insert(words.begin(), {"--token-stdin", "pull", "--root", root_.path().string()});
    return run_cli(words, "e30.e30.tok\n");
  }
  std::unique_ptr<kvt::testing::ArchiveServer> server_;
  kvt::testing::TempDir root_;
};

// A topic line cut at its columns: "  {:7} {:26} " then the detail; topics here are ASCII.
struct TopicLine {
  std::string status, topic, detail;
};
TopicLine cut(const std::string& l) {
  if (l.size() < 37 || !l.starts_with("  ") || l[9] != ' ' || l[36] != ' ') return {};
  auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
  return {trim(l.substr(2, 7)), trim(l.substr(10, 26)), l.substr(37)};
}
// "{:>8} msgs  {:6.2} MB  {:5.1}s": the rows, or none when the detail has another shape.
std::optional<size_t> ok_rows(const std::string& d) {
  static const std::regex shape(R"(( {0,7}\d{1,8}) msgs  ( {0,3}\d+\.\d\d) MB  ( {0,2}\d+\.\d)s)");
  std::smatch m;
  if (!std::regex_match(d, m, shape) || m[1].length() != 8 || m[2].length() < 6 || m[3].length() < 5) return std::nullopt;
  return std::stoul(m[1].str());
}
std::optional<size_t> cached_rows(const std::string& d) {
  static const std::regex shape(R"(( {0,7}\d{1,8}) msgs  cached)");
  std::smatch m;
  if (!std::regex_match(d, m, shape) || m[1].length() != 8) return std::nullopt;
  return std::stoul(m[1].str());
}

TEST_F(CacheCommands, TwoSessionsOneTopicFails) {
  server_->set_rule(MIAMI + "LapCount.jsonStream", kvt::testing::Rule{.status = 500});
  Outcome o = pull({MIAMI, SYNTHETIC});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  auto lines = lines_of(o.err);
  auto miami = streams(MIAMI), synthetic = streams(SYNTHETIC);
  ASSERT_EQ(lines.size(), 1 + miami.size() + 1 + 1 + synthetic.size() + 1) << o.err;

  size_t at = 0;
  EXPECT_EQ(lines[at++], MIAMI + " \u2192 " + (root_.path() / MIAMI.substr(0, MIAMI.size() - 1)).string());
  std::set<std::string> seen;
  for (size_t k = 0; k < miami.size(); ++k) {
    const std::string& l = lines[at++];
    TopicLine t = cut(l);
    seen.insert(t.topic);
    if (t.topic == "LapCount") {
      EXPECT_EQ(t.status, "error") << l;
      EXPECT_FALSE(t.detail.empty()) << "the error's sentence follows: " << l;
    } else {
      EXPECT_EQ(t.status, "ok") << l;
      EXPECT_EQ(ok_rows(t.detail), miami.at(t.topic)) << l;
    }
  }
  EXPECT_EQ(seen.size(), miami.size());
  EXPECT_EQ(lines[at++], "  " + std::to_string(miami.size() - 1) + " fetched, 0 cached, 0 missing, 1 failed");
  EXPECT_EQ(lines[at++], SYNTHETIC + " \u2192 " + (root_.path() / SYNTHETIC.substr(0, SYNTHETIC.size() - 1)).string());
  // The synthetic session's lead-in is cut, so its counts are those the first pull reported.
  std::map<std::string, size_t> pulled;
  for (size_t k = 0; k < synthetic.size(); ++k, ++at) {
    TopicLine t = cut(lines[at]);
    EXPECT_EQ(t.status, "ok") << lines[at];
    auto rows = ok_rows(t.detail);
    ASSERT_TRUE(rows.has_value()) << lines[at];
    EXPECT_LE(*rows, synthetic.at(t.topic));
    pulled[t.topic] = *rows;
  }
  EXPECT_EQ(lines[at++], "  " + std::to_string(synthetic.size()) + " fetched, 0 cached, 0 missing, 0 failed");

  // Again, with nothing failing: the synthetic session is all cached.
  server_->clear_rules();
  o = pull({SYNTHETIC});
  EXPECT_EQ(o.code, 0) << o.err;
  lines = lines_of(o.err);
  ASSERT_EQ(lines.size(), synthetic.size() + 2);
  for (size_t k = 1; k <= synthetic.size(); ++k) {
    TopicLine t = cut(lines[k]);
    EXPECT_EQ(t.status, "cached") << lines[k];
    EXPECT_EQ(cached_rows(t.detail), pulled.at(t.topic)) << lines[k];
  }
  EXPECT_EQ(lines.back(), "  0 fetched, " + std::to_string(synthetic.size()) + " cached, 0 missing, 0 failed");

  // --force fetches them again.
  o = pull({SYNTHETIC, "--force"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(lines_of(o.err).back(), "  " + std::to_string(synthetic.size()) + " fetched, 0 cached, 0 missing, 0 failed");

  // cached lists both, in path order, with the ok topics only.
  o = run_cli({"cached", "--root", root_.path().string()});
  EXPECT_EQ(o.code, 0);
  auto listed = lines_of(o.out);
  ASSERT_EQ(listed.size(), 2u) << o.out;
  EXPECT_TRUE(listed[0].starts_with(SYNTHETIC + std::string(64 - SYNTHETIC.size(), ' ') + "   3 topics  ")) << listed[0];
  EXPECT_TRUE(listed[1].starts_with(MIAMI + std::string(64 - MIAMI.size(), ' ') + "   " +
                                    std::to_string(miami.size() - 1) + " topics  "))
      << listed[1];
}

TEST_F(CacheCommands, LatestAndTopicList) {
  Outcome o = pull({"latest", "--topics", "TrackStatus,SessionStatus"});
  EXPECT_EQ(o.code, 0) << o.err;
  auto lines = lines_of(o.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with(MEXICO_Q + " \u2192 ")) << lines[0];
  EXPECT_EQ(lines.back(), "  2 fetched, 0 cached, 0 missing, 0 failed");

  // A topic the session never recorded fails the session as a whole.
  o = pull({MEXICO_Q, "--topics", "NoSuchTopic"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(lines_of(o.err).back(), "error: not recorded for this session: NoSuchTopic");
}

// Empty items of --topics name nothing; the path line shows the path as pulled and the folder
// written; a topic name from the archive with a control character cannot break its line.
TEST_F(CacheCommands, TopicItemsPathLineAndOutsideNames) {
  struct Row {
    const char* topics;
    int code;
    const char* last;  // the last stderr line
  } rows[] = {
      {"TrackStatus,SessionStatus,", 0, "  2 fetched, 0 cached, 0 missing, 0 failed"},
      {",TrackStatus,,SessionStatus", 0, "  0 fetched, 2 cached, 0 missing, 0 failed"},
      {",", 1, "error: --topics \",\" names no topic"},
      {"", 1, "error: --topics \"\" names no topic"},
  };
  for (const Row& r : rows) {
    Outcome o = pull({MEXICO_Q, "--topics", r.topics});
    EXPECT_EQ(o.code, r.code) << r.topics << ": " << o.err;
    EXPECT_EQ(lines_of(o.err).back(), r.last) << r.topics;
  }

  // Outer spaces and no trailing "/": the line names the trimmed path and the folder written.
  const std::string given = "  " + MEXICO_Q.substr(0, MEXICO_Q.size() - 1) + " ";
  Outcome o = pull({given, "--topics", "TrackStatus"});
  EXPECT_EQ(o.code, 0) << o.err;
  const fs::path dir = root_.path() / MEXICO_Q.substr(0, MEXICO_Q.size() - 1);
  EXPECT_EQ(lines_of(o.err).front(), MEXICO_Q + " \u2192 " + dir.string());
  EXPECT_TRUE(fs::exists(dir / "TrackStatus.parquet"));

  // A session index naming a feed "Bad<LF>Topic": one line, the name quoted.
  server_->set_rule(MEXICO_Q + "Index.json",
                    kvt::testing::Rule{.body = R"({"Feeds":{"Bad\nTopic":{"StreamPath":"Bad.jsonStream"}}})"});
  o = pull({MEXICO_Q, "--force"});
  EXPECT_EQ(o.code, 1) << o.err;
  auto lines = lines_of(o.err);
  ASSERT_EQ(lines.size(), 3u) << o.err;
  EXPECT_TRUE(lines[1].starts_with("  error   \"Bad\\nTopic\"")) << lines[1];
  EXPECT_EQ(lines[2], "  0 fetched, 0 cached, 0 missing, 1 failed");
}

TEST_F(CacheCommands, SessionFailureEndsThePull) {
  // The second session's index is unreadable: the first stays pulled, the third is not tried.
  server_->set_rule(MIAMI + "Index.json", kvt::testing::Rule{.status = 500});
  Outcome o = pull({SYNTHETIC, MIAMI, MEXICO_Q});
  EXPECT_EQ(o.code, 1);
  auto lines = lines_of(o.err);
  EXPECT_TRUE(lines.back().starts_with("error: ")) << o.err;
  EXPECT_EQ(o.err.find(MEXICO_Q), std::string::npos);
  EXPECT_TRUE(fs::exists(root_.path() / SYNTHETIC / "manifest.json"));
}

void write_manifest(const fs::path& root, const std::string& dir, const std::string& text) {
  fs::create_directories(root / dir);
  kvt::testing::write_file(root / dir / "manifest.json", text);
}

// Hand-worked lines: only "ok" topics count; rows and bytes that are not whole numbers in the
// signed 64-bit range count 0; no thousands separators; paths pad by code points.
TEST(Cached, HandMadeManifests) {
  kvt::testing::TempDir root;
  write_manifest(root.path(), "2024/b", R"({"path": "2024/S\u00e3o_Paulo/Race/", "updated_at": "2024-11-03T20:00:00Z",
    "topics": {"A": {"status": "ok", "rows": 1234567, "bytes": 2250000},
               "B": {"status": "ok", "rows": 3, "bytes": 100000},
               "C": {"status": "missing", "rows": 99, "bytes": 99999999},
               "D": {"status": "error"},
               "E": {"status": "ok", "rows": 2.0, "bytes": 18446744073709551615}}})");
  write_manifest(root.path(), "2024/a", R"({"topics": {}})");
  write_manifest(root.path(), "2024/c", R"({"path": "2024/c/", "updated_at": "x", "topics": {"A": {"status": "ok", "rows": 1, "bytes": 50000}}})");
  Outcome o = run_cli({"cached", "--root", root.path().string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string pad64(64, ' ');
  EXPECT_EQ(lines_of(o.out), (std::vector<std::string>{
                                 pad64 + "   0 topics          0 msgs      0.0 MB  ",
                                 "2024/S\u00e3o_Paulo/Race/" + std::string(64 - 20, ' ') +
                                     "   3 topics    1234570 msgs      2.4 MB  2024-11-03T20:00:00Z",
                                 "2024/c/" + std::string(57, ' ') + "   1 topics          1 msgs      0.1 MB  x",
                             }));
}

TEST(Cached, EmptyRootPrintsNothing) {
  kvt::testing::TempDir root;
  Outcome o = run_cli({"cached", "--root", root.path().string()});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// A root that is not there, or is a file, is an error rather than an empty cache.
TEST(Cached, MissingRootIsAnError) {
  kvt::testing::TempDir top;
  kvt::testing::write_file(top / "file", "not a folder");
  struct Case {
    std::string root, err;
  };
  const Case cases[] = {
      {(top / "nonexistent").string(), "error: " + (top / "nonexistent").string() + " does not exist\n"},
      {(top / "file").string(), "error: " + (top / "file").string() + " is not a folder\n"},
  };
  for (const auto& c : cases) {
    Outcome o = run_cli({"cached", "--root", c.root});
    EXPECT_EQ(o.code, 1) << c.root;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace kvt::cli
