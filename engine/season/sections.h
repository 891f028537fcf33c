// The season document's results and standings sections (teams, drivers, constructors, last,
// sheets) and the by-round lookups they and the calendar are computed from. Built once per
// document from the results API's tables; nothing here fails: a missing member or one of the
// wrong type gives the member's default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numerics/json.h"
#include "season/feed_teams.h"

namespace kvt::season {

// The rows of one round, each with its driver code worked out once.
struct RoundRows {
  std::vector<const json::Value*> rows;
  std::vector<std::string> codes;  // codes[i] is code(rows[i]["Driver"])
  std::unordered_map<std::string, size_t> first;  // code to the index of its first row

  // The first row of that driver, or nullptr.
  const json::Value* of(const std::string& driver_code) const;
};

// The lookups of one document; they borrow the tables' rows, which must outlive them.
struct Lookups {
  std::unordered_map<uint64_t, RoundRows> results;     // a later race of a round replaces it
  std::unordered_map<uint64_t, RoundRows> qualifying;  // likewise
  std::unordered_map<uint64_t, std::unordered_map<std::string, double>> driver_points;
  std::unordered_map<uint64_t, std::unordered_map<std::string, double>> team_points;
  uint64_t run = 0;  // the greatest round whose race has a non-empty Results list

  // The round's race rows, or nullptr.
  const RoundRows* race(uint64_t round) const;
};

Lookups lookups(const json::Array& results, const json::Array& sprint, const json::Array& qualifying);

// What the sections read besides the lookups.
struct Standings {
  const json::Array& drivers;       // DriverStandings entries
  const json::Array& constructors;  // ConstructorStandings entries
};

json::Value teams(const Lookups& l, const Standings& s, const FeedTeams& feed);
json::Value drivers(const Lookups& l, const Standings& s);
json::Value constructors(const Lookups& l, const Standings& s);
json::Value last(const Lookups& l);
json::Value sheets(const Lookups& l);

// Shared readers of the results API's texts.
//
// A decimal number as text: one optional sign, then digits with an optional fraction and
// exponent, or "inf", "infinity", "nan" (any case); too large gives an infinity. No blanks.
std::optional<double> decimal(std::string_view text);
// The member `key` of `v` read by `decimal`, else none.
std::optional<double> decimal_of(const json::Value& v, std::string_view key);
// A whole value as a JSON integer, any other as a JSON decimal number.
json::Value number(double x);
// The text of `v` at `key`, or nullptr.
const std::string* text_at(const json::Value& v, std::string_view key);
// The member reached through `path` of members ("Circuit", "Location", "locality"), or null.
const json::Value& member(const json::Value& v, std::initializer_list<std::string_view> path);
// The status label of a row ("R" gives "DNF", "D" and "E" give "DSQ"...), or none.
std::optional<std::string_view> status_label(const json::Value& row);
// "m:ss.sss" or "ss.sss" in seconds, rounded to the thousandth (halves away from zero).
std::optional<double> lap_seconds(std::string_view text);

}  // namespace kvt::season
