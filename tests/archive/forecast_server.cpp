#include "archive/forecast_server.h"

namespace kvt::testing {

ForecastServer::ForecastServer()
    : server_(ArchiveServerOptions{.handler = [this](std::string_view target) { return answer(target); }}) {}

void ForecastServer::expect_query(std::string query) {
  std::lock_guard lock(mu_);
  query_ = std::move(query);
}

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

std::vector<std::string> ForecastServer::targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.target);
  return out;
}

std::vector<std::string> ForecastServer::mismatches() const {
  std::lock_guard lock(mu_);
  return mismatches_;
}

void ForecastServer::clear_requests() {
  server_.clear_requests();
  std::lock_guard lock(mu_);
  mismatches_.clear();
}

std::optional<Rule> ForecastServer::answer(std::string_view target) {
  std::lock_guard lock(mu_);
  if (target != "/v1/forecast?" + query_) {
    mismatches_.emplace_back(target);
    return Rule{.status = 400, .body = R"({"error":true,"reason":"unexpected query"})"};
  }
  return Rule{.status = status_, .body = body_, .headers = {{"Content-Type", "application/json"}}};
}

}  // namespace kvt::testing
