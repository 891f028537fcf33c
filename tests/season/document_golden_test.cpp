// Whole season documents against golden files reviewed once (tests/season/golden/): a
// synthetic 2026 (sprints, a disqualification, a retirement, decimal points, 104 standings
// rows, a circuit history) and the real 2024 answers through the fake results server, with
// the feed teams of a real session; then the same 2024 document offline from the kept copies
// alone, with no request, and with one table refused (named stale). KVT_SEASON_GOLDEN=write rewrites the files instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "archive/archive_server.h"
#include "archive/results_server.h"
#include "numerics/pyjson.h"
#include "real_2024.h"
#include "season/document.h"
#include "season_tables.h"
#include "testing/testing.h"

namespace kvt::season {
namespace {

using namespace testing;

// One member a line for review: one-space indentation, UTF-8, a final line feed.
std::string pretty(const Value& v) {
  return pyjson::dumps(v, pyjson::Options{.indent = 1u, .compact = false, .ensure_ascii = false, .finite_only = true}) + "\n";
}

void check_golden(const Value& doc, const std::string& name) {
  const auto file = kvt::testing::source_dir() / "tests" / "season" / "golden" / name;
  const char* mode = std::getenv("KVT_SEASON_GOLDEN");
  if (mode && std::string(mode) == "write") {
    kvt::testing::write_file(file, pretty(doc));
    GTEST_SKIP() << "wrote " << file;
  }
  EXPECT_EQ(pretty(doc), kvt::testing::read_file(file)) << name;
}

using namespace std::chrono_literals;

TEST(SeasonGolden, Synthetic2026) {
  Tables t{synthetic_season()};
  t.feed = {{"VER", {"Red Bull Racing", "#4781D7"}}, {"NOR", {"McLaren", "#F47600"}}, {"DEL", {"Alpine F1 Team", "#00A1E8"}}};
  auto doc = season(2026, t.sources());
  ASSERT_TRUE(doc) << doc.error().message();
  check_golden(*doc, "synthetic_2026.json");
}

TEST(SeasonGolden, Real2024ThenOfflineFromKeptCopies) {
  kvt::testing::ResultsServer server(kvt::testing::ResultsServer::real_answers());
  serve_2024(server);
  setenv("KVT_RESULTS_URL", server.origin().c_str(), 1);
  kvt::testing::TempDir root;
  pull_2024_teams(root.path());
  std::vector<std::chrono::milliseconds> pauses;
  // The stand-in holds the service's burst limit on the real clock, so the pauses are taken.
  results::Clock clock{[] { return std::chrono::system_clock::now(); },
                       [&](std::chrono::milliseconds d) {
                         pauses.push_back(d);
                         std::this_thread::sleep_for(d);
                       }};

  auto doc = season(2024, standard_sources(root.path(), false, clock));
  ASSERT_TRUE(doc) << doc.error().message();
  check_golden(*doc, "real_2024.json");
  EXPECT_EQ(server.targets().size(), 8u);
  EXPECT_EQ(server.refused(), 0) << "the eight tables are spaced, not sent in one burst";
  EXPECT_LE(pauses.size(), 7u);
  for (auto d : pauses) EXPECT_LE(d, 300ms);

  // Every table is kept now: offline, the same document without a single request.
  server.clear_requests();
  auto offline = season(2024, standard_sources(root.path(), true, clock));
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(pretty(*offline), pretty(*doc));
  EXPECT_TRUE(server.targets().empty());
  EXPECT_TRUE(std::filesystem::exists(root.path() / "jolpica" / "circuits_hungaroring_fastest_1_results.json"));

  // Copies a month old and the constructors' standings refused: that table answers from its
  // copy, stderr says so once, and the document names it as stale; the rest is as before.
  for (const auto& e : std::filesystem::directory_iterator(root.path() / "jolpica")) {
    const timespec month_ago[2] = {{std::time(nullptr) - 30 * 86400, 0}, {std::time(nullptr) - 30 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), month_ago, 0), 0);
  }
  server.set_raw("2024/constructorstandings", 503, "busy");
  ::testing::internal::CaptureStderr();
  auto stale = season(2024, standard_sources(root.path(), false, clock));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stale) << stale.error().message();
  ASSERT_TRUE(stale->find("stale"));
  EXPECT_EQ(pyjson::dumps(*stale->find("stale"), pyjson::COMPACT_UTF8), R"(["2024/constructorstandings"])");
  EXPECT_EQ(said, "[season] 2024/constructorstandings: HTTP 503; answering the kept copy\n");
  stale->obj_mut().erase("stale");
  EXPECT_EQ(pretty(*stale), pretty(*doc));
  // This reader began within a second of the last one's requests: a refusal it met was asked
  // again after its Retry-After, and is no stale table.
  server.clear_requests();

  // Offline without a kept calendar: the calendar's error.
  std::filesystem::remove(root.path() / "jolpica" / "2024.json");
  auto missing = season(2024, standard_sources(root.path(), true, clock));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "2024 isn't kept yet");
  EXPECT_TRUE(server.targets().empty());
  unsetenv("KVT_RESULTS_URL");
}

}  // namespace
}  // namespace kvt::season
