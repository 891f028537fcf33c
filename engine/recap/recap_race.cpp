// The race summary: classification, race pace, degradation by compound, the fastest lap, the
// winner's time as text, and the race facts in their fixed order. Topic values of unexpected
// kinds read as null; nothing here fails.
#include "recap/recap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "feed/cache.h"
#include "models/fuel.h"
#include "packs/pace.h"
#include "numerics/js.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "recap/recapcar.h"
#include "tables/events.h"

namespace kvt::recap {

namespace {

// int(v) of a feed value, within 32 bits: a position, lap or stop count beyond that (1e300, an
// infinity read as its saturated end) is damage and reads as the default, so no sum overflows.
std::optional<int64_t> int_of(const json::Value& v) {
  if (v.type() == json::Type::F64 && !std::isfinite(v.as_f64())) return std::nullopt;
  return py::fits<int32_t>(py::int_of(v));
}
int64_t int_or(const json::Value& v, int64_t dflt) { return int_of(v).value_or(dflt); }
std::optional<double> number(const json::Value& v) { return py::finite(py::float_str(text_of(v))); }

// An integer the recap holds, as a signed 64-bit value (a float never is one).
std::optional<int64_t> int_in(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::Type::I64) return v->as_i64();
  if (v->type() == json::Type::U64 && v->as_u64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->as_u64());
  return std::nullopt;
}

struct PitStop {
  std::optional<int64_t> lap;
  std::optional<double> stop, lane;
};

// A lap's time when it may stand as a best or fastest lap: timed, after the first lap, not deleted.
bool counts(const Ctx& ctx, const laps::Lap& l) { return timed(l) && l.lap >= 2 && !ctx.is_deleted(l.driver, l.lap); }

struct PaceRow {
  std::string n;
  double mean, median, sd;
  int64_t laps;
};

// The cars whose result a stewards' decision taken after the session can still change: those of
// an investigation still open at the last message (under investigation, or to be investigated
// after the race), and those penalised after the winner's finish, which the feed's final order
// never holds. A grid penalty is for another race.
std::set<std::string> pending_cars(const Input& in, std::optional<int64_t> finish_ms) {
  events::Builder b;
  for (const auto& [t, text] : in.messages)
    b.feed(t, "RaceControlMessages", json::Value(json::Object{{"Messages", json::Array{json::Object{{"Message", text}}}}}));
  std::set<std::string> out;
  for (const recapcar::Case& c : recapcar::cases(b.frame(in.laps, std::nullopt))) {
    const bool grid = c.what && c.what->find("grid") != std::string::npos;
    if (c.open || (c.kind == "penalty" && !grid && finish_ms && c.t > *finish_ms)) out.insert(c.n);
  }
  return out;
}

// The local time of day (ms) a race-control text announces for the race's start, as in "SPRINT
// WILL START AT 12:28" or its correction; none for any other text (a formation lap's time
// among them).
std::optional<int64_t> announced_start(std::string_view text) {
  if (text.starts_with("CORRECTION: ")) text.remove_prefix(12);
  if (!text.starts_with("RACE ") && !text.starts_with("SPRINT ")) return std::nullopt;
  size_t at = std::string_view::npos;
  for (std::string_view verb : {" WILL START AT ", " WILL RESTART AT ", " WILL RE-START AT ", " WILL RESUME AT "})
    if (size_t k = text.find(verb); k != std::string_view::npos) at = k + verb.size();
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view hm = text.substr(at);
  const size_t colon = hm.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || hm.size() != colon + 3) return std::nullopt;
  auto h = py::int_str(hm.substr(0, colon)), m = py::int_str(hm.substr(colon + 1));
  if (!h || !m || hm.substr(0, colon).find_first_not_of("0123456789") != std::string_view::npos ||
      hm.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos || *h > 23 || *m > 59)
    return std::nullopt;
  return (*h * 60 + *m) * 60000;
}

