// The one reader of the results API (Ergast-compatible: calendars, race, sprint and qualifying
// results, standings, circuit histories). `fetch` pages through a table, joins the pages and
// keeps the joined table as "jolpica/<table with "/" as "_">.json" under the data root; the
// kept copy is served while fresher than the caller's maximum age, whenever the caller stays
// offline, and whenever the network step fails. No state lives in memory between calls;
// calls may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::results {

using Path = std::filesystem::path;

// The service's origin when KVT_RESULTS_URL is not set; "/ergast/f1" is appended to either.
inline constexpr std::string_view DEFAULT_RESULTS_URL = "https://api.jolpi.ca";
// Rows per page, and the least time between the starts of two requests of one reader (the
// pages of a table, the tables of a document): the service allows a burst of 4 a second.
inline constexpr int PAGE = 100;
inline constexpr std::chrono::milliseconds PAGE_GAP{300};
// The engine reads a year's tables (some 500 rows) and a circuit's winners and fastest laps
// (under 100): paging stops at this offset (50 pages) whatever the page's `total` says.
inline constexpr uint64_t MAX_OFFSET = 5000;
// A page answered 429 is asked again after its Retry-After (1 s without one, at most
// MAX_RETRY_WAIT), at most this many times in all.
inline constexpr int TRIES = 3;
inline constexpr std::chrono::seconds MAX_RETRY_WAIT{60};
// A page is some KiB to a few hundred KiB; a larger answer is refused as it arrives.
inline constexpr size_t PAGE_MAX_BYTES = size_t{4} << 20;
// The whole exchange of one page (connection, redirects, body).
inline constexpr std::chrono::seconds PAGE_TIMEOUT{20};

// What the reader asks of time: the wall clock (the age of a kept copy) and the pause between
// pages. Tests pass their own.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
const Clock& real_clock();

// Spaces the starts of one reader's requests at least PAGE_GAP apart, on the reader's clock.
// One thread at a time.
class Pacer {
 public:
  explicit Pacer(Clock clock) : clock_(std::move(clock)) {}
  // Returns when the next request may start, and counts it as started.
  void wait();

 private:
  const Clock clock_;
  std::optional<std::chrono::system_clock::time_point> last_;
};

// What the fetches of one reader of several tables (a season document) share: the spacing of
// their requests, and the tables answered from a kept copy because their pull failed, in the
// order met. One thread at a time.
struct Shared {
  explicit Shared(Clock clock) : pacer(std::move(clock)) {}
  Pacer pacer;
  std::vector<std::string> stale;
};

// A table path names a table without ".json": "2026", "2026/results", "2026/driverstandings",
// "circuits/monza/results/1". It is used unchanged in the request and in error texts; its
// segments hold only ASCII letters, digits, "-", "_" and "%" escapes.
//
// The table path of a circuit's history: "circuits/{id}/{tail}" with the id (which comes from
// the remote calendar) percent-encoded, e.g. circuit_table("monza", "fastest/1/results").
std::string circuit_table(std::string_view circuit_id, std::string_view tail);

// The kept copy's file: "<root>/jolpica/<table with every "/" as "_">.json"; the root is the
// given one, else cache::data_root().
Path cache_file(const std::optional<Path>& root, std::string_view table);

// The table's MRData object. A kept copy is used without any request when `offline` is set
// or when it is fresher than `max_age` (by its modification time; a time in the future is not
// fresh); then a missing or unreadable copy fails with "{table} isn't kept yet". Otherwise the
// table is pulled and stored (a store failure fails the call with the file system's text);
// when the pull fails, the copy of any age is the answer, else the pull's error. A table
// answered from its copy that way is added to `shared`'s stale list, and stderr says so once
// ("[season] {table}: {error}; answering the kept copy") until a pull of it succeeds again.
// Requests wait on `shared`'s pacer when given, else on one of their own.
[[nodiscard]] Result<json::Value> fetch(const std::optional<Path>& root, std::string_view table,
                                        std::chrono::nanoseconds max_age, bool offline,
                                        const Clock& clock = real_clock(), Shared* shared = nullptr);

// The network step alone: every page of the table, 100 rows a page, each request started by
// `pacer` (at least 300 ms apart), joined into the first page's envelope (a race cut by a page
// boundary is put back together). Paging stops when the next offset reaches `total`, after an
// empty page, or at MAX_OFFSET. A 429 is asked again as TRIES says. Errors read
// "{table}: {client error}" ("{table}: HTTP 429" once the tries are spent, "{table}: the answer
// is larger than 4 MiB"), "{table}: no MRData", or the JSON reader's text. Only fetch uses it.
[[nodiscard]] Result<json::Value> pull(std::string_view table, const Clock& clock, Pacer& pacer);
[[nodiscard]] Result<json::Value> pull(std::string_view table, const Clock& clock = real_clock());

// The page's `total`: text holding an unsigned decimal number (a leading "+" allowed); 0 when
// missing, not text, not such a number, or beyond 64 bits.
uint64_t total_of(const json::Value& mrdata);

}  // namespace kvt::results
