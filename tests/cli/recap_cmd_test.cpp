// `kvt-engine recap` on a real sprint pulled from the local archive: the facts on stdout, the
// timing line on stderr, the recap file written only with --save and only after both, a session
// with no timing and a key that would leave the data root refused with status 1, and a
// qualifying session with an empty timing picture saved without sentences; the recaps of a real
// qualifying session, sprint shootout and practice session saved.
#include <gtest/gtest.h>

#include <regex>

#include "archive/archive_server.h"
#include "cli_run.h"
#include "recap/recap.h"
#include "recap/recap_fixture.h"
#include "tables/pulled_sessions.h"

namespace kvt::cli {
namespace {

using testing::run_binary;

constexpr const char* MIAMI = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint";

TEST(RecapCmd, PrintsTheFactsThenSavesOnlyWhenAsked) {
  kvt::testing::PulledSessions pulled({std::string(MIAMI) + "/"});
  const auto& root = pulled.root();
  const auto file = *recap::file(MIAMI, root);

  auto o = run_binary({"recap", MIAMI, "--root", root.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  ASSERT_FALSE(o.out.empty());
  EXPECT_TRUE(o.out.starts_with("Winner: {4}, 0.672 s, ahead of {81}, from P3\n")) << o.out;
  size_t lines = std::count(o.out.begin(), o.out.end(), '\n');
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 7u);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(std::string(MIAMI) + R"(: recap in [0-9]+\.[0-9](s|ms|µs|ns)\n)"))) << o.err;
  EXPECT_FALSE(std::filesystem::exists(file)) << "written without --save";

  // The data root from KVT_DATA, with its closing "/".
  auto saved = run_binary({"recap", std::string(MIAMI) + "/", "--save"}, "", {"KVT_DATA=" + root.string()});
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out, o.out);
  auto back = recap::read(MIAMI, root);
  ASSERT_TRUE(back);
  std::string printed;
  for (const json::Value& f : back->find("facts")->as_arr()) printed += f.find("text")->as_str() + "\n";
  EXPECT_EQ(printed, o.out);
}

TEST(RecapCmd, RefusalsExitWithOne) {
  kvt::testing::TempDir root;
  struct Row {
    std::string path, err;
  } rows[] = {
      {MIAMI, "error: no timing for " + std::string(MIAMI) + " under " + root.path().string() + "\n"},
      {"../x", "error: not a session path: \"../x\"\n"},
      {"2026/../../x", "error: not a session path: \"2026/../../x\"\n"},
  };
  for (const Row& r : rows) {
    auto o = run_binary({"recap", r.path, "--root", root.path().string(), "--save"});
    EXPECT_EQ(o.code, 1) << r.path;
    EXPECT_EQ(o.out, "") << r.path;
    EXPECT_EQ(o.err, r.err) << r.path;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "a refused recap wrote something";
}

// The recaps of a qualifying session, a sprint shootout and a practice session, written with
// --save: their kinds, and the shootout's parts named SQ in every sentence that names one.
TEST(RecapCmd, SavesQualifyingShootoutAndPracticeRecaps) {
  struct Row {
    std::string path, kind;
    bool sprint;
  } rows[] = {{"2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying", "qualifying", false},
              {"2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint_Shootout", "qualifying", true},
              {"2024/2024-07-07_British_Grand_Prix/2024-07-05_Practice_1", "practice", false}};
  std::vector<std::string> paths;
  for (const Row& r : rows) paths.push_back(r.path + "/");
  kvt::testing::PulledSessions pulled(paths);
  for (const Row& r : rows) {
    auto o = run_binary({"recap", r.path, "--root", pulled.root().string(), "--save"});
    EXPECT_EQ(o.code, 0) << r.path << o.err;
    auto back = recap::read(r.path, pulled.root());
    ASSERT_TRUE(back) << r.path;
    EXPECT_EQ(recap::testing::at(*back, "kind"), json::Value(r.kind)) << r.path;
    EXPECT_EQ(recap::testing::at(*back, "sprint"), json::Value(r.sprint)) << r.path;
    EXPECT_TRUE(recap::testing::at(*back, r.kind).is_obj()) << r.path;
    const auto facts = recap::testing::facts_of(*back);
    EXPECT_GE(facts.size(), 3u) << r.path;
    if (r.sprint) {
      bool labelled = false;
      for (const std::string& f : facts) {
        EXPECT_FALSE(std::regex_search(f, std::regex(R"((^|[^S])Q[0-9])"))) << f;
        labelled |= std::regex_search(f, std::regex(R"(SQ[0-9])"));
      }
      EXPECT_TRUE(labelled);
    }
  }
}

// A qualifying session with an empty timing picture: no sentence, and the file saved.
TEST(RecapCmd, QualifyingWithoutTimingLines) {
  kvt::testing::TempDir root;
  const std::string q = "2030/2030-01-01_Test_Grand_Prix/2030-01-02_Qualifying";
  recap::testing::topic(root.path(), q, "SessionInfo", {{0, R"({"Name":"Qualifying"})"}});
  recap::testing::topic(root.path(), q, "TimingData", {{0, "{}"}});
  recap::testing::laps_table(root.path(), q, {recap::testing::lap("1", 1, 100000, 90.0)});
  auto o = run_binary({"recap", q, "--root", root.path().string(), "--save"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  auto back = recap::read(q, root.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(recap::testing::at(*back, "qualifying", "parts"), json::Value(3));
}

}  // namespace
}  // namespace kvt::cli
