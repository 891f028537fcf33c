/*
 * Answers forecast requests from a handler that runs inside an HTTP server member, while the test
 * sets the expected query, the current day and the reply through setters. Each request goes first
 * through a date window check, then through an exact comparison with the expected target, and only
 * then gets the configured reply. The setters and the handler share their state under one mutex,
 * so a test can change it between requests.
 */
#include "archive/forecast_server.h"

#include <chrono>
#include <cstdio>

#include "numerics/clock.h"

namespace kvt::testing {

// The service's window: 92 past days, 16 forecast days.
constexpr int64_t PAST_DAYS = 92;
constexpr int64_t FORECAST_DAYS = 16;

// The handler captures `this`, so the object must stay at one address; the mutex member already
// rules out copying and moving.
ForecastServer::ForecastServer()
    : server_(ArchiveServerOptions{.handler = [this](std::string_view target) { return answer(target); }}) {}

void ForecastServer::expect_query(std::string query) {
  std::lock_guard lock(mu_);
  query_ = std::move(query);
}

void ForecastServer::set_today(int64_t days) {
  std::lock_guard lock(mu_);
  today_ = days;
}

// Both values change under one lock, so a request can't see the new status with the old body.
void ForecastServer::answer_with(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::string ForecastServer::canned() {
  return R"({"latitude":26.0,"longitude":50.5,"generationtime_ms":0.05,"utc_offset_seconds":0,"timezone":"GMT",)"
         R"("current":{"time":"2026-04-10T12:00","interval":900,"temperature_2m":31.4,"apparent_temperature":33.9,)"
         R"("relative_humidity_2m":41,"precipitation":0.0,"weather_code":1,"cloud_cover":12,)"
         R"("surface_pressure":1006.2,"wind_speed_10m":14.8,"wind_gusts_10m":27.4,"wind_direction_10m":318,"is_day":1},)"
         R"("hourly":{"time":["2026-04-10T00:00","2026-04-10T01:00","2026-04-10T02:00"],)"
         R"("temperature_2m":[24.1,23.8,23.5],"precipitation_probability":[0,5,10],"precipitation":[0.0,0.1,0.2],)"
         R"("weather_code":[0,2,61],"relative_humidity_2m":[60,62,64],"wind_speed_10m":[9.4,8.7,8.1],)"
         R"("wind_gusts_10m":[18.0,17.3,16.9],"wind_direction_10m":[300,305,310]}})";
}

// Takes no lock on `mu_`, as it reads the server's own log and none of the guarded fields.
std::vector<std::string> ForecastServer::targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.target);
  return out;
}

std::vector<std::string> ForecastServer::mismatches() const {
  std::lock_guard lock(mu_);
  return mismatches_;
}

// The two logs are cleared one after the other, not as one step, so call this when no request is
// in flight.
void ForecastServer::clear_requests() {
  server_.clear_requests();
  std::lock_guard lock(mu_);
  mismatches_.clear();
}

namespace {

// The day of a query's "name=YYYY-MM-DD", or none.
std::optional<int64_t> query_day(std::string_view target, std::string_view name) {
  const std::string key = std::string(name) + "=";
  size_t at = target.find(key);
  // The key must start a parameter, so a longer name that merely ends in it doesn't count.
  if (at == std::string_view::npos || (at > 0 && target[at - 1] != '?' && target[at - 1] != '&')) return std::nullopt;
  std::string_view v = target.substr(at + key.size(), 10);
  int y = 0, m = 0, d = 0;
  // The copy gives `sscanf` the terminating null that a view lacks.
  if (v.size() != 10 || std::sscanf(std::string(v).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return std::nullopt;
  return kvt::clock::days_from_civil(y, m, d);
}

std::string day_text(int64_t days) {
  const auto ymd = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

std::optional<Rule> ForecastServer::answer(std::string_view target) {
  std::lock_guard lock(mu_);
  const int64_t today = today_ ? *today_
                               : std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::string_view name : {"start_date", "end_date"}) {
    auto day = query_day(target, name);
    // Both ends are inclusive: with today at 2026-04-10, 2026-01-08 and 2026-04-26 pass. A refusal
    // here returns before the mismatch check, so it isn't recorded in `mismatches_`.
    if (day && (*day < today - PAST_DAYS || *day > today + FORECAST_DAYS))
      return Rule{.status = 400,
                  .body = R"({"error":true,"reason":"Parameter ')" + std::string(name) +
                          "' is out of allowed range from " + day_text(today - PAST_DAYS) + " to " +
                          day_text(today + FORECAST_DAYS) + R"("})",
                  .headers = {{"Content-Type", "application/json"}}};
  }
  // Compares the raw text, so reordered or differently encoded parameters count as a mismatch.
  if (target != "/v1/forecast?" + query_) {
    mismatches_.emplace_back(target);
    return Rule{.status = 400, .body = R"({"error":true,"reason":"unexpected query"})"};
  }
  return Rule{.status = status_, .body = body_, .headers = {{"Content-Type", "application/json"}}};
}

}  // namespace kvt::testing
