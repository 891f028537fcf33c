// The real sprints (2025 Miami, 2023 Azerbaijan): the pit-cycle churn of their lap facts equals
// a short Python transcription of the window rule (tests/models/pitcycle_churn.py), churn and
// window count alike; and the strategy regret of a race without pit-stop events is an empty
// list, not an error.
#include <gtest/gtest.h>

#include <cstdio>

#include "archive/archive_server.h"  // the sprints are pulled from the local archive
#include "models/pitcycle.h"
#include "models/strategy_regret.h"
#include "models/strategy_sprints.h"
#include "testing/testing.h"

namespace kvt {
namespace {

std::string hexf(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "%a", x);
  return b;
}

TEST(PitcycleSprints, ChurnMatchesTheTranscription) {
  for (const auto& sp : testing::sprints()) {
    SCOPED_TRACE(sp.path);
    ASSERT_FALSE(sp.laps.empty());
    std::string in;
    for (const auto& l : sp.laps)
      in += l.driver + "\t" + std::to_string(l.lap) + "\t" + (l.position ? std::to_string(*l.position) : "-") + "\t" +
            (l.lap_time ? hexf(*l.lap_time) : "-") + "\t" + (l.pit_in ? "1" : "0") + "\t" + (l.pit_out ? "1" : "0") +
            "\t" + (l.neutral ? "1" : "0") + "\t" + (l.clean ? "1" : "0") + "\n";
    int code = -1;
    const std::string out = testing::run(
        testing::python() + " '" + (testing::source_dir() / "tests/models/pitcycle_churn.py").string() + "'", in, &code);
    ASSERT_EQ(code, 0) << out;
    const pitcycle::Churn c = pitcycle::churn(sp.laps);
    const std::string got = (c.churn ? hexf(*c.churn) : std::string("none")) + " " + std::to_string(c.windows) + "\n";
    const auto space = out.find(' ');
    const std::string want =
        (out.substr(0, space) == "none" ? std::string("none") : hexf(std::strtod(out.c_str(), nullptr))) +
        out.substr(space);
    EXPECT_EQ(got, want);
    // Miami is quiet until lap 9 (windows at laps 2..5 only, 40 of them); Azerbaijan's busy laps 1-5 and
    // 10-13 of 17 leave no quiet window at all.
    if (&sp == &testing::sprints().front()) { EXPECT_GE(c.windows, pitcycle::MIN_WINDOWS); }
    std::printf("%s: churn %s over %lld windows\n", sp.path.c_str(), c.churn ? std::to_string(*c.churn).c_str() : "none",
                static_cast<long long>(c.windows));
  }
}

TEST(RegretSprints, NoPitStopEventsGiveAnEmptyList) {
  const auto& miami = testing::sprints().front();
  int64_t last = 0;
  for (const auto& l : miami.laps) last = std::max(last, l.lap);
  auto snap = strategy::snapshot(miami.laps, 0.05, last, true);
  ASSERT_TRUE(snap && *snap);
  const auto stops = strategy::stops(miami.laps, miami.events);
  EXPECT_TRUE(stops.empty());
  auto out = strategy::regret(miami.laps, **snap, std::nullopt, std::nullopt, stops);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->empty());
}

}  // namespace
}  // namespace kvt
