// Instant recaps of the real live recordings (KVT_TEST_RECORDINGS): qualifying sessions that end
// after their third "Finished", sprints, a practice and a qualifying joined in one recording, a
// recording cut before the end, sprints with stewards' decisions left for after the flag, and a
// meeting name outside ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "feed/cache.h"
#include "feed/pq.h"
#include "recap/recap.h"
#include "recap/recap_fixture.h"
#include "testing/testing.h"

namespace kvt::recap {
namespace {

namespace fs = std::filesystem;
using kvt::testing::TempDir;
using testing::at;

fs::path recording(std::string_view name) {
  const char* dir = std::getenv("KVT_TEST_RECORDINGS");
  return fs::path(dir ? dir : "recordings") / (std::string(name) + ".jsonl");
}

constexpr const char* DUTCH_Q = "2025/2025-08-31_Dutch_Grand_Prix/2025-08-30_Qualifying";
constexpr const char* DUTCH_P3 = "2025/2025-08-31_Dutch_Grand_Prix/2025-08-30_Practice_3";

fs::path live_dir(const fs::path& root, std::string_view key) { return cache::session_dir(key, root / "recaps" / ".live"); }

TEST(RecapRecordings, ProvisionalRecapsWithoutCarData) {
  struct Row {
    const char* file;
    const char* key;
    const char* kind;
  } rows[] = {
      {"2025_dutch_qualifying", DUTCH_Q, "qualifying"},
      {"2025_hungary_qualifying", "2025/2025-08-03_Hungarian_Grand_Prix/2025-08-02_Qualifying", "qualifying"},
      {"2024_qatar_gp_sprint", "2024/2024-12-01_Qatar_Grand_Prix/2024-11-30_Sprint", "race"},
      {"2025_austin_sprint", "2025/2025-10-19_United_States_Grand_Prix/2025-10-18_Sprint", "race"},
  };
  for (const Row& r : rows) {
    TempDir root;
    auto got = build_from_recording(recording(r.file), r.key, root.path());
    ASSERT_TRUE(got) << r.file << ": " << got.error().message();
    EXPECT_EQ(at(*got, "kind"), json::Value(r.kind)) << r.file;
    EXPECT_EQ(got->find("car"), nullptr) << r.file;
    const json::Object& o = got->as_obj();
    EXPECT_EQ(o[o.size() - 1].first, "provisional") << r.file;
    EXPECT_GE(testing::facts_of(*got).size(), 3u) << r.file;
    EXPECT_FALSE(at(*got, "drivers").as_arr().empty()) << r.file;
    // Saved and read back as a current recap.
    ASSERT_TRUE(save(r.key, root.path(), *got)) << r.file;
    EXPECT_EQ(read(r.key, root.path()), *got) << r.file;
  }
}

// The qualifying cut after its second "Finished" has not ended.
TEST(RecapRecordings, CutBeforeTheThirdPart) {
  TempDir root;
  const std::string text = kvt::testing::read_file(recording("2025_dutch_qualifying"));
  size_t at_line = 0;
  for (int finished = 0; finished < 2;) {
    at_line = text.find(R"("topic":"SessionStatus","data":{"Status":"Finished")", at_line + 1);
    ASSERT_NE(at_line, std::string::npos);
    ++finished;
  }
  const fs::path cut = root / "cut.jsonl";
  kvt::testing::write_file(cut, text.substr(0, text.find('\n', at_line) + 1));
  auto got = build_from_recording(cut, DUTCH_Q, root.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), std::string(DUTCH_Q) + ": the recording hasn't seen the session end");
  EXPECT_FALSE(fs::exists(root / "recaps"));
}

// Practice 3 then qualifying in one recording: the qualifying's recap and tables are those of its
// own recording, timed from its first stored message.
TEST(RecapRecordings, JoinedSessionsKeepTheirOwnMessages) {
  TempDir alone, joined;
  const fs::path both = joined / "both.jsonl";
  kvt::testing::write_file(both, kvt::testing::read_file(recording("2025_dutch_practice3")) +
                                     kvt::testing::read_file(recording("2025_dutch_qualifying")));
  auto own = build_from_recording(recording("2025_dutch_qualifying"), DUTCH_Q, alone.path());
  auto mixed = build_from_recording(both, DUTCH_Q, joined.path());
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(text(*mixed), text(*own));
  for (const char* topic : {"TimingData", "SessionStatus", "RaceControlMessages", "SessionInfo"}) {
    auto a = pq::read_topic(cache::topic_file(DUTCH_Q, topic, alone.path() / "recaps" / ".live").string());
    auto b = pq::read_topic(cache::topic_file(DUTCH_Q, topic, joined.path() / "recaps" / ".live").string());
    ASSERT_TRUE(a && b) << topic;
    EXPECT_EQ(*a, *b) << topic;
    if (std::string_view(topic) == "SessionInfo") { EXPECT_EQ(b->front().t, 0) << "not timed from its first message"; }
  }
  auto p3 = build_from_recording(both, DUTCH_P3, joined.path());
  ASSERT_TRUE(p3) << p3.error().message();
  EXPECT_EQ(at(*p3, "kind"), json::Value("practice"));
}

// Sprints whose stewards left decisions for after the flag: São Paulo's third place (a safety-car
// infringement) could fall behind the places-gained and -lost cars and the best pace's place;
// Qatar's 19th, with one car behind, moves no fact; Austin's two retired cars are no classified
// cars.
TEST(RecapRecordings, ProvisionalWhileStewardsDecideAfterTheSprint) {
  struct Row {
    const char* file;
    const char* key;
    std::vector<std::string> pending, marked;
    bool provisional;
  } rows[] = {
      {"2024_brazil_sprint", "2024/2024-11-03_São_Paulo_Grand_Prix/2024-11-02_Sprint", {"1"},
       {"Most places gained: {11}, +5, P13 to P8 (provisional)", "Most places lost: {50}, \u2212" "4, P10 to P14 (provisional)",
        "Best race pace: {1}, 1:12.326, finished P3 (provisional)"},
       true},
      {"2024_qatar_gp_sprint", "2024/2024-12-01_Qatar_Grand_Prix/2024-11-30_Sprint", {"24"}, {}, true},
      {"2025_austin_sprint", "2025/2025-10-19_United_States_Grand_Prix/2025-10-18_Sprint", {"18", "31"}, {}, false},
  };
  for (const Row& r : rows) {
    TempDir root;
    auto got = build_from_recording(recording(r.file), r.key, root.path());
    ASSERT_TRUE(got) << r.file << ": " << got.error().message();
    EXPECT_EQ(at(*got, "race", "provisional"), json::Value(r.provisional)) << r.file;
    std::vector<std::string> pending, marked;
    for (const json::Value& row : at(*got, "race", "classification").as_arr())
      if (at(row, "pending") == json::Value(true)) pending.push_back(at(row, "n").as_str());
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, r.pending) << r.file;
    for (const std::string& f : testing::facts_of(*got))
      if (f.find("provisional") != std::string::npos) marked.push_back(f);
    EXPECT_EQ(marked, r.marked) << r.file;
  }
}

