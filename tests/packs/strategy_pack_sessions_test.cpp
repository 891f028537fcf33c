// The strategy and racecraft packs on real noise and live: the 2025 Miami and 2023 Azerbaijan
// Sprints pulled from the local archive (the pack's rows are the models' results; no pit-stop
// events, so no regret), and the synthetic race's recording through the live graph (per-lap
// rows lap by lap, the strategy columns only at the close, every node equal to the batch run).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "archive/archive_server.h"
#include "cli/replay_cmd.h"
#include "graph/run.h"
#include "models/pitcycle.h"
#include "numerics/py.h"
#include "packs/racecraft.h"
#include "packs/strategy.h"
#include "tables/pulled_sessions.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::packs::strategy {
namespace {

namespace st = kvt::strategy;
using grid::K;
using pq::Cell;

constexpr const char* MIAMI_S = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";
constexpr const char* BAKU_S = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";

const testing::PulledSessions& pulled() {
  static testing::PulledSessions p({MIAMI_S, BAKU_S});
  return p;
}

TEST(StrategySprints, RowsAreTheModelsResults) {
  struct Case {
    const char* path;
    int64_t first, last;
    size_t snapshots, undercuts;
  } cases[] = {{MIAMI_S, 6, 13, 8, 0}, {BAKU_S, 8, 17, 10, 146}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    grid::engine::RunOptions o{.root = pulled().root(),
                               .targets = std::vector<std::string>{"strategy.catch", "strategy.undercut",
                                                                   "strategy.stint_cols", "strategy.session",
                                                                   "strategy.driver_cols", "pit_net", "churn",
                                                                   "strikes", "events"},
                               .write = true,
                               .cache = false};
    auto r = grid::engine::run(c.path, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->errors.empty()) << r->errors.begin()->first << ": " << r->errors.begin()->second;
    auto lf = r->get<laps::Laps>("laps");
    auto snaps = r->get<Snapshots>("strategy.snapshots");
    auto catches = r->get<grid::Owned>("strategy.catch");
    auto undercuts = r->get<grid::Owned>("strategy.undercut");
    ASSERT_TRUE(lf && snaps && catches && undercuts);
    ASSERT_EQ(snaps->size(), c.snapshots);
    EXPECT_EQ(snaps->begin()->first, c.first);
    EXPECT_EQ(snaps->rbegin()->first, c.last);
    EXPECT_EQ(undercuts->size(), c.undercuts);

    // Every catch row is the model's forecast on the laps so far, in lap order; no fitted lap
    // lacks a tyre age, so no lap's forecast is blanked.
    grid::Owned want;
    for (const auto& [n, s] : *snaps) {
      const laps::Laps x = st::upto(*lf, n);
      for (const auto& row : x) EXPECT_FALSE(s.stint(row.driver, row.stint) && !row.tyre_age) << row.driver;
      auto fc = st::catch_forecast(x, s, n);
      ASSERT_TRUE(fc);
      for (const auto& [d, f] : *fc) {
        grid::Row row;
        row.append("catch_laps", Cell(f.laps));
        row.append("catch_lo", Cell(f.lo));
        row.append("catch_hi", Cell(f.hi));
        row.append("catch_p", Cell(f.p));
        row.append("catch_tax_s", Cell(f.tax_s));
        row.append("catch_net_s", Cell(f.net_s));
        row.append("catch_target", Cell(f.target));
        want.append({K::of(d), K::of(n)}, std::move(row));
      }
    }
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(*catches == want);

    // No pit-stop events: no stops, no regret rows, a pit loss over none.
    EXPECT_TRUE(r->get<Stops>("strategy.stops")->empty());
    EXPECT_TRUE(r->get<grid::Owned>("strategy.stint_cols")->empty());
    auto session = r->get<grid::Owned>("strategy.session");
    ASSERT_EQ(session->size(), 1u);
    EXPECT_EQ(*session->entries()[0].second.get("pit_loss_s"), Cell());
    EXPECT_EQ(*session->entries()[0].second.get("pit_loss_n"), Cell(int64_t{0}));
    for (const auto& [key, row] : r->get<grid::Owned>("strategy.driver_cols")->entries())
      EXPECT_EQ(row.size(), 4u);  // race pressure only

    // Pit-cycle net only for stints ending in an in-lap with positions on l - 1 and l + 3.
    std::map<std::pair<std::string, int64_t>, const laps::Lap*> at;
    std::map<std::pair<std::string, int64_t>, const laps::Lap*> stint_end;
    for (const auto& l : *lf) {
      at[{l.driver, l.lap}] = &l;
      if (!l.stint) continue;
      auto& e = stint_end[{l.driver, *l.stint}];
      if (!e || e->lap <= l.lap) e = &l;
    }
    size_t set = 0;
    for (const auto& [key, row] : r->get<grid::Owned>("pit_net")->entries()) {
      const std::string d = std::get<std::string>(key[0].value);
      const laps::Lap* end = stint_end.at({d, std::get<int64_t>(key[1].value)});
      auto pos = [&](int64_t n) -> std::optional<int64_t> {
        auto it = at.find({d, n});
        if (it == at.end() || !it->second->position || *it->second->position == 0) return std::nullopt;
        return it->second->position;
      };
      const auto before = pos(end->lap - 1), after = pos(end->lap + pitcycle::PIT_NET_AFTER);
      const Cell want_net = end->pit_in && before && after ? Cell(*before - *after) : Cell();
      EXPECT_EQ(*row.get("pit_cycle_net"), want_net) << d << " lap " << end->lap;
      set += want_net.kind() != Cell::Kind::Null;
    }
    std::printf("%s: %zu stints with a pit-cycle net\n", c.path, set);
    const pitcycle::Churn ch = pitcycle::churn(*lf);
    const grid::Row& churn_row = r->get<grid::Owned>("churn")->entries()[0].second;
    EXPECT_EQ(*churn_row.get("pit_churn_places"), ch.churn ? Cell(py::round(*ch.churn, 3)) : Cell());
    EXPECT_EQ(*churn_row.get("pit_churn_windows"), Cell(ch.windows));
    // Race control's track-limits decisions per driver; null throughout without race control
    // (the 2023 feed has none).
    auto ev = r->get<std::optional<events::Events>>("events");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->has_value(), c.path == std::string(MIAMI_S));
    int64_t strikes = 0, counted = 0;
    if (*ev)
      for (const auto& e : **ev) strikes += e.kind == "track_limits" && e.driver;
    for (const auto& [key, row] : r->get<grid::Owned>("strikes")->entries()) {
      const Cell& cell = *row.get("track_limit_strikes");
      EXPECT_EQ(cell.kind() == Cell::Kind::Null, !*ev);
      if (*ev) counted += std::get<int64_t>(cell.value());
    }
    EXPECT_EQ(counted, strikes);
  }
}

