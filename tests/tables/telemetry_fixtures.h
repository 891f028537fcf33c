// Hand-made car-data and position messages for the segmentation tests: times are ms after
// 2024-03-01T12:00:00Z, and each car-data message's stream time equals that offset, so the
// clock base is NOON.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "numerics/json.h"
#include "tables/telemetry.h"

namespace kvt::telemetry::fixtures {

inline constexpr int64_t NOON = 1709294400000;

// The feed's stamp of NOON + ms (ms >= -NOON).
inline std::string stamp(int64_t ms) {
  int64_t total = NOON + ms;
  std::time_t secs = static_cast<std::time_t>(total / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];  // room for any int in each field, so the compiler sees no truncation
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(total % 1000));
  return buf;
}

struct Ch {
  std::optional<double> speed;
  std::optional<int64_t> rpm, gear, throttle, brake;
};

inline std::string num(const std::optional<double>& v) {
  if (!v) return "null";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  return buf;
}
inline std::string num(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }

// One car-data message with one sample of one car.
inline void car(Samples& s, const std::string& driver, int64_t ms, const Ch& c) {
  std::string text = R"({"Entries":[{"Utc":")" + stamp(ms) + R"(","Cars":{")" + driver + R"(":{"Channels":{"0":)" +
                     num(c.rpm) + R"(,"2":)" + num(c.speed) + R"(,"3":)" + num(c.gear) + R"(,"4":)" + num(c.throttle) +
                     R"(,"5":)" + num(c.brake) + "}}}}]}";
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value()) << text;
  ASSERT_TRUE(s.car_data(ms, *v).has_value());
}
inline void speed(Samples& s, const std::string& driver, int64_t ms, std::optional<double> kmh) {
  car(s, driver, ms, {.speed = kmh});
}

// One position message with one fix, coordinates in metres (sent as decimetres).
inline void fix(Samples& s, const std::string& driver, int64_t ms, double x, double y, double z = 1.0) {
  std::string text = R"({"Position":[{"Timestamp":")" + stamp(ms) + R"(","Entries":{")" + driver + R"(":{"X":)" +
                     num(std::optional<double>(x * 10)) + R"(,"Y":)" + num(std::optional<double>(y * 10)) + R"(,"Z":)" + num(std::optional<double>(z * 10)) + "}}}]}";
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value()) << text;
  ASSERT_TRUE(s.position(*v).has_value());
}

}  // namespace kvt::telemetry::fixtures
