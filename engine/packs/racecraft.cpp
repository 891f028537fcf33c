// The racecraft pack's three nodes.
#include "packs/racecraft.h"

#include <map>
#include <set>
#include <string>

#include "models/pitcycle.h"
#include "numerics/py.h"
#include "packs/core.h"

namespace kvt::packs::racecraft {

namespace {

using grid::K;
using grid::Row;
using grid::engine::Ctx;
using grid::engine::Live;
using grid::engine::NodeDef;
using pq::Cell;

}  // namespace

// The net is the position on the lap before the in-lap minus the position PIT_NET_AFTER laps after
// it, so a positive number means places gained. Fifth before and seventh after gives 5 - 7 = -2.
// Every stint gets a row, in any session; the cell stays empty where no net can be formed.
grid::Owned pit_net(const laps::Laps& laps, bool is_race) {
  grid::Owned out;
  const core::ByDriver groups = core::by_driver(laps);
  for (const auto& [d, ls] : groups.entries()) {
    std::map<int64_t, std::optional<int64_t>> pos;  // a later fact of a lap number counts
    std::set<int64_t> stints;
    for (const laps::Lap* l : ls) {
      pos[l->lap] = l->position;
      if (l->stint) stints.insert(*l->stint);
    }
    // A position counts only on a lap that exists, has one, and is not 0.
    auto at = [&](int64_t lap) -> std::optional<int64_t> {
      auto it = pos.find(lap);
      if (it == pos.end() || !it->second || *it->second == 0) return std::nullopt;
      return it->second;
    };
    for (int64_t s : stints) {
      // Cannot stay null, because s was collected from these same laps. The search runs to the end
      // on purpose: the last match in the group's order is the one that may hold the stop.
      const laps::Lap* last = nullptr;
      for (const laps::Lap* l : ls)
        if (l->stint == s) last = l;
      std::optional<int64_t> net;
      // A stint whose last lap has no pit entry, such as one that runs to the flag, keeps an empty
      // net.
      if (is_race && last->pit_in) {
        auto before = at(last->lap - 1), after = at(last->lap + pitcycle::PIT_NET_AFTER);
        // Both positions are needed. A car with no position that many laps after its stop gets an
        // empty cell, not a net of 0.
        if (before && after) net = *before - *after;
      }
      Row r;
      r.append("pit_cycle_net", Cell(net));
      out.append({K::of(d), K::of(s)}, std::move(r));
    }
  }
  return out;
}

// Both columns exist in any session, empty outside a race. In a race the window count is written
// even when the churn itself has no value.
grid::Owned churn(const laps::Laps& laps, bool is_race) {
  Row r;
  if (is_race) {
    const pitcycle::Churn c = pitcycle::churn(laps);
    r.append("pit_churn_places", c.churn ? Cell(py::round(*c.churn, 3)) : Cell());
    r.append("pit_churn_windows", Cell(c.windows));
  } else {
    r.append("pit_churn_places", Cell());
    r.append("pit_churn_windows", Cell());
  }
  return grid::session_owned(std::move(r));
}

// Keeps two cases apart: without an events table the cell is empty, while a table that holds no
// track-limits entry for the driver gives 0. Entries that name no driver are not counted, and a
// driver missing from the driver rows gets no row here.
grid::Owned strikes(const std::optional<events::Events>& events, const grid::Rows& drivers) {
  std::map<std::string, int64_t> count;
  if (events)
    for (const auto& e : *events)
      if (e.kind == "track_limits" && e.driver) ++count[*e.driver];
  grid::Owned out;
  out.reserve(drivers.size());
  for (const auto& row : drivers) {
    std::string d;
    if (const Cell* c = row.get("driver"); c && c->kind() == Cell::Kind::Str) d = std::get<std::string>(c->value());
    Row r;
    if (events) {
      auto it = count.find(d);
      r.append("track_limit_strikes", Cell(it == count.end() ? int64_t{0} : it->second));
    } else {
      r.append("track_limit_strikes", Cell());
    }
    out.set({K::of(d)}, std::move(r));
  }
  return out;
}

// Each body asks for the inputs its declaration lists, so change both together. A failed input is
// returned as the node's own error before the value is computed.
std::vector<NodeDef> nodes() {
  std::vector<NodeDef> out;
  out.push_back(NodeDef::make<grid::Owned>("pit_net", {"laps", "is_race"}, [](const Ctx& ctx) -> Result<grid::Owned> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto race = ctx.need<bool>("is_race");
                  if (!race) return std::unexpected(race.error());
                  return pit_net(**lf, **race);
                })
                    .use({"packs::racecraft"})
                    .cadence(Live::PerStint));
  out.push_back(NodeDef::make<grid::Owned>("churn", {"laps", "is_race"}, [](const Ctx& ctx) -> Result<grid::Owned> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto race = ctx.need<bool>("is_race");
                  if (!race) return std::unexpected(race.error());
                  return churn(**lf, **race);
                }).use({"packs::racecraft", "pitcycle"}));
  // The events input is itself optional: the first dereference reaches the stored value and leaves
  // the optional intact, so a session without an events table reaches strikes() as an empty
  // optional and not as an error.
  out.push_back(NodeDef::make<grid::Owned>("strikes", {"events", "rows.driver"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto ev = ctx.need<std::optional<events::Events>>("events");
                  if (!ev) return std::unexpected(ev.error());
                  auto rows = ctx.need<grid::Rows>("rows.driver");
                  if (!rows) return std::unexpected(rows.error());
                  return strikes(**ev, **rows);
                })
                    .use({"packs::racecraft"})
                    .cadence(Live::PerLap));
  return out;
}

}  // namespace kvt::packs::racecraft
