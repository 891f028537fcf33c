// Degradation on the shared races (the 2025 Miami and 2023 Azerbaijan sprints from the local
// archive, the 2024 Brazil, 2024 Qatar and 2025 Austin sprint recordings): each stint's model
// slope against its own fuel-corrected trend, the least-squares line of lap time + f x lap on
// tyre age through the same laps, and the share of negative slopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "archive/archive_server.h"
#include "feed/cache.h"
#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "models/dirty_air.h"
#include "models/fuel.h"
#include "models/model.h"
#include "tables/laps.h"
#include "models/shared_sprints.h"
#include "tables/pulled_sessions.h"

namespace kvt::model {
namespace {

using Race = testing::SharedRace;

const std::vector<Race>& races() { return testing::shared_sprints(); }

// The pace pack's fit: with the field's dirty-air terms, and without them on a singular system.
Result<std::optional<Fit>> session_fit(const laps::Laps& laps, double f) {
  auto r = fit(dirty_air::with_gap_start(laps), f, dirty_air::field());
  if (!r && is_singular(r.error())) return fit(dirty_air::rows(laps), f);
  return r;
}

// Least-squares slope of ys on xs; none without spread.
std::optional<double> slope(const std::vector<double>& xs, const std::vector<double>& ys) {
  if (xs.size() < 2) return std::nullopt;
  double mx = 0, my = 0;
  for (size_t i = 0; i < xs.size(); ++i) mx += xs[i], my += ys[i];
  mx /= static_cast<double>(xs.size());
  my /= static_cast<double>(xs.size());
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < xs.size(); ++i) sxx += (xs[i] - mx) * (xs[i] - mx), sxy += (xs[i] - mx) * (ys[i] - my);
  if (!(sxx > 0)) return std::nullopt;
  return sxy / sxx;
}

struct Tally {
  size_t stints = 0, negative = 0, own = 0, own_negative = 0, near = 0;
  double worst = 0.0, rest = 0.0;
  std::string worst_at;
};

// One race's fit at fuel effect f against each own-slope stint's fuel-corrected trend through the
// same laps. The difference is, by the model's construction, minus the trend of the field effects
// over those laps and f, less the trend of the stint's dirty-air terms: small where the field's
// effect follows the fuel line, about f where it is flat over the stint.
void tally(const Race& race, double f, Tally& t) {
  auto r = session_fit(race.laps, f);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const Fit& fit = **r;
  std::map<std::pair<std::string, int64_t>, const laps::Lap*> by;
  for (const auto& l : race.laps) by[{l.driver, l.lap}] = &l;
  std::map<int64_t, double> g;
  for (const auto& e : fit.lap_effects) g[e.lap] = e.g_s;
  struct Pts {
    std::vector<double> age, fc, lap, g;
  };
  std::map<std::pair<std::string, int64_t>, Pts> pts;
  for (const auto& p : fit.laps) {
    if (!p.used) continue;
    const laps::Lap& l = *by.at({p.driver, p.lap});
    Pts& x = pts[{l.driver, *l.stint}];
    x.age.push_back(static_cast<double>(*l.tyre_age));
    x.fc.push_back(*l.lap_time + f * static_cast<double>(l.lap));
    x.lap.push_back(static_cast<double>(l.lap));
    x.g.push_back(g.at(l.lap));
  }
  for (const auto& s : fit.stints) {
    ++t.stints;
    t.negative += s.deg_s_per_lap < 0;
    if (s.pooled) continue;
    ++t.own;
    t.own_negative += s.deg_s_per_lap < 0;
    const Pts& x = pts.at({s.driver, s.stint});
    auto trend = slope(x.age, x.fc);
    auto field = slope(x.lap, x.g);
    ASSERT_TRUE(trend && field);
    const double gap = s.deg_s_per_lap - *trend;
    // The rest of the gap is the trend of the stint's dirty-air terms.
    t.rest = std::max(t.rest, std::fabs(gap + *field + f));
    t.near += std::fabs(gap) < 0.03;
    if (std::fabs(gap) > std::fabs(t.worst)) {
      t.worst = gap;
      t.worst_at = race.name + " car " + s.driver + " stint " + std::to_string(s.stint) + " " + s.compound + " (" +
                   std::to_string(s.n) + " laps, field effect " + std::to_string(*field) + " s/lap)";
    }
  }
}

TEST(DegSessions, ModelSlopesAgainstTheStintsOwnTrends) {
  Tally whole, sprint;
  for (const Race& race : races()) {
    SCOPED_TRACE(race.name);
    int64_t last = 0;
    for (const auto& l : race.laps) last = std::max(last, l.lap);
    const fuel::Calibration cal = fuel::for_session(race.laps, race.info, std::nullopt);
    ASSERT_EQ(cal.source, "prior");
    // The whole race's 70 kg over the sprint's laps, as sprints were calibrated before.
    const fuel::Calibration all = fuel::calibrate(cal.lap_time_s, cal.race_laps);
    tally(race, all.s_per_lap, whole);
    tally(race, cal.s_per_lap, sprint);
    std::printf("%s: fuel %.4f s/lap (70 kg over the laps: %.4f)\n", race.name.c_str(), cal.s_per_lap, all.s_per_lap);
  }
  for (const auto& [name, t] : {std::pair<const char*, const Tally&>{"70 kg over the laps", whole}, {"sprint fuel", sprint}})
    std::printf("%s: negative slopes %zu of %zu stints (%zu of %zu own); own stints within 0.03 s/lap of their own "
                "trend %zu; largest model - own trend %.4f s/lap at %s; largest part not from the field effects %.4f\n",
                name, t.negative, t.stints, t.own_negative, t.own, t.near, t.worst, t.worst_at.c_str(), t.rest);
  EXPECT_GT(sprint.near * 4, sprint.own * 3) << "most stints follow the field's fuel line";
  EXPECT_LT(sprint.rest, 0.1) << "the gap is the field effects' departure from the fuel line";
  EXPECT_LT(whole.rest, 0.1);
}

}  // namespace
}  // namespace kvt::model
