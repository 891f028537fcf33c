/*
 * Assembles one JSON document about a season from race, standings and team tables supplied through
 * the Sources callbacks. Building fetches the season's tables, indexes their rows by round in a
 * Lookups, and derives the teams, drivers, calendar, next race, last race and sheets from it. The
 * results and standings tables are required; qualifying and the circuit history are extras whose
 * failure leaves gaps. A season that has not started is shown as the previous one with the new
 * season's next race. Numbers and times arrive as text, so small strict parsers turn them into
 * values or nothing.
 */
#include "season/document.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/icu.h"
#include "season/official.h"
#include "season/sections.h"

namespace kvt::season {
namespace {

constexpr std::string_view GRAND_PRIX = " Grand Prix";

// One lasting array, so the functions that return references have something valid to refer to when
// a list is missing.
const json::Array& empty_array() {
  static const json::Array none;
  return none;
}

const json::Array& array_or_empty(const json::Value& v) { return v.is_arr() ? v.as_arr() : empty_array(); }

const json::Array& races_of(const json::Value& mrdata) { return array_or_empty(member(mrdata, {"RaceTable", "Races"})); }

// The list at /StandingsTable/StandingsLists/0/<kind>.
const json::Array& standings_of(const json::Value& mrdata, std::string_view kind) {
  const json::Value& lists = member(mrdata, {"StandingsTable", "StandingsLists"});
  // An empty list of standings is checked for first, as front on an empty array is undefined.
  if (!lists.is_arr() || lists.as_arr().empty()) return empty_array();
  return array_or_empty(member(lists.as_arr().front(), {kind}));
}

std::string text_or_empty(const json::Value& v, std::string_view key) {
  const std::string* t = text_at(v, key);
  return t ? *t : std::string();
}

std::optional<int32_t> int32_of(const json::Value& v, std::string_view key) {
  auto i = int_of(v, key);
  if (!i || !std::in_range<int32_t>(*i)) return std::nullopt;
  return static_cast<int32_t>(*i);
}

// An unsigned decimal with one optional "+"; none beyond 64 bits.
std::optional<uint64_t> unsigned_text(std::string_view s) {
  // One plus is dropped and the rest must be digits, so "+7" reads as 7 while "++7", "-7" and "7 "
  // give nothing.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. At v =
    // 1844674407370955161 a further 5 gives exactly the 64-bit maximum and passes; a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The race's round when it reads (and is not above MAX_ROUND).
std::optional<uint64_t> round_read(const json::Value& race) {
  const std::string* t = text_at(race, "round");
  auto r = t ? unsigned_text(*t) : std::nullopt;
  if (!r || *r > MAX_ROUND) return std::nullopt;
  return r;
}

// The first row placed at `place` (position and positionText both integers).
const json::Value* at_place(const RoundRows& rows, int64_t place, size_t* index) {
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const json::Value& row = *rows.rows[i];
    auto pos = int_of(row, "position");
    // Position alone is not enough: an unclassified car can have a numeric position while its
    // positionText is a letter such as "R", and it must not reach the podium.
    if (pos && *pos == place && int_of(row, "positionText")) {
      *index = i;
      return &row;
    }
  }
  return nullptr;
}

// Makes one calendar entry, for races run and still to come alike. A race without result rows gets
// a null winner and pole and an empty podium. next_race starts from this object and adds to it, so
// a key added here shows up there too.
json::Object round_entry(const json::Value& race, const Lookups& l) {
  static const RoundRows NONE;
  const RoundRows* rows = l.race(round(race));
  if (!rows) rows = &NONE;
  const json::Value& circuit = member(race, {"Circuit"});
  const json::Value& location = member(circuit, {"Location"});

  std::string name = text_or_empty(race, "raceName");
  // "Australian Grand Prix" becomes "Australian"; a name without the suffix is kept whole.
  if (size_t gp = name.find(GRAND_PRIX); gp != std::string::npos) name.resize(gp);

  json::Value winner, pole;
  json::Array podium;
  for (int64_t place = 1; place <= 3; ++place) {
    size_t i = 0;
    // A place without a classified row is left out, not filled with null, so the podium may hold
    // fewer than three codes and an index in it is not a sure place.
    if (!at_place(*rows, place, &i)) continue;
    if (place == 1) winner = rows->codes[i];
    podium.emplace_back(rows->codes[i]);
  }
  // Pole is read from the starting grid in the rows, as the first row whose grid text is exactly
  // "1", and not from a qualifying position.
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    if (const std::string* grid = text_at(*rows->rows[i], "grid"); grid && *grid == "1") {
      pole = rows->codes[i];
      break;
    }
  }

