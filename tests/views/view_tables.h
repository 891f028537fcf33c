// Hand-made lap-facts and telemetry tables for the session views' tests: laps rows and fixes
// written one by one, with the columns the views read, in the session tables' types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed/pq.h"

namespace kvt::testing {

// One row of the laps table. The defaults make one plain lap, so a test sets only the fields its
// case is about, and assigns std::nullopt where a cell should have no value.
struct LapRow {
  std::optional<std::string> driver = "1";
  std::optional<int64_t> lap = 1;
  std::optional<double> lap_time = 90.0;
  std::optional<bool> pit_in = false, pit_out = false;
  std::optional<std::string> tla = "AAA";
  std::optional<std::string> compound = "SOFT";
  std::optional<int64_t> position = 1;
  std::optional<int64_t> t_start = 0;
};

struct Fix {
  std::optional<std::string> driver = "1";
  std::optional<int64_t> lap = 1;
  std::optional<int64_t> t = 0;
  // The initializer belongs to z alone: x and y start without a value, so a fix has no place on
  // the track until a test gives it one.
  std::optional<double> x, y, z = 1.0;
  std::optional<double> speed = 200.0;
  std::optional<double> lap_frac;
  std::optional<double> lap_dist;
  std::optional<double> throttle = 100.0, rpm = 11000.0;
  std::optional<int64_t> gear = 7;
  std::optional<bool> brake = false;
};

inline pq::Table laps_table(const std::vector<LapRow>& rows) {
  using pq::Dtype;
  // Rows are pushed by position, so this column order and the order in push_row must change
  // together. It differs from the order in LapRow: tla, for one, comes before lap here.
  pq::Table t = pq::Table::with_schema({{"driver", Dtype::Str},
                                        {"tla", Dtype::Str},
                                        {"lap", Dtype::I64},
                                        {"t_start", Dtype::I64},
                                        {"lap_time", Dtype::F64},
                                        {"position", Dtype::I64},
                                        {"compound", Dtype::Str},
                                        {"pit_in", Dtype::Bool},
                                        {"pit_out", Dtype::Bool}});
  for (const LapRow& r : rows)
    t.push_row({r.driver, r.tla, r.lap, r.t_start, r.lap_time, r.position, r.compound, r.pit_in, r.pit_out});
  return t;
}

inline pq::Table telemetry_table(const std::vector<Fix>& fixes) {
  using pq::Dtype;
  // The same positional rule holds here. Neighbours of one type, such as lap_dist and lap_frac,
  // could be swapped in one list without a type error and would then fill each other's column.
  pq::Table t = pq::Table::with_schema({{"driver", Dtype::Str},
                                        {"lap", Dtype::I64},
                                        {"t", Dtype::I64},
                                        {"speed", Dtype::F64},
                                        {"rpm", Dtype::F64},
                                        {"gear", Dtype::I64},
                                        {"throttle", Dtype::F64},
                                        {"brake", Dtype::Bool},
                                        {"x", Dtype::F64},
                                        {"y", Dtype::F64},
                                        {"z", Dtype::F64},
                                        {"lap_dist", Dtype::F64},
                                        {"lap_frac", Dtype::F64}});
  for (const Fix& f : fixes)
    t.push_row({f.driver, f.lap, f.t, f.speed, f.rpm, f.gear, f.throttle, f.brake, f.x, f.y, f.z, f.lap_dist,
                f.lap_frac});
  return t;
}

// `n` fixes of one lap along the x axis, 10 m apart from x = 10, 100 ms apart, lap fraction
// i / n and lap distance 10 i; z = 1 unless given.
inline std::vector<Fix> straight_lap(std::string driver, int64_t lap, size_t n, int64_t t0 = 0) {
  std::vector<Fix> out;
  // With n = 4 and t0 = 0, the fix at i = 3 gets t = 300, x = 40, lap_frac = 0.75 and lap_dist =
  // 30. With n = 0 the loop does not run, so nothing divides by zero.
  for (size_t i = 0; i < n; ++i) {
    Fix f;
    f.driver = driver;
    f.lap = lap;
    f.t = t0 + static_cast<int64_t>(i) * 100;
    f.x = 10.0 + 10.0 * static_cast<double>(i);
    f.y = 0.0;
    // Dividing by n, not n - 1, keeps the fraction below 1: the last fix lies at (n - 1) / n.
    f.lap_frac = static_cast<double>(i) / static_cast<double>(n);
    f.lap_dist = 10.0 * static_cast<double>(i);
    out.push_back(f);
  }
  return out;
}

}  // namespace kvt::testing
