// Downloading raw streams from the local archive: which feeds, in what order, how far apart,
// what is reported, and that a replay of the saved files gives the archive's keyframes.
#include "feed/replay_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "archive/archive_server.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "feed/replay_check.h"
#include "feed/replay_source.h"
#include "testing/testing.h"

namespace kvt::replay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* SYNTHETIC = "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race/";

fs::path test_archive() { return fs::path(std::getenv("KVT_TEST_ARCHIVE")); }

class RecordingClock final : public Clock {
 public:
  Instant now() override { return {}; }
  void sleep(std::chrono::nanoseconds d) override { sleeps.push_back(d); }
  std::vector<std::chrono::nanoseconds> sleeps;
};

struct Fetch {
  std::vector<std::string> saved;
  std::vector<std::string> reports;  // "feed detail"
  size_t sleeps = 0;
  std::string error;
};

Fetch fetch(testing::ArchiveServer& server, const fs::path& root, std::string session,
            std::optional<std::vector<std::string>> topics = std::nullopt) {
  ::setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
  archive::Archive client(std::nullopt, 30);
  RecordingClock clock;
  Fetch f;
  auto r = fetch_streams(
      client, session, root, topics, [&](const std::string& feed, const std::string& d) { f.reports.push_back(feed + " " + d); },
      1.5, clock);
  if (r)
    f.saved = *r;
  else
    f.error = r.error().message();
  for (auto d : clock.sleeps) EXPECT_EQ(d, 1500ms);
  f.sleeps = clock.sleeps.size();
  return f;
}

using Texts = std::vector<std::string>;

TEST(FetchStreams, WhichFeedsAndHowFarApart) {
  struct Case {
    const char* name;
    std::optional<Texts> topics;
    std::vector<std::pair<std::string, int>> rules;  // archive path under the session, status
    bool cache_heartbeat;                            // a Heartbeat table is already cached
    Texts saved;
    Texts reports;
    size_t sleeps;
  } cases[] = {
      {"everything, in name order", std::nullopt, {}, false, {"Heartbeat", "SessionInfo", "TrackStatus"},
       {"Heartbeat 0.00 MB", "SessionInfo 0.00 MB", "TrackStatus 0.00 MB"}, 2},
      {"an empty topic list is everything", Texts{}, {}, false, {"Heartbeat", "SessionInfo", "TrackStatus"},
       {"Heartbeat 0.00 MB", "SessionInfo 0.00 MB", "TrackStatus 0.00 MB"}, 2},
      {"a topic list", Texts{"TrackStatus.z", "SessionInfo"}, {}, false, {"SessionInfo"}, {"SessionInfo 0.00 MB"}, 0},
      {"cached topics are skipped silently", std::nullopt, {}, true, {"SessionInfo", "TrackStatus"},
       {"SessionInfo 0.00 MB", "TrackStatus 0.00 MB"}, 1},
      {"a missing feed is reported and still waited for", std::nullopt, {{"SessionInfo.jsonStream", 404}}, false,
       {"Heartbeat", "TrackStatus"}, {"Heartbeat 0.00 MB", "SessionInfo missing", "TrackStatus 0.00 MB"}, 2},
      {"no wait before the first saved file", std::nullopt, {{"Heartbeat.jsonStream", 404}}, false,
       {"SessionInfo", "TrackStatus"}, {"Heartbeat missing", "SessionInfo 0.00 MB", "TrackStatus 0.00 MB"}, 1},
  };
  for (const auto& c : cases) {
    testing::ArchiveServer server({.root = test_archive()});
    for (const auto& [path, status] : c.rules) server.set_rule(std::string(SYNTHETIC) + path, {.status = status});
    testing::TempDir root;
    if (c.cache_heartbeat) {
      fs::create_directories(cache::session_dir(SYNTHETIC, root.path()));
      ASSERT_TRUE(pq::write_topic(cache::topic_file(SYNTHETIC, "Heartbeat", root.path()).string(), {{0, 0, "{}"}}));
    }
    Fetch f = fetch(server, root.path(), std::string(SYNTHETIC).substr(0, std::string(SYNTHETIC).size() - 1), c.topics);
    EXPECT_EQ(f.error, "") << c.name;
    EXPECT_EQ(f.saved, c.saved) << c.name;
    EXPECT_EQ(f.reports, c.reports) << c.name;
    EXPECT_EQ(f.sleeps, c.sleeps) << c.name;
    for (const auto& feed : c.saved) {
      // Saved unchanged, byte-order mark and all.
      EXPECT_EQ(testing::read_file(stream_file(SYNTHETIC, feed, root.path())),
                testing::read_file(test_archive() / SYNTHETIC / (feed + ".jsonStream")))
          << c.name << " " << feed;
    }
    // A second run right after saves and reports nothing.
    server.clear_rules();
    Fetch again = fetch(server, root.path(), SYNTHETIC, c.topics);
    if (c.rules.empty()) {
      EXPECT_EQ(again.saved, Texts{}) << c.name;
      EXPECT_EQ(again.reports, Texts{}) << c.name;
    }
  }
}