  // Both keys for the session that sets the sprint grid map to the same label, so readers see one
  // name. The labels are literals, so the views to them stay valid.
  static const std::pair<std::string_view, std::string_view> SESSIONS[] = {
      {"FirstPractice", "Practice 1"},   {"SecondPractice", "Practice 2"},     {"ThirdPractice", "Practice 3"},
      {"SprintQualifying", "Sprint Qualifying"}, {"SprintShootout", "Sprint Qualifying"}, {"Sprint", "Sprint"},
      {"Qualifying", "Qualifying"}};
  std::vector<std::pair<std::string, std::string_view>> sessions;  // (start, name)
  for (const auto& [key, label] : SESSIONS)
    if (const json::Value* s = race.find(key))
      if (auto start = when(*s)) sessions.emplace_back(std::move(*start), label);
  auto start = when(race);
  if (start) sessions.emplace_back(*start, "Race");
  // Sorts by start text and then by label. Text order is time order as long as the starts share
  // the fixed-width form date, "T", time, "Z", as in "2026-03-06T01:30:00Z".
  std::stable_sort(sessions.begin(), sessions.end());
  json::Array session_list;
  for (auto& [at, label] : sessions)
    session_list.emplace_back(json::Object{{"name", json::Value(label)}, {"start", json::Value(std::move(at))}});

