// The stint model on real sprints pulled from the local archive: the 2025 Miami Sprint
// (intermediates, then slicks) and the 2023 Azerbaijan Sprint (mostly one MEDIUM stint per car).
// Also the 2024 Brazil, 2024 Qatar and 2025 Austin sprint captures, converted into recordings
// (KVT_TEST_RECORDINGS) and fed through the streaming lap-facts builder.
// Each fit succeeds or reports a singular system, with a plausible scale and slopes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "archive/archive_server.h"
#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "models/dirty_air.h"
#include "models/fuel.h"
#include "models/model.h"
#include "numerics/json.h"
#include "tables/laps.h"
#include "tables/pulled_sessions.h"
#include "tables/streamed_laps.h"

namespace kvt::model {
namespace {

const char* const MIAMI = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";
const char* const BAKU = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";

const testing::PulledSessions& pulled() {
  static const testing::PulledSessions p({MIAMI, BAKU});
  return p;
}

// The pace pack's fit: with the field's dirty-air terms, and without them on a singular system.
Result<std::optional<Fit>> session_fit(const laps::Laps& laps, double fuel_s_per_lap) {
  auto f = fit(dirty_air::with_gap_start(laps), fuel_s_per_lap, dirty_air::field());
  if (!f && is_singular(f.error())) return fit(dirty_air::rows(laps), fuel_s_per_lap);
  return f;
}

Result<laps::Laps> streamed(const std::string& name) {
  auto s = testing::streamed_laps(name);
  if (!s) return std::unexpected(s.error());
  return std::move(s->laps);
}

TEST(RealSprints, FitsArePlausible) {
  const auto info = json::parse(R"({"Type":"Race"})").value();
  for (std::string path : {MIAMI, BAKU, "2024_brazil_sprint.jsonl", "2024_qatar_gp_sprint.jsonl", "2025_austin_sprint.jsonl"}) {
    SCOPED_TRACE(path);
    auto laps = path.ends_with(".jsonl") ? streamed(path) : laps::build(path, pulled().root());
    ASSERT_TRUE(laps.has_value()) << laps.error().message();
    const fuel::Calibration cal = fuel::for_session(*laps, info, std::nullopt);
    EXPECT_EQ(cal.source, "prior");
    auto f = session_fit(*laps, cal.s_per_lap);
    if (!f) {
      EXPECT_TRUE(is_singular(f.error())) << f.error().message();
      std::printf("%s: %s\n", path.c_str(), f.error().message().c_str());
      continue;
    }
    ASSERT_TRUE(f->has_value());
    const Fit& fit = **f;
    // Free parameters: columns minus one constraint per lap block and per slope group.
    size_t own = 0;
    std::set<std::string> pooled;
    for (const auto& s : fit.stints) {
      if (s.pooled) {
        pooled.insert(s.compound);
      } else {
        ++own;
      }
    }
    const size_t p = fit.stints.size() + own + pooled.size() + fit.lap_effects.size() + fit.coef.size();
    size_t m = 2;
    for (const auto& note : fit.notes) {
      unsigned k = 0;
      if (std::sscanf(note.c_str(), "%u lap blocks", &k) == 1 || std::sscanf(note.c_str(), "%u slope groups", &k) == 1)
        m += k - 1;
    }
    EXPECT_EQ(fit.params, p - m);
    EXPECT_GE(fit.sigma, 0.1);
    EXPECT_LE(fit.sigma, 1.5);
    EXPECT_EQ(fit.laps.size(), laps->size());
    // Slopes between -0.1 and 0.5 s/lap, up to two standard errors: Miami's car 21 has an
    // 11-lap MEDIUM stint at -0.112 +- 0.047 on a drying track.
    for (const auto& s : fit.stints) {
      EXPECT_GE(s.deg_s_per_lap, -0.1 - 2.0 * s.deg_se) << s.driver << "/" << s.stint << " " << s.compound << " n " << s.n << " se " << s.deg_se;
      EXPECT_LE(s.deg_s_per_lap, 0.5 + 2.0 * s.deg_se) << s.driver << "/" << s.stint;
    }
    std::printf("%s: fuel %.4f s/lap, n %llu, dropped %llu, params %llu, sigma %.3f, %zu stints (%zu own), %zu laps\n",
                path.c_str(), cal.s_per_lap, static_cast<unsigned long long>(fit.n), static_cast<unsigned long long>(fit.dropped),
                static_cast<unsigned long long>(fit.params), fit.sigma, fit.stints.size(), own, fit.lap_effects.size());
    for (const auto& n : fit.notes) std::printf("  note: %s\n", n.c_str());
    for (const auto& [name, c] : fit.coef) std::printf("  %s: %.3f +- %.3f\n", name.c_str(), c.first, c.second);
    if (path == BAKU) {
      // The stints share their laps: one block and one slope group.
      for (const auto& n : fit.notes) {
        EXPECT_EQ(n.find("lap blocks"), std::string::npos) << n;
        EXPECT_EQ(n.find("slope groups"), std::string::npos) << n;
      }
    }
  }
}

}  // namespace
}  // namespace kvt::model
