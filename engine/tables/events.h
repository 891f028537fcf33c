// Session events: one row per race-control message piece, pit stop and change of a car's
// overtake state, with stream time, UTC time and lap. Race-control parsing is pure; the
// builder collects rows as messages arrive and frames them into one sorted list on demand.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/cache.h"
#include "feed/pq.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/laps.h"

namespace kvt::events {

// One event row; the declared order is the column order of "events.parquet" and the node
// cache's field order.
struct Event {
  int64_t t = 0;               // stream time of the producing message, ms
  std::optional<int64_t> utc;  // epoch ms, set by frame
  std::optional<int64_t> lap;
  std::optional<std::string> driver;
  std::optional<std::string> tla;
  std::string kind;
  std::optional<std::string> detail;
  std::optional<std::string> reason;
  std::optional<int64_t> turn;
  std::optional<double> value;   // finite or empty, like value2
  std::optional<double> value2;
  std::optional<std::string> message;

  bool operator==(const Event&) const = default;
};

using Events = std::vector<Event>;

// The rows of one race-control message `m` carried at stream time t; pure, never fails.
Events parse_rcm(int64_t t, const json::Value& m);
// Every non-overlapping "number (TLA)" in s, left to right.
std::vector<std::pair<std::string, std::string>> car_n(std::string_view s);
// The cars of the first "CAR(S) ..." list in msg; empty when there is none.
std::vector<std::pair<std::string, std::string>> cars_of(std::string_view msg);
// s as a signed 64-bit decimal (optional sign, ASCII digits only); 0 for anything else.
int64_t int_of(std::string_view s);

// The topics the builder takes, in batch feeding order.
inline constexpr std::array<std::string_view, 3> TOPICS{"RaceControlMessages", "PitStopSeries", "DriverRaceInfo"};

// The twelve columns of "events.parquet", in field order.
extern const std::vector<std::pair<std::string, pq::Dtype>> SCHEMA;

// Collects event rows from the three topics; frame completes and sorts copies. Plain data,
// one thread at a time.
class Builder {
 public:
  // Takes one topic message; other topics are ignored; never fails.
  void feed(int64_t t, std::string_view topic, const json::Value& m);
  // The rows so far with laps, codes and UTC filled from the lap facts and the base (epoch ms
  // of stream offset 0; no UTC where the sum would not fit 64 bits), sorted by t, kind, driver.
  // The builder is not changed.
  Events frame(const laps::Laps& lf, std::optional<int64_t> base) const;

  const Events& race_control() const { return race_control_; }
  const Events& pit_stops() const { return pit_stops_; }
  const Events& overtakes() const { return overtakes_; }

 private:
  Events race_control_;
  Events pit_stops_;
  Events overtakes_;
  std::set<std::pair<std::string, std::optional<int64_t>>> seen_;
  std::map<std::string, double> state_;
};

// The events of a cached session framed with lf; fails when RaceControlMessages is not cached,
// a topic table or row does not read, or CarData is cached but gives no clock base.
[[nodiscard]] Result<Events> build(std::string_view path, const std::optional<cache::Path>& root, const laps::Laps& lf);
// build, then "events.parquet" in the session's output directory (replaced only when whole).
[[nodiscard]] Result<Events> write(std::string_view path, const std::optional<cache::Path>& root, const laps::Laps& lf);
// The events table of the list, one row per event.
pq::Table to_table(const Events& events);
// The rows of a read events table; fails with the column getter's error before any row is made.
[[nodiscard]] Result<Events> from_table(const pq::Table& table);

}  // namespace kvt::events