// The synthetic race's recording through the live graph: the snapshot, catch and undercut nodes
// change at every tick after a green lap; the regret, driver, stint and session
// strategy columns appear only at the close; every node equals the batch run.
TEST(StrategyLive, SyntheticRecordingLapByLap) {
  testing::TempDir dir;
  const testing::RaceTruth race = testing::simulate({.seed = 6, .sigma_s = 0.1});
  ASSERT_TRUE(testing::write_session(race, dir.path()));
  ASSERT_TRUE(testing::write_recording(race, dir / "race.jsonl"));
  replay_cmd::ReplayOptions opts{.target = (dir / "race.jsonl").string(), .fast = true, .grid = true, .check = true,
                                 .keyframes = std::string(testing::SYNTHETIC_RACE), .verbose = true, .root = dir.path()};
  for (const auto& n : grid::engine::registry().nodes()) opts.only.push_back(n.name);
  std::ostringstream out, err;
  auto status = replay_cmd::run(opts, out, err, replay_cmd::Env{});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << out.str() << err.str();
  const std::string n = std::to_string(grid::engine::registry().nodes().size());
  EXPECT_TRUE(err.str().ends_with(n + " of " + n + " nodes equal, 0 equal up to row order, 0 differ\n")) << err.str();

  // Per tick block: its lap (none for the close) and the nodes that changed.
  std::vector<std::pair<std::optional<int64_t>, std::set<std::string>>> blocks;
  std::istringstream in(out.str());
  const std::regex lap_line(R"(^lap +(\d+) )");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, lap_line)) blocks.emplace_back(std::stoll(m[1]), std::set<std::string>{});
    else if (l.starts_with("close ")) blocks.emplace_back(std::nullopt, std::set<std::string>{});
    else if (auto at = l.find("changed: "); at != std::string::npos && !blocks.empty()) {
      std::istringstream names(l.substr(at + 9));
      for (std::string w; std::getline(names, w, ',');) blocks.back().second.insert(w.substr(w.find_first_not_of(' ')));
    }
  }
  ASSERT_EQ(blocks.size(), 58u) << out.str();
  ASSERT_FALSE(blocks.back().first);
  std::set<int64_t> neutral;
  for (const auto& cl : race.timeline)
    if (cl.neutral) neutral.insert(cl.lap);
  for (const auto& [lap, changed] : blocks) {
    SCOPED_TRACE(lap ? std::to_string(*lap) : "close");
    for (const char* late : {"strategy.hindsight", "strategy.regret", "strategy.driver_cols", "strategy.stint_cols",
                             "strategy.session", "churn"})
      EXPECT_EQ(changed.contains(late), !lap) << late;
    // A tick comes when the leader completes a lap: the rest of the field completes lap L - 1,
    // so lap L - 1's rows are whole from the tick of lap L on.
    if (!lap || *lap < 10 || neutral.contains(*lap - 1)) continue;
    for (const char* grows : {"strategy.snapshots", "strategy.catch", "strategy.undercut"})
      EXPECT_TRUE(changed.contains(grows)) << grows;
  }
}

}  // namespace
}  // namespace kvt::packs::strategy
