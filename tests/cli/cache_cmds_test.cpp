// pull and cached end to end: real sessions served from 127.0.0.1 into a scratch data root,
// and the listing of hand-made manifests.
#include "cli/cache_cmds.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <optional>
#include <set>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/cli_run.h"
#include "feed/pq.h"
#include "numerics/json.h"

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

// ---- copies of the archive as they stand, through the real program ----

// The public copies hold a session's streams and nothing else: no keyframe, no ArchiveStatus.json.
struct Copy {
  kvt::testing::ArchiveServer server{{.root = archive_root(), .streams_only = true}};
  kvt::testing::TempDir root;
  std::vector<std::string> env() const { return {"KVT_FEED_URL=" + server.base_url()}; }
  Outcome run(std::vector<std::string> words) const {
    words.insert(words.begin(), "--token-stdin");
    words.insert(words.end(), {"--root", root.path().string()});
    return testing::run_binary(words, "e30.e30.tok\n", env());
  }
  json::Value manifest(const std::string& session) const {
    auto m = json::parse(kvt::testing::read_file(root / session / "manifest.json"));
    return m ? *m : json::Value();
  }
};

// A session pulled from a copy is whole: the keyframes the pull made from the streams claim no
// archive status (the stream's last SessionInfo says "Generating"), so a second pull fetches
// nothing and the recap and the backfill find it complete. The pull merges those keyframes as
// the streams are read: the full Mexico City Qualifying within 100 MB (111 MB when it held
// every message once more to merge them).
TEST(CopiesAsTheyStand, APulledSessionIsCompleteAtOnce) {
  Copy copy;
  const size_t topics = streams(MEXICO_Q).size();
  auto first = testing::run_binary_measured(
      {"--token-stdin", "pull", MEXICO_Q, "--root", copy.root.path().string()}, "e30.e30.tok\n", copy.env());
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(lines_of(first.err).back(), "  " + std::to_string(topics) + " fetched, 0 cached, 0 missing, 0 failed");
  EXPECT_LE(first.max_rss_kib * 1024, 100'000'000) << first.max_rss_kib << " KiB";
  const json::Value m = copy.manifest(MEXICO_Q);
  EXPECT_FALSE(m.find("stale"));
  EXPECT_EQ(*m.find("topics")->find("SessionInfo")->find("keyframe"), json::Value("derived"));

  Outcome again = copy.run({"pull", MEXICO_Q});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(lines_of(again.err).back(), "  0 fetched, " + std::to_string(topics) + " cached, 0 missing, 0 failed");

  Outcome recap = copy.run({"recap", MEXICO_Q});
  EXPECT_EQ(recap.code, 0) << recap.err;
  EXPECT_TRUE(recap.out.starts_with("Pole: NOR, 1:15.586")) << recap.out;

  // The backfill's own copy of the session (served again as 2026's): done once, then skipped.
  const std::string relabelled = "2026/2026-10-25_Mexico_City_Grand_Prix/2026-10-24_Qualifying/";
  ASSERT_EQ(copy.run({"pull", relabelled}).code, 0);
  for (const char* want : {"1 done, 0 skipped, 0 failed", "0 done, 1 skipped, 0 failed"}) {
    Outcome b = copy.run({"backfill", "2026", "--offline"});
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_TRUE(lines_of(b.err).back().starts_with(want)) << b.err;
  }
}

// One line of a real stream replaced (0 the first), the rest byte for byte.
std::string with_line(const std::string& session, const std::string& topic, size_t index,
                      const std::function<std::string(std::string)>& change) {
  const std::string text = kvt::testing::read_file(archive_root() / session / (topic + ".jsonStream"));
  std::string out;
  size_t at = 0;
  for (size_t k = 0; at < text.size(); ++k) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    out += k == index ? change(line) : line;
    at = end;
  }
  return out;
}

