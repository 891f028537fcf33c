// The feed teams of a year from real sessions pulled through the local archive (the 2026
// Chinese GP Race; the 2025 Mexico City Race and Qualifying and Singapore Race), with
// DriverLists written here above them: the newest session by path first, a session without
// team names passed over, an entry without a colour, a Tla given twice, folders without
// sessions.
#include "season/feed_teams.h"

#include <gtest/gtest.h>

#include "archive/archive_server.h"
#include "feed/archive.h"
#include "feed/cache.h"
#include "feed/cache_pull.h"
#include "feed/pq.h"
#include "testing/testing.h"

namespace kvt::season {
namespace {

namespace fs = std::filesystem;

class FeedTeamsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new kvt::testing::TempDir();
    kvt::testing::ArchiveServer server{{.root = std::getenv("KVT_TEST_ARCHIVE")}};
    setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
    archive::Archive archive(std::nullopt, 60);
    for (const char* p : {"2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race/",
                          "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-26_Race/",
                          "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/",
                          "2025/2025-10-05_Singapore_Grand_Prix/2025-10-05_Race/"}) {
      cache::PullOptions opts;
      opts.root = root_->path();
      opts.topics = {"DriverList"};
      auto r = cache::pull(archive, p, opts, [](const cache::TopicResult&) {});
      ASSERT_TRUE(r) << p << ": " << r.error().message();
    }
    unsetenv("KVT_FEED_URL");
  }
  static void TearDownTestSuite() { delete root_; }

  // A session of the data root whose DriverList holds one message.
  static void place(const std::string& path, std::string_view driver_list) {
    fs::path file = cache::topic_file(path, "DriverList", root_->path());
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(pq::write_topic(file.string(), {pq::TopicRow{0, 0, std::string(driver_list)}}));
  }
  static const fs::path& root() { return root_->path(); }

  static kvt::testing::TempDir* root_;
};
kvt::testing::TempDir* FeedTeamsTest::root_ = nullptr;

TEST_F(FeedTeamsTest, RealChineseGrandPrix2026) {
  FeedTeams teams = feed_teams(root(), 2026);
  EXPECT_EQ(teams.size(), 22u);
  struct Case {
    const char* tla;
    FeedTeam team;
  };
  const Case cases[] = {{"ANT", {"Mercedes", "#00D7B6"}}, {"BOT", {"Cadillac", "#909090"}},
                        {"BEA", {"Haas F1 Team", "#9C9FA2"}}, {"BOR", {"Audi", "#F50537"}},
                        {"ALB", {"Williams", "#1868DB"}}, {"HAM", {"Ferrari", "#ED1131"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tla);
    ASSERT_TRUE(teams.contains(c.tla));
    EXPECT_EQ(teams.at(c.tla), c.team);
  }
}

TEST_F(FeedTeamsTest, NewestSessionWithTeamsFirst) {
  // The newest real session of 2025 is the Mexico City Race (Sauber still "Kick Sauber").
  FeedTeams real = feed_teams(root(), 2025);
  EXPECT_EQ(real.size(), 20u);
  EXPECT_EQ(real.at("BOR"), (FeedTeam{"Kick Sauber", "#01C00E"}));

  // A newer session whose entries lack TeamName gives nothing and the search goes on.
  place("2025/2025-12-07_Abu_Dhabi_Grand_Prix/2025-12-07_Race",
        R"({"1":{"Tla":"NOR","TeamColour":"F47600"},"81":{"Tla":"PIA","TeamName":null}})");
  EXPECT_EQ(feed_teams(root(), 2025), real);

  // Between the two by path: its teams win. No colour gives none; the later NOR entry wins;
  // entries without both texts are skipped.
  place("2025/2025-11-30_Qatar_Grand_Prix/2025-11-30_Race",
        R"({"4":{"Tla":"NOR","TeamName":"McLaren","TeamColour":"F47600"},"81":{"Tla":"PIA","TeamName":"McLaren"},)"
        R"("1":{"Tla":"NOR","TeamName":"McLaren F1 Team"},"5":{"TeamName":"Ghost"},"6":{"Tla":7,"TeamName":"x"},"7":"text"})");
  FeedTeams qatar = feed_teams(root(), 2025);
  EXPECT_EQ(qatar, (FeedTeams{{"NOR", {"McLaren F1 Team", std::nullopt}}, {"PIA", {"McLaren", std::nullopt}}}));

  // A DriverList that is not an object, and stray files beside the sessions, change nothing.
  place("2025/2025-12-07_Abu_Dhabi_Grand_Prix/2025-12-06_Qualifying", R"([1,2])");
  kvt::testing::write_file(root() / "2025" / "2025-12-07_Abu_Dhabi_Grand_Prix" / "notes.txt", "x");
  kvt::testing::write_file(root() / "2025" / "Index.json", "{}");
  EXPECT_EQ(feed_teams(root(), 2025), qatar);
}

TEST_F(FeedTeamsTest, YearsWithoutSessions) {
  kvt::testing::TempDir empty;
  fs::create_directories(empty.path() / "2024");
  kvt::testing::write_file(empty.path() / "2024" / "Index.json", "{}");
  kvt::testing::write_file(empty.path() / "2023", "not a folder");
  fs::create_directories(empty.path() / "2022" / "2022-07-03_British_Grand_Prix");  // a meeting without sessions
  for (int32_t year : {2024, 2023, 2022, 2021, -1}) {
    SCOPED_TRACE(year);
    EXPECT_TRUE(feed_teams(empty.path(), year).empty());
  }
}

}  // namespace
}  // namespace kvt::season
