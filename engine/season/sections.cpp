/*
 * Turns the race, sprint, qualifying and standings tables into the JSON sections of a season
 * document. `lookups` has to run first: it indexes race and qualifying rows by round and driver
 * code, sums race and sprint points per round, and finds the last round run. The section builders
 * only read that index, so they can run in any order. Points trails and sheets cover rounds 1 to
 * `run`, so gaps in the data keep their place in the lists. The text readers at the end report
 * unusable text as none and leave the choice of default to the builder.
 */
#include "season/sections.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "season/document.h"

namespace kvt::season {
namespace {

// The static lives until the process ends, so `array_at` can return a reference to it where a list
// is missing.
const json::Array& empty_array() {
  static const json::Array none;
  return none;
}

// The array at `key`, or an empty one.
const json::Array& array_at(const json::Value& v, std::string_view key) {
  const json::Value* a = v.find(key);
  return a && a->is_arr() ? a->as_arr() : empty_array();
}

std::string text_or_empty(const json::Value& v, std::string_view key) {
  const std::string* t = text_at(v, key);
  return t ? *t : std::string();
}

// A row without a constructor gives an empty id, and `lookups` then sums its points under that
// empty key.
std::string constructor_id(const json::Value& row) {
  const std::string* t = text_at(member(row, {"Constructor"}), "constructorId");
  return t ? *t : std::string();
}

// Row pointers and codes are pushed together, so one index serves both. The pointers go into the
// caller's array, which must not move or shrink while the result is in use.
RoundRows round_rows(const json::Array& rows) {
  RoundRows out;
  out.rows.reserve(rows.size());
  out.codes.reserve(rows.size());
  for (const json::Value& row : rows) {
    out.rows.push_back(&row);
    out.codes.push_back(code(member(row, {"Driver"})));
    // The row was just pushed, so its index is size() - 1. try_emplace leaves an existing entry
    // alone, which is what keeps a driver listed twice at the first row.
    out.first.try_emplace(out.codes.back(), out.rows.size() - 1);
  }
  return out;
}

// A race row counts as placed when both its position and its positionText read as integers.
std::optional<int64_t> placed(const json::Value& row) {
  // A retired driver can still have a numeric position: position "18" with positionText "R" is not
  // placed, while "3" with "3" gives 3.
  auto pos = int_of(row, "position");
  if (!pos || !int_of(row, "positionText")) return std::nullopt;
  return pos;
}

json::Value int_or_null(std::optional<int64_t> v) { return v ? json::Value(*v) : json::Value(); }

// The driver's team: the latest round run with a row of theirs, else the last of the
// standings entry's constructors.
std::string current_team(const Lookups& l, const std::string& driver_code, const json::Value& entry) {
  // The round counter is unsigned, so the loop ends at 1 and leaves at 0 without wrapping. The
  // first row found from the end decides, even when it has no constructorId and the team comes out
  // empty.
  for (uint64_t r = l.run; r >= 1; --r) {
    const RoundRows* rows = l.race(r);
    if (const json::Value* row = rows ? rows->of(driver_code) : nullptr) return constructor_id(*row);
  }
  const json::Array& list = array_at(entry, "Constructors");
  if (list.empty()) return "";
  return text_or_empty(list.back(), "constructorId");
}

// Running total after each round, one entry per round up to `run`. A round without points repeats
// the total, so the list index stays the round minus one: 25 points, none, then 18 give 25, 25,
// 43.
json::Value trail(const Lookups& l, const std::unordered_map<uint64_t, std::unordered_map<std::string, double>>& points,
                  const std::string& who) {
  json::Array out;
  out.reserve(l.run);
  double total = 0;
  for (uint64_t r = 1; r <= l.run; ++r) {
    if (auto round = points.find(r); round != points.end())
      if (auto p = round->second.find(who); p != round->second.end()) total += p->second;
    out.push_back(number(total));
  }
  return json::Value(std::move(out));
}

// The leading blank belongs to the suffix: "Alpha F1 Team" becomes "Alpha", while a bare "F1 Team"
// stays whole. `teams` strips it repeatedly, whether the name came from the feed or from the
// standings.
constexpr std::string_view F1_TEAM = " F1 Team";

}  // namespace

const json::Value* RoundRows::of(const std::string& driver_code) const {
  auto it = first.find(driver_code);
  return it == first.end() ? nullptr : rows[it->second];
}

const RoundRows* Lookups::race(uint64_t r) const {
  auto it = results.find(r);
  return it == results.end() ? nullptr : &it->second;
}

// Races are stored first and their points summed afterwards, so a race replaced by a later entry
// for the same round adds nothing to the totals.
Lookups lookups(const json::Array& results, const json::Array& sprint, const json::Array& qualifying) {
  Lookups l;
  for (const json::Value& race : results) {
    const json::Array& rows = array_at(race, "Results");
    uint64_t r = round(race);
    l.results.insert_or_assign(r, round_rows(rows));
    // Only a race with rows moves `run` forward; a listed round without results leaves it where it
    // is. Taking the maximum makes the order of the table irrelevant.
    if (!rows.empty() && r > l.run) l.run = r;
  }
  for (const json::Value& race : qualifying) l.qualifying.insert_or_assign(round(race), round_rows(array_at(race, "QualifyingResults")));

  // Race and sprint rows go through the same adder, so both land in one sum per round: 25 from the
  // race and 8 from the sprint give 33. Missing or unreadable points count as 0.
  auto add = [&](uint64_t r, const json::Value& row, const std::string& driver_code) {
    double p = decimal_of(row, "points").value_or(0.0);
    l.driver_points[r][driver_code] += p;
    l.team_points[r][constructor_id(row)] += p;
  };
  // The codes worked out by `round_rows` are reused here; sprint rows are not indexed, so theirs
  // are worked out in the loop below.
  for (const auto& [r, rows] : l.results)
    for (size_t i = 0; i < rows.rows.size(); ++i) add(r, *rows.rows[i], rows.codes[i]);
  for (const json::Value& race : sprint) {
    uint64_t r = round(race);
    for (const json::Value& row : array_at(race, "SprintResults")) add(r, row, code(member(row, {"Driver"})));
  }
  return l;
}

// The feed is looked up by driver code, not by constructor id, so each constructor is matched
// through a driver whose current team it is. Constructors without such a driver, or whose driver
// the feed lacks, fall back to the standings' name and a null colour.
json::Value teams(const Lookups& l, const Standings& s, const FeedTeams& feed) {
  // The first driver entry of each current team, so every constructor finds it at once.
  std::unordered_map<std::string, std::string> first_driver;
  // Entries are taken in standings order and the first one for a team stays, so only that driver's
  // feed entry is tried; a teammate's is not consulted when it is missing.
  for (const json::Value& entry : s.drivers) {
    std::string driver_code = code(member(entry, {"Driver"}));
    first_driver.try_emplace(current_team(l, driver_code, entry), std::move(driver_code));
  }
  json::Object out;
  for (const json::Value& entry : s.constructors) {
    const json::Value& constructor = member(entry, {"Constructor"});
    std::string key = text_or_empty(constructor, "constructorId");
    std::string name;
    json::Value colour;
    auto driver = first_driver.find(key);
    auto known = driver == first_driver.end() ? feed.end() : feed.find(driver->second);
    if (known != feed.end()) {
      name = known->second.name;
      if (known->second.colour) colour = *known->second.colour;
    } else {
      name = text_or_empty(constructor, "name");
    }
    while (name.ends_with(F1_TEAM)) name.resize(name.size() - F1_TEAM.size());
    out.set(std::move(key), json::Value(json::Object{{"name", json::Value(std::move(name))}, {"colour", std::move(colour)}}));
  }
  return json::Value(std::move(out));
}

// One object per standings entry, in the order of the standings. Podiums, poles and form are
// counted from the race rows; points and wins are copied from the standings entry.
json::Value drivers(const Lookups& l, const Standings& s) {
  json::Array out;
  out.reserve(s.drivers.size());
  for (size_t i = 0; i < s.drivers.size(); ++i) {
    const json::Value& entry = s.drivers[i];
    const json::Value& driver = member(entry, {"Driver"});
    std::string driver_code = code(driver);
    int64_t podiums = 0, poles = 0;
    for (uint64_t r = 1; r <= l.run; ++r) {
      const RoundRows* rows = l.race(r);
      const json::Value* row = rows ? rows->of(driver_code) : nullptr;
      if (!row) continue;
      // Uses `placed` rather than the bare position, so a row with a status letter is no podium
      // even if its position is 3 or less.
      if (auto pos = placed(*row); pos && *pos <= 3) ++podiums;
      // A pole here means starting the race from grid "1", compared as text; the qualifying table
      // is not read.
      if (const std::string* grid = text_at(*row, "grid"); grid && *grid == "1") ++poles;
    }
    json::Array form;
    // The last five rounds, oldest first: run 7 covers 3 to 7, run 3 covers 1 to 3. The test
    // against 5 keeps the unsigned subtraction from wrapping, and run 0 gives an empty list.
    for (uint64_t r = l.run > 5 ? l.run - 4 : 1; r <= l.run; ++r) {
      const RoundRows* rows = l.race(r);
      const json::Value* row = rows ? rows->of(driver_code) : nullptr;
      // Null marks a round without a row for the driver, a label such as "DNF" a row with a status
      // letter, and a number the finishing position.
      if (!row) form.emplace_back();
      else if (auto label = status_label(*row)) form.emplace_back(*label);
      else form.push_back(int_or_null(int_of(*row, "position")));
    }
    const json::Value* number_v = driver.find("permanentNumber");
    json::Object o;
    o.reserve(13);
    // An entry without a readable position gets its place in the list, counted from 1.
    o.push_back("pos", json::Value(int_of(entry, "position").value_or(static_cast<int64_t>(i) + 1)));
    o.push_back("code", json::Value(driver_code));
    o.push_back("first", json::Value(text_or_empty(driver, "givenName")));
    o.push_back("last", json::Value(text_or_empty(driver, "familyName")));
    o.push_back("number", number_v ? *number_v : json::Value());
    o.push_back("nationality", json::Value(text_or_empty(driver, "nationality")));
    o.push_back("team", json::Value(current_team(l, driver_code, entry)));
    o.push_back("points", number(decimal_of(entry, "points").value_or(0.0)));
    o.push_back("wins", json::Value(int_of(entry, "wins").value_or(0)));
    o.push_back("podiums", json::Value(podiums));
    o.push_back("poles", json::Value(poles));
    o.push_back("form", json::Value(std::move(form)));
    o.push_back("trail", trail(l, l.driver_points, driver_code));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// Same shape as `drivers`, but the trail is keyed by constructor id, so it sums the points of all
// the team's rows in a round.
json::Value constructors(const Lookups& l, const Standings& s) {
  json::Array out;
  out.reserve(s.constructors.size());
  for (size_t i = 0; i < s.constructors.size(); ++i) {
    const json::Value& entry = s.constructors[i];
    std::string team = text_or_empty(member(entry, {"Constructor"}), "constructorId");
    json::Object o;
    o.push_back("pos", json::Value(int_of(entry, "position").value_or(static_cast<int64_t>(i) + 1)));
    o.push_back("team", json::Value(team));
    o.push_back("points", number(decimal_of(entry, "points").value_or(0.0)));
    o.push_back("wins", json::Value(int_of(entry, "wins").value_or(0)));
    o.push_back("trail", trail(l, l.team_points, team));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

json::Value last(const Lookups& l) {
  const RoundRows* rows = l.race(l.run);
  // With no round run, `run` is 0 and the lookup normally finds nothing, which makes the whole
  // section null.
  if (!rows) return json::Value();
  json::Array results;
  json::Value fastest;
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    const json::Value& row = *rows->rows[i];
    // Checked before the top-ten cut below, because the fastest lap may belong to a driver outside
    // the first ten or to one who retired. Once a row with rank "1" is found, later rows are not
    // looked at.
    if (fastest.is_null()) {
      if (const std::string* rank = text_at(member(row, {"FastestLap"}), "rank"); rank && *rank == "1") {
        const json::Value* time = member(row, {"FastestLap", "Time"}).find("time");
        fastest = json::Object{{"code", json::Value(rows->codes[i])}, {"time", time ? *time : json::Value()}};
      }
    }
    auto pos = placed(row);
    // Rows without a placement are left out along with places beyond 10, so the list can hold
    // fewer than ten entries.
    if (!pos || *pos > 10) continue;
    const std::string* gap = text_at(member(row, {"Time"}), "time");
    // A row without a time shows its status text instead, and an empty text when it has neither.
    if (!gap) gap = text_at(row, "status");
    json::Object o;
    o.push_back("pos", json::Value(*pos));
    o.push_back("code", json::Value(rows->codes[i]));
    o.push_back("team", json::Value(constructor_id(row)));
    o.push_back("grid", int_or_null(int_of(row, "grid")));
    o.push_back("gap", json::Value(gap ? *gap : std::string()));
    o.push_back("points", number(decimal_of(row, "points").value_or(0.0)));
    results.emplace_back(std::move(o));
  }
  json::Object out;
  out.push_back("round", json::Value(l.run));
  out.push_back("results", json::Value(std::move(results)));
  out.push_back("fastest", std::move(fastest));
  return json::Value(std::move(out));
}

json::Value sheets(const Lookups& l) {
  json::Array out;
  out.reserve(l.run);
  static const RoundRows NONE;
  for (uint64_t r = 1; r <= l.run; ++r) {
    const RoundRows* race = l.race(r);
    auto q = l.qualifying.find(r);
    const RoundRows& quali = q == l.qualifying.end() ? NONE : q->second;
    if (!race) race = &NONE;
    // Qualifying order first, then race drivers who did not appear in it: qualifying A, B and race
    // B, C give A, B, C. The pointers and views refer to codes held by the lookups, so nothing is
    // copied until the entry is written.
    std::vector<const std::string*> order;
    std::unordered_map<std::string_view, bool> seen;
    for (const RoundRows* list : {&quali, race})
      for (const std::string& c : list->codes)
        if (seen.try_emplace(c, true).second) order.push_back(&c);
    json::Array entries;
    entries.reserve(order.size());
    for (const std::string* c : order) {
      const json::Value* qrow = quali.of(*c);
      const json::Value* rrow = race->of(*c);
      // The race row's team wins, and the qualifying row is asked only when the race gives none.
      const std::string* team = rrow ? text_at(member(*rrow, {"Constructor"}), "constructorId") : nullptr;
      if (!team && qrow) team = text_at(member(*qrow, {"Constructor"}), "constructorId");
      json::Array qt;
      // The list has three items for every driver; a part not driven or with an unreadable time is
      // null, so the index still tells Q1 from Q3.
      for (const char* part : {"Q1", "Q2", "Q3"}) {
        const std::string* t = qrow ? text_at(*qrow, part) : nullptr;
        auto s = t ? lap_seconds(*t) : std::nullopt;
        qt.push_back(s ? json::Value(*s) : json::Value());
      }
      auto label = rrow ? status_label(*rrow) : std::nullopt;
      json::Object o;
      o.push_back("code", json::Value(*c));
      o.push_back("team", json::Value(team ? *team : std::string()));
      o.push_back("q", int_or_null(qrow ? int_of(*qrow, "position") : std::nullopt));
      o.push_back("qt", json::Value(std::move(qt)));
      // Unlike `form` in `drivers`, the position is kept beside the label: position "18" with "R"
      // gives r 18 and out "DNF".
      o.push_back("r", int_or_null(rrow ? int_of(*rrow, "position") : std::nullopt));
      o.push_back("out", label ? json::Value(*label) : json::Value());
      entries.emplace_back(std::move(o));
    }
    out.emplace_back(json::Object{{"round", json::Value(r)}, {"entries", json::Value(std::move(entries))}});
  }
  return json::Value(std::move(out));
}

// The text is checked by hand before from_chars sees it, because from_chars refuses a leading "+"
// and would stop quietly at trailing characters.
std::optional<double> decimal(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Setting bit 0x20 lowers an ASCII capital, so "INF" matches "inf"; the words compared must be
  // lower case.
  auto is = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if ((s[i] | 0x20) != word[i]) return false;
    return true;
  };
  constexpr double INF = std::numeric_limits<double>::infinity();
  if (is("inf") || is("infinity")) return negative ? -INF : INF;
  if (is("nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
  // digits [. digits] [e [sign] digits], with at least one digit before the exponent
  size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." does not. A second
  // sign, as in "+-5", also ends here.
  if (mantissa_digits == 0) return std::nullopt;
  bool tiny = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) tiny = s[i++] == '-';
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars reports too large and too small with the same error, so the sign of the exponent
  // decides: "1e400" becomes infinity and "1e-400" becomes 0.
  if (r.ec == std::errc::result_out_of_range) v = tiny ? 0.0 : INF;
  else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<double> decimal_of(const json::Value& v, std::string_view key) {
  const std::string* t = text_at(v, key);
  return t ? decimal(*t) : std::nullopt;
}

// 25.0 is written as 25 and 12.5 stays 12.5. The range test must come before the cast, since
// converting a double that does not fit the integer is undefined; infinities and NaN stay doubles.
json::Value number(double x) {
  // Exactly the doubles of the signed 64-bit range: [-2^63, 2^63).
  if (std::isfinite(x) && x == std::trunc(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0)
    return json::Value(static_cast<int64_t>(x));
  return json::Value(x);
}

const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_str() ? &m->as_str() : nullptr;
}

// A step that is missing ends the walk with a reference to the null value, so calls such as
// text_at(member(...), key) need no check in between.
const json::Value& member(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) return json::null();
  }
  return *at;
}

std::optional<std::string_view> status_label(const json::Value& row) {
  const std::string* t = text_at(row, "positionText");
  // The labels are single letters, so "12" leaves here, and a single digit such as "5" falls to
  // the default: a numeric place has no label.
  if (!t || t->size() != 1) return std::nullopt;
  switch ((*t)[0]) {
    case 'R': return "DNF";
    case 'W': return "DNS";
    case 'D':
    case 'E': return "DSQ";
    case 'N': return "NC";
    case 'F': return "DNQ";
    default: return std::nullopt;
  }
}

// "1:23.456" gives 1 * 60 + 23.456 = 83.456, and "83.456" counts as zero minutes. Only the first
// colon splits, so "1:02:03" fails when "02:03" is read as a decimal, and an empty part on either
// side fails too.
std::optional<double> lap_seconds(std::string_view text) {
  size_t colon = text.find(':');
  std::optional<double> minutes = colon == std::string_view::npos ? 0.0 : decimal(text.substr(0, colon));
  std::optional<double> seconds = decimal(colon == std::string_view::npos ? text : text.substr(colon + 1));
  if (!minutes || !seconds) return std::nullopt;
  return std::round((*minutes * 60 + *seconds) * 1000) / 1000;
}

}  // namespace kvt::season
