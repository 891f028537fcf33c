// The strategy pack's second half: Strategy Regret's rows and the drivers' strategy columns.
#include <map>

#include "numerics/nd.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "packs/strategy.h"

namespace kvt::packs::strategy {

namespace {

using grid::K;
using grid::Row;
using pq::Cell;
namespace st = kvt::strategy;

// One driver's stops with a regret, in the order of its first stop.
struct Acc {
  double total = 0.0;
  std::vector<double> draws;  // draw-by-draw sums
  int64_t stops = 0;
};

}  // namespace

// Keeps two views of the same results: a stint row for each stop whose lap has a stint, and sums
// per driver that count every stop, matched or not.
Regret regret_of(const laps::Laps& laps, const std::vector<st::RegretOut>& results, const std::vector<double>& losses) {
  std::map<std::pair<std::string, int64_t>, std::optional<int64_t>> stint_at;
  for (const auto& l : laps) stint_at[{l.driver, l.lap}] = l.stint;
  Regret out;
  std::vector<std::pair<std::string, Acc>> order;
  std::map<std::string, size_t> at;
  for (const auto& r : results) {
    auto s = stint_at.find({r.driver, r.lap});
    // Every stop's in-lap is a lap fact with a stint; a row without one would match no stint row.
    if (s != stint_at.end() && s->second) {
      Row row;
      row.append("regret_s", Cell(py::round(r.regret_s, 3)));
      row.append("regret_se", Cell(py::round(r.regret_se, 3)));
      row.append("regret_in_lap", Cell(r.lap));
      row.append("regret_best_lap", Cell(r.best_lap));
      row.append("regret_at_edge", Cell(r.at_edge));
      out.stints.set({K::of(r.driver), K::of(*s->second)}, std::move(row));
    }
    // The map holds positions in order, not pointers, because emplace_back may move the entries.
    // It also leaves order in first-stop sequence rather than sorted by driver.
    auto [it, fresh] = at.try_emplace(r.driver, order.size());
    if (fresh) order.emplace_back(r.driver, Acc{0.0, std::vector<double>(r.draws.size(), 0.0), 0});
    Acc& a = order[it->second].second;
    a.total += r.regret_s;
    // Sums are kept per draw index. The driver's first stop fixes the length, and the double bound
    // keeps the index inside both vectors.
    for (size_t i = 0; i < a.draws.size() && i < r.draws.size(); ++i) a.draws[i] += r.draws[i];
    ++a.stops;
  }
  for (const auto& [d, a] : order) {
    Row row;
    row.append("regret_total_s", Cell(py::round(a.total, 3)));
    // The spread is taken over the summed draws, not by combining the stops' own errors: draws {1,
    // 3} and {2, 4} become {4, 6} paired as given, so what the stops share within a draw stays in.
    row.append("regret_total_se", Cell(py::round(nd::std(a.draws, 0.0), 3)));
    row.append("regret_stops", Cell(a.stops));
    out.drivers.append({K::of(d)}, std::move(row));
  }
  const std::optional<double> median = py::median(losses);
  // With no losses the median is a Null cell while pit_loss_n is still written as 0.
  out.session.append("pit_loss_s", median ? Cell(py::round(*median, 2)) : Cell());
  out.session.append("pit_loss_n", Cell(static_cast<int64_t>(losses.size())));
  return out;
}

Result<Regret> regret(const laps::Laps& laps, const std::optional<Hindsight>& h, const Stops& stops, const Models& m) {
  // No hindsight gives a Regret without rows, so even the pit_loss columns are absent rather than
  // Null.
  if (!h || !h->snap) return Regret{};
  auto results = m.regret(laps, *h->snap, h->lo, h->hi, stops);
  if (!results) return std::unexpected(results.error());
  return regret_of(laps, *results, st::stop_losses(*h->snap, stops));
}

grid::Owned driver_cols(const grid::Owned& pressure, const Regret& regret) {
  grid::Owned out = pressure;
  for (const auto& [key, cols] : regret.drivers.entries()) {
    // The row is copied out before set replaces it. Pressure columns stay in front, and a driver
    // found only in regret gets a new row.
    const Row* had = out.get(key);
    Row row = had ? *had : Row{};
    for (const auto& [name, c] : cols.entries()) row.append(name, c);
    out.set(key, std::move(row));
  }
  return out;
}

}  // namespace kvt::packs::strategy
