// Lap events. laps_before loops once per lap the feed claims, so a NumberOfLaps beyond any real
// session (above laps::lap_bound, as for the lap builder) is ignored like an unreadable one.
#include "service/lap_events.h"

#include <algorithm>
#include <cmath>

#include "numerics/js.h"
#include "numerics/py.h"
#include "service/drivers.h"
#include "service/feed_values.h"

namespace kvt::service {

namespace {

// Turns laps into the JSON objects sent as "lap_completed", by two routes. Laps the graph has just
// finished go through completed, which builds each object from the lap's own figures and the
// merged state, stores a copy in the run and emits it. Laps from before the run joined have no
// such figures, so laps_before infers what it can from lap counts, position lists and tyre stints,
// and returns the objects for the caller to send. The caller's set of produced (driver, lap) pairs
// links the two routes: laps already sent must be in it before laps_before runs, or they would be
// sent twice.
json::Value opt_i(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(); }
// NaN and infinity become null as well as a missing value, since JSON has no number for them.
json::Value opt_f(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? json::Value(*v) : json::Value();
}
json::Value opt_b(const std::optional<bool>& v) { return v ? json::Value(*v) : json::Value(); }

// An entry that is present but not an object counts as absent, so callers test only for null.
const json::Value* entry_of(const json::Value* driver_list, const std::string& driver) {
  const json::Value* e = member(driver_list, driver);
  return e && e->is_obj() ? e : nullptr;
}

std::vector<const json::Value*> list_of(const json::Value* v) {
  if (!v) return {};
  auto l = replay::as_list(*v);
  return l ? *l : std::vector<const json::Value*>{};
}

}  // namespace

// Timing figures come from the lap itself, while the driver's texts and the session part are read
// from the state as it is now. An unknown figure is sent as null, with its key kept.
json::Value lap_json(const RunInfo& run, const laps::Lap& lap, const replay::State& state) {
  const json::Value* entry = entry_of(state.get("DriverList"), lap.driver);
  json::Object o;
  o.reserve(29);
  o.push_back("path", run.path);
  o.push_back("run", run.id);
  o.push_back("driver", lap.driver);
  o.push_back("lap", lap.lap);
  o.push_back("t_end", lap.t_end);
  o.push_back("t_start", opt_i(lap.t_start));
  o.push_back("lap_time", opt_f(lap.lap_time));
  o.push_back("s1", opt_f(lap.s1));
  o.push_back("s2", opt_f(lap.s2));
  o.push_back("s3", opt_f(lap.s3));
  o.push_back("pit_in", lap.pit_in);
  o.push_back("pit_out", lap.pit_out);
  o.push_back("personal_best", opt_b(lap.personal_best));
  o.push_back("overall_best", opt_b(lap.overall_best));
  o.push_back("speed_i1", opt_i(lap.speed_i1));
  o.push_back("speed_i2", opt_i(lap.speed_i2));
  o.push_back("speed_fl", opt_i(lap.speed_fl));
  o.push_back("speed_st", opt_i(lap.speed_st));
  o.push_back("position", opt_i(lap.position));
  o.push_back("pit_stops", opt_i(lap.pit_stops));
  o.push_back("gap_leader_s", opt_f(lap.gap_leader_s));
  o.push_back("gap_leader_laps", opt_i(lap.gap_leader_laps));
  o.push_back("interval_s", opt_f(lap.interval_s));
  o.push_back("interval_laps", opt_i(lap.interval_laps));
  // Here the keys themselves are left out, not set to null, when the lap has no live tyre data.
  if (lap.live_tyre) {
    o.push_back("compound", lap.compound ? json::Value(*lap.compound) : json::Value());
    o.push_back("tyre_new", opt_b(lap.tyre_new));
  }
  o.push_back("tla", driver_field(entry, "Tla"));
  o.push_back("team", driver_field(entry, "TeamName"));
  o.push_back("part", copy(member(state.get("TimingData"), "SessionPart")));
  return json::Value(std::move(o));
}

void completed(const Emit& emit, const RunInfo& run, RunCopies& copies, const std::vector<laps::Lap>& fresh,
               const replay::State& state) {
  // The whole batch is read against one state, the one reached after the message that finished
  // these laps.
  for (const laps::Lap& lap : fresh) {
    json::Value o = lap_json(run, lap, state);
    {
      // The lock covers only the counter and the list and is released before emit runs. The
      // counter goes on rising once the list is full, so it can exceed the list's size.
      std::lock_guard lock(copies.mu);
      ++copies.laps_completed;
      if (copies.laps.size() < LAP_LIST_MAX) copies.laps.push_back(o);
    }
    emit("lap_completed", std::move(o));
  }
}

json::Array laps_before(const replay::State& state, Produced& produced) {
  const json::Value* lines = member(state.get("TimingData"), "Lines");
  if (!lines || !lines->is_obj()) return {};
  const json::Value* driver_list = state.get("DriverList");
  const json::Value* lap_series = state.get("LapSeries");
  const json::Value* tyre_series = state.get("TyreStintSeries");
  const json::Value* app = state.get("TimingAppData");

  const json::Value* lap_count = state.get("LapCount");
  // A missing LapCount still yields a limit, because lap_bound is then given an empty optional. A
  // count equal to the limit is accepted.
  const int64_t limit = laps::lap_bound(lap_count ? py::int_of(js::get(*lap_count, "TotalLaps")) : std::nullopt);

  struct Stint {
    json::Value compound;
    json::Value fresh;
    // First lap number of the stint, counted from 1 across all the driver's stints.
    int64_t first;
    // Laps run in this stint alone; 0 when the totals are missing or do not increase.
    int64_t length;
  };
  std::vector<std::pair<int64_t, json::Value>> out;
  for (const auto& [driver, line] : lines->as_obj()) {
    auto count = py::int_of(js::get(line, "NumberOfLaps"));
    if (!count || *count > limit) continue;
    const json::Value* entry = entry_of(driver_list, driver);
    std::vector<const json::Value*> positions;
    if (lap_series) positions = list_of(at(lap_series, {driver, "LapPosition"}));
    const json::Value* stint_list = at(tyre_series, {"Stints", driver});
    auto stints_raw = stint_list ? replay::as_list(*stint_list) : std::nullopt;
    // The fallback is taken only when the first source is not a list; an empty list there counts
    // as an answer and leaves the driver without stints.
    if (!stints_raw) {
      const json::Value* app_stints = at(app, {"Lines", driver, "Stints"});
      stints_raw = app_stints ? replay::as_list(*app_stints) : std::nullopt;
    }
    std::vector<Stint> stints;
    int64_t first = 1;
    if (stints_raw) {
      for (const json::Value* s : *stints_raw) {
        const json::Value* nw = member(s, "New");
        json::Value fresh = nw ? json::Value(py::str_of(*nw) == "true") : json::Value();
        int64_t total = py::int_of(js::get(*s, "TotalLaps")).value_or(0);
        int64_t start = py::int_of(js::get(*s, "StartLaps")).value_or(0);
        // TotalLaps includes the StartLaps already on the tyre, so 8 and 3 give 5 laps. A negative
        // start could push the difference past int64_t, so it is capped.
        int64_t length = total > start ? (start < 0 && total > INT64_MAX + start ? INT64_MAX : total - start) : 0;
        stints.push_back(Stint{copy(member(s, "Compound")), fresh, first, length});
        // Stints are laid end to end: lengths 10 and 5 start at laps 1 and 11, and a third would
        // start at 16.
        first = length > INT64_MAX - first ? INT64_MAX : first + length;
      }
    }
    // Stops short of the count itself: NumberOfLaps 5 rebuilds laps 1 to 4.
    for (int64_t i = 1; i < *count; ++i) {
      // The insertion both tests and marks the pair, so a later call with the same set skips this
      // lap.
      if (!produced.emplace(driver, i).second) continue;
      std::optional<size_t> k;
      for (size_t j = 0; j < stints.size(); ++j) {
        bool last = j + 1 == stints.size();
        const Stint& s = stints[j];
        // The last stint is open-ended and takes every lap from its first on, even with length 0.
        // An earlier stint of length 0 matches no lap.
        if (i >= s.first && (last || i < s.first + s.length) && (s.length > 0 || last)) {
          k = j;
          break;
        }
      }
      json::Value position;
      // The list is indexed by lap number, so element 0 is never read; a lap past its end keeps a
      // null position.
      if (static_cast<size_t>(i) < positions.size())
        if (auto p = py::int_of(*positions[static_cast<size_t>(i)])) position = *p;
      json::Object o;
      o.reserve(28);
      o.push_back("driver", driver);
      o.push_back("lap", i);
      for (const char* key : {"t_end", "t_start", "lap_time", "s1", "s2", "s3"}) o.push_back(key, json::Value());
      // With stints of 10 and 5 laps, lap 10 is the in-lap and lap 11 the out-lap. The last stint
      // never gives an in-lap, as no later stint shows that it ended.
      bool pit_in = k && *k + 1 < stints.size() && i == stints[*k].first + stints[*k].length - 1;
      bool pit_out = k && *k > 0 && i == stints[*k].first;
      o.push_back("pit_in", pit_in);
      o.push_back("pit_out", pit_out);
      for (const char* key : {"personal_best", "overall_best", "speed_i1", "speed_i2", "speed_fl", "speed_st"})
        o.push_back(key, json::Value());
      o.push_back("position", position);
      // The stint's index serves as the number of stops, so a stint of length 0 before it still
      // counts.
      o.push_back("pit_stops", k ? json::Value(static_cast<uint64_t>(*k)) : json::Value());
      for (const char* key : {"gap_leader_s", "gap_leader_laps", "interval_s", "interval_laps"})
        o.push_back(key, json::Value());
      o.push_back("compound", k ? stints[*k].compound : json::Value());
      o.push_back("tyre_new", k ? stints[*k].fresh : json::Value());
      o.push_back("tla", driver_field(entry, "Tla"));
      o.push_back("team", driver_field(entry, "TeamName"));
      o.push_back("part", json::Value());
      o.push_back("before_join", true);
      out.emplace_back(i, json::Value(std::move(o)));
    }
  }
  // Laps were gathered driver by driver; sorting on the lap number alone keeps drivers with the
  // same lap in the order of Lines.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array result;
  result.reserve(out.size());
  for (auto& [i, o] : out) result.push_back(std::move(o));
  return result;
}

}  // namespace kvt::service
