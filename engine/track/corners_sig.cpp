// The corner signature: per-corner and per-straight estimates with their field deltas, and the
// per-driver class and straight scores.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "numerics/py_seq.h"
#include "track/corners_signature.h"
#include "track/minisectors.h"

namespace kvt::corners {

namespace {

using Speed = std::optional<double> CMeas::*;
// Indexed by 0 entry, 1 minimum, 2 exit. The middle slot is null because min_kmh is a plain double
// and has no optional member to point at.
constexpr Speed SPEEDS[] = {&CMeas::entry_kmh, nullptr, &CMeas::exit_kmh};

// Index 1 has to be answered before the table is read, since its null member pointer must not be
// applied.
std::optional<double> speed_of(const CMeas& c, int which) {
  if (which == 1) return c.min_kmh;
  return c.*SPEEDS[which];
}

using Slot = std::optional<double> PerCorner::*;
// These three tables share the index order of SPEEDS, so one loop variable picks a speed together
// with its estimate, error and delta; reorder them only together.
constexpr Slot EST[] = {&PerCorner::entry_kmh, &PerCorner::min_kmh, &PerCorner::exit_kmh};
constexpr Slot SE[] = {&PerCorner::entry_se, &PerCorner::min_se, &PerCorner::exit_se};
constexpr Slot DELTA[] = {&PerCorner::entry_delta, &PerCorner::min_delta, &PerCorner::exit_delta};

// Groups in order of first appearance.
template <class K, class V>
struct FirstSeen {
  std::vector<std::pair<K, std::vector<V>>> groups;
  std::map<K, size_t> at;  // lookup only
  // The reference lasts only until another new key is added, because groups may then reallocate;
  // use it at once and don't keep it.
  std::vector<V>& operator[](const K& k) {
    auto [it, fresh] = at.try_emplace(k, groups.size());
    if (fresh) groups.emplace_back(k, std::vector<V>{});
    return groups[it->second].second;
  }
};

void merge_into(std::map<std::string, rows::Row>& rows, const std::map<std::string, rows::Row>& cols) {
  for (const auto& [d, r] : cols) {
    auto [it, fresh] = rows.try_emplace(d);
    // Score readings can name a driver who has no estimate and so no row yet; the new row needs
    // its driver cell here.
    if (fresh) it->second.set("driver", pq::Cell(d));
    for (const auto& [name, cell] : r.entries()) it->second.set(name, cell);
  }
}

}  // namespace

// Builds three designs per corner, one for each speed, with the laps grouped by driver. A pass
// lacking the speed is left out of that design only, so the entry and exit designs can hold fewer
// laps than the minimum one.
std::vector<CornerDesign> quali_designs(const std::vector<CMeas>& corner_laps, const Info& info) {
  std::vector<CornerDesign> out;
  FirstSeen<int64_t, const CMeas*> by_corner;
  for (const CMeas& c : corner_laps) by_corner[c.corner].push_back(&c);
  for (const auto& [corner, cs] : by_corner.groups)
    for (int w = 0; w < 3; ++w) {
      FirstSeen<std::string, FitLap> per;
      for (const CMeas* c : cs) {
        auto v = speed_of(*c, w);
        if (!v) continue;
        FitLap f;
        f.value = v;
        if (auto it = info.find({c->driver, c->lap}); it != info.end()) {
          f.hours = it->second.hours;
          f.used = it->second.used;
          f.part = it->second.part;
        }
        per[c->driver].push_back(f);
      }
      // Pushed even with no laps in it; fit returns nothing for an empty design, and evolved turns
      // that into an empty result.
      out.push_back({corner, w, std::move(per.groups)});
    }
  return out;
}

// Filters the passes, estimates each driver's speed per corner and straight, and compares it with
// the field median. The same filtered passes, taken relative to those medians, then feed
// per_lap_score, so estimates must be complete before the score section starts. Rows are sorted
// only at the end.
Signature signature(const std::vector<CMeas>& cmeas, const laps::Laps& laps, const std::optional<std::vector<SMeas>>& smeas,
                    std::optional<bool> quali_flag, const std::optional<std::vector<SMeas>>& tow_source, const Parts& parts,
                    std::span<const std::string> terms) {
  Signature sig;
  auto lap_parts = parts_of(laps, parts);
  bool quali = quali_flag ? *quali_flag : minisectors::is_quali(laps);
  int64_t m = quali ? MIN_LAPS_Q : MIN_LAPS;
  std::vector<CMeas> cl = corner_laps(cmeas, laps, quali, tow_source);
  std::optional<Info> info;
  if (quali) info = lap_info(laps, lap_parts);

  // Per-corner rows.
  FirstSeen<std::pair<std::string, int64_t>, const CMeas*> by_dc;
  // The groups hold pointers into cl, so cl must not change size while they are in use.
  for (const CMeas& c : cl) by_dc[{c.driver, c.corner}].push_back(&c);
  for (const auto& [key, cs] : by_dc.groups) {
    // This counts passes, not speeds: a row can exist with n passes while its entry or exit
    // estimate stays empty.
    if (static_cast<int64_t>(cs.size()) < m) continue;
    PerCorner row;
    row.driver = key.first;
    row.corner = key.second;
    row.n = static_cast<int64_t>(cs.size());
    // In qualifying the speeds stay empty here and are filled below, because the fit needs all
    // drivers of a corner at once.
    if (!quali)
      for (int w = 0; w < 3; ++w) {
        std::vector<double> v;
        for (const CMeas* c : cs)
          if (auto s = speed_of(*c, w)) v.push_back(*s);
        if (static_cast<int64_t>(v.size()) >= m) {
          auto [e, se] = med_se(v);
          row.*EST[w] = e;
          row.*SE[w] = se;
        }
      }
    int64_t known = 0, flat = 0;
    for (const CMeas* c : cs)
      if (c->flat) {
        ++known;
        flat += *c->flat;
      }
    // Passes with unknown flat are left out of the share: of 10 passes with 8 known and 6 flat, it
    // is 6 / 8 = 0.75.
    if (known > 0) row.flat_share = static_cast<double>(flat) / static_cast<double>(known);
    sig.corners.push_back(std::move(row));
  }

  // info is filled whenever quali is true, so dereferencing it is valid in this branch.
  if (quali && !sig.corners.empty())
    for (const CornerDesign& d : quali_designs(cl, *info)) {
      Est e = evolved(d.laps, m, terms);
      for (PerCorner& row : sig.corners) {
        if (row.corner != d.corner) continue;
        // The fit may return no result for a driver who has a row; those speeds then stay empty
        // and get no delta.
        if (auto it = e.find(row.driver); it != e.end()) {
          row.*EST[d.which] = std::get<0>(it->second);
          row.*SE[d.which] = std::get<1>(it->second);
        }
      }
    }

  if (!sig.corners.empty())
    for (int w = 0; w < 3; ++w) {
      FirstSeen<int64_t, double> vals;
      for (const PerCorner& r : sig.corners)
        if (r.*EST[w]) vals[r.corner].push_back(*(r.*EST[w]));
      // Each driver adds one estimate per corner, so extra laps give no extra weight in the
      // median. Estimates of 100, 103 and 105 give deltas of -3, 0 and 2. A lone driver gets 0.
      for (PerCorner& r : sig.corners)
        if (r.*EST[w]) r.*DELTA[w] = *(r.*EST[w]) - *py::pl_median(vals[r.corner]);
    }

  // Straights.
  std::vector<const SMeas*> straight_laps;
  if (smeas && !smeas->empty()) {
    LapSet clear = minisectors::clear_air(laps, quali);
    std::set<std::tuple<std::string, int64_t, int64_t>> towed_set;
    if (auto t = towed(tow_source)) towed_set.insert(t->begin(), t->end());
    for (const SMeas& s : *smeas)
      if (clear.contains({s.driver, s.lap}) && !towed_set.contains({s.driver, s.lap, s.straight}))
        straight_laps.push_back(&s);
    FirstSeen<int64_t, const SMeas*> by_straight;
    for (const SMeas* s : straight_laps) by_straight[s->straight].push_back(s);
    for (const auto& [st, ss] : by_straight.groups) {
      FirstSeen<std::string, double> per;
      for (const SMeas* s : ss) per[s->driver].push_back(s->top_kmh);
      // Marks where this straight's rows begin, so the reference below uses them and not those of
      // earlier straights.
      size_t first = sig.straights.size();
      if (quali) {
        // The lap minimum here is 2, not m. pooled also needs 3 degrees of freedom in total: two
        // drivers with 2 laps each give 2 and yield no rows, three such drivers give 3 and do.
        for (const auto& [d, e] : pooled(per.groups, 2))
          sig.straights.push_back({d, st, std::get<2>(e), std::get<0>(e), std::get<1>(e), std::nullopt});
      } else {
        for (const auto& [d, v] : per.groups)
          if (v.size() >= 5) {
            auto [e, se] = med_se(v);
            sig.straights.push_back({d, st, static_cast<int64_t>(v.size()), e, se, std::nullopt});
          }
      }
      std::vector<double> tops;
      for (size_t i = first; i < sig.straights.size(); ++i) tops.push_back(sig.straights[i].top_kmh);
      if (!tops.empty()) {
        double ref = *py::pl_median(tops);
        for (size_t i = first; i < sig.straights.size(); ++i) sig.straights[i].top_delta = sig.straights[i].top_kmh - ref;
      }
    }
  }

  // Score rows.
  std::map<std::string, rows::Row> rows;
  std::optional<std::map<std::string, std::string>> mates;
  std::map<std::string, int64_t> reached;
  if (quali) {
    mates = mates_of(laps);
    reached = reach(laps, lap_parts);
  }
  std::set<std::string> drivers;
  for (const PerCorner& r : sig.corners) drivers.insert(r.driver);
  for (const PerStraight& r : sig.straights) drivers.insert(r.driver);
  for (const std::string& d : drivers) {
    rows::Row row;
    row.set("driver", pq::Cell(d));
    if (quali) {
      auto it = reached.find(d);
      row.set("reach", it == reached.end() ? pq::Cell() : pq::Cell(it->second));
    }
    rows.emplace(d, std::move(row));
  }
  if (!sig.corners.empty()) {
    FirstSeen<int64_t, double> mins;
    for (const PerCorner& r : sig.corners)
      if (r.min_kmh) mins[r.corner].push_back(*r.min_kmh);
    std::map<int64_t, double> ref;
    std::map<int64_t, std::string> cls;
    std::vector<std::pair<std::string, int64_t>> sizes;
    // Classes start at 0 and stay listed even when no corner falls in them, so their score columns
    // still appear, with null estimates.
    for (const SpeedClass& c : CLASSES) sizes.emplace_back(std::string(c.name), 0);
    for (const auto& [corner, v] : mins.groups) {
      double r = *py::pl_median(v);
      ref[corner] = r;
      // A reference outside every class (below 0, NaN, 1e9 or more) cannot come from measured
      // speeds; such a corner joins no class and gives no score input.
      auto c = corner_class(r);
      if (!c) continue;
      cls[corner] = std::string(*c);
      for (auto& [name, n] : sizes)
        if (name == *c) ++n;
    }
    std::vector<ScoreIn> in;
    // Subtracting the corner's reference lets corners of different speeds be averaged within a
    // class: a lap 2 km/h below one reference and 1 above another scores -0.5.
    for (const CMeas& c : cl)
      if (cls.contains(c.corner)) in.push_back({c.driver, c.lap, c.corner, c.min_kmh - ref.at(c.corner)});
    merge_into(rows, per_lap_score(in, cls, sizes, m, quali, quali ? info : std::nullopt, quali ? mates : std::nullopt,
                                   terms));
  }
  if (!sig.straights.empty()) {
    std::map<int64_t, std::vector<double>> tops;
    for (const PerStraight& r : sig.straights) tops[r.straight].push_back(r.top_kmh);
    std::map<int64_t, double> ref;
    std::map<int64_t, std::string> grp;
    for (const auto& [st, v] : tops) {
      ref[st] = *py::pl_median(v);
      grp[st] = "straight";
    }
    std::vector<ScoreIn> in;
    for (const SMeas* s : straight_laps)
      if (ref.contains(s->straight)) in.push_back({s->driver, s->lap, s->straight, s->top_kmh - ref.at(s->straight)});
    // All straights form one group, whose size is the number of straights with a reference.
    // Passing no info sends qualifying to the pooled estimate, and passing no mates leaves out the
    // mate columns.
    merge_into(rows, per_lap_score(in, grp, {{"straight", static_cast<int64_t>(ref.size())}}, m, quali, std::nullopt,
                                   std::nullopt, terms));
  }

  // Rows were built in order of first appearance, or straight by straight; sorting gives an order
  // by driver and then number.
  std::stable_sort(sig.corners.begin(), sig.corners.end(),
                   [](const PerCorner& a, const PerCorner& b) { return std::tie(a.driver, a.corner) < std::tie(b.driver, b.corner); });
  std::stable_sort(sig.straights.begin(), sig.straights.end(), [](const PerStraight& a, const PerStraight& b) {
    return std::tie(a.driver, a.straight) < std::tie(b.driver, b.straight);
  });
  // The map already runs in driver order, so the scores need no sort; its rows are moved from and
  // must not be read afterwards.
  for (auto& [d, r] : rows) sig.scores.push_back(std::move(r));
  return sig;
}

}  // namespace kvt::corners
