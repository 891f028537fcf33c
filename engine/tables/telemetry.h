// Telemetry of a session: the car-data and position feeds decoded into an append-only sample
// buffer, and the clock base (UTC epoch ms of stream offset 0) that ties stream time to the
// feed's own time stamps: utc = t + base. Rows stay in arrival order; nothing is derived on
// append. A Samples is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/laps.h"
#include "tables/telemetry_table.h"

namespace kvt::telemetry {

// What the segmentation reads of one lap fact (laps::Lap).
struct LapMark {
  std::string driver;
  int64_t lap = 0;
  std::optional<int64_t> t_start;  // stream ms
  int64_t t_end = 0;               // stream ms
  std::optional<double> lap_time;  // seconds
  bool clean = false;
};

// The fields of each lap fact that the segmentation reads, in list order.
std::vector<LapMark> marks(const laps::Laps& laps);

// The upper median: element n div 2 of the ascending values (10, 20, 30, 40 give 30).
// Requires a non-empty list.
int64_t median_upper(std::vector<int64_t> values);

// A column of optional values held as the values (a default where absent) and one bit per row
// saying whether it has one: half the room of a list of optionals for 64-bit values.
template <class T>
class Maybes {
 public:
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  bool has(size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1u; }
  std::optional<T> operator[](size_t i) const { return has(i) ? std::optional<T>(values_[i]) : std::nullopt; }

  void push_back(const std::optional<T>& v) {
    const size_t i = values_.size();
    if (i % 64 == 0) bits_.push_back(0);
    values_.push_back(v ? *v : T{});
    if (v) bits_.back() |= uint64_t{1} << (i % 64);
  }
  // n rows: the first ones kept, any new ones absent.
  void resize(size_t n) {
    if (n <= size()) return truncate(n);
    values_.resize(n);
    bits_.resize((n + 63) / 64);
  }
  // Row i (below size()) given a value.
  void set(size_t i, T v) {
    values_[i] = v;
    bits_[i / 64] |= uint64_t{1} << (i % 64);
  }
  // Keeps the first n rows (n at most size()).
  void truncate(size_t n) {
    values_.resize(n);
    bits_.resize((n + 63) / 64);
    if (n % 64) bits_.back() &= (uint64_t{1} << (n % 64)) - 1;
  }
  void reserve(size_t n) {
    values_.reserve(n);
    bits_.reserve((n + 63) / 64);
  }

  std::vector<std::optional<T>> to_vector() const {
    std::vector<std::optional<T>> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
    return out;
  }
  bool operator==(const std::vector<std::optional<T>>& other) const { return to_vector() == other; }

 private:
  std::vector<T> values_;
  std::vector<uint64_t> bits_;
};

// The raw car-data and position rows of a session, as they arrived.
class Samples {
 public:
  Samples() = default;

  // Appends one car-data message at stream time t: its offset, then one row per car per entry
  // (a speed that is not a finite number is absent).
  // Fails on "Entries" missing or empty (nothing appended) and on an unreadable "Utc" (rows of
  // earlier entries of this message stay).
  [[nodiscard]] Result<void> car_data(int64_t t, const json::Value& message);
  // Appends the fixes of one position message; a message without a "Position" array adds
  // nothing, all-zero fixes and fixes with a coordinate that is not finite are dropped. Fails on
  // an unreadable "Timestamp" or a fix with some but not all coordinates.
  [[nodiscard]] Result<void> position(const json::Value& message);
  // car_data and position of a message given as its JSON text, read straight off the parser's
  // document into the columns without building the message's value. None, with nothing
  // appended, wherever the text is not plainly shaped or appending it would fail (a text the
  // parser refuses, a repeated car or a missing time stamp among others): the caller then reads
  // the value and appends that, which gives the exact rows or failure.
  [[nodiscard]] std::optional<Result<void>> car_data_text(int64_t t, std::string_view text);
  [[nodiscard]] std::optional<Result<void>> position_text(std::string_view text);
  // Lets go of the position rows (a segmentation that uses the buffer up, once it has the
  // fixes); the car-data rows and the clock base stay.
  void release_positions();
  // Room for this many more car-data and position rows, so that a whole session appended at
  // once does not regrow (and copy) its columns on the way.
  void reserve(size_t car_rows, size_t pos_rows);
  // The clock base of the car-data messages so far (upper median of the offsets); none before
  // the first one.
  std::optional<int64_t> base() const;
  // The telemetry table and report of what has been appended, segmented with `base` or, when
  // none is given, with base(); fails with "no CarData yet" when there is neither.
  [[nodiscard]] Result<std::pair<Tel, Report>> frame(const laps::Laps& laps,
                                                     std::optional<int64_t> base = std::nullopt) const;

