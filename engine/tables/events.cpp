// Race-control parsing: each message text is tried against the track-limits, penalty and
// incident patterns in that order, then classified by category and prefix. The patterns are
// compiled once per process (a function-local static, so concurrent first callers wait).
#include "tables/events.h"

#include <re2/re2.h>

#include <limits>

#include "numerics/js.h"
#include "numerics/py.h"
#include "numerics/regex.h"
#include "numerics/utf8.h"

namespace kvt::events {

namespace {

// The feed's texts are Unicode: a digit is any decimal digit and a word character any letter,
// number or underscore, as in the patterns' original form.
using regex::unicode_classes;

struct Patterns {
  re2::RE2 tl, pen, seconds, incident, car, car_n, turn, reason;

  static re2::RE2::Options options() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  Patterns()
      : tl(unicode_classes(R"(CAR (\d+) \((\w{3})\) (?:TIME ([\d:.]+) DELETED|(LAP) DELETED) - TRACK LIMITS AT TURN (\d+)(?: LAP (\d+))?)"),
           options()),
        // A decision begins the text or follows a "WHO: " prefix ("FIA STEWARDS: ", "CORRECTION: "):
        // the feed before 2022 carried its penalties without the stewards' prefix.
        pen(unicode_classes(R"((?:^|: )(PENALTY SERVED - )?(\w[^:]*? PENALTY) FOR CARS? ([^-]+?) - (.+?)(?: \(\d|$))"),
            options()),
        seconds(unicode_classes(R"((\d+) SECOND)"), options()),
        incident(unicode_classes(R"(INCIDENT INVOLVING CARS? .+? (NOTED|UNDER INVESTIGATION|NO FURTHER ACTION|REVIEWED NO FURTHER INVESTIGATION|NO INVESTIGATION NECESSARY|WILL BE INVESTIGATED AFTER THE (?:RACE|SESSION|SPRINT))(?: +- *(.+?))?(?: \(\d|$))"),
                 options()),
        car(unicode_classes(R"(CARS? ((?:\d+ +\(\w{3}\)(?: *,| +AND)? *)+))"), options()),
        car_n(unicode_classes(R"((\d+) +\((\w{3})\))"), options()),
        turn(unicode_classes(R"(TURN (\d+))"), options()),
        reason(unicode_classes(R"( - (.+?)(?: \(\d|$))"), options()) {}
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The groups of the leftmost match of re in s from `from` on; a group that did not take part
// has a null data pointer. Empty when there is no match.
std::vector<re2::StringPiece> search(const re2::RE2& re, std::string_view s, size_t from = 0) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  re2::StringPiece text(s.data(), s.size());
  if (!re.Match(text, from, s.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size())))
    return {};
  return groups;
}

bool took_part(const re2::StringPiece& g) { return g.data() != nullptr; }
std::string text(const re2::StringPiece& g) { return std::string(g.data(), g.size()); }

// A message's lap or turn number: int_of of its text, none beyond the 32-bit column
// ("TURN 2147483648") rather than its wrapped low bits.
std::optional<int64_t> column_int(const std::string& s) { return py::fits<int32_t>(int_of(s)); }

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void erase_all(std::string& s, std::string_view what) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

// The second word of s split at runs of Unicode white space, or the empty text.
std::string second_word(std::string_view s) {
  size_t i = 0;
  int word = 0;
  while (i < s.size()) {
    size_t start = i;
    uint32_t cp = utf8::next(s, i);
    if (utf8::is_space(cp)) continue;
    size_t end = i;
    while (end < s.size()) {
      size_t j = end;
      if (utf8::is_space(utf8::next(s, j))) break;
      end = j;
    }
    if (++word == 2) return std::string(s.substr(start, end - start));
    i = end;
  }
  return {};
}

}  // namespace

int64_t int_of(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  // Accumulated as a negative number so that -2^63 fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    int d = s[i] - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return 0;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == std::numeric_limits<int64_t>::min()) return 0;
    return -v;
  }
  return v;
}