TEST(FetchStreams, EntryWithoutStreamPathAsksForTheSessionItself) {
  testing::ArchiveServer server({.root = test_archive()});
  server.set_rule(std::string(SYNTHETIC) + "Index.json", {.body = R"({"Feeds":{"Odd":{"KeyFramePath":"Odd.json"}}})"});
  server.set_rule(SYNTHETIC, {.body = "00:00:00.000{\"a\":1}\r\n"});
  testing::TempDir root;
  Fetch f = fetch(server, root.path(), SYNTHETIC);
  EXPECT_EQ(f.saved, Texts{"Odd"});
  EXPECT_EQ(server.requests().back().target, std::string("/static/") + SYNTHETIC);

  // An archive failure other than a missing file ends the call.
  server.set_rule(SYNTHETIC, {.status = 500});
  testing::TempDir other;
  Fetch failed = fetch(server, other.path(), SYNTHETIC);
  EXPECT_NE(failed.error, "");
}

// A feed name that cannot be a file name is reported in quotes and left out, as a pull leaves
// it out; the feeds after it still come, and nothing is written outside the session's folder.
TEST(FetchStreams, AnUnsafeFeedNameIsSkipped) {
  testing::ArchiveServer server({.root = test_archive()});
  server.set_rule(std::string(SYNTHETIC) + "Index.json",
                  {.body = R"({"Feeds":{"../../escape":{"StreamPath":"Heartbeat.jsonStream"},)"
                           R"(".hidden":{"StreamPath":"Heartbeat.jsonStream"},)"
                           R"("Heartbeat":{"StreamPath":"Heartbeat.jsonStream"}}})"});
  testing::TempDir root;
  Fetch f = fetch(server, root.path(), SYNTHETIC);
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.saved, Texts{"Heartbeat"});
  EXPECT_EQ(f.reports, (Texts{"\"../../escape\" skipped: unsafe topic name", "\".hidden\" skipped: unsafe topic name",
                              "Heartbeat 0.00 MB"}));
  EXPECT_EQ(f.sleeps, 0u);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    if (e.is_regular_file()) files.push_back(e.path());
  EXPECT_EQ(files, std::vector<fs::path>{stream_file(SYNTHETIC, "Heartbeat", root.path())});
}

// The saved files replay (raw stream fallback) to the archive's keyframes, which the fixture
// builder merged in Python from the same streams.
TEST(FetchStreams, FetchedStreamsReplayToTheKeyframes) {
  testing::ArchiveServer server({.root = test_archive()});
  testing::TempDir root;
  Fetch f = fetch(server, root.path(), SYNTHETIC);
  ASSERT_EQ(f.saved.size(), 3u);
  auto topics = cached_topics(SYNTHETIC, root.path());
  ASSERT_TRUE(topics);
  EXPECT_EQ(*topics, (Texts{"Heartbeat", "SessionInfo", "TrackStatus"}));
  auto deltas = archive(SYNTHETIC, root.path());
  ASSERT_TRUE(deltas) << deltas.error().message();
  State state;
  while (auto item = (*deltas)->next()) {
    ASSERT_TRUE(*item);
    state.apply(**item);
  }
  EXPECT_EQ(state.count("Heartbeat"), 6u);
  EXPECT_EQ(state.t(), 7 * 3'600'000 + 10 * 60'000);  // SessionInfo's last line, 07:10:00.000
  archive::Archive client(std::nullopt, 30);
  for (const auto& [topic, value] : state.values()) {
    auto keyframe = client.keyframe(SYNTHETIC, topic);
    ASSERT_TRUE(keyframe) << topic;
    std::vector<std::string> paths;
    differences(value, *keyframe, "", paths);
    // The keyframe says Complete where the stream ends at Generating.
    EXPECT_EQ(paths, topic == "SessionInfo" ? Texts{"/ArchiveStatus/Status"} : Texts{}) << topic;
  }
}

}  // namespace
}  // namespace kvt::replay
