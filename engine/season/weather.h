// The weather forecast of the engine's `weather` method: the conditions now and hour by hour
// at one place for a range of days, asked of Open-Meteo and reshaped into a small document
// with short keys. A document is kept in memory for ten minutes (one request per place and
// days however many views ask) and written to "weather/<key>.json" under the data root,
// which is read only when a fetch fails. Callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::weather {

using Path = std::filesystem::path;

// The service's origin when KVT_FORECAST_URL is not set; "/v1/forecast" is appended to either.
inline constexpr std::string_view DEFAULT_FORECAST_URL = "https://api.open-meteo.com";
inline constexpr std::chrono::seconds TIMEOUT{10};
// A forecast of 16 days by the hour is some tens of KiB; a larger answer is refused as it arrives.
inline constexpr size_t MAX_BYTES = size_t{4} << 20;
// How much of the service's "reason" an error repeats.
inline constexpr size_t REASON_MAX = 300;
// A kept document serves while fewer than this many whole seconds have passed.
inline constexpr std::chrono::seconds KEPT_FOR{600};

// What the forecast asks of time: the wall clock (today, in UTC) and a monotonic clock (the
// age of a document in memory). Tests pass their own.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::chrono::steady_clock::time_point()> steady;
};
const Clock& real_clock();

// A day written %Y-%m-%d (four-digit year; one- or two-digit month and day; digits and "-"
// only) that exists: its days from 1970-01-01.
std::optional<int64_t> parse_day(std::string_view text);
// "forecast_{lat}_{lon}_{from}_{to}", each coordinate in fixed point with three decimals
// rounded half to even from its exact binary value; the days as given (already checked).
std::string key(double lat, double lon, std::string_view from, std::string_view to);
// The shortest text that reads back as x, without an exponent: 1 gives "1", 1e-7 "0.0000001".
std::string plain_number(double x);
// The API's query (without "?") for a place and the request window's days.
std::string query(double lat, double lon, int64_t start_day, int64_t end_day);

// The document {"lat", "lon", "from", "to", "source", "now", "hours"} for the place and days,
// from memory, from the API, or when the API fails from the file of an earlier fetch of any
// age. `root` defaults to cache::data_root(). Errors are one-line texts (see the checks).
[[nodiscard]] Result<json::Value> forecast(const std::optional<Path>& root, double lat, double lon,
                                           std::string_view from, std::string_view to,
                                           const Clock& clock = real_clock());

}  // namespace kvt::weather
