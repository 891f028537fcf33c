// The session's telemetry table (one row per car-data sample with its cleaned channels,
// position, distance and lap) and the feed-quality report that travels with it, with the
// column layout of "telemetry.parquet", its two metadata keys and reading it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed/pq.h"
#include "numerics/error.h"

namespace kvt::telemetry {

// A lap is complete when at least this share of its moving samples has a position.
inline constexpr double COMPLETE_LAP = 0.99;
// The position feed is usable when at least this share of laps is complete.
inline constexpr double MIN_COMPLETE_LAPS = 0.9;

// Column by column, all of equal length. As built: ordered by driver (text, byte order) and
// then utc, no two rows sharing both. The field order is the file's column order and the node
// cache's layout; it never changes.
struct Tel {
  std::vector<std::string> driver;             // racing number
  std::vector<std::optional<int32_t>> lap;     // null outside every lap bound
  std::vector<int64_t> utc;                    // UTC epoch ms
  std::vector<int64_t> t;                      // stream ms: utc minus the clock base
  std::vector<std::optional<float>> speed;     // km/h, spikes repaired
  std::vector<std::optional<int32_t>> rpm;     // null above 15000
  std::vector<std::optional<int8_t>> gear;     // null above 8
  std::vector<std::optional<int8_t>> throttle; // percent, 0..100
  std::vector<std::optional<bool>> brake;
  std::vector<std::optional<float>> x;         // metres; null where no usable fix
  std::vector<std::optional<float>> y;
  std::vector<std::optional<float>> z;
  std::vector<std::optional<float>> dist;      // metres since the car's first sample
  std::vector<std::optional<float>> lap_dist;  // metres since the lap's start
  std::vector<std::optional<float>> lap_frac;  // lap_dist over the lap's length

  size_t len() const { return driver.size(); }
  bool is_empty() const { return driver.empty(); }

  // The column table of the file: driver Str, lap I32, utc Dt, t I64, speed F32, rpm I32,
  // gear I8, throttle I8, brake Bool, x..lap_frac F32; driver, utc and t without nulls.
  pq::Table to_table() const;
  // to_table that moves the columns into the table instead of copying them; leaves this empty.
  pq::Table into_table() &&;
  // The table read from a telemetry file; integers keep their low bits, other numeric columns
  // round to float. Fails naming the column when one is missing or of an unreadable type.
  [[nodiscard]] static Result<Tel> from_table(const pq::Table& table);

  bool operator==(const Tel&) const = default;
};

// How good the feeds were; counts are over the deduplicated samples.
struct Report {
  uint64_t samples = 0;         // the table's row count
  uint64_t gear_glitches = 0;   // gear above 8
  uint64_t rpm_glitches = 0;    // engine speed above 15000
  uint64_t speed_spikes = 0;    // speeds repaired as spikes
  uint64_t throttle_104 = 0;    // throttle above 100
  uint64_t no_position = 0;     // samples without an x
  uint64_t stale_position = 0;  // fixes dropped as repeats of the car's previous fix
  std::optional<double> position_share;    // moving in-lap samples with a position, 4 decimals
  std::optional<double> complete_laps;     // share of complete laps, 4 decimals
  uint64_t laps_snapped = 0;               // lap ends moved onto a line crossing
  uint64_t laps_unsnapped = 0;             // lap ends left at the timing feed's time
  std::optional<double> line_jitter_ms;    // median lag of snapped ends, 1 decimal
  std::optional<double> lap_time_error_ms; // median |crossing lap time - official|, clean laps
  std::optional<double> lap_length_m;      // median clean-lap length by distance, 1 decimal
  std::vector<std::string> notes;          // feed problems, in the order found

  // True exactly when complete_laps is present and at least MIN_COMPLETE_LAPS.
  bool feed_ok() const { return complete_laps && *complete_laps >= MIN_COMPLETE_LAPS; }

  bool operator==(const Report&) const = default;
};

// The file's key-value metadata in order: "kvt.complete_laps" (shortest float text or "None")
// and "kvt.feed_ok" ("true" or "false").
std::vector<std::pair<std::string, std::string>> file_metadata(const Report& report);

// Whether a telemetry file came from a usable position feed: true without "kvt.feed_ok", else
// whether it is exactly "true". Fails when the file's metadata cannot be read.
[[nodiscard]] Result<bool> feed_ok(const std::string& path);

}  // namespace kvt::telemetry
