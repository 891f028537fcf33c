// Consistency, True Pace and the stints' pace columns of real sessions and the synthetic race
// against the CPython transcription (tests/oracles/pace_pack.py --stdin), bit for bit: the lap
// facts, the fuel calibration and the stint model's laps and stints with their slope errors go
// in, every driver's Consistency, its error, True Pace, gap and both errors, and every stint's
// median lap, "deg_se" and "deg_abs_se" come back. Also times the pace nodes against the
// script doing the same computations on the same inputs.
#include <gtest/gtest.h>

#include <chrono>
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
TEST(PaceOracle, FasterThanTheScript) {
  for (const std::string& path : {std::string(testing::SYNTHETIC_RACE), std::string(MIAMI_S)}) {
    SCOPED_TRACE(path);
    const cases::Case c = case_of(path);
    ASSERT_TRUE(c.fit);
    const std::string input = cases::write(c);
    auto t0 = std::chrono::steady_clock::now();
    (void)script_answers(input);
    auto t1 = std::chrono::steady_clock::now();
    // The script's time includes starting CPython; measure that alone and take it off.
    int rc = 0;
    (void)testing::run(testing::python() + " -c pass", "", &rc);
    auto t2 = std::chrono::steady_clock::now();
    const double py_s = std::chrono::duration<double>((t1 - t0) - (t2 - t1)).count();

    fuel::Calibration fuel;
    fuel.s_per_lap = c.f;
    fuel.sd = c.sd;
    constexpr int REPS = 5;
    double same = 0, rest = 0;  // what the script computes too, and degradation with lap rows
    for (int i = 0; i < REPS; ++i) {
      auto t3 = std::chrono::steady_clock::now();
      const Consistency cons = consistency(c.laps, c.fit);
      const grid::Owned tp = true_pace(c.laps, fuel, cons, c.fit);
      auto t4 = std::chrono::steady_clock::now();
      const grid::Owned d = deg(c.laps, c.fit, fuel);
      const grid::Owned lp = lap_pace(c.laps, fuel_corrected(c.laps, c.f), tp, c.fit);
      auto t5 = std::chrono::steady_clock::now();
      ASSERT_FALSE(tp.empty() || d.empty() || lp.empty());
      same += std::chrono::duration<double>(t4 - t3).count() / REPS;
      rest += std::chrono::duration<double>(t5 - t4).count() / REPS;
    }
    std::printf("%s: consistency and true_pace %.2f ms, CPython %.1f ms (%.0fx); deg and lap.pace %.2f ms\n",
                path.c_str(), same * 1e3, py_s * 1e3, py_s / same, rest * 1e3);
    // A floor well under the figure, so a loaded machine does not fail it.
    EXPECT_GE(py_s / same, 5.0);
  }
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