  json::Object o;
  o.reserve(20);
  o.push_back("round", json::Value(round(race)));
  o.push_back("name", json::Value(std::move(name)));
  o.push_back("circuit", json::Value(text_or_empty(circuit, "circuitName")));
  o.push_back("circuit_id", json::Value(text_or_empty(circuit, "circuitId")));
  o.push_back("locality", json::Value(text_or_empty(location, "locality")));
  o.push_back("country", json::Value(text_or_empty(location, "country")));
  o.push_back("date", start ? json::Value(*start) : json::Value());
  // Depends on the key being there, so a sprint without a date still sets it although no session
  // is listed for it.
  o.push_back("sprint", json::Value(race.find("Sprint") != nullptr));
  o.push_back("winner", std::move(winner));
  o.push_back("pole", std::move(pole));
  o.push_back("podium", json::Value(std::move(podium)));
  o.push_back("sessions", json::Value(std::move(session_list)));
  return o;
}

json::Value person(const json::Value& row, json::Value year) {
  const json::Value& driver = member(row, {"Driver"});
  json::Object o;
  o.push_back("code", json::Value(code(driver)));
  o.push_back("first", json::Value(text_or_empty(driver, "givenName")));
  o.push_back("last", json::Value(text_or_empty(driver, "familyName")));
  o.push_back("year", std::move(year));
  return json::Value(std::move(o));
}

// Doubles in IEEE 754's total order (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
int64_t total_order_key(double x) {
  int64_t b = std::bit_cast<int64_t>(x);
  // Positive values keep their bits. For negative ones b >> 63 is all ones, and the shift back as
  // unsigned leaves all but the sign bit, so the xor reverses their order. Without it -1.0 would
  // compare below -2.0, because a larger magnitude has larger bits.
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

// Extends the calendar entry with the circuit's place, figures, last winner and lap record. A
// fetch that fails here counts as an empty table, so the document is still built, without
// last_winner or record.
json::Value next_race(const json::Value& race, int32_t year, const Lookups& l, const Sources& src) {
  json::Object o = round_entry(race, l);
  const json::Value& circuit = member(race, {"Circuit"});
  const json::Value& location = member(circuit, {"Location"});
  auto lat = decimal_of(location, "lat"), lon = decimal_of(location, "long");
  // Both coordinates must parse or neither key is written; one that parses but is not finite
  // becomes null.
  if (lat && lon) {
    o.push_back("lat", std::isfinite(*lat) ? json::Value(*lat) : json::Value());
    o.push_back("lon", std::isfinite(*lon) ? json::Value(*lon) : json::Value());
  }
  const std::string circuit_id = text_or_empty(circuit, "circuitId");
  if (const json::Value* figures = official().find(circuit_id)) {
    for (const char* k : {"length_km", "laps", "distance_km", "turns"}) {
      const json::Value* v = figures->find(k);
      // For a known circuit all of these keys are set, with null for a figure that is absent. An
      // unknown circuit gets none of them.
      o.set(k, v ? *v : json::Value());
    }
    if (auto key = circuit_key(*figures)) o.set("circuit_key", json::Value(*key));
  }

  auto winners = src.fetch(results::circuit_table(circuit_id, "results/1"), PAST_SEASON_AGE);
  const json::Value* won = nullptr;
  int32_t won_year = 0;
  for (const json::Value& r : races_of(winners ? *winners : json::null())) {
    auto season = int32_of(r, "season");
    // Later matches replace earlier ones, so the last listed race from before this year is kept.
    // That is the most recent winner provided the table lists seasons in ascending order.
    if (season && *season < year) won = &r, won_year = *season;
  }
  if (won) {
    if (const json::Value* rows = won->find("Results"); rows && rows->is_arr() && !rows->as_arr().empty()) {
      const json::Value& row = rows->as_arr().front();
      // The winner's lap count fills in just when the figures gave no laps key; a null they set
      // stays.
      if (!o.find("laps")) {
        auto laps = int_of(row, "laps");
        o.push_back("laps", laps ? json::Value(*laps) : json::Value());
      }
      json::Value w = person(row, json::Value(won_year));
      json::Object& wo = w.obj_mut();
      // The year is taken out and added again so that it follows the team in the key order.
      wo.erase("year");
      wo.push_back("team", json::Value(text_or_empty(member(row, {"Constructor"}), "constructorId")));
      wo.push_back("year", json::Value(won_year));
      o.push_back("last_winner", std::move(w));
    }
  }

  auto fastest = src.fetch(results::circuit_table(circuit_id, "fastest/1/results"), PAST_SEASON_AGE);
  const json::Value* best_race = nullptr;
  const json::Value* best_row = nullptr;
  const std::string* best_time = nullptr;
  int64_t best_key = 0;
  for (const json::Value& r : races_of(fastest ? *fastest : json::null())) {
    const json::Value* rows = r.find("Results");
    if (!rows || !rows->is_arr() || rows->as_arr().empty()) continue;
    const json::Value& row = rows->as_arr().front();
    const std::string* time = text_at(member(row, {"FastestLap", "Time"}), "time");
    if (!time) continue;
    size_t colon = time->find(':');
    std::string_view t = *time;
    // "1:21.046" splits into 1 and 21.046 and compares as 81.046 seconds; "59.9" has no colon and
    // counts as 0 minutes. A time with a part that does not parse is passed over.
    auto minutes = colon == std::string::npos ? std::optional<double>(0.0) : decimal(t.substr(0, colon));
    auto seconds = decimal(colon == std::string::npos ? t : t.substr(colon + 1));
    if (!minutes || !seconds) continue;
    int64_t key = total_order_key(*minutes * 60 + *seconds);
    // Strictly less, so on equal times the first listed race keeps the record. The integer key
    // also orders NaN, which a plain < on doubles would not.
    if (!best_row || key < best_key) best_race = &r, best_row = &row, best_time = time, best_key = key;
  }
  if (best_row) {
    auto season = int32_of(*best_race, "season");
    json::Value rec = person(*best_row, season ? json::Value(*season) : json::Value());
    json::Object& ro = rec.obj_mut();
    // Rebuilt to put the time ahead of the person's keys.
    json::Object with_time;
    with_time.push_back("time", json::Value(*best_time));
    for (const auto& [k, v] : ro) with_time.push_back(k, v);
    o.push_back("record", json::Value(std::move(with_time)));
  }
  return json::Value(std::move(o));
}

}  // namespace

Sources standard_sources(const std::optional<Path>& root, bool offline, const results::Clock& clock) {
  Sources s;
  // The fetch and stale callbacks hold the same Shared, so stale can report on what fetch did. It
  // lives as long as either callback or a copy of it, and the Sources can outlast this call.
  auto shared = std::make_shared<results::Shared>(clock);
  s.fetch = [root, offline, clock, shared](std::string_view table, std::chrono::nanoseconds max_age) {
    return results::fetch(root, table, max_age, offline, clock, shared.get());
  };
  s.stale = [shared] { return shared->stale; };
  s.teams = [root](int32_t year) { return feed_teams(root, year); };
  s.current_year = [clock]() -> std::optional<int32_t> {
    auto days = std::chrono::floor<std::chrono::days>(clock.now());
    int y = static_cast<int>(std::chrono::year_month_day(days).year());
    // A clock set far off gives no year, which build then treats like a current season.
    if (y < 0 || y > 9999) return std::nullopt;
    return y;
  };
  return s;
}

// Strict signed parse: "+5" is 5 and "-12" is -12, while "", "-", "1.0" and " 3" give nothing.
std::optional<int64_t> int_of(const json::Value& v, std::string_view key) {
  const std::string* t = text_at(v, key);
  if (!t) return std::nullopt;
  std::string_view s = *t;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated downwards so that INT64_MIN fits.
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division truncates towards zero, which makes this limit exact. At x = -922337203685477580 a
    // digit 8 passes and gives INT64_MIN; a digit 9 moves the limit to -922337203685477579 and is
    // refused.
    if (x < (INT64_MIN + d) / 10) return std::nullopt;
    x = x * 10 - d;
  }
  if (negative) return x;
  // The positive counterpart of INT64_MIN does not fit in 64 bits, and negating it would be
  // undefined.
  if (x == INT64_MIN) return std::nullopt;
  return -x;
}

