/*
 * Answers a place and a range of days with a weather document built from the Open-Meteo forecast
 * service. `forecast` checks its input, looks for a recent document in the process's memory, and
 * otherwise fetches and reshapes a new one, which it stores as a file and then in memory. The file
 * is read only when the fetch fails. Threads share just the memory map, under its mutex, which is
 * not held during the request, so two callers may fetch the same document at once.
 */
#include "season/weather.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "feed/cache.h"
#include "net/http.h"
#include "numerics/clock.h"
#include "numerics/pyjson.h"

namespace kvt::weather {

namespace {

// The members asked for in the request. Each API name in NOW must also stand here, or its value
// comes back missing and the document shows null.
constexpr const char* CURRENT[] = {"temperature_2m",  "apparent_temperature", "relative_humidity_2m",
                                   "precipitation",   "weather_code",         "cloud_cover",
                                   "surface_pressure", "wind_speed_10m",      "wind_gusts_10m",
                                   "wind_direction_10m", "is_day"};
// The document's "now" keys beside the API's "current" members, after "t" (from "time").
constexpr std::pair<const char*, const char*> NOW[] = {
    {"temp", "temperature_2m"},       {"feels", "apparent_temperature"}, {"humidity", "relative_humidity_2m"},
    {"mm", "precipitation"},          {"code", "weather_code"},          {"cloud", "cloud_cover"},
    {"pressure", "surface_pressure"}, {"wind", "wind_speed_10m"},        {"gusts", "wind_gusts_10m"},
    {"dir", "wind_direction_10m"},    {"day", "is_day"}};
// Has to cover the API names in HOURS in the same way.
constexpr const char* HOURLY[] = {"temperature_2m",      "precipitation_probability", "precipitation",
                                  "weather_code",        "relative_humidity_2m",      "wind_speed_10m",
                                  "wind_gusts_10m",      "wind_direction_10m"};
constexpr std::pair<const char*, const char*> HOURS[] = {
    {"temp", "temperature_2m"},         {"rain", "precipitation_probability"}, {"mm", "precipitation"},
    {"code", "weather_code"},           {"humidity", "relative_humidity_2m"},  {"wind", "wind_speed_10m"},
    {"gusts", "wind_gusts_10m"},        {"dir", "wind_direction_10m"}};

// The process's documents by key: (moment stored, document).
struct Kept {
  // Guards `docs`; hold it for every read and write of the map.
  std::mutex mu;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, json::Value>, std::less<>> docs;
};
// Built on first use, which the language makes safe when several threads arrive together.
Kept& kept() {
  static Kept k;
  return k;
}

std::string joined(const char* const* names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(names[i]);
  return out;
}

std::string day_text(int64_t days) {
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  // One era is 400 years or 146097 days. The offset for negative values makes the division round
  // down instead of towards zero.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For day 0, z is 719468, era 4, doe 135080 and
  // yoe 369, so y starts as 1969.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day at the end of the year; 153 is the length of
  // five such months. Day 0 continues with doy 306, mp 10 and d 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year: day 0 has m 1, so 1969 becomes 1970 and
  // the text is "1970-01-01".
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

// The service gives times to the minute, and the request asks for UTC, so adding seconds and "Z"
// completes them: "2026-05-24T13:00" becomes "2026-05-24T13:00:00Z".
std::string time_text(const json::Value* v) { return (v && v->is_str() ? v->as_str() : std::string()) + ":00Z"; }

// The service sends one array per quantity, matched by index. A missing or short array gives null
// for that hour rather than failing the document.
const json::Value& element(const json::Value& hourly, const char* name, size_t i) {
  const json::Value* a = hourly.find(name);
  if (!a || !a->is_arr() || a->as_arr().size() <= i) return json::null();
  return a->as_arr()[i];
}

// Only "current", "hourly" and the hourly "time" array are required; other gaps become nulls. The
// length of "time" sets the number of hours.
Result<json::Value> reshape(const json::Value& answer, double lat, double lon, std::string_view from,
                            std::string_view to) {
  const json::Value* current = answer.find("current");
  if (!current) return fail("Open-Meteo: no current");
  json::Object now;
  now.push_back("t", json::Value(time_text(current->find("time"))));
  for (auto [k, api] : NOW) {
    const json::Value* v = current->find(api);
    now.push_back(k, v ? *v : json::Value());
  }
  const json::Value* hourly = answer.find("hourly");
  if (!hourly) return fail("Open-Meteo: no hourly");
  const json::Value* times = hourly->find("time");
  if (!times || !times->is_arr()) return fail("Open-Meteo: no hours");
  json::Array hours;
  hours.reserve(times->as_arr().size());
  for (size_t i = 0; i < times->as_arr().size(); ++i) {
    json::Object h;
    h.push_back("t", json::Value(time_text(&times->as_arr()[i])));
    for (auto [k, api] : HOURS) h.push_back(k, element(*hourly, api, i));
    hours.emplace_back(std::move(h));
  }
  json::Object doc;
  doc.push_back("lat", json::Value(lat));
  doc.push_back("lon", json::Value(lon));
  // These are the days the caller asked for, not the adjusted range sent to the service, so the
  // hours can cover other days.
  doc.push_back("from", json::Value(std::string(from)));
  doc.push_back("to", json::Value(std::string(to)));
  doc.push_back("source", json::Value("Open-Meteo"));
  doc.push_back("now", json::Value(std::move(now)));
  doc.push_back("hours", json::Value(std::move(hours)));
  return json::Value(std::move(doc));
}

// A text from outside made fit for a one-line message: control bytes become blanks, and it is
// cut at REASON_MAX bytes (at a UTF-8 character's start).
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes of the form 10xxxxxx continue a character and are let through past the limit, so the
    // text may run a few bytes over REASON_MAX but does not end inside a character.
    if (out.size() >= REASON_MAX && (static_cast<unsigned char>(c) & 0xC0) != 0x80) break;
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  }
  return out;
}

// The document fetched and reshaped, or the failure the fallback file may still mend.
Result<json::Value> fetched(double lat, double lon, std::string_view from, std::string_view to, int64_t start,
                            int64_t end) {
  auto base = http::base_url("KVT_FORECAST_URL", DEFAULT_FORECAST_URL, "/v1/forecast");
  if (!base) return std::unexpected(base.error());
  http::Agent agent(TIMEOUT, MAX_BYTES);
  auto got = agent.request(*base + "?" + query(lat, lon, start, end));
  if (!got) return std::unexpected(got.error().context("Open-Meteo"));
  if (got->status >= 400) {
    // The service says why in its body: {"error": true, "reason": "..."}.
    std::string why = "HTTP " + std::to_string(got->status);
    // An error body that is not JSON, or has no reason, leaves just the status, as in "Open-Meteo:
    // HTTP 502".
    if (auto error = json::parse(got->body); error && error->is_obj()) {
      const json::Value* reason = error->find("reason");
      if (reason && reason->is_str() && !reason->as_str().empty()) why += ": " + one_line(reason->as_str());
    }
    return fail("Open-Meteo: " + why);
  }
  auto answer = json::parse(got->body);
  if (!answer) return std::unexpected(answer.error());
  return reshape(*answer, lat, lon, from, to);
}

// A missing, unreadable or malformed file gives none, so `forecast` reports the fetch error
// instead of a file error.
std::optional<json::Value> read_file(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto v = json::parse(out.str());
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// The wall clock tells which day it is; the steady clock measures ages, so setting the system time
// does not make a kept document older or younger.
const Clock& real_clock() {
  static const Clock clock{[] { return std::chrono::system_clock::now(); },
                           [] { return std::chrono::steady_clock::now(); }};
  return clock;
}

std::optional<int64_t> parse_day(std::string_view text) {
  // Reads between min and max digits and moves `at` past them. The upper limit also keeps the
  // value far from overflow.
  auto field = [&](size_t& at, size_t min, size_t max) -> std::optional<int64_t> {
    size_t start = at;
    int64_t v = 0;
    while (at < text.size() && at - start < max && text[at] >= '0' && text[at] <= '9') v = v * 10 + (text[at++] - '0');
    if (at - start < min) return std::nullopt;
    return v;
  };
  size_t at = 0;
  auto y = field(at, 4, 4);
  if (!y || at >= text.size() || text[at++] != '-') return std::nullopt;
  auto m = field(at, 1, 2);
  if (!m || at >= text.size() || text[at++] != '-') return std::nullopt;
  auto d = field(at, 1, 2);
  // The day must end the text, so "2026-05-04T00" is refused; "2026-5-4" passes, as month and day
  // may have one digit.
  if (!d || at != text.size()) return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not.
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  int64_t last = DAYS[*m - 1] + (*m == 2 && leap ? 1 : 0);
  if (*d > last) return std::nullopt;
  return clock::days_from_civil(*y, *m, *d);
}

std::string key(double lat, double lon, std::string_view from, std::string_view to) {
  // to_chars with a precision rounds the exact binary value, ties to even, and keeps "-0".
  auto fixed3 = [](double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 3);
    return std::string(buf, r.ptr);
  };
  // Coordinates that agree to three decimals share a key: 45.6201 and 45.6204 both give "45.620".
  // The days go in as written, so "2026-5-4" and "2026-05-04" are kept apart.
  return "forecast_" + fixed3(lat) + "_" + fixed3(lon) + "_" + std::string(from) + "_" + std::string(to);
}

// Fixed format avoids an exponent, so 0.00001 is not sent as "1e-05". Without a precision the
// shortest text that reads back as the same double is used, and 512 bytes hold even the longest.
std::string plain_number(double x) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string query(double lat, double lon, int64_t start_day, int64_t end_day) {
  return "latitude=" + plain_number(lat) + "&longitude=" + plain_number(lon) + "&timezone=UTC&current=" +
         joined(CURRENT, std::size(CURRENT)) + "&hourly=" + joined(HOURLY, std::size(HOURLY)) +
         "&start_date=" + day_text(start_day) + "&end_date=" + day_text(end_day);
}

Result<json::Value> forecast(const std::optional<Path>& root, double lat, double lon, std::string_view from,
                             std::string_view to, const Clock& clock) {
  // Written as a negated "at most" so that NaN, for which every comparison is false, is refused
  // too.
  if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180))
    return fail("lat is \u221290 to 90 and lon \u2212180 to 180");
  auto from_day = parse_day(from);
  if (!from_day) return fail(std::string(from) + ": a day is YYYY-MM-DD");
  auto to_day = parse_day(to);
  if (!to_day) return fail(std::string(to) + ": a day is YYYY-MM-DD");
  if (*to_day < *from_day || *to_day - *from_day > 14) return fail("from is on or before to, at most two weeks apart");

  const auto since_epoch = clock.now().time_since_epoch();
  const int64_t today = std::chrono::floor<std::chrono::days>(since_epoch).count();
  // The range is stretched to include today. Days today+3 to today+5 are asked as today to
  // today+5, and today-10 to today-5 as today-10 to today.
  const int64_t start = std::min(today, *from_day);
  // The end is held within 15 days from today. A range starting beyond that asks just for today
  // and tomorrow, which still fills the current conditions.
  const int64_t end = *from_day > today + 15 ? today + 1 : std::clamp(*to_day, today, today + 15);

  // Only checked texts reach the key, which names the memory entry and the file.
  const std::string k = key(lat, lon, from, to);
  {
    // The lock ends with this block, so a slow request does not hold up callers with other keys.
    Kept& m = kept();
    std::lock_guard lock(m.mu);
    if (auto it = m.docs.find(k); it != m.docs.end()) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.steady() - it->second.first);
      if (age < KEPT_FOR) return it->second.second;
    }
  }

  const Path file = (root ? *root : cache::data_root()) / "weather" / (k + ".json");
  auto doc = fetched(lat, lon, from, to, start, end);
  if (!doc) {
    // The file answers whatever its age. It is not put into memory, so the next call tries the
    // service again.
    if (auto copy = read_file(file)) return std::move(*copy);
    return std::unexpected(doc.error());
  }
  std::error_code ec;
  // An existing directory is no error here. A failure to create it or to write the file fails the
  // call, and memory then keeps what it had.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(file.parent_path().string() + ": " + ec.message());
  // Each writer has its own temporary file: concurrent stores of one key never mix bytes.
  if (auto stored = cache::write_atomic(file, pyjson::dumps(*doc, pyjson::COMPACT_UTF8)); !stored)
    return std::unexpected(stored.error());
  Kept& m = kept();
  std::lock_guard lock(m.mu);
  // The age counts from this store, not from the start of the request. The map takes its own copy,
  // since the next line moves the document out.
  m.docs.insert_or_assign(k, std::pair{clock.steady(), *doc});
  return std::move(*doc);
}

}  // namespace kvt::weather
