// The qualifying summary: the knock-out read back from the final timing picture (the part each
// driver's classified position admits, the part bests, the cut at each boundary), best sectors
// and ideal laps, teammate head-to-heads, the part starts and the qualifying facts. Topic values of
// unexpected kinds read as missing; nothing here fails.
#include "recap/recap.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "numerics/js.h"
#include "numerics/py.h"

namespace kvt::recap {

namespace {

// "Position" as an integer, 99 when it gives none: texts by int_str, finite floats truncated,
// booleans as 0 and 1.
int64_t position_of(const json::Value& v) {
  // Tested before the conversion, so int_of never gets a NaN or an infinity.
  if (v.type() == json::Type::F64 && !std::isfinite(v.as_f64())) return 99;
  if (!v.is_number() && !v.is_bool() && !v.is_str()) return 99;
  // Text that gives no integer also ends as 99, which sorts behind ordinary positions and leaves
  // the driver at part 1.
  return py::int_of(v).value_or(99);
}

// A finite sector time, or none: a damaged table's NaN or infinity is no time.
std::optional<double> sector(const std::optional<double>& s) { return s && std::isfinite(*s) ? s : std::nullopt; }

// `q` holds exactly one entry per part, with part p at index p - 1. `reached` stays between 1 and
// the part count, so q[reached - 1] is in range.
struct Row {
  std::string n;
  std::string team;
  int64_t pos = 99;
  std::vector<std::optional<double>> q;  // N part times
  int64_t reached = 1;
};

// One driver's sector figures. The list of these is filled in the order of the rows, and the facts
// rely on secs[i] belonging to rows[i].
struct Sectors {
  std::optional<double> best;
  std::array<std::optional<double>, 3> s;
  std::optional<double> ideal;  // rounded
  std::optional<int64_t> top;
};

// The smaller of an optional and a value.
void keep_min(std::optional<double>& m, double x) {
  if (!m || x < *m) m = x;
}

// How many of the drivers are admitted to the part: all to the first, half of those beyond ten
// (rounded down) drop out before the middle of three, and ten at most to the last.
int64_t through_count(int64_t part, int64_t parts, int64_t drivers) {
  if (part <= 1) return drivers;
  // With 20 drivers this gives 20 - 10 / 2 = 15, with 19 it gives 19 - 9 / 2 = 15, and with 8 the
  // max stops the negative excess, so all 8 go on.
  if (part == 2 && parts == 3) return drivers - std::max<int64_t>(drivers - 10, 0) / 2;
  // This also covers part 2 of a two-part session, where it is the last one.
  return std::min<int64_t>(drivers, 10);
}

}  // namespace

// Finds the two drivers on either side of a boundary by lap time, not by classified position. With
// 80.1, no time, 80.5 and 80.3 and two going through, the last in has 80.3 and the first out 80.5.
std::optional<std::pair<CutSide, CutSide>> cut(const std::vector<CutRow>& rows, int64_t through) {
  std::vector<CutSide> timed_rows;
  for (const auto& [n, t] : rows)
    if (t) timed_rows.push_back({n, *t});
  // Equal times keep the order of the given rows, so quali_part's position order decides them.
  std::stable_sort(timed_rows.begin(), timed_rows.end(), [](const CutSide& a, const CutSide& b) { return a.t < b.t; });
  // There must be a timed driver on both sides. The sign is tested before the cast, since a
  // negative count would turn into a huge unsigned one.
  if (through < 1 || static_cast<uint64_t>(through) >= timed_rows.size()) return std::nullopt;
  const size_t t = static_cast<size_t>(through);
  return std::pair{timed_rows[t - 1], timed_rows[t]};
}

// The rows are put into classified order once and never reordered after that. The part each driver
// reached, the cuts, the teammate pairs and the facts all build on that order, so the steps can't
// be moved freely.
Summary quali_part(const Ctx& ctx) {
  const Input& in = ctx.in;
  const std::string name = text_of(js::get(in.session_info, "Name"));
  const std::string prefix = name.find("Sprint") != std::string::npos ? "SQ" : "Q";
  auto label = [&](int64_t part) { return prefix + std::to_string(part); };

  // 1. The part count.
  int64_t parts = 3;
  // The highest part number seen counts, not the number of entries, and without entries three
  // parts are assumed. The clamp keeps at least one part, so np - 1 can't wrap further down.
  if (!in.quali_parts.empty()) {
    parts = in.quali_parts.front().first;
    for (const auto& [p, t] : in.quali_parts) parts = std::max(parts, p);
    parts = std::clamp<int64_t>(parts, 1, 3);
  }
  const size_t np = static_cast<size_t>(parts);

  // 2. The qualifying order: drivers with a timing line, stably by position.
  const json::Value& lines = js::get(in.timing_data, "Lines");
  std::vector<Row> rows;
  // Without a lines object there are no rows, and the section is still written with empty lists.
  if (lines.is_obj())
    for (const Drv& d : in.drivers) {
      const json::Value& line = js::get(lines, d.n);
      if (!line.is_obj()) continue;
      Row r{d.n, d.team, position_of(js::get(line, "Position")), {}, 1};
      // 5. Part times from the line's part bests.
      auto bests = items(js::get(line, "BestLapTimes"));
      // Missing bests are filled with empty entries, so q[k] is valid for each k below np.
      for (size_t k = 0; k < np; ++k)
        r.q.push_back(k < bests.size() ? laps::parse_time(js::get(*bests[k], "Value")) : std::nullopt);
      rows.push_back(std::move(r));
    }
  // Drivers sharing a position, such as several at 99, keep the order of in.drivers.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.pos < b.pos; });
  const auto n = static_cast<int64_t>(rows.size());

  // 4. The part each position admits.
  for (Row& r : rows) {
    r.reached = 1;
    // Tried from the last part down, so the first hit is the furthest part. With 20 drivers in
    // three parts, position 12 fails the 10 of part 3 and fits the 15 of part 2, so it gives 2.
    for (int64_t p = parts; p >= 1; --p)
      if (through_count(p, parts, n) >= r.pos) {
        r.reached = p;
        break;
      }
  }

  // 6. The fastest time of each part.
  std::vector<std::optional<double>> fastest(np);
  for (const Row& r : rows)
    for (size_t k = 0; k < np; ++k)
      if (r.q[k]) keep_min(fastest[k], *r.q[k]);

  // 7. Result entries.
  json::Array results;
  for (const Row& r : rows) {
    json::Array q;
    for (const auto& t : r.q) q.emplace_back(or_null(t));
    const size_t k = static_cast<size_t>(r.reached - 1);
    json::Value gap;
    // Measured against the fastest time of the driver's own last part: 81.4 in part 2 against a
    // best of 81.1 there gives 0.3, whatever was driven in part 3.
    if (r.q[k] && fastest[k]) gap = py::round(*r.q[k] - *fastest[k], 3);
    json::Object o;
    o.push_back("n", r.n);
    o.push_back("pos", r.pos);
    o.push_back("q", json::Value(std::move(q)));
    o.push_back("reached", r.reached);
    // Null for a driver who reached the last part and so was not knocked out.
    o.push_back("out", r.reached < parts ? json::Value(r.reached) : json::Value());
    o.push_back("gap", gap);
    results.emplace_back(std::move(o));
  }

  // 8. Cuts.
  struct Cut {
    // The part that ends at this boundary; the drivers counted in `through` go on to the part
    // after it.
    int64_t part;
    int64_t through;
    CutSide in, out;
    double margin;
  };
  std::vector<Cut> cuts;
  for (int64_t g = 1; g < parts; ++g) {
    const int64_t t = through_count(g + 1, parts, n);
    std::vector<CutRow> cut_rows;
    // Only drivers who took part count, so a time listed for a part beyond a driver's reach does
    // not shift the boundary.
    for (const Row& r : rows)
      if (r.reached >= g) cut_rows.emplace_back(r.n, r.q[static_cast<size_t>(g - 1)]);
    // No entry when too few drivers set a time: with 15 going through, at least 16 times are
    // needed.
    if (auto c = cut(cut_rows, t)) cuts.push_back({g, t, c->first, c->second, py::round(c->second.t - c->first.t, 3)});
  }
  json::Array cut_list;
  for (const Cut& c : cuts) {
    json::Object o;
    o.push_back("part", c.part);
    o.push_back("through", c.through);
    o.push_back("last_in", c.in.n);
    o.push_back("last_in_time", c.in.t);
    o.push_back("first_out", c.out.n);
    o.push_back("first_out_time", c.out.t);
    o.push_back("margin", c.margin);
    cut_list.emplace_back(std::move(o));
  }

  // 9. and 10. Sector entries and the field's best sectors.
  std::vector<Sectors> secs;
  std::array<std::optional<double>, 3> field;
  json::Array sector_list;
  for (const Row& r : rows) {
    Sectors s;
    for (const laps::Lap* l : ctx.mine(r.n)) {
      // The speed below is also taken from these laps only, while the practice summary takes it
      // from all of a driver's laps.
      if (!timed(*l) || ctx.is_deleted(l->driver, l->lap)) continue;
      const std::optional<double> got[3] = {sector(l->s1), sector(l->s2), sector(l->s3)};
      // Each sector keeps its own minimum, so the three bests may come from three different laps.
      for (size_t k = 0; k < 3; ++k)
        if (got[k]) keep_min(s.s[k], *got[k]);
      if (l->speed_st && (!s.top || *l->speed_st > *s.top)) s.top = l->speed_st;
    }
    if (const laps::Lap* b = ctx.best(r.n)) s.best = b->lap_time;
    json::Value lost;
    if (s.s[0] && s.s[1] && s.s[2]) {
      const double sum = *s.s[0] + *s.s[1] + *s.s[2];
      s.ideal = py::round(sum, 3);
      // Worked out from the unrounded sum, so it can differ in the last digit from "best" minus
      // the written "ideal".
      if (s.best) lost = py::round(*s.best - sum, 3);
    }
    for (size_t k = 0; k < 3; ++k)
      if (s.s[k]) keep_min(field[k], *s.s[k]);
    json::Object o;
    o.push_back("n", r.n);
    o.push_back("best", or_null(s.best));
    o.push_back("s", json::Value(json::Array{or_null(s.s[0]), or_null(s.s[1]), or_null(s.s[2])}));
    o.push_back("ideal", or_null(s.ideal));
    o.push_back("lost", lost);
    o.push_back("top_speed", or_null(s.top));
    sector_list.emplace_back(std::move(o));
    secs.push_back(s);
  }

  // 11. Teammates: two-driver teams, in name order, then by gap.
  struct Mate {
    std::string team, ahead, behind;
    int64_t part;
    double gap;
  };
  std::map<std::string, std::vector<const Row*>> teams;
  // The map gives the teams in name order, and each team's drivers arrive in classified order, so
  // the first member is the better placed one.
  for (const Row& r : rows) teams[r.team].push_back(&r);
  std::vector<Mate> mates;
  for (const auto& [team, members] : teams) {
    if (members.size() != 2) continue;
    const Row& a = *members[0];
    const Row& b = *members[1];
    // The last part both drove: with one driver in part 3 and the other out in part 1, their part
    // 1 times are compared.
    const int64_t part = std::min(a.reached, b.reached);
    const auto& ta = a.q[static_cast<size_t>(part - 1)];
    const auto& tb = b.q[static_cast<size_t>(part - 1)];
    if (!ta || !tb) continue;
    // The times decide who is ahead, even against the classified order; equal times leave the
    // better placed driver ahead with a gap of 0.
    if (*tb >= *ta)
      mates.push_back({team, a.n, b.n, part, py::round(*tb - *ta, 3)});
    else
      mates.push_back({team, b.n, a.n, part, py::round(*ta - *tb, 3)});
  }
  // Sorted by gap so that the facts can take the closest pair from the front and the widest from
  // the back; equal gaps stay in team name order.
  std::stable_sort(mates.begin(), mates.end(), [](const Mate& x, const Mate& y) { return x.gap < y.gap; });
  json::Array mate_list;
  for (const Mate& m : mates) {
    json::Object o;
    o.push_back("team", m.team);
    o.push_back("ahead", m.ahead);
    o.push_back("behind", m.behind);
    o.push_back("part", m.part);
    o.push_back("gap", m.gap);
    mate_list.emplace_back(std::move(o));
  }

  // 12. Part starts from the session start.
  json::Array starts;
  for (const auto& [p, t] : in.quali_parts)
    starts.emplace_back(json::Array{json::Value(p), json::Value(tenths_s(span_ms(ctx.start_ms, t)))});

  json::Object section;
  section.push_back("parts", parts);
  section.push_back("results", json::Value(std::move(results)));
  section.push_back("cuts", json::Value(std::move(cut_list)));
  section.push_back("sectors", json::Value(std::move(sector_list)));
  section.push_back("field_sectors", json::Value(json::Array{or_null(field[0]), or_null(field[1]), or_null(field[2])}));
  section.push_back("teammates", json::Value(std::move(mate_list)));
  json::Array fastest_list;
  for (const auto& f : fastest) fastest_list.emplace_back(or_null(f));
  section.push_back("fastest", json::Value(std::move(fastest_list)));
  section.push_back("part_starts", json::Value(std::move(starts)));

  // The facts, in their fixed order.
  std::vector<std::string> facts;
  const size_t last = np - 1;
  // Both leading drivers need a time in the last part, or there is no margin to state.
  if (rows.size() >= 2 && rows[0].q[last] && rows[1].q[last])
    facts.push_back(fmt::format("Pole: {}, {}, {} ahead of {}", driver_ref(rows[0].n), lap_time_text(*rows[0].q[last]),
                                seconds_text(*rows[1].q[last] - *rows[0].q[last]), driver_ref(rows[1].n)));
  // The margin is already rounded: 0.0996 has become 0.1 and is not reported. A narrow cut at the
  // end of part 1 is worded as missing part 2, hence the label of part + 1.
  for (const Cut& c : cuts)
    if (c.margin < 0.1)
      facts.push_back(fmt::format("Missed {}: {}, by {}, behind {}", label(c.part + 1), driver_ref(c.out.n),
                                  seconds_text(c.margin), driver_ref(c.in.n)));
  if (!rows.empty() && rows[0].q[last]) {
    const double pole = *rows[0].q[last];
    const Sectors* best = nullptr;
    const Row* who = nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
      // The pole driver's own ideal lap is left out. The others are compared in rounded form and
      // must be strictly below the pole time.
      if (rows[i].n == rows[0].n || !secs[i].ideal || !(*secs[i].ideal < pole)) continue;
      if (!best || *secs[i].ideal < *best->ideal) {
        best = &secs[i];
        who = &rows[i];
      }
    }
    if (best) facts.push_back(fmt::format("Ideal lap faster than pole: {}, {}", driver_ref(who->n), lap_time_text(*best->ideal)));
  }
  if (field[0]) {
    size_t s1_holders = 0;
    // Exact equality works here because field[0] was copied from one of these same values. A first
    // sector best shared by two drivers rules the fact out.
    for (const Sectors& s : secs) s1_holders += s.s[0] && *s.s[0] == *field[0];
    std::optional<size_t> holder;
    bool one = s1_holders == 1;
    for (size_t k = 0; k < 3 && one; ++k) {
      if (!field[k]) continue;
      for (size_t i = 0; i < secs.size(); ++i)
        if (secs[i].s[k] && *secs[i].s[k] == *field[k]) {
          // A different driver holding another sector ends the search. Within a sector the first
          // matching row counts, so a shared best goes to the better placed driver.
          if (holder && *holder != i) one = false;
          holder = i;
          break;
        }
    }
    if (one && holder) facts.push_back("Fastest in S1, S2, S3: " + driver_ref(rows[*holder].n));
  }
  if (!mates.empty()) {
    const Mate& m = mates.front();
    facts.push_back(
        fmt::format("Closest teammates: {}, {}, ahead of {}", driver_ref(m.ahead), seconds_text(m.gap), driver_ref(m.behind)));
    // With a single pair this is the same entry as the front one.
    const Mate& w = mates.back();
    if (w.gap > 0.3)
      facts.push_back(fmt::format("Largest teammate gap: {}, {}, ahead of {}", driver_ref(w.ahead), seconds_text(w.gap),
                                  driver_ref(w.behind)));
  }
  // Reported only when the last part was faster than the first: 81.9 down to 80.4 is an evolution
  // of 1.5 s.
  if (parts >= 2 && fastest[0] && fastest[last] && *fastest[0] > *fastest[last])
    facts.push_back(fmt::format("Track evolution: \u2212{}, fastest lap {} to {}", seconds_text(*fastest[0] - *fastest[last]),
                                label(1), label(parts)));
  {
    const Row* who = nullptr;
    int64_t top = 0;
    // Equal speeds go to the later row, the lower classified driver. `top` means nothing until
    // `who` is set, which is why `who` is tested first.
    for (size_t i = 0; i < rows.size(); ++i)
      if (secs[i].top && (!who || *secs[i].top >= top)) {
        who = &rows[i];
        top = *secs[i].top;
      }
    if (who) facts.push_back(fmt::format("Speed trap: {}, {} km/h", driver_ref(who->n), top));
  }
  return {json::Value(std::move(section)), std::move(facts)};
}

}  // namespace kvt::recap