std::vector<std::pair<std::string, std::string>> car_n(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t from = 0;
  while (from <= s.size()) {
    auto g = search(patterns().car_n, s, from);
    if (g.empty()) break;
    out.emplace_back(text(g[1]), text(g[2]));
    from = static_cast<size_t>(g[0].data() - s.data()) + g[0].size();
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> cars_of(std::string_view msg) {
  auto g = search(patterns().car, msg);
  if (g.empty()) return {};
  return car_n(std::string_view(g[1].data(), g[1].size()));
}

Events parse_rcm(int64_t t, const json::Value& m) {
  const Patterns& p = patterns();
  const json::Value& text_v = js::get(m, "Message");
  std::string msg = text_v.is_str() ? std::string(utf8::strip(text_v.as_str())) : std::string();
  const json::Value& cat = js::get(m, "Category");
  const json::Value& flag = js::get(m, "Flag");

  Event base;
  base.t = t;
  base.message = msg;
  if (auto g = search(p.turn, msg); !g.empty()) base.turn = column_int(text(g[1]));

  auto row = [&](std::string kind) {
    Event e = base;
    e.kind = std::move(kind);
    return e;
  };

  if (auto g = search(p.tl, msg); !g.empty()) {
    Event e = row("track_limits");
    e.driver = text(g[1]);
    e.tla = text(g[2]);
    e.detail = took_part(g[4]) ? "lap deleted" : "time deleted";
    if (took_part(g[3])) e.value = laps::parse_time(json::Value(text(g[3])));
    if (took_part(g[6])) e.lap = column_int(text(g[6]));
    e.turn = column_int(text(g[5]));
    return {e};
  }

  if (auto g = search(p.pen, msg); !g.empty()) {
    std::string what = text(g[2]);
    std::optional<double> secs;
    if (auto s = search(p.seconds, what); !s.empty()) secs = static_cast<double>(int_of(text(s[1])));
    const char* kind = took_part(g[1]) ? "penalty_served" : "penalty";
    Events out;
    for (auto& [car, code] : car_n(std::string_view(g[3].data(), g[3].size()))) {
      Event e = row(kind);
      e.driver = car;
      e.tla = code;
      e.detail = what;
      e.reason = text(g[4]);
      e.value = secs;
      out.push_back(std::move(e));
    }
    return out;
  }

  if (auto g = search(p.incident, msg); !g.empty()) {
    std::string decision = ascii_lower(text(g[1]));
    erase_all(decision, "reviewed ");
    erase_all(decision, " the race");
    erase_all(decision, " the session");
    erase_all(decision, " the sprint");
    Events out;
    for (auto& [car, code] : cars_of(msg)) {
      Event e = row("incident");
      e.driver = car;
      e.tla = code;
      e.detail = decision;
      if (took_part(g[2])) e.reason = text(g[2]);  // a decision without " - reason" has none
      out.push_back(std::move(e));
    }
    return out;
  }

  if (cat.is_str() && cat.as_str() == "Flag" && py::truthy(flag)) {
    Event e = row("flag");
    e.detail = py::str_of(flag);
    if (flag.is_str() && flag.as_str() == "BLACK AND WHITE") {
      if (auto g = search(p.reason, msg); !g.empty()) e.reason = text(g[1]);
    }
    const json::Value& sector = js::get(m, "Sector");
    if (!sector.is_null()) e.value = py::finite(py::float_of(sector));
    auto cars = cars_of(msg);
    if (cars.empty()) return {e};
    Events out;
    for (auto& [car, code] : cars) {
      Event c = e;
      c.driver = car;
      c.tla = code;
      out.push_back(std::move(c));
    }
    return out;
  }

  if (cat.is_str() && cat.as_str() == "SafetyCar") {
    Event e = row("safety_car");
    e.detail = msg;
    return {e};
  }

  if (msg.starts_with("OVERTAKE ENABLED") || msg.starts_with("OVERTAKE DISABLED")) {
    Event e = row("overtake_mode");
    e.detail = ascii_lower(second_word(msg));
    return {e};
  }

  return {row("message")};
}

}  // namespace kvt::events
