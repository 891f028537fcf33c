// Lap sets and per-lap qualifying facts for the corner signature.
#include "track/corners_laps.h"

#include <limits>
#include <unordered_map>

#include "numerics/json.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "track/minisectors.h"

namespace kvt::corners {

// Decides which laps and corner passes count as evidence, and derives the per-lap facts a
// qualifying model needs. Apart from session_parts, which reads cached timing messages, the
// functions work only on the lists handed to them. Changes of part flow from session_parts into
// parts_of, whose result lines up with the lap list by index, so reach and lap_info must get the
// same laps in the same order. Missing values stay absent rather than turning into zero.
LapSet clean_set(const laps::Laps& laps) {
  LapSet out;
  for (const laps::Lap& l : laps)
    if (l.clean) out.emplace(l.driver, l.lap);
  return out;
}

std::optional<std::vector<std::tuple<std::string, int64_t, int64_t>>> towed(const std::optional<std::vector<SMeas>>& smeas) {
  if (!smeas) return std::nullopt;
  std::vector<std::tuple<std::string, int64_t, int64_t>> out;
  for (const SMeas& s : *smeas)
    if (s.ahead_s && *s.ahead_s < TOW_S) out.emplace_back(s.driver, s.lap, s.straight);
  return out;
}

std::optional<LapSet> towed_laps(const std::optional<std::vector<SMeas>>& smeas) {
  auto t = towed(smeas);
  if (!t) return std::nullopt;
  LapSet out;
  // A lap towed on several straights appears several times in the list; the set keeps it once.
  for (const auto& [d, lap, s] : *t) out.emplace(d, lap);
  return out;
}

std::vector<CMeas> corner_laps(const std::vector<CMeas>& cmeas, const laps::Laps& laps, std::optional<bool> quali,
                               const std::optional<std::vector<SMeas>>&) {
  // An explicit choice wins over what the laps suggest, and the same answer steers both the lap
  // filter and the per-pass tests below.
  bool q = quali ? *quali : minisectors::is_quali(laps);
  LapSet keep = minisectors::clear_air(laps, q);
  std::vector<CMeas> out;
  for (const CMeas& c : cmeas) {
    if (!keep.contains({c.driver, c.lap})) continue;
    if (q) {
      // An absent gap keeps the pass. The negated comparison drops a NaN gap, and also one exactly
      // at the limit, whereas ahead_s of exactly 2.0 is kept.
      if (c.start_ahead_s && !(*c.start_ahead_s > minisectors::CLEAR_AIR_S)) continue;
      if (c.ahead_s && !(*c.ahead_s >= 2.0)) continue;
      // An absent flag does not equal true, so a pass of unknown staleness stays.
      if (c.stale == true) continue;
    }
    out.push_back(c);
  }
  return out;
}

namespace {

// The message's top-level "SessionPart" as a whole number; none when it is anything else.
std::optional<int64_t> part_of(const json::Value& v) {
  if (!v.is_obj()) return std::nullopt;
  const json::Value* p = v.find("SessionPart");
  if (!p) return std::nullopt;
  if (p->is_bool()) return p->as_bool() ? 1 : 0;
  if (p->type() == json::Type::I64) return p->as_i64();
  if (p->type() == json::Type::U64) {
    uint64_t u = p->as_u64();
    // A larger value would turn negative in the cast, so it counts as no part.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

Result<Parts> session_parts(std::string_view session_path, const std::optional<cache::Path>& root) {
  auto rows = cache::read_topic(session_path, "TimingData", root);
  if (!rows) return std::unexpected(rows.error());
  Parts out;
  if (!*rows) return out;
  for (const cache::TopicRow& r : **rows) {
    // A cheap text test that spares most of the parsing. It may let a nested key through, which
    // part_of then rejects because it looks only at the top level.
    if (r.data.find("\"SessionPart\"") == std::string::npos) continue;
    auto v = json::parse(r.data);
    if (!v) continue;
    auto part = part_of(*v);
    if (!part || *part <= 0) continue;
    // Compares with the last kept part only: 1, 1, 2, 2, 1 becomes 1, 2, 1, so a return to an
    // earlier part is recorded.
    if (!out.empty() && out.back().second == *part) continue;
    out.emplace_back(r.t, *part);
  }
  return out;
}

std::optional<LapParts> parts_of(const laps::Laps& laps, const Parts& parts) {
  if (parts.empty()) return std::nullopt;
  std::vector<int64_t> ts;
  ts.reserve(parts.size());
  for (const auto& [t, p] : parts) ts.push_back(t);
  LapParts out;
  out.reserve(laps.size());
  for (const laps::Lap& l : laps) {
    // The empty slot keeps the result aligned with the laps by index.
    if (!l.t_start) {
      out.emplace_back();
      continue;
    }
    // A lap starting exactly at a change belongs to the new part. With changes at 1000 and 5000, a
    // start at 5000 gives i = 2 and takes entry 1, while a start at 500 gives i = 0 and falls back
    // to the first part.
    size_t i = py::bisect_right(ts, *l.t_start);
    out.emplace_back(parts[i > 0 ? i - 1 : 0].second);
  }
  return out;
}

std::map<std::string, int64_t> reach(const laps::Laps& laps, const std::optional<LapParts>& lap_parts) {
  std::map<std::string, int64_t> out;
  if (!lap_parts) return out;
  for (size_t i = 0; i < laps.size() && i < lap_parts->size(); ++i) {
    const auto& p = (*lap_parts)[i];
    if (!p) continue;
    auto [it, fresh] = out.try_emplace(laps[i].driver, *p);
    if (!fresh && *p > it->second) it->second = *p;
  }
  return out;
}

Info lap_info(const laps::Laps& laps, const std::optional<LapParts>& lap_parts) {
  std::vector<size_t> rows;
  for (size_t i = 0; i < laps.size(); ++i)
    if (laps[i].lap_time) rows.push_back(i);
  // One clock serves the whole session. Once any timed lap has a UTC end, laps without one get no
  // hours, because mixing clocks would make the differences from t0 meaningless.
  bool any_utc = false, any_t = false;
  for (size_t i : rows) {
    any_utc = any_utc || laps[i].utc_end.has_value();
    any_t = any_t || laps[i].t_start.has_value();
  }
  std::vector<std::optional<double>> hours;
  hours.reserve(rows.size());
  for (size_t i : rows) {
    const laps::Lap& l = laps[i];
    // The end in milliseconds minus the lap time gives the lap's start: 7290000 ms and a 90 s lap
    // give 7200 s, or 2 hours. With neither clock the lap number stands in, so the values then
    // count laps.
    if (any_utc)
      hours.push_back(l.utc_end ? std::optional<double>((static_cast<double>(*l.utc_end) * py::recip(1000.0) - *l.lap_time) *
                                                        py::recip(3600.0))
                                : std::nullopt);
    else if (any_t)
      hours.push_back(l.t_start ? std::optional<double>(static_cast<double>(*l.t_start) * py::recip(3.6e6)) : std::nullopt);
    else
      hours.push_back(static_cast<double>(l.lap));
  }
  std::optional<double> t0;
  for (const auto& h : hours)
    if (h && (!t0 || *h < *t0)) t0 = h;
  Info out;
  for (size_t k = 0; k < rows.size(); ++k) {
    const laps::Lap& l = laps[rows[k]];
    LapInfo info;
    if (hours[k]) info.hours = *hours[k] - *t0;
    if (l.tyre_age) info.used = *l.tyre_age > USED_AGE ? 1.0 : 0.0;
    if (lap_parts && rows[k] < lap_parts->size()) info.part = (*lap_parts)[rows[k]];
    // When a driver and lap occur twice, the later row wins.
    out.insert_or_assign({l.driver, l.lap}, info);
  }
  return out;
}

std::map<std::string, std::string> mates_of(const laps::Laps& laps) {
  // Driver -> last team, ordered by when that team was last seen.
  std::vector<std::pair<std::string, std::string>> order;
  std::unordered_map<std::string, size_t> at;
  for (const laps::Lap& l : laps) {
    if (!l.team) continue;
    // Overwritten at each sighting, so it ends up pointing at the driver's last entry in order.
    at[l.driver] = order.size();
    order.emplace_back(l.driver, *l.team);
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> teams;
  std::unordered_map<std::string, size_t> team_at;
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& [d, team] = order[i];
    if (at.at(d) != i) continue;  // superseded by a later sighting
    auto [it, fresh] = team_at.try_emplace(team, teams.size());
    if (fresh) teams.emplace_back(team, std::vector<std::string>{});
    teams[it->second].second.push_back(d);
  }
  std::map<std::string, std::string> out;
  // Teams left with one driver, or with three or more, give no pairs.
  for (const auto& [team, ds] : teams)
    if (ds.size() == 2) {
      out[ds[0]] = ds[1];
      out[ds[1]] = ds[0];
    }
  return out;
}

}  // namespace kvt::corners
