// The helpers every summary shares: a driver's laps and best lap, the deleted laps read from race
// control, the neutralisation spells, the lap at a time, stints with their degradation slope and
// the speed traps.
#include "recap/recap.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/utf8.h"

namespace kvt::recap {

namespace {

// DELETED, ON_LAP and a word character, compiled once.
struct Patterns {
  // The word test has its own pattern because RE2's \b knows ASCII letters only, and a letter such
  // as "É" must count as part of a word too.
  re2::RE2 deleted, on_lap, word;
  static re2::RE2::Options options() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  Patterns()
      : deleted(re2::StringPiece(DELETED.data(), DELETED.size()), options()),
        on_lap(re2::StringPiece(ON_LAP.data(), ON_LAP.size()), options()),
        word(R"([\p{L}\p{N}_])", options()) {}
};

const Patterns& patterns() {
  static const Patterns p;  // compiled once; concurrent first callers wait
  return p;
}

// True when the code point that ends at byte `end` (exclusive) of s, or starts at byte `begin`,
// is a word character. Out of range is no word character.
bool word_before(std::string_view s, size_t end) {
  if (end == 0) return false;
  // Steps back over UTF-8 continuation bytes to the lead byte, so a letter of several bytes is
  // tested whole.
  size_t begin = end - 1;
  while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
  return re2::RE2::FullMatch(re2::StringPiece(s.data() + begin, end - begin), patterns().word);
}
bool word_after(std::string_view s, size_t begin) {
  if (begin >= s.size()) return false;
  size_t len = utf8::sequence(s, begin);
  if (len == 0) return false;
  return re2::RE2::FullMatch(re2::StringPiece(s.data() + begin, len), patterns().word);
}

// The digits of the first "\bLAP (\d+)\b" in s.
std::optional<std::string> lap_number(std::string_view s) {
  const re2::RE2& re = patterns().on_lap;
  re2::StringPiece g[2];
  for (size_t from = 0; from < s.size();) {
    // The whole text is passed with a start offset instead of a cut-off tail, so word_before can
    // still see the byte ahead of the match.
    if (!re.Match(re2::StringPiece(s.data(), s.size()), from, s.size(), re2::RE2::UNANCHORED, g, 2)) break;
    size_t at = static_cast<size_t>(g[0].data() - s.data());
    size_t end = at + g[0].size();
    if (!word_before(s, at) && !word_after(s, end)) return std::string(g[1].data(), g[1].size());
    // After a rejected match the search resumes one byte past its start, not at its end, so an
    // overlapping match isn't missed. In "OVERLAP 3 LAP 12" the first LAP has a letter before it,
    // so the answer is 12.
    from = at + 1;
  }
  return std::nullopt;
}

}  // namespace

// Milliseconds to seconds with one decimal: 83456 gives 83.5.
double tenths_s(double ms) { return py::round(ms / 1000.0, 1); }

// Null is caught first so that an absent field reads as empty text and not as the word for a null.
std::string text_of(const json::Value& v) {
  if (v.is_null()) return {};
  if (v.is_str()) return v.as_str();
  return py::str_of(v);
}

size_t CarLapHash::operator()(const std::pair<std::string, int64_t>& k) const {
  return std::hash<std::string>()(k.first) * 31 + std::hash<int64_t>()(k.second);
}

// The pointers lead into the Input's laps and hold only while those are unchanged. Laps with the
// same number keep their stored order.
std::vector<const laps::Lap*> Ctx::mine(std::string_view n) const {
  std::vector<const laps::Lap*> out;
  for (const laps::Lap& l : in.laps)
    if (l.driver == n) out.push_back(&l);
  std::stable_sort(out.begin(), out.end(), [](const laps::Lap* a, const laps::Lap* b) { return a->lap < b->lap; });
  return out;
}

// The strict comparison gives a tie to the earlier lap. Pit-in and deleted laps don't count,
// out-laps do, and a driver with no lap left gives null.
const laps::Lap* Ctx::best(std::string_view n) const {
  const laps::Lap* best = nullptr;
  for (const laps::Lap* l : mine(n)) {
    if (!timed(*l) || l->pit_in || is_deleted(l->driver, l->lap)) continue;
    if (!best || *l->lap_time < *best->lap_time) best = l;
  }
  return best;
}

// Messages are applied in order and the last word on a lap wins: a deletion adds the pair of car
// and lap, and a later match with any other verdict takes it out again.
Deleted deleted_laps(const Timed& messages, const laps::Laps& lf) {
  Deleted out;
  const re2::RE2& re = patterns().deleted;
  for (const auto& [t, msg] : messages) {
    re2::StringPiece g[4];
    if (!re.Match(re2::StringPiece(msg.data(), msg.size()), 0, msg.size(), re2::RE2::UNANCHORED, g, 4)) continue;
    std::string car(g[1].data(), g[1].size());
    size_t after = static_cast<size_t>(g[0].data() - msg.data()) + g[0].size();
    std::optional<int64_t> lap;
    // A lap number in the text after the match is preferred; the lap time is used only when there
    // is none.
    if (auto digits = lap_number(std::string_view(msg).substr(after))) {
      lap = py::int_str(*digits);
      if (!lap) continue;  // a lap number beyond 64 bits names no lap
    } else if (g[2].data() != nullptr) {
      auto time = laps::parse_time(json::Value(std::string(g[2].data(), g[2].size())));
      if (time)
        for (const laps::Lap& l : lf)
          if (l.driver == car && l.lap_time && std::fabs(*l.lap_time - *time) < 0.0005) {
            lap = l.lap;
            break;
          }
    }
    if (!lap) continue;
    if (g[3] == "DELETED") out.insert({car, *lap});
    else out.erase({car, *lap});
  }
  return out;
}

// Changes must be in time order. With "4" at 10, "1" at 50, "6" at 80, "7" at 90 and an end of
// 120, the result is SC from 10 to 50 and VSC from 80 to 120.
std::vector<std::tuple<std::string, int64_t, int64_t>> spells(const Timed& changes, int64_t end_ms) {
  std::vector<std::tuple<std::string, int64_t, int64_t>> out;
  std::string open;  // the open spell's kind; empty when none is open
  int64_t open_at = 0;
  for (const auto& [t, status] : changes) {
    const char* kind = "";
    if (status.size() == 1) {
      if (status == "4") kind = "SC";
      else if (status == "5") kind = "RED";
      else if (status == "6" || status == "7") kind = "VSC";
    }
    // A repeat of the open kind extends the spell, as "6" followed by "7" does; any other status
    // closes it.
    if (*kind && open == kind) continue;
    if (!open.empty()) out.emplace_back(open, open_at, t);
    open = kind;
    open_at = t;
  }
  // A spell opened after the last lap ended gets zero length, not a negative one.
  if (!open.empty()) out.emplace_back(open, open_at, std::max(end_ms, open_at));
  return out;
}

// Finds the first lap whose earliest finish is not before t. With lap 1 ending at 90000 and lap 2
// at 180000, 90000 gives 1 and 90001 gives 2. Later times give the last lap, and an empty map
// gives 0.
int64_t lap_at(const LapMap& lap_map, int64_t t) {
  if (lap_map.empty()) return 0;
  for (const auto& [lap, end] : lap_map)
    if (end >= t) return lap;
  return lap_map.rbegin()->first;
}

json::Array stints_of(const Ctx& ctx, std::string_view n, double fuel, const StintSlopes* slopes) {
  std::map<int64_t, std::vector<const laps::Lap*>> by_stint;
  // Laps without a stint number are counted as stint 1. A stint exists only once a lap is added,
  // so the lists below are never empty.
  for (const laps::Lap* l : ctx.mine(n)) by_stint[l->stint.value_or(1)].push_back(l);
  json::Array out;
  for (const auto& [stint, list] : by_stint) {
    // The most frequent compound; a tie goes to the compound seen first in lap order.
    std::vector<std::pair<std::string, int>> counts;
    for (const laps::Lap* l : list) {
      if (!l->compound) continue;
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == *l->compound; });
      if (it == counts.end()) counts.emplace_back(*l->compound, 1);
      else ++it->second;
    }
    json::Value compound;
    int most = 0;
    for (const auto& [c, k] : counts)
      if (k > most) {
        most = k;
        compound = c;
      }
    std::vector<double> xs, ys;
    for (const laps::Lap* l : list) {
      if (!l->clean || l->lap < 2 || !timed(*l) || !l->tyre_age || ctx.is_deleted(l->driver, l->lap)) continue;
      xs.push_back(static_cast<double>(*l->tyre_age));
      // Adds a fuel allowance for each lap already run, so that a lightening car doesn't hide tyre
      // wear: with fuel at 0.05, 90.0 s on lap 11 becomes 90.5.
      ys.push_back(*l->lap_time + fuel * static_cast<double>(l->lap - 1));
    }
    json::Value deg;
    // The slope is a least-squares fit of corrected time on tyre age and needs six laps. Ages 1 to
    // 6 with times rising from 90.0 to 90.5 in even steps give 1.75 / 17.5 = 0.1 s per lap.
    if (xs.size() >= 6) {
      const double k = static_cast<double>(xs.size());
      const double mx = py::sum_seq(xs) / k, my = py::sum_seq(ys) / k;
      double sxx = 0.0, sxy = 0.0;
      for (size_t i = 0; i < xs.size(); ++i) {
        double dx = xs[i] - mx;
        double sq = dx * dx;
        double cross = dx * (ys[i] - my);
        sxx += sq;
        sxy += cross;
      }
      // If all laps have the same tyre age there is no slope, and the value stays null.
      if (sxx > 0) deg = py::round(sxy / sxx, 3);
    }
    // A slope handed in replaces the fitted one, even where there were too few laps to fit. The
    // "clean" count still tells how many laps qualified here.
    if (slopes)
      if (auto it = slopes->find({std::string(n), stint}); it != slopes->end()) deg = py::round(it->second, 3);
    const laps::Lap& first = *list.front();
    const laps::Lap& last = *list.back();
    json::Object o;
    o.push_back("n", stint);
    o.push_back("compound", compound);
    o.push_back("new", first.tyre_new ? json::Value(*first.tyre_new) : json::Value());
    o.push_back("from", first.lap);
    o.push_back("to", last.lap);
    o.push_back("laps", static_cast<int64_t>(list.size()));
    // The age before the stint's first lap, so 4 becomes 3, and never less than 0.
    o.push_back("age", first.tyre_age ? json::Value(std::max<int64_t>(*first.tyre_age - 1, 0)) : json::Value());
    o.push_back("deg", deg);
    o.push_back("clean", static_cast<int64_t>(xs.size()));
    o.push_back("from_s", tenths_s(span_ms(ctx.start_ms, first.t_start.value_or(first.t_end))));
    o.push_back("to_s", tenths_s(span_ms(ctx.start_ms, last.t_end)));
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Array traps(const Ctx& ctx) {
  struct Trap {
    std::string n;
    int64_t top;
    double median;
    int64_t laps;
  };
  std::vector<Trap> list;
  for (const Drv& d : ctx.in.drivers) {
    std::vector<double> speeds;
    for (const laps::Lap* l : ctx.mine(d.n))
      if (!l->pit_in && !l->pit_out && l->speed_st && *l->speed_st > 0) speeds.push_back(static_cast<double>(*l->speed_st));
    // Drivers without a usable speed are left out, which also means the median below is taken from
    // a non-empty list.
    if (speeds.empty()) continue;
    double top = *std::max_element(speeds.begin(), speeds.end());
    list.push_back({d.n, static_cast<int64_t>(top), *py::median(speeds), static_cast<int64_t>(speeds.size())});
  }
  // Ordered by top speed, then by median; a full tie keeps the driver list's order.
  std::stable_sort(list.begin(), list.end(), [](const Trap& a, const Trap& b) {
    if (a.top != b.top) return a.top > b.top;
    return a.median > b.median;
  });
  json::Array out;
  for (const Trap& t : list) {
    json::Object o;
    o.push_back("n", t.n);
    o.push_back("top", t.top);
    o.push_back("median", py::round(t.median, 1));
    o.push_back("laps", t.laps);
    out.emplace_back(std::move(o));
  }
  return out;
}

// "SOFT" gives "soft" and "INTERMEDIATE" gives "inters"; only ASCII letters are lowered.
std::string compound_word(std::string_view compound) {
  std::string s(compound);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == "intermediate" ? "inters" : s;
}

}  // namespace kvt::recap
