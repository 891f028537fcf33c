// The bundled sample as the main job uses it: expanded by tools/sample, served on 127.0.0.1,
// pulled with the run's own token and turned into tables by the real program. Its laps table
// holds every driver's best lap of the whole qualifying, and the pole is car 4's 1:15.586.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "archive/archive_server.h"
#include "cli/cli_run.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "tables/mexico_session.h"
#include "tables/laps.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using kvt::testing::MEXICO_Q;

// Each car's fastest timed lap.
std::map<std::string, double> best_laps(const laps::Laps& laps) {
  std::map<std::string, double> best;
  for (const laps::Lap& l : laps) {
    if (!l.lap_time) continue;
    auto [at, fresh] = best.try_emplace(l.driver, *l.lap_time);
    if (!fresh && *l.lap_time < at->second) at->second = *l.lap_time;
  }
  return best;
}

TEST(Sample, MainJobLapsHoldEveryBestLapAndThePole) {
  kvt::testing::TempDir work;
  const fs::path tree = work / "archive", data = work / "data";
  const std::string tool = kvt::testing::python() + " " +
                           cli::testing::shell_quoted((kvt::testing::source_dir() / "tools/sample/sample.py").string());
  int code = -1;
  kvt::testing::run(tool + " tree --out " + cli::testing::shell_quoted(tree.string()), "", &code);
  ASSERT_EQ(code, 0);
  const std::string token = kvt::testing::run(tool + " token", "", &code);
  ASSERT_EQ(code, 0);

  kvt::testing::ArchiveServer server{{.root = tree}};
  const std::vector<std::string> env = {"KVT_FEED_URL=" + server.base_url(), "KVT_DATA=" + data.string()};
  auto pull = cli::testing::run_binary({"--token-stdin", "pull", MEXICO_Q, "--root", data.string()}, token, env);
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_NE(pull.err.find("\n  18 fetched, 0 cached, 0 missing, 0 failed\n"), std::string::npos) << pull.err;

  auto session = cli::testing::run_binary({"session", MEXICO_Q}, "", env);
  ASSERT_EQ(session.code, 0) << session.err;
  EXPECT_TRUE(std::regex_search(session.err, std::regex(R"(: \d+ laps, \d+ samples, feed_ok true, 26 events in )")))
      << session.err;

  auto table = pq::Table::read((cache::out_dir(MEXICO_Q, data) / "laps.parquet").string());
  ASSERT_TRUE(table.has_value()) << table.error().message();
  auto laps = laps::from_table(*table);
  ASSERT_TRUE(laps.has_value()) << laps.error().message();
  const std::map<std::string, double> sample = best_laps(*laps);

  // The whole session from the shared data, through the same table code.
  auto full = laps::build(MEXICO_Q, kvt::testing::mexico_root({}));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  const std::map<std::string, double> whole = best_laps(*full);
  EXPECT_EQ(whole.size(), 20u);
  EXPECT_EQ(sample, whole);

  ASSERT_TRUE(sample.contains("4"));
  EXPECT_EQ(sample.at("4"), 75.586);
  for (const auto& [car, best] : sample) EXPECT_GE(best, 75.586) << car;
}

}  // namespace
}  // namespace kvt