// An unreadable round or one above MAX_ROUND becomes 0, the same as a written "0"; use round_read
// where the two must be told apart.
uint64_t round(const json::Value& race) { return round_read(race).value_or(0); }

// Without a code of its own a driver gets the first three letters of the family name in capitals,
// skipping spaces and marks: "de Vries" gives "DEV". No family name, or one without letters, gives
// an empty code.
std::string code(const json::Value& driver) {
  if (const std::string* c = text_at(driver, "code"); c && !c->empty()) return *c;
  const std::string* family = text_at(driver, "familyName");
  if (!family) return "";
  const icu::Icu& uc = icu::lib();
  // Room for three code points at up to two UTF-16 units each, which is why the loop stops at
  // three taken and the append needs no bounds check.
  UChar letters[6];
  int32_t n16 = 0, taken = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(family->data());
  const int32_t size = static_cast<int32_t>(std::min<size_t>(family->size(), INT32_MAX));
  for (int32_t i = 0; i < size && taken < 3;) {
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    // U8_NEXT moves i on even for ill-formed bytes and reports them as negative, so they are
    // skipped and the loop still ends.
    if (c < 0 || !uc.has_binary_property(c, UCHAR_ALPHABETIC)) continue;
    U16_APPEND_UNSAFE(letters, n16, c);
    ++taken;
  }
  if (n16 == 0) return "";
  // Full case mapping may lengthen the text ("ß" becomes "SS"): at most three units each.
  UChar upper[32];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n_upper = uc.str_to_upper(upper, 32, letters, n16, "", &status);
  if (U_FAILURE(status)) return "";
  char out[128];
  int32_t n_out = 0;
  status = U_ZERO_ERROR;
  uc.str_to_utf8(out, sizeof out, &n_out, upper, n_upper, &status);
  if (U_FAILURE(status)) return "";
  return std::string(out, static_cast<size_t>(n_out));
}

// A date without a time is set to noon UTC, so "2026-03-08" gives "2026-03-08T12:00:00Z" and still
// sorts with the full starts.
std::optional<std::string> when(const json::Value& v) {
  const std::string* date = text_at(v, "date");
  if (!date || date->empty()) return std::nullopt;
  const std::string* time = text_at(v, "time");
  return *date + "T" + (time && !time->empty() ? *time : std::string("12:00:00Z"));
}

