// Real pit stops and what each green stop cost: an in-lap counts as a stop only when a
// "pit_stop" event confirms it on that lap or the lap either side, each event confirming once.
#include <set>

#include "models/strategy.h"

namespace kvt::strategy {

std::vector<Stop> stops(const laps::Laps& laps, const std::optional<events::Events>& events) {
  std::vector<Stop> out;
  if (!events || events->empty()) return out;
  using LapKey = std::pair<std::string, int64_t>;
  std::set<LapKey> confirmed;
  for (const auto& e : *events)
    if (e.kind == "pit_stop" && e.driver && e.lap) confirmed.insert({*e.driver, *e.lap});
  std::map<LapKey, const laps::Lap*> rows;
  for (const auto& l : laps) rows[{l.driver, l.lap}] = &l;
  std::set<LapKey> used;
  for (const auto& [key, row] : rows) {
    if (!row->pit_in) continue;
    const int64_t n = key.second;
    bool found = false;
    for (int64_t l : {n, n + 1, n - 1}) {
      const LapKey k{key.first, l};
      if (confirmed.contains(k) && !used.contains(k)) {
        used.insert(k);
        found = true;
        break;
      }
    }
    if (!found) continue;
    auto next = rows.find({key.first, n + 1});
    out.push_back({key.first, n, row->neutral || (next != rows.end() && next->second->neutral)});
  }
  return out;
}

std::vector<double> stop_losses(const Snapshot& snap, const std::vector<Stop>& stops) {
  std::vector<double> out;
  for (const auto& s : stops) {
    if (s.neutral) continue;
    auto in = snap.resid.find({s.driver, s.lap});
    auto after = snap.resid.find({s.driver, s.lap + 1});
    if (in == snap.resid.end() || after == snap.resid.end()) continue;
    out.push_back(in->second + after->second);
  }
  return out;
}

}  // namespace kvt::strategy