// The winner's race time in ms, from the start signal to his finish. The feed's "Started" status
// (his first lap's start) marks the start; but when race control announced the start's time and
// the status came less than a minute after it, the race (started behind the safety car) began
// at that time and the status was late. The "Finished" status, posted as the winner crosses the
// line, marks the finish more closely than his last lap's timing message, which follows it;
// without one within a few seconds of that message, the message does.
std::optional<double> race_ms(const Input& in, const std::vector<const laps::Lap*>& mine) {
  if (mine.empty() || !mine.front()->t_start) return std::nullopt;
  int64_t start = *mine.front()->t_start, end = mine.back()->t_end;
  constexpr int64_t LATE_MS = 60000, DAY_MS = 86400000;
  constexpr double NEAR_MS = 5000;
  std::optional<int64_t> finished;
  for (const auto& [t, status] : in.session_status)
    if (const double off = std::fabs(span_ms(end, t));
        status == "Finished" && off <= NEAR_MS && (!finished || off < std::fabs(span_ms(end, *finished))))
      finished = t;
  if (finished) end = *finished;
  std::optional<int64_t> local;
  for (const auto& [t, text] : in.messages)
    if (t < start)
      if (auto a = announced_start(text)) local = a;
  // The announced time in UTC: the session's scheduled start with that time of day.
  const json::Value& date = js::get(in.session_info, "StartDate");
  if (local && in.stamp_base && date.is_str() && date.as_str().size() >= 19) {
    const json::Value info(json::Object{
        {"StartDate", json::Value(date.as_str().substr(0, 11) + fmt::format("{:02}:{:02}:00", *local / 3600000, *local / 60000 % 60))},
        {"GmtOffset", js::get(in.session_info, "GmtOffset")}});
    int64_t status_utc = 0, late = 0, earlier = 0;
    if (auto utc = cache::start_ms(info);
        utc && !__builtin_add_overflow(start, *in.stamp_base, &status_utc) && !__builtin_sub_overflow(status_utc, *utc, &late)) {
      late = (late % DAY_MS + DAY_MS + DAY_MS / 2) % DAY_MS - DAY_MS / 2;
      if (late > 0 && late <= LATE_MS && !__builtin_sub_overflow(start, late, &earlier)) start = earlier;
    }
  }
  return span_ms(start, end);
}

}  // namespace

