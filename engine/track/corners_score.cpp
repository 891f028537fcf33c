// Per-lap group means turned into per-driver scores for the corner signature.
#include <unordered_map>

#include "numerics/py_seq.h"
#include "track/corners_signature.h"

namespace kvt::corners {

// Averages each driver's readings per lap within a group, then turns the lap means into an
// estimate, its standard error and a lap count for every group. Qualifying with lap info goes
// through the joint fit, qualifying without it through the pooled spread, and other sessions
// through the median. Rows are created from the readings before the groups are visited, so a
// driver without a usable lap still gets the group's columns, with nulls and a count of 0. Every
// reading's key must be in group_of, because at() throws on a missing one.
std::map<std::string, rows::Row> per_lap_score(const std::vector<ScoreIn>& readings,
                                               const std::map<int64_t, std::string>& group_of,
                                               const std::vector<std::pair<std::string, int64_t>>& groups,
                                               int64_t min_laps, bool quali, const std::optional<Info>& info,
                                               const std::optional<std::map<std::string, std::string>>& mates,
                                               std::span<const std::string> terms) {
  struct LapMean {
    std::string driver;
    int64_t lap;
    std::string group;
    std::vector<double> values;
  };
  std::vector<LapMean> means;
  std::map<std::tuple<std::string, int64_t, std::string>, size_t> at;  // lookup only
  std::map<std::string, rows::Row> out;
  for (const ScoreIn& r : readings) {
    const std::string& g = group_of.at(r.key);
    // The size before the push is the index the new entry will get, so the push must follow at
    // once for the stored index to stay right.
    auto [it, fresh] = at.try_emplace({r.driver, r.lap, g}, means.size());
    if (fresh) means.push_back({r.driver, r.lap, g, {}});
    means[it->second].values.push_back(r.value);
    out.try_emplace(r.driver);
  }
  if (readings.empty()) return out;
  for (const auto& [g, n] : groups) {
    // Laps covering at least half the group, per driver in order of first appearance.
    std::map<std::string, std::vector<std::pair<int64_t, double>>> laps_of;
    for (const LapMean& m : means) {
      // Doubling the count avoids integer division: with n = 5, 3 readings pass (6 >= 5) and 2 do
      // not (4 < 5).
      if (m.group != g || static_cast<int64_t>(m.values.size()) * 2 < n) continue;
      double mean = py::pl_kahan(m.values) / static_cast<double>(m.values.size());
      laps_of[m.driver].emplace_back(m.lap, mean);
    }
    std::map<std::string, std::pair<double, double>> est;
    if (quali && n > 0 && info) {
      FitIn in;
      for (const auto& [d, ls] : laps_of) {
        std::vector<FitLap> fl;
        for (const auto& [lap, v] : ls) {
          FitLap f;
          f.value = v;
          // A lap without info keeps hours and used empty, and one such lap makes fit drop the
          // terms built on that value for the whole group.
          if (auto it = info->find({d, lap}); it != info->end()) {
            f.hours = it->second.hours;
            f.used = it->second.used;
            f.part = it->second.part;
          }
          fl.push_back(f);
        }
        in.emplace_back(d, std::move(fl));
      }
      auto f = fit(in, min_laps, terms);
      if (mates)
        for (auto& [d, row] : out) {
          std::optional<std::pair<double, double>> gap;
          if (auto m = mates->find(d); f && m != mates->end()) gap = f->gap(d, m->second);
          // Set even when the fit failed or the driver has no mate, so all rows carry the same
          // columns.
          row.set(g + "_mate_kmh", gap ? pq::Cell(gap->first) : pq::Cell());
          row.set(g + "_mate_se", gap ? pq::Cell(gap->second) : pq::Cell());
        }
      if (f)
        for (const auto& [d, e] : f->est) est[d] = {std::get<0>(e), std::get<1>(e)};
    } else if (quali && n > 0) {
      std::vector<std::pair<std::string, std::vector<double>>> vals;
      for (const auto& [d, ls] : laps_of) {
        std::vector<double> v;
        for (const auto& [lap, x] : ls) v.push_back(x);
        vals.emplace_back(d, std::move(v));
      }
      for (const auto& [d, e] : pooled(vals, min_laps)) est[d] = {std::get<0>(e), std::get<1>(e)};
    }
    for (auto& [d, row] : out) {
      auto it = laps_of.find(d);
      int64_t count = it == laps_of.end() ? 0 : static_cast<int64_t>(it->second.size());
      std::optional<std::pair<double, double>> e;
      // The qualifying estimators apply min_laps themselves, so a missing entry means too few laps
      // or no fit; the lap count is still written.
      if (quali) {
        if (auto x = est.find(d); x != est.end()) e = x->second;
      } else if (count >= min_laps && n > 0) {
        // Needs min_laps of at least 1: count is then positive, so the iterator is valid and
        // med_se gets a non-empty list.
        std::vector<double> v;
        for (const auto& [lap, x] : it->second) v.push_back(x);
        e = med_se(v);
      }
      row.set(g + "_kmh", e ? pq::Cell(e->first) : pq::Cell());
      row.set(g + "_se", e ? pq::Cell(e->second) : pq::Cell());
      row.set(g + "_laps", pq::Cell(count));
    }
  }
  return out;
}

}  // namespace kvt::corners