// A bad message costs that message: a byte that is not UTF-8 in one DriverList message and one
// damaged CarData.z payload are each left out, named once with their time, and counted in the
// manifest; every other message is stored, the laps keep their drivers' codes, and `session`
// says what was skipped and which topics the copy lacks.
TEST(CopiesAsTheyStand, ABadMessageCostsItselfOnly) {
  Copy copy;
  copy.server.set_rule(MEXICO_Q + "DriverList.jsonStream",
                       {.body = with_line(MEXICO_Q, "DriverList", 99, [](std::string l) {
                          return l.insert(l.find("{\"") + 2, "\xFF");
                        })});
  copy.server.set_rule(MEXICO_Q + "CarData.z.jsonStream",
                       {.body = with_line(MEXICO_Q, "CarData.z", 4, [](std::string l) {
                          l[40] = l[40] == 'A' ? 'B' : 'A';  // a different deflate stream, no longer whole
                          return l;
                        })});
  const auto sent = streams(MEXICO_Q);
  Outcome o = copy.run({"pull", MEXICO_Q, "--topics", "DriverList,CarData.z,Position.z,TimingData,SessionInfo"});
  EXPECT_EQ(o.code, 0) << o.err;
  const auto lines = lines_of(o.err);
  auto after = [&](const std::string& topic) {
    for (size_t i = 0; i + 1 < lines.size(); ++i)
      if (cut(lines[i]).topic == topic) return std::pair(cut(lines[i]), lines[i + 1]);
    return std::pair(TopicLine{}, std::string());
  };
  auto [drivers, drivers_note] = after("DriverList");
  EXPECT_EQ(drivers.status, "ok");
  EXPECT_EQ(ok_rows(drivers.detail), sent.at("DriverList") - 1);
  EXPECT_TRUE(std::regex_match(drivers_note, std::regex(R"( {10}skipped a message at \d\d:\d\d:\d\d\.\d{3}: invalid UTF-8 at byte \d+)")))
      << drivers_note;
  auto [car, car_note] = after("CarData.z");
  EXPECT_EQ(car.status, "ok");
  EXPECT_EQ(ok_rows(car.detail), sent.at("CarData.z") - 1);
  EXPECT_TRUE(car_note.starts_with("          skipped a message at 00:01:0")) << car_note;
  EXPECT_NE(car_note.find(": deflate: "), std::string::npos) << car_note;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("skipped") != std::string::npos; }), 2);
  const json::Value m = copy.manifest(MEXICO_Q);
  EXPECT_EQ(*m.find("topics")->find("DriverList")->find("skipped"), json::Value(1));
  EXPECT_EQ(*m.find("topics")->find("CarData.z")->find("skipped"), json::Value(1));
  EXPECT_FALSE(m.find("topics")->find("Position.z")->find("skipped"));

  Outcome session = copy.run({"session", MEXICO_Q});
  EXPECT_EQ(session.code, 0) << session.err;
  EXPECT_TRUE(std::regex_match(session.err, std::regex(MEXICO_Q + R"(: \d+ laps, \d+ samples, feed_ok \w+ in [0-9.]+m?s; )"
                                                      R"(missing: TimingAppData, RaceControlMessages; )"
                                                      R"(skipped messages: CarData.z 1, DriverList 1\n)")))
      << session.err;
  auto laps = pq::Table::read((copy.root / MEXICO_Q / "laps.parquet").string());
  ASSERT_TRUE(laps) << laps.error().message();
  auto codes = laps->strs("tla");
  ASSERT_TRUE(codes);
  EXPECT_TRUE(std::all_of(codes->begin(), codes->end(), [](const auto& c) { return c && c->size() == 3; }));
}

// Temporary files a killed pull or `session` left (`<file>.<pid>.<n>.tmp`) go when the session
// is next written: those of a pid that is gone, and those older than the process now holding
// their pid; a live writer's stays.
TEST(CopiesAsTheyStand, KilledWritersTemporariesAreSwept) {
  Copy copy;
  ASSERT_EQ(copy.run({"pull", MEXICO_Q, "--topics", "TimingData,TrackStatus"}).code, 0);
  const fs::path dir = copy.root / MEXICO_Q;
  const std::string live = std::to_string(::getpid());
  struct Temp {
    fs::path file;
    bool stays;
  };
  auto make = [](const std::vector<Temp>& temps) {
    for (const Temp& t : temps) kvt::testing::write_file(t.file, "half written");
  };
  // pid 999999999 is beyond any pid_max; pid 1 has run since boot, so a file from before the
  // epoch's first day is not its own.
  std::vector<Temp> pulled = {{dir / "TrackStatus.parquet.999999999.0.tmp", false},
                              {dir / "keyframes" / "TrackStatus.json.999999998.7.tmp", false},
                              {dir / "manifest.json.1.3.tmp", false},
                              {dir / ("TimingData.parquet." + live + ".0.tmp"), true},
                              {dir / "manifest.json.1.4.tmp", true},
                              {dir / "notes.999999999.tmp", true}};
  make(pulled);
  fs::last_write_time(dir / "manifest.json.1.3.tmp", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 40));
  ASSERT_EQ(copy.run({"pull", MEXICO_Q, "--topics", "TrackStatus"}).code, 0);
  for (const Temp& t : pulled) EXPECT_EQ(fs::exists(t.file), t.stays) << t.file;

  // `session` writes the session's tables; what a killed one left beside them goes too.
  std::vector<Temp> tables = {{dir / "laps.parquet.999999997.2.tmp", false}, {dir / ("laps.parquet." + live + ".1.tmp"), true}};
  make(tables);
  ASSERT_EQ(copy.run({"session", MEXICO_Q}).code, 0);
  for (const Temp& t : tables) EXPECT_EQ(fs::exists(t.file), t.stays) << t.file;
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
