// `kvt-engine recap` on a real sprint pulled from the local archive: the facts on stdout, the
// timing line on stderr, the recap file written only with --save and only after both, a session
// with no timing and a key that would leave the data root refused with status 1, and a
// qualifying session with an empty timing picture saved without sentences; the recaps of a real
// qualifying session, sprint shootout and practice session saved; the Mexico City Qualifying's
// car section, cold and then from the node cache; and `recap-live` of its rehearsed recording.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "archive/archive_server.h"
#include "cli_run.h"
#include "feed/cache.h"
#include "feed/recorder.h"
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
  EXPECT_TRUE(o.out.starts_with("Winner: NOR, 0.672 s, ahead of PIA, from P3\n")) << o.out;
  EXPECT_EQ(o.out.find('{'), std::string::npos) << o.out;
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
  // The file keeps the placeholders the front end fills in.
  for (const json::Value& f : back->find("facts")->as_arr()) printed += f.find("text")->as_str() + "\n";
  EXPECT_TRUE(printed.starts_with("Winner: {4}, 0.672 s, ahead of {81}, from P3\n")) << printed;
  std::string named;
  for (const json::Value& f : back->find("facts")->as_arr()) named += recap::named(f.find("text")->as_str(), *back) + "\n";
  EXPECT_EQ(named, o.out);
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

constexpr const char* MEXICO = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

// Every file under a folder with its modification time.
std::map<std::string, std::filesystem::file_time_type> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::filesystem::file_time_type> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = e.last_write_time();
  return out;
}

// The pulled session has no lap tables: the first recap builds them and runs the graph cold;
// the second finds everything fresh and cached, writes nothing there, and gives the same bytes.
TEST(RecapCmd, MexicoQualifyingCarSection) {
  kvt::testing::PulledSessions pulled({std::string(MEXICO) + "/"});
  const auto& root = pulled.root();
  const auto out = cache::out_dir(MEXICO, root);
  EXPECT_FALSE(std::filesystem::exists(out / "laps.parquet") && std::filesystem::exists(out / "telemetry.parquet"));
  auto cold = run_binary({"recap", MEXICO, "--root", root.string(), "--save"});
  ASSERT_EQ(cold.code, 0) << cold.err;
  EXPECT_TRUE(cold.err.ends_with(", with car data\n")) << cold.err;
  const std::string first = kvt::testing::read_file(*recap::file(MEXICO, root));
  auto rec = recap::read(MEXICO, root);
  ASSERT_TRUE(rec);
  const json::Value& car = recap::testing::at(*rec, "car");
  ASSERT_TRUE(car.is_obj());
  std::vector<std::string> keys;
  for (const auto& [k, v] : car.as_obj()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"corners", "by_corner", "by_ms", "drivers", "straights", "line_m", "pit_loss",
                                            "pit_loss_n", "dirty_air", "dirty_air_se", "minisectors", "outline"}));
  EXPECT_EQ(recap::testing::at(car, "minisectors"), json::Value(25));
  EXPECT_GT(recap::testing::at(car, "line_m").number(), 4000.0);
  EXPECT_GE(recap::testing::at(car, "corners").as_arr().size(), 10u);
  EXPECT_EQ(recap::testing::at(car, "drivers").as_arr().size(), 20u);
  EXPECT_GT(recap::testing::at(car, "outline").as_arr().size(), 100u);
  // The catalogue's Mexico City turns (1-17, no names) label the corners.
  size_t numbered = 0, listed = 0;
  for (const json::Value& c : recap::testing::at(car, "corners").as_arr()) {
    EXPECT_TRUE(c.find("n")->is_int());
    EXPECT_TRUE(c.find("name")->is_null());
    ++listed;
    numbered += c.find("turns")->is_str();
  }
  EXPECT_GE(numbered * 10, listed * 8) << numbered << " of " << listed << " corners with turn numbers";
  std::cout << "Mexico City Qualifying corners (n: turns):";
  for (const json::Value& c : recap::testing::at(car, "corners").as_arr())
    std::cout << " " << c.find("n")->number() << ":" << (c.find("turns")->is_str() ? c.find("turns")->as_str() : "-");
  std::cout << "\n";
  // Whether the car fact became the fourth sentence is the data's call; when it did, it reads so.
  const auto facts = recap::testing::facts_of(*rec);
  bool car_fact = facts.size() > 3 && facts[3].find("carried the most speed") != std::string::npos;
  std::cout << "Mexico City Qualifying: car fact " << (car_fact ? "is the fourth fact: " + facts[3] : "not given") << "\n";

  const auto before = files_under(out);
  auto warm = run_binary({"recap", MEXICO, "--root", root.string(), "--save"});
  ASSERT_EQ(warm.code, 0) << warm.err;
  EXPECT_EQ(warm.out, cold.out);
  EXPECT_TRUE(warm.err.ends_with(", with car data\n")) << warm.err;
  EXPECT_EQ(kvt::testing::read_file(*recap::file(MEXICO, root)), first);
  EXPECT_EQ(files_under(out), before) << "the warm recap rebuilt a table or a cached node";
}

