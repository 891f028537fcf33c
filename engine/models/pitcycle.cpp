// A window at lap l compares a driver's positions at the end of laps l - 1 and l + 3; it counts
// only when laps l - 1 .. l + 4 saw no pit and no neutralisation and laps l .. l + 3 ran at race pace.
#include "models/pitcycle.h"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/fuel.h"
#include "numerics/py_seq.h"

namespace kvt::pitcycle {

namespace {

struct At {
  std::optional<int64_t> position;
  std::optional<double> lap_time;
};

}  // namespace

Churn churn(const laps::Laps& laps) {
  if (laps.empty()) return {std::nullopt, 0};
  const std::vector<double> clean = fuel::clean_lap_times(laps);
  const std::optional<double> median = py::pl_median(clean);

  std::set<int64_t> busy;
  int64_t last = laps.front().lap;
  std::vector<std::string> order;
  std::unordered_map<std::string, std::map<int64_t, At>> by_driver;
  for (const auto& l : laps) {
    if (l.pit_in || l.pit_out || l.neutral) busy.insert(l.lap);
    last = std::max(last, l.lap);
    auto [it, fresh] = by_driver.try_emplace(l.driver);
    if (fresh) order.push_back(l.driver);
    it->second[l.lap] = At{l.position, l.lap_time};
  }

  const int64_t span = PIT_NET_AFTER;
  int64_t moves = 0, squares = 0;
  for (const auto& driver : order) {
    const auto& at = by_driver.at(driver);
    for (const auto& [l, row] : at) {
      if (l < 2 || l + span > last) continue;
      bool quiet = true;
      for (int64_t k = l - 1; k <= l + span + 1 && quiet; ++k) quiet = !busy.contains(k);
      if (!quiet) continue;
      for (int64_t k = l - 1; k <= l + span && quiet; ++k) {
        auto it = at.find(k);
        quiet = it != at.end() && it->second.position.has_value();
      }
      if (!quiet || !median) continue;
      for (int64_t k = l; k <= l + span && quiet; ++k) {
        const auto& t = at.at(k).lap_time;
        quiet = t.has_value() && !(*t > SLOW * *median);
      }
      if (!quiet) continue;
      const int64_t move = *at.at(l - 1).position - *at.at(l + span).position;
      ++moves;
      squares += move * move;
    }
  }
  if (moves < MIN_WINDOWS) return {std::nullopt, moves};
  return {std::sqrt(static_cast<double>(squares) / static_cast<double>(moves)), moves};
}

}  // namespace kvt::pitcycle