std::vector<std::pair<int64_t, double>> gaps(const laps::Laps& lf, std::string_view n, const LapMap& lap_map) {
  std::vector<std::pair<int64_t, double>> out;
  for (const laps::Lap& l : lf) {
    if (l.driver != n) continue;
    auto it = lap_map.find(l.lap);
    if (it == lap_map.end()) continue;
    out.emplace_back(l.lap, py::round(span_ms(it->second, l.t_end) / 1000.0, 3));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

StintSlopes model_slopes(const Input& in, int64_t total_laps) {
  StintSlopes out;
  if (total_laps < 1) return out;
  const fuel::Calibration cal = fuel::for_session(in.laps, in.session_info, total_laps);
  auto fit = packs::pace::stint_model(in.laps, cal.s_per_lap);
  if (!fit || !*fit) return out;  // too little data or a singular system: the stints' own trends
  for (const model::StintFit& s : (*fit)->stints) out[{s.driver, s.stint}] = s.deg_s_per_lap;
  return out;
}

Summary race_part(const Ctx& ctx, const LapMap& lap_map) {
  const Input& in = ctx.in;
  const json::Value& lines = js::get(in.timing_data, "Lines");
  const json::Value& app_lines = js::get(in.timing_app, "Lines");

  // 1. Driver order: drivers with a timing line, by their position (99 when none), stably.
  std::vector<std::string> order;
  for (const Drv& d : in.drivers)
    if (js::get(lines, d.n).is_obj()) order.push_back(d.n);
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return int_or(js::get(js::get(lines, a), "Position"), 99) < int_or(js::get(js::get(lines, b), "Position"), 99);
  });

  // 2. Lap counts and the classification threshold.
  const int64_t leader_laps = order.empty() ? 0 : int_or(js::get(js::get(lines, order[0]), "NumberOfLaps"), 0);
  const int64_t total_laps = std::max(leader_laps, lap_map.empty() ? int64_t{0} : lap_map.rbegin()->first);
  const int64_t threshold = std::max<int64_t>(1, static_cast<int64_t>(std::floor(0.9 * static_cast<double>(leader_laps))));

  // 3. The fuel effect from the median clean lap.
  double fuel_s = 0.0;
  if (total_laps >= 1) {
    std::vector<double> clean;
    for (const laps::Lap& l : in.laps)
      if (l.clean && timed(l)) clean.push_back(*l.lap_time);
    fuel_s = fuel::calibrate(py::median(clean), total_laps, fuel::distance_km(in.session_info, total_laps)).s_per_lap;
  }

  const StintSlopes slopes = model_slopes(in, total_laps);

  // 4. Pit-stop records, gathered in PitTimes order.
  std::vector<std::pair<std::string, std::vector<PitStop>>> pit_order;
  std::unordered_map<std::string, size_t> pit_at;
  if (const json::Value& times = js::get(in.pit_stops, "PitTimes"); times.is_obj()) {
    for (const auto& [n, v] : times.as_obj()) {
      auto [it, fresh] = pit_at.emplace(n, pit_order.size());
      if (fresh) pit_order.emplace_back(n, std::vector<PitStop>{});
      for (const json::Value* item : items(v)) {
        const json::Value& ps = js::get(*item, "PitStop");
        PitStop rec;
        if (js::has(*item, "PitStop")) {
          rec.lap = int_of(js::get(ps, "Lap"));
          rec.stop = number(js::get(ps, "PitStopTime"));
          rec.lane = number(js::get(ps, "PitLaneTime"));
        }
        pit_order[it->second].second.push_back(rec);
      }
    }
  }
  auto pits_of = [&](const std::string& n) -> const std::vector<PitStop>* {
    auto it = pit_at.find(n);
    return it == pit_at.end() ? nullptr : &pit_order[it->second].second;
  };

  // 5. Overtake totals.
  std::unordered_map<std::string, int64_t> overtakes;
  std::vector<std::string> overtake_cars;
  if (const json::Value& ov = js::get(in.overtakes, "Overtakes"); ov.is_obj()) {
    for (const auto& [n, v] : ov.as_obj()) {
      int64_t total = 0;
      for (const json::Value* item : items(v)) {
        int64_t c = 1;
        if (item->is_obj()) {
          const json::Value& count = js::get(*item, "count");
          c = int_or(count, 1);
        }
        total += c;
      }
      if (!overtakes.contains(n)) overtake_cars.push_back(n);
      overtakes[n] = total;
    }
  }

  // 6. The fastest lap.
  const laps::Lap* fastest = nullptr;
  for (const laps::Lap& l : in.laps)
    if (counts(ctx, l) && (!fastest || *l.lap_time < *fastest->lap_time)) fastest = &l;

  // The winner crosses the line as the chequered flag falls: a penalty after it is one the
  // feed's order does not hold.
  std::optional<int64_t> finish_ms;
  if (!order.empty())
    if (auto mine = ctx.mine(order[0]); !mine.empty()) finish_ms = mine.back()->t_end;
  const std::set<std::string> pending = pending_cars(in, finish_ms);

  // 7. Classification rows.
  json::Array rows;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& n = order[i];
    const json::Value& line = js::get(lines, n);
    const json::Value& app = js::get(app_lines, n);
    const std::vector<const laps::Lap*> mine = ctx.mine(n);
    const int64_t laps = int_or(js::get(line, "NumberOfLaps"), 0);
    const bool out = js::get(line, "Retired") == json::Value(true) || js::get(line, "Stopped") == json::Value(true);
    const std::string status = !out ? "finished" : laps < threshold ? "dnf" : "classified";
    // A grid place is a whole number above 0; "0", empty and missing are none (0 here).
    const int64_t grid = std::max<int64_t>(py::fits<int32_t>(py::int_str(text_of(js::get(app, "GridPos")))).value_or(0), 0);
    const int64_t pos = int_of(js::get(line, "Position")).value_or(static_cast<int64_t>(i) + 1);
    json::Value gap_s, gap_laps, time;
    if (i > 0) {
      auto [secs, behind] = laps::parse_gap(js::get(line, "GapToLeader"));
      gap_s = or_null(secs);
      if (behind && *behind > 0) gap_laps = *behind;
    } else if (auto ms = race_ms(in, mine)) {
      time = py::round(*ms / 1000.0, 3);
    }
    const laps::Lap* best = nullptr;
    for (const laps::Lap* l : mine)
      if (counts(ctx, *l) && (!best || *l->lap_time < *best->lap_time)) best = l;
    std::vector<PitStop> pits;
    if (const auto* p = pits_of(n)) pits = *p;
    std::stable_sort(pits.begin(), pits.end(), [](const PitStop& a, const PitStop& b) { return a.lap < b.lap; });
    json::Array pit_list;
    for (const PitStop& p : pits)
      pit_list.emplace_back(json::Object{{"lap", or_null(p.lap)}, {"stop", or_null(p.stop)}, {"lane", or_null(p.lane)}});
    const int64_t stops = std::max(static_cast<int64_t>(pits.size()), int_or(js::get(line, "NumberOfPitStops"), 0));
    int64_t led = 0;
    for (const laps::Lap* l : mine)
      if (l->position == 1) ++led;
    json::Array gap_list;
    for (const auto& [lap, g] : gaps(in.laps, n, lap_map)) gap_list.emplace_back(json::Array{json::Value(lap), json::Value(g)});
    auto ov = overtakes.find(n);

    json::Object row;
    row.push_back("n", n);
    row.push_back("pos", pos);
    row.push_back("grid", grid ? json::Value(grid) : json::Value());
    row.push_back("gained", grid && status != "dnf" ? json::Value(grid - pos) : json::Value());
    row.push_back("laps", laps);
    row.push_back("status", status);
    row.push_back("gap_s", gap_s);
    row.push_back("gap_laps", gap_laps);
    row.push_back("time", time);
    row.push_back("best", best ? json::Value(*best->lap_time) : json::Value());
    row.push_back("best_lap", best ? json::Value(best->lap) : json::Value());
    row.push_back("stops", stops);
    row.push_back("pits", json::Value(std::move(pit_list)));
    row.push_back("overtakes", ov == overtakes.end() ? json::Value() : json::Value(ov->second));
    row.push_back("led", led);
    row.push_back("stints", json::Value(stints_of(ctx, n, fuel_s, &slopes)));
    row.push_back("gaps", json::Value(std::move(gap_list)));
    row.push_back("pending", pending.contains(n));
    rows.emplace_back(std::move(row));
  }
  // A place can change when a classified car at or ahead of it awaits a decision: a penalty
  // only ever moves a car back, and the cars behind it up.
  auto could_move = [&](int64_t place) {
    for (const json::Value& row : rows)
      if (js::get(row, "pending") == json::Value(true) && js::get(row, "status").as_str() != "dnf" &&
          int_in(row.find("pos")).value_or(place) <= place)
        return true;
    return false;
  };
  const bool provisional = could_move(std::numeric_limits<int64_t>::max());
  const std::string_view mark = " (provisional)";
  // The places gained a row can end with: a classified car awaiting a decision can fall to the
  // last classified place, and every car behind one rises a place at most.
  int64_t last_place = 0;
  for (const json::Value& row : rows)
    if (js::get(row, "status").as_str() != "dnf") last_place = std::max(last_place, int_in(row.find("pos")).value_or(0));
  auto gain_range = [&](const json::Value& row) -> std::pair<int64_t, int64_t> {
    const int64_t g = int_in(row.find("gained")).value_or(0);
    auto p = int_in(row.find("pos"));
    if (!p || js::get(row, "status").as_str() == "dnf") return {g, g};
    int64_t ahead = 0;
    for (const json::Value& other : rows)
      if (js::get(other, "pending") == json::Value(true) && js::get(other, "status").as_str() != "dnf" &&
          int_in(other.find("pos")).value_or(*p) < *p)
        ++ahead;
    const bool mine = js::get(row, "pending") == json::Value(true);
    return {mine ? g - (last_place - *p) : g, g + ahead};
  };

  // 8. Race pace over clean laps after the first, five at least.
  std::vector<PaceRow> pace;
  for (const std::string& n : order) {
    std::vector<double> ts;
    for (const laps::Lap* l : ctx.mine(n))
      if (l->clean && counts(ctx, *l)) ts.push_back(*l->lap_time);
    if (ts.size() < 5) continue;
    const double k = static_cast<double>(ts.size());
    const double mean = py::sum_seq(ts) / k;
    double ss = 0.0;
    for (double t : ts) {
      double d = t - mean;
      double sq = d * d;
      ss += sq;
    }
    pace.push_back({n, mean, *py::median(ts), std::sqrt(ss / (k - 1.0)), static_cast<int64_t>(ts.size())});
  }
  std::stable_sort(pace.begin(), pace.end(), [](const PaceRow& a, const PaceRow& b) { return a.mean < b.mean; });
  json::Array pace_list;
  for (const PaceRow& p : pace) {
    json::Object o;
    o.push_back("n", p.n);
    o.push_back("mean", py::round(p.mean, 3));
    o.push_back("median", py::round(p.median, 3));
    o.push_back("sd", py::round(p.sd, 3));
    o.push_back("laps", p.laps);
    o.push_back("gap", py::round(p.mean - pace.front().mean, 3));
    pace_list.emplace_back(std::move(o));
  }

  // 9. Degradation by compound, in byte order of the compound text.
  std::map<std::string, std::vector<double>> by_compound;
  for (const json::Value& row : rows)
    for (const json::Value& st : js::get(row, "stints").as_arr()) {
      const json::Value& c = js::get(st, "compound");
      const json::Value& d = js::get(st, "deg");
      if (c.is_str() && d.is_number()) by_compound[c.as_str()].push_back(d.number());
    }
  json::Array deg_list;
  for (const auto& [c, ds] : by_compound)
    deg_list.emplace_back(json::Object{
        {"compound", json::Value(c)}, {"deg", json::Value(py::round(*py::median(ds), 3))}, {"stints", json::Value(static_cast<int64_t>(ds.size()))}});

  // 10. The winner's race time.
  json::Value time_text;
  if (!order.empty()) {
    if (auto ms = race_ms(in, ctx.mine(order[0]))) time_text = race_time_text(*ms);
  }

  json::Object race;
  race.push_back("total_laps", total_laps);
  race.push_back("fuel_s_per_lap", fuel_s);
  race.push_back("classification", json::Value(rows));
  race.push_back("provisional", provisional);
  race.push_back("pace", json::Value(std::move(pace_list)));
  race.push_back("deg", json::Value(deg_list));
  race.push_back("fastest", fastest ? json::Value(json::Object{{"n", json::Value(fastest->driver)},
                                                                {"lap", json::Value(fastest->lap)},
                                                                {"time", json::Value(*fastest->lap_time)}})
                                    : json::Value());
  race.push_back("time_text", time_text);

  // 11. Facts.
  std::vector<std::string> facts;
  auto row_n = [](const json::Value& row) { return js::get(row, "n").as_str(); };
  if (!rows.empty()) {
    const json::Value& first = rows[0];
    const std::string w = driver_ref(row_n(first));
    std::string ahead;
    if (rows.size() > 1)
      if (const json::Value& g = js::get(rows[1], "gap_s"); g.is_number())
        ahead = fmt::format("{}, ahead of {}, ", seconds_text(g.number()), driver_ref(row_n(rows[1])));
    auto grid = int_in(first.find("grid"));
    std::string from = !grid ? "from pit lane" : *grid == 1 ? "from pole" : fmt::format("from P{}", *grid);
    facts.push_back(fmt::format("Winner: {}, {}{}{}", w, ahead, from, could_move(2) ? mark : ""));
    if (auto led = int_in(first.find("led")); led && *led >= 1 && total_laps >= 1)
      facts.push_back(fmt::format("Laps led: {}, {} of {}", w, *led, total_laps));
  }
  {
    // Places gained and lost among the rows with a grid place.
    const json::Value* best = nullptr;
    const json::Value* worst = nullptr;
    int64_t best_gain = 0, best_pos = 0, worst_gain = 0;
    std::optional<int64_t> worst_pos;
    std::vector<int64_t> gains;
    for (const json::Value& row : rows) {
      auto g = int_in(row.find("gained"));
      if (!g) continue;
      gains.push_back(*g);
      auto p = int_in(row.find("pos"));
      int64_t pos0 = p.value_or(0);
      if (!best || std::pair(*g, -pos0) >= std::pair(best_gain, -best_pos)) {
        best = &row;
        best_gain = *g;
        best_pos = pos0;
      }
      if (!worst || std::pair(*g, p) < std::pair(worst_gain, worst_pos)) {
        worst = &row;
        worst_gain = *g;
        worst_pos = p;
      }
    }
    // A fact on one row can change when that row's place can, or when another row's gain can
    // reach the one it names.
    auto shifts = [&](const json::Value* named, int64_t gain, bool most) {
      for (const json::Value& row : rows) {
        if (!row.find("gained")) continue;
        auto [lo, hi] = gain_range(row);
        if (lo != hi && (&row == named || (most ? hi >= gain : lo <= gain))) return true;
      }
      return false;
    };
    if (best && best_gain >= 1) {
      bool tied = std::count(gains.begin(), gains.end(), best_gain) >= 2;
      facts.push_back(fmt::format("Most places gained{}: {}, +{}, P{} to P{}{}", tied ? " (tied)" : "",
                                  driver_ref(row_n(*best)), best_gain, py::str_of(js::get(*best, "grid")),
                                  py::str_of(js::get(*best, "pos")), shifts(best, best_gain, true) ? mark : ""));
    }
    if (worst && worst_gain <= -3)
      facts.push_back(fmt::format("Most places lost: {}, \u2212{}, P{} to P{}{}", driver_ref(row_n(*worst)), -worst_gain,
                                  py::str_of(js::get(*worst, "grid")), py::str_of(js::get(*worst, "pos")),
                                  shifts(worst, worst_gain, false) ? mark : ""));
  }
  if (fastest)
    facts.push_back(fmt::format("Fastest lap: {}, {}, lap {}, {}{}", driver_ref(fastest->driver),
                                lap_time_text(*fastest->lap_time), fastest->lap,
                                fastest->compound ? compound_title(*fastest->compound) : "tyre unknown",
                                fastest->tyre_age ? fmt::format(", {} laps old", *fastest->tyre_age) : ""));
  if (!pace.empty()) {
    const PaceRow& p = pace.front();
    int64_t finished = 0;
    for (const json::Value& row : rows)
      if (row_n(row) == p.n) finished = int_in(row.find("pos")).value_or(0);
    // Which form it takes, and the place it names, follow the pace leader's place.
    const bool moves = finished >= 1 ? could_move(finished) : provisional;
    if (!rows.empty() && p.n != row_n(rows[0]) && finished > 1)
      facts.push_back(fmt::format("Best race pace: {}, {}, finished P{}{}", driver_ref(p.n), lap_time_text(p.mean), finished,
                                  moves ? mark : ""));
    else if (pace.size() >= 2)
      facts.push_back(fmt::format("Best race pace: {}, {}/lap, ahead of {}{}", driver_ref(p.n),
                                  seconds_text(pace[1].mean - p.mean), driver_ref(pace[1].n), moves ? mark : ""));
  }
  {
    const PitStop* quickest = nullptr;
    const std::string* who = nullptr;
    for (const auto& [n, list] : pit_order)
      for (const PitStop& s : list)
        if (s.stop && *s.stop > 0 && s.lap && (!quickest || *s.stop < *quickest->stop)) {
          quickest = &s;
          who = &n;
        }
    if (quickest)
      facts.push_back(fmt::format("Fastest pit stop: {}, {:.1f} s, lap {}", driver_ref(*who), *quickest->stop, *quickest->lap));
  }
  {
    std::map<int64_t, int64_t, std::greater<>> by_stops;
    for (const json::Value& row : rows) {
      if (js::get(row, "status").as_str() == "dnf") continue;
      ++by_stops[std::max<int64_t>(int_in(row.find("stops")).value_or(0), 0)];
    }
    if (by_stops.size() >= 2) {
      std::string pieces;
      for (const auto& [stops, k] : by_stops) {
        if (!pieces.empty()) pieces += ", ";
        if (stops == 0) pieces += fmt::format("{} no stop", k);
        else if (stops == 1) pieces += fmt::format("{} \u00d7 1 stop", k);
        else pieces += fmt::format("{} \u00d7 {} stops", k, stops);
      }
      facts.push_back("Stops, finishers: " + pieces);
    }
  }
  {
    int64_t red = 0, sc = 0, vsc = 0;
    for (const auto& [kind, from, to] : spells(in.track_status, std::numeric_limits<int64_t>::max())) {
      if (kind == "RED") ++red;
      else if (kind == "SC") ++sc;
      else ++vsc;
    }
    if (red + sc + vsc >= 1) {
      std::vector<std::string> pieces;
      if (red) pieces.push_back(fmt::format("{} red flag{}", red, red == 1 ? "" : "s"));
      if (sc) pieces.push_back(fmt::format("{} SC", sc));
      if (vsc) pieces.push_back(fmt::format("{} VSC", vsc));
      facts.push_back(fmt::format("Neutralised: {}", fmt::join(pieces, ", ")));
    } else if (!in.track_status.empty()) {
      facts.push_back("Neutralised: none, no SC, VSC or red flag");
    }
  }
  {
    const std::string* who = nullptr;
    int64_t most = 0;
    for (const std::string& n : overtake_cars) {
      int64_t c = overtakes[n];
      if (!who || c > most || (c == most && n < *who)) {
        who = &n;
        most = c;
      }
    }
    if (who && most >= 3) facts.push_back(fmt::format("Most overtakes: {}, {}", driver_ref(*who), most));
  }
  {
    int64_t dnf = 0;
    for (const json::Value& row : rows)
      if (js::get(row, "status").as_str() == "dnf") ++dnf;
    if (dnf >= 1) facts.push_back(fmt::format("Did not finish: {} car{}", dnf, dnf == 1 ? "" : "s"));
  }
  {
    const json::Value* top = nullptr;
    for (const json::Value& d : deg_list)
      if (js::get(d, "stints").number() >= 3 && (!top || js::get(d, "deg").number() >= js::get(*top, "deg").number()))
        top = &d;
    if (top && js::get(*top, "deg").number() > 0)
      facts.push_back(fmt::format("Highest degradation: +{:.3f} s/lap, {}, fuel-corrected", js::get(*top, "deg").number(),
                                  compound_title(js::get(*top, "compound").as_str())));
  }
  return {json::Value(std::move(race)), std::move(facts)};
}

}  // namespace kvt::recap
