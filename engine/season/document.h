// The season document: one ordered JSON object with the year's calendar, the next race with
// its circuit figures and history, the standings, the latest race and a result sheet per round
// run. Built from the results API's tables (through results::fetch), the built-in circuit
// figures and the feed teams of the year's cached sessions; no state lasts between calls, and
// any number of builds may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"
#include "season/feed_teams.h"
#include "season/results.h"

namespace kvt::season {

using Path = std::filesystem::path;

// A season's tables are kept this long for a year before the current one, else the shorter
// age; circuit histories always the longer.
inline constexpr std::chrono::seconds PAST_SEASON_AGE{604800};
inline constexpr std::chrono::seconds CURRENT_SEASON_AGE{900};
// No championship has had 25 rounds; a round number above this is not read as a round, so
// the per-round arrays of a document stay bounded whatever the results API says.
inline constexpr uint64_t MAX_ROUND = 1000;

// Where one document's facts come from. The defaults (`standard_sources`) read the results API
// through its kept copies and the data root's cached sessions.
struct Sources {
  // A table's MRData, read with that maximum age.
  std::function<Result<json::Value>(std::string_view table, std::chrono::nanoseconds max_age)> fetch;
  // The feed teams of a year.
  std::function<FeedTeams(int32_t year)> teams;
  // The present UTC year, or none when it cannot be worked out.
  std::function<std::optional<int32_t>()> current_year;
  // The tables answered so far from a kept copy because their pull failed; empty: none.
  std::function<std::vector<std::string>()> stale;
};
// results::fetch with this root and offline flag, feed_teams under the same root, the clock's year.
// The fetches share one pacer (their requests start at least 300 ms apart) and one stale list.
Sources standard_sources(const std::optional<Path>& root, bool offline,
                         const results::Clock& clock = results::real_clock());

// The member `key` of `v` when it is text holding a signed decimal integer that fits 64 bits
// (one optional "+" or "-"); a JSON number, an empty text or any other character give none.
std::optional<int64_t> int_of(const json::Value& v, std::string_view key);
// The race's "round" when it is text holding an unsigned decimal (one optional "+") of at most
// MAX_ROUND; otherwise 0.
uint64_t round(const json::Value& race);
// The driver's "code" when it is non-empty text; else the first three characters of its
// "familyName" with the Unicode Alphabetic property, upper-cased by the full Unicode rules
// ("Öberg" gives "ÖBE", "ß" gives "SS"); the empty text without either.
std::string code(const json::Value& driver);
// "{date}T{time}" of an object with a non-empty "date" text, the time "12:00:00Z" when "time"
// is missing, not text or empty; none without a date.
std::optional<std::string> when(const json::Value& v);

// The document of exactly this year, or the first failed table's error. When a table was
// answered from its kept copy because its pull failed, the document ends with "stale": those
// table paths in the order met (absent when there are none).
[[nodiscard]] Result<json::Value> build(int32_t year, const Sources& sources);
[[nodiscard]] Result<json::Value> build(const std::optional<Path>& root, int32_t year, bool offline);

// The document of the year; before the year's first result (a year after 1950 whose `run` is
// 0) the previous year's document carrying this year's `next`.
[[nodiscard]] Result<json::Value> season(int32_t year, const Sources& sources);
[[nodiscard]] Result<json::Value> season(const std::optional<Path>& root, int32_t year, bool offline);

}  // namespace kvt::season
