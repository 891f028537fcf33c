// The lap derivation: turns finalised laps into finished lap facts, per driver in lap order.
// A pure function of the builder's state and the session's base, DriverList and LapSeries;
// every call sorts and derives all laps again.
#include <algorithm>
#include <cmath>
#include <set>

#include "numerics/js.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "tables/laps.h"

namespace kvt::laps {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// floor((base + 1000 end) / 1000), or none when the base is unknown or the sum does not fit 64 bits.
std::optional<int64_t> utc_of(std::optional<int64_t> base, int64_t end) {
  int64_t us = 0;
  if (!base || __builtin_mul_overflow(end, 1000, &us) || __builtin_add_overflow(*base, us, &us)) return std::nullopt;
  return floor_div(us, 1000);
}

// The codes in force between start and end: the last one set at or before the start, and every
// one set after the start up to the end. Ordered as texts, each once.
std::set<std::string> status_during(const StatusList& status, std::optional<int64_t> start, int64_t end) {
  std::set<std::string> codes;
  if (!start) return codes;
  const std::string* before = nullptr;
  for (const auto& [t, code] : status) {
    if (t <= *start) before = &code;
    else if (t <= end) codes.insert(code);
  }
  if (before) codes.insert(*before);
  return codes;
}

// Numbers the stints from the in-laps and sets tyre compound, new flag and age, from the final
// stints when they match the stint count, else from live timing with ages from 1.
void assign_stints(std::vector<Lap*>& laps, const std::vector<json::Value>* finals) {
  int64_t n = 0;
  for (size_t i = 0; i < laps.size(); ++i) {
    if (i == 0) n = 1;
    else if (laps[i - 1]->pit_in) ++n;
    laps[i]->stint = n;
  }

  std::vector<json::Value> st = finals ? *finals : std::vector<json::Value>{};
  if (static_cast<int64_t>(st.size()) > n) {
    std::vector<json::Value> kept;
    for (const auto& s : st)
      if (py::str_of(js::get(s, "TyresNotChanged")) != "1") kept.push_back(s);
    if (!kept.empty()) st = std::move(kept);
  }
  if (static_cast<int64_t>(st.size()) > n && py::int_of(js::get(st.front(), "TotalLaps")) == 0) st.erase(st.begin());
  const bool used = static_cast<int64_t>(st.size()) == n;

  // No age for a stint whose start lap is beyond the 32-bit column, rather than a wrapped one.
  std::optional<int64_t> age = 0;
  std::optional<std::string> compound;
  std::optional<bool> fresh;
  for (size_t i = 0; i < laps.size(); ++i) {
    Lap& l = *laps[i];
    if (i == 0 || l.stint != laps[i - 1]->stint) {
      age = 0;
      if (used) {
        const json::Value& src = st[static_cast<size_t>(*l.stint - 1)];
        const json::Value& c = js::get(src, "Compound");
        compound = c.is_str() ? std::optional<std::string>(c.as_str()) : std::nullopt;
        fresh = bool_of(js::get(src, "New"));
        auto start = py::int_of(js::get(src, "StartLaps"));
        if (start && *start != 0) age = py::fits<int32_t>(start);
      }
    }
    if (age) age = py::fits<int32_t>(*age + 1);
    l.tyre_age = age;
    if (used) {
      l.compound = compound;
      l.tyre_new = fresh;
    }
  }
}

}  // namespace

Laps derive(std::vector<Lap> rows, const StatusList& status,
            const std::unordered_map<std::string, std::vector<json::Value>>& final_stints, std::optional<int64_t> base,
            const DriverInfo& info, const std::unordered_map<std::string, std::vector<json::Value>>& positions) {
  std::stable_sort(rows.begin(), rows.end(), [](const Lap& a, const Lap& b) {
    if (a.driver != b.driver) return a.driver < b.driver;
    return a.lap < b.lap;
  });

  for (size_t from = 0; from < rows.size();) {
    size_t to = from;
    while (to < rows.size() && rows[to].driver == rows[from].driver) ++to;
    const std::string& car = rows[from].driver;
    std::vector<Lap*> group;
    for (size_t i = from; i < to; ++i) group.push_back(&rows[i]);

    auto fs = final_stints.find(car);
    assign_stints(group, fs == final_stints.end() ? nullptr : &fs->second);

    auto inf = info.find(car);
    auto pos = positions.find(car);
    for (size_t i = 0; i < group.size(); ++i) {
      Lap& l = *group[i];
      const bool after_in = i > 0 && group[i - 1]->pit_in;
      if (!l.t_start && l.lap_time) {
        // A lap time too large for the stream clock gives no start rather than a wrapped one.
        int64_t start = 0;
        if (!__builtin_sub_overflow(l.t_end, py::round_int(*l.lap_time * 1000.0), &start)) l.t_start = start;
      }
      l.utc_end = utc_of(base, l.t_end);
      l.tla = inf == info.end() ? std::nullopt : inf->second.first;
      l.team = inf == info.end() ? std::nullopt : inf->second.second;
      if (pos != positions.end() && l.lap >= 0 && static_cast<size_t>(l.lap) < pos->second.size()) {
        // A position beyond the 32-bit column is unreadable, like a text: the timing one stays.
        auto p = py::fits<int32_t>(py::int_of(pos->second[static_cast<size_t>(l.lap)]));
        if (p && *p != 0) l.position = p;
      }
      std::set<std::string> codes = status_during(status, l.t_start, l.t_end);
      if (codes.empty()) {
        l.track_status.reset();
      } else {
        std::string joined;
        for (const auto& c : codes) {
          if (!joined.empty()) joined += ',';
          joined += c;
        }
        l.track_status = std::move(joined);
      }
      l.neutral = std::any_of(codes.begin(), codes.end(), [](const std::string& c) {
        return std::find(NEUTRAL_STATUS.begin(), NEUTRAL_STATUS.end(), c) != NEUTRAL_STATUS.end();
      });
      l.inout = l.pit_in || l.pit_out || after_in;
    }

    auto eligible = [](const Lap& l) { return l.lap > 1 && l.lap_time && *l.lap_time != 0 && !l.neutral && !l.inout; };
    std::vector<double> times;
    for (Lap* l : group)
      if (eligible(*l)) times.push_back(*l->lap_time);
    std::optional<double> m = py::median(times);
    for (Lap* l : group) l->clean = m && *m != 0 && eligible(*l) && *l->lap_time < *m * CLEAN_FACTOR;
    from = to;
  }

  std::stable_sort(rows.begin(), rows.end(), [](const Lap& a, const Lap& b) {
    if (a.t_end != b.t_end) return a.t_end < b.t_end;
    return a.driver < b.driver;
  });
  return rows;
}

json::Value classification(const json::Value& timing_data) {
  json::Object out;
  const json::Value& lines = js::get(timing_data, "Lines");
  if (!lines.is_obj()) return json::Value(std::move(out));
  for (const auto& [car, line] : lines.as_obj()) {
    const json::Value& p = js::get(line, "Position");
    // A float is a damaged line, not a place: int() of 1e300 would saturate to a real-looking one.
    if (p.type() == json::Type::F64 && !std::isfinite(p.as_f64())) continue;
    const std::optional<int64_t> pos = py::fits<int32_t>(py::int_of(p));
    if (pos && *pos > 0) out.push_back(car, json::Value(*pos));
  }
  return json::Value(std::move(out));
}

}  // namespace kvt::laps