Result<json::Value> build(int32_t year, const Sources& src) {
  auto current = src.current_year();
  // Past seasons accept cached tables of a different age than the running one. If the current year
  // is unknown, the season is treated as current.
  const std::chrono::nanoseconds age = current && year < *current ? std::chrono::nanoseconds(PAST_SEASON_AGE)
                                                                  : std::chrono::nanoseconds(CURRENT_SEASON_AGE);
  const std::string y = std::to_string(year);
  std::vector<json::Value> tables;
  for (const std::string& table : {y, y + "/results", y + "/sprint", y + "/driverstandings", y + "/constructorstandings"}) {
    auto t = src.fetch(table, age);
    if (!t) return std::unexpected(t.error());
    tables.push_back(std::move(*t));
  }
  // Optional, unlike the tables above: on failure it stays null, which races_of reads as no races.
  auto quali = src.fetch(y + "/qualifying", age);
  const json::Value qualifying = quali ? std::move(*quali) : json::Value();

  const json::Array& calendar = races_of(tables[0]);
  // The rows in a Lookups are held by pointer, so tables and qualifying must stay alive and
  // unchanged while l is in use.
  const Lookups l = lookups(races_of(tables[1]), races_of(tables[2]), races_of(qualifying));
  const FeedTeams feed = src.teams(year);
  const Standings standings{standings_of(tables[3], "DriverStandings"), standings_of(tables[4], "ConstructorStandings")};

  json::Value teams_v = teams(l, standings, feed);
  json::Value drivers_v = drivers(l, standings);
  json::Value constructors_v = constructors(l, standings);
  json::Array rounds;
  rounds.reserve(calendar.size());
  for (const json::Value& race : calendar) rounds.emplace_back(round_entry(race, l));
  json::Value last_v = last(l);
  json::Value next_v;
  for (const json::Value& race : calendar) {
    auto r = round_read(race);
    // Takes the first race in calendar order whose round is above the last one run: with run at 5,
    // round 6. Races with an unreadable round are passed over, and after the final round next
    // stays null.
    if (r && *r > l.run) {
      next_v = next_race(race, year, l, src);
      break;
    }
  }
  json::Value sheets_v = sheets(l);

  json::Object doc;
  doc.push_back("year", json::Value(year));
  doc.push_back("run", json::Value(l.run));
  doc.push_back("rounds", json::Value(static_cast<uint64_t>(calendar.size())));
  doc.push_back("teams", std::move(teams_v));
  doc.push_back("drivers", std::move(drivers_v));
  doc.push_back("constructors", std::move(constructors_v));
  doc.push_back("calendar", json::Value(std::move(rounds)));
  doc.push_back("next", std::move(next_v));
  doc.push_back("last", std::move(last_v));
  doc.push_back("sheets", std::move(sheets_v));
  // Asked last, after next_race has done its own fetches, so those tables are covered too. The key
  // is left out when nothing is stale.
  if (auto stale = src.stale ? src.stale() : std::vector<std::string>(); !stale.empty()) {
    json::Array tables_v;
    for (std::string& t : stale) tables_v.emplace_back(std::move(t));
    doc.push_back("stale", json::Value(std::move(tables_v)));
  }
  return json::Value(std::move(doc));
}

Result<json::Value> build(const std::optional<Path>& root, int32_t year, bool offline) {
  return build(year, standard_sources(root, offline));
}

// Before the first race of a year its own document has little to show, so last year's is returned
// with its next replaced by this year's opener. Asking for 2026 with run at 0 gives a document
// whose year is 2025. If last year's build fails, so does the call.
Result<json::Value> season(int32_t year, const Sources& src) {
  auto doc = build(year, src);
  if (!doc) return doc;
  const json::Value* run = doc->find("run");
  // The championship began in 1950, so there is no earlier season to fall back to.
  if (!(run && run->is_int() && run->number() == 0 && year > 1950)) return doc;
  // build writes the next key on every success, even as null, so the dereference holds.
  json::Value next = *doc->find("next");
  auto previous = build(year - 1, src);
  if (!previous) return previous;
  previous->obj_mut().set("next", std::move(next));
  return previous;
}

Result<json::Value> season(const std::optional<Path>& root, int32_t year, bool offline) {
  return season(year, standard_sources(root, offline));
}

}  // namespace kvt::season