// The rehearsed recording's instant recap is the archive recap, key for key, plus "provisional";
// without --recording the newest recording naming the session is taken; with none there is an
// error and nothing is written.
TEST(RecapCmd, RecapLiveOfTheRehearsedQualifying) {
  kvt::testing::PulledSessions pulled({std::string(MEXICO) + "/"});
  kvt::testing::TempDir work, root;
  const auto recordings = work / "recordings";
  recorder::RehearseOptions o;
  o.session = std::string(MEXICO) + "/";
  o.out = recordings / "mexico.jsonl";
  o.root = pulled.root();
  o.speed = 1e9;
  o.timer = recorder::Timer{[] { return 0.0; }, [](double) {}};
  ASSERT_TRUE(recorder::rehearse(o));

  auto live = run_binary({"recap-live", MEXICO, "--recording", o.out.string(), "--root", root.path().string()});
  ASSERT_EQ(live.code, 0) << live.err;
  auto archive = run_binary({"recap", MEXICO, "--root", pulled.root().string()});
  ASSERT_EQ(archive.code, 0) << archive.err;
  EXPECT_EQ(live.out, archive.out);
  EXPECT_EQ(live.out.find('{'), std::string::npos) << live.out;
  EXPECT_EQ(live.err.find("recap in"), std::string::npos) << live.err;
  EXPECT_FALSE(std::filesystem::exists(*recap::file(MEXICO, root.path()))) << "written without --save";

  // Saved, and compared key for key with the archive's recap.
  auto saved = run_binary({"recap-live", MEXICO, "--root", root.path().string(), "--save"}, "", {}, work.path());
  ASSERT_EQ(saved.code, 0) << saved.err;
  auto mine = recap::read(MEXICO, root.path());
  auto theirs = recap::build(MEXICO, pulled.root());
  ASSERT_TRUE(mine && theirs);
  const json::Object &a = mine->as_obj(), &b = theirs->as_obj();
  ASSERT_EQ(a.size(), b.size() + 1);
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_EQ(a[i].second, b[i].second) << a[i].first;
  }
  EXPECT_EQ(a[a.size() - 2].first, "car");
  EXPECT_EQ(a[a.size() - 1].first, "provisional");
  EXPECT_EQ(a[a.size() - 1].second, json::Value("recording"));

  // Of two recordings of the session the newer is taken: the older one here stops before the end.
  const std::string text = kvt::testing::read_file(o.out);
  const auto older = recordings / "older.jsonl";
  kvt::testing::write_file(older, text.substr(0, text.find('\n', text.size() / 2) + 1));
  std::filesystem::last_write_time(older, std::filesystem::last_write_time(o.out) - std::chrono::hours(1));
  auto newest = run_binary({"recap-live", std::string(MEXICO) + "/", "--root", root.path().string()}, "", {}, work.path());
  EXPECT_EQ(newest.code, 0) << newest.err;
  EXPECT_EQ(newest.out, live.out);
  std::filesystem::last_write_time(older, std::filesystem::last_write_time(o.out) + std::chrono::hours(1));
  auto cut = run_binary({"recap-live", MEXICO, "--root", root.path().string()}, "", {}, work.path());
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(cut.err, "error: " + std::string(MEXICO) + ": the recording hasn't seen the session end\n");

  // No recording names the session.
  kvt::testing::TempDir empty, nowhere;
  std::filesystem::create_directories(empty / "recordings");
  const std::string other = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-24_Practice_1";
  auto none = run_binary({"recap-live", other, "--root", nowhere.path().string(), "--save"}, "", {}, empty.path());
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: no recording names " + other + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(nowhere.path()));
}

}  // namespace
}  // namespace kvt::cli