  // The racing numbers seen so far, each once, in the order first seen; the rows name their
  // car by its place in this list.
  const std::vector<std::string>& drivers() const { return names_; }
  // Car-data rows: one per car per entry.
  const std::vector<uint32_t>& car_who() const { return car_who_; }
  std::vector<std::string> car_driver() const { return named(car_who_); }
  const std::vector<int64_t>& car_u() const { return car_u_; }
  const Maybes<double>& car_speed() const { return car_speed_; }
  const Maybes<int64_t>& car_rpm() const { return car_rpm_; }
  const Maybes<int64_t>& car_gear() const { return car_gear_; }
  const Maybes<int64_t>& car_throttle() const { return car_throttle_; }
  const Maybes<int64_t>& car_brake() const { return car_brake_; }
  // Position rows: one per kept fix, coordinates in metres.
  const std::vector<uint32_t>& pos_who() const { return pos_who_; }
  std::vector<std::string> pos_driver() const { return named(pos_who_); }
  const std::vector<int64_t>& pos_u() const { return pos_u_; }
  const std::vector<double>& pos_x() const { return pos_x_; }
  const std::vector<double>& pos_y() const { return pos_y_; }
  const std::vector<double>& pos_z() const { return pos_z_; }
  // Per car-data message: UTC ms of its last entry minus its stream time.
  const std::vector<int64_t>& offsets() const { return offsets_; }

 private:
  // The place of a racing number in names_, added when new.
  uint32_t who(std::string_view driver);
  std::vector<std::string> named(const std::vector<uint32_t>& who) const;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> places_;
  std::vector<uint32_t> car_who_;
  std::vector<int64_t> car_u_;
  Maybes<double> car_speed_;
  Maybes<int64_t> car_rpm_;
  Maybes<int64_t> car_gear_;
  Maybes<int64_t> car_throttle_;
  Maybes<int64_t> car_brake_;
  std::vector<uint32_t> pos_who_;
  std::vector<int64_t> pos_u_;
  std::vector<double> pos_x_;
  std::vector<double> pos_y_;
  std::vector<double> pos_z_;
  std::vector<int64_t> offsets_;
};

// The clock base of a cached session from its "CarData" topic alone, in UTC epoch ms. Fails
// with "CarData is not cached for {path}", "CarData is empty for {path}", "CarData message
// without entries", or the cache's, JSON reader's and time stamp's errors.
[[nodiscard]] Result<int64_t> clock_base(std::string_view session_path,
                                         const std::optional<std::filesystem::path>& root = std::nullopt);

// The offset one car-data message, given as its JSON text at stream time t, adds to the clock
// base (UTC ms of its last entry minus t); fails as clock_base fails on that message.
[[nodiscard]] Result<int64_t> clock_offset(int64_t t, std::string_view text);

// Every cached "CarData" message, then every "Position" message, in a Samples. Fails with
// "CarData is not cached for {path}", "Position is not cached for {path}", or the first error
// on the way. A whole intake also settles the session's clock base for clock_base() (the same
// offsets, so the same base), so that the car data is not read a second time for it.
[[nodiscard]] Result<Samples> intake(std::string_view session_path, const std::optional<std::filesystem::path>& root);
// The telemetry table of a cached session: its intake segmented with its own base; fails as
// intake does.
[[nodiscard]] Result<std::pair<Tel, Report>> build(std::string_view session_path,
                                                   const std::optional<std::filesystem::path>& root,
                                                   const laps::Laps& laps);
// build, then "telemetry.parquet" in the session's output directory (created as needed) with
// the report's metadata; a failed build writes nothing.
[[nodiscard]] Result<std::pair<Tel, Report>> write(std::string_view session_path,
                                                   const std::optional<std::filesystem::path>& root,
                                                   const laps::Laps& laps);
// write from an intake already made, used up on the way: the samples segmented with their own
// base, let go as the table is built, and the table's columns moved into the file's. Gives the
// report (its samples count the table's rows).
[[nodiscard]] Result<Report> write(std::string_view session_path, const std::optional<std::filesystem::path>& root,
                                   Samples&& samples, const laps::Laps& laps);

}  // namespace kvt::telemetry