// São Paulo: raw UTF-8 in recap.json, ASCII escapes in the working folder's rows and keyframes.
TEST(RecapRecordings, SaoPauloStaysUtf8InTheRecap) {
  TempDir root;
  const std::string key = "2024/2024-11-03_São_Paulo_Grand_Prix/2024-11-02_Sprint";
  auto got = build_from_recording(recording("2024_brazil_sprint"), key, root.path());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(save(key, root.path(), *got));
  const std::string saved = kvt::testing::read_file(*file(key, root.path()));
  EXPECT_NE(saved.find("\"meeting\":\"São Paulo Grand Prix\""), std::string::npos);
  EXPECT_NE(saved.find("\"path\":\"2024/2024-11-03_São_Paulo_Grand_Prix/2024-11-02_Sprint\""), std::string::npos);
  auto info = pq::read_topic(cache::topic_file(key, "SessionInfo", root.path() / "recaps" / ".live").string());
  ASSERT_TRUE(info && !info->empty());
  EXPECT_NE(info->front().data.find(R"("Name":"S\u00e3o Paulo Grand Prix")"), std::string::npos) << info->front().data;
  const std::string keyframe = kvt::testing::read_file(live_dir(root.path(), key) / "keyframes" / "SessionInfo.json");
  EXPECT_NE(keyframe.find(R"("Name": "S\u00e3o Paulo Grand Prix", )"), std::string::npos) << keyframe.substr(0, 300);
  EXPECT_EQ(keyframe.find("São"), std::string::npos);
}

}  // namespace
}  // namespace kvt::recap
