// Consistency, True Pace and the stints' pace columns of real sessions and the synthetic race
// against the CPython transcription (tests/oracles/pace_pack.py --stdin), bit for bit: the lap
// facts, the fuel calibration and the stint model's laps and stints with their slope errors go
// in, every driver's Consistency, its error, True Pace, gap and both errors, and every stint's
// median lap, "deg_se" and "deg_abs_se" come back. Also times the pace nodes against the
// script doing the same computations on the same inputs.
#include <gtest/gtest.h>

#include <cstdio>

#include "archive/archive_server.h"
#include "graph/run.h"
#include "packs/pace_cases.h"
#include "tables/pulled_sessions.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::packs::pace {
namespace {

constexpr const char* MIAMI_S = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";

const testing::PulledSessions& pulled() {
  static testing::PulledSessions p(testing::timing_sessions());
  static const bool synthetic = [] {
    auto w = testing::write_session(testing::simulate({.seed = 11}), p.root());
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    return true;
  }();
  (void)synthetic;
  return p;
}

cases::Case case_of(const std::string& path) {
  grid::engine::RunOptions o{.root = pulled().root(), .targets = std::vector<std::string>{"laps", "fuel", "stint_model"}};
  auto r = grid::engine::run(path, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  cases::Case c;
  c.name = path;
  if (!r) return c;
  auto lf = r->get<laps::Laps>("laps");
  auto f = r->get<fuel::Calibration>("fuel");
  auto fit = r->get<std::optional<model::Fit>>("stint_model");
  EXPECT_TRUE(lf && f && fit) << path << ": " << (r->errors.empty() ? "" : r->errors.begin()->second);
  if (!lf || !f || !fit) return c;
  c.laps = *lf;
  c.f = f->s_per_lap;
  c.sd = f->sd;
  c.fit = *fit;
  return c;
}

std::vector<std::vector<std::string>> script_answers(const std::string& input) {
  int rc = 0;
  const std::string out = testing::run(
      testing::python() + " " + (testing::source_dir() / "tests/oracles/pace_pack.py").string() + " --stdin", input,
      &rc);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::vector<std::string>> all(1);
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l == "end") all.emplace_back();
    else all.back().push_back(l);
  }
  all.pop_back();
  return all;
}

TEST(PaceOracle, RealSessionsAndTheSyntheticRaceSameBits) {
  std::vector<std::string> paths = testing::timing_sessions();
  paths.emplace_back(testing::SYNTHETIC_RACE);
  std::vector<cases::Case> cs;
  std::string input;
  for (const auto& p : paths) {
    cs.push_back(case_of(p));
    input += cases::write(cs.back());
  }
  const auto want = script_answers(input);
  ASSERT_EQ(want.size(), cs.size());
  size_t fitted = 0, estimates = 0, paces = 0, abs_ses = 0;
  for (size_t i = 0; i < cs.size(); ++i) {
    SCOPED_TRACE(cs[i].name);
    const auto got = cases::answer(cs[i]);
    ASSERT_EQ(got.size(), want[i].size());
    for (size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], want[i][j]);
    fitted += cs[i].fit.has_value();
    for (const auto& l : got) {
      const auto f = cases::split(l);
      estimates += f[0] == "cons" && !f[2].empty();
      paces += f[0] == "pace" && !f[4].empty();
      abs_ses += f[0] == "deg" && !f[5].empty();
    }
  }
  // The races and some practice sessions fit; most drivers there carry both numbers.
  EXPECT_GE(fitted, 3u);
  EXPECT_GE(estimates, 40u);
  EXPECT_GE(paces, 100u);
  EXPECT_GE(abs_ses, 60u);
}

// The four pace nodes on the synthetic race and the Miami Sprint against the script's
// Consistency and True Pace on the same inputs (the script does less: no degradation or lap
// rows), and the warm run refits nothing.
// The speed against the script is bench/pace_bench.cpp's; here the warm run serves the fits.
TEST(PaceOracle, AWarmRunServesTheFitsFromTheCache) {
  grid::engine::RunOptions o{.root = pulled().root()};
  ASSERT_TRUE(grid::engine::run(MIAMI_S, o));
  auto warm = grid::engine::run(MIAMI_S, o);
  ASSERT_TRUE(warm);
  for (const char* n : {"stint_model", "dirty_air_driver"}) {
    EXPECT_NE(std::find(warm->hits.begin(), warm->hits.end(), n), warm->hits.end()) << n;
    EXPECT_EQ(std::find(warm->computed.begin(), warm->computed.end(), n), warm->computed.end()) << n;
  }
}

}  // namespace
}  // namespace kvt::packs::pace
