// Lap facts: one row per driver and completed lap, the common input of every analysis. The
// record and its table, the streaming builder that recognises laps as timing messages arrive,
// the derivation that finishes them, and the batch build over a cached session.
// Derived lists are sorted by lap end, then car number as text (byte order).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feed/cache.h"
#include "feed/pq.h"
#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::laps {

// One driver's completed lap. The declared order is the column order of "laps.parquet" and
// the node cache's field order; stream times are ms since offset 0, times are seconds.
struct Lap {
  std::string driver;
  std::optional<std::string> tla;
  std::optional<std::string> team;
  int64_t lap = 0;
  std::optional<int64_t> t_start;
  int64_t t_end = 0;
  std::optional<int64_t> utc_end;  // epoch ms
  std::optional<double> lap_time;
  std::optional<double> s1;
  std::optional<double> s2;
  std::optional<double> s3;
  std::optional<int64_t> speed_i1;
  std::optional<int64_t> speed_i2;
  std::optional<int64_t> speed_fl;
  std::optional<int64_t> speed_st;
  std::optional<int64_t> position;
  std::optional<double> gap_leader_s;
  std::optional<int64_t> gap_leader_laps;
  std::optional<double> interval_s;
  std::optional<int64_t> interval_laps;
  std::optional<std::string> compound;
  std::optional<bool> tyre_new;
  std::optional<int64_t> stint;
  std::optional<int64_t> tyre_age;
  bool pit_in = false;
  bool pit_out = false;
  std::optional<int64_t> pit_stops;
  std::optional<bool> personal_best;
  std::optional<bool> overall_best;
  std::optional<std::string> track_status;
  bool neutral = false;
  bool inout = false;
  bool clean = false;
  bool live_tyre = false;  // not stored, not encoded

  bool operator==(const Lap&) const = default;
};

using Laps = std::vector<Lap>;

// The 33 stored columns of "laps.parquet", in field order.
extern const std::vector<std::pair<std::string, pq::Dtype>> SCHEMA;

// One row per lap in list order, columns of SCHEMA; live_tyre is dropped.
pq::Table to_table(const Laps& laps);
// The laps of a table read back from "laps.parquet"; fails with the column getter's error when a
// column is missing or of another type, before any lap is made.
[[nodiscard]] Result<Laps> from_table(const pq::Table& table);

// The node cache encoding: count as u64 LE, then fields 1-33 of each lap (i64/f64 LE, a 0/1 tag
// before each optional, one byte per boolean, texts as u64 length + UTF-8 bytes).
std::string encode(const Laps& laps);
// The laps of an encoding; fails when the bytes end early, a tag is not 0 or 1, or bytes remain.
[[nodiscard]] Result<Laps> decode(std::string_view bytes);

// The time a completed lap waits for its late fields, in ms of stream time.
inline constexpr int64_t GRACE_MS = 500;
// The most laps a car is believed to do in a session whose lap count is not known.
inline constexpr int64_t MAX_LAPS = 500;
// The highest lap number believed: the race's TotalLaps + 5 when a TotalLaps of 0 to
// MAX_LAPS - 6 is known, else MAX_LAPS. A lap count above it is feed damage, read as none.
constexpr int64_t lap_bound(std::optional<int64_t> total_laps) {
  return total_laps && *total_laps >= 0 && *total_laps < MAX_LAPS - 5 ? *total_laps + 5 : MAX_LAPS;
}
// TrackStatus codes that neutralise a lap.
inline constexpr std::array<std::string_view, 4> NEUTRAL_STATUS{"4", "5", "6", "7"};
// A clean lap is faster than this factor times the driver's median eligible lap.
inline constexpr double CLEAN_FACTOR = 1.07;

// A lap or sector time text ("1:38.791", "27.989") in seconds rounded to 3 decimals; none for a
// non-text, a blank text, a part that does not read as a number or a total that is not finite.
std::optional<double> parse_time(const json::Value& v);
// A gap or interval text as (seconds, laps behind): "+0.673" is (0.673, 0), "1L" (none, 1); the
// leader's "LAP n", blanks, non-texts and seconds that are not finite give (none, none).
std::pair<std::optional<double>, std::optional<int64_t>> parse_gap(const json::Value& v);
// None for null, else true exactly when the value's text, lower-cased, is "true".
std::optional<bool> bool_of(const json::Value& v);
// A TimingAppData line's stints in order (object keys by their integer, non-integers last), objects only.
std::vector<json::Value> stints(const json::Value& line);

// Car number -> (three-letter code, team name) from a merged DriverList state.
using DriverInfo = std::unordered_map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>>;
DriverInfo driver_info(const json::Value& driver_list);
// Car number -> positions (index 0 the grid, k after lap k) from a merged LapSeries state;
// cars with no positions are left out.
std::unordered_map<std::string, std::vector<json::Value>> lap_positions(const json::Value& lap_series);

// Car number -> classified position from a merged TimingData state: each line's final
// "Position" read as a whole number above 0 (texts as int() reads them); lines without one,
// and values past 32 bits (feed damage), are left out. Line order is kept.
json::Value classification(const json::Value& timing_data);

// (stream time ms, TrackStatus code) in arrival order.
using StatusList = std::vector<std::pair<int64_t, std::string>>;

// The streaming lap-facts builder of one session: fed SessionStatus, TrackStatus,
// TimingAppData and TimingData messages in non-decreasing stream time (and LapCount messages,
// whose TotalLaps bounds the lap numbers, through lap_count), closed once at the end, framed as
// often as wanted. Plain data; one user at a time.
class Builder {
 public:
  static constexpr std::array<std::string_view, 4> TOPICS{"SessionStatus", "TrackStatus", "TimingAppData",
                                                          "TimingData"};

  Builder();

  // Feeds one message; returns copies of the laps it finalised, in finalisation order. Other
  // topics only flush laps pending for more than GRACE_MS.
  std::vector<Lap> feed(int64_t t, std::string_view topic, const json::Value& message);
  // Takes a LapCount message: when it has "TotalLaps", that value (read as an integer, none when
  // it does not read) bounds the lap numbers taken from then on, by lap_bound. Flushes nothing.
  void lap_count(const json::Value& message);
  // Finalises every pending lap (cars in first-seen order) and returns them.
  std::vector<Lap> close();
  // The finished lap facts of the laps finalised so far; base is the UTC of stream offset 0 in
  // microseconds. Pending laps are left out; the builder is not changed.
  Laps frame(std::optional<int64_t> base, const json::Value& driver_list, const json::Value& lap_series) const;

  // The merged TimingAppData "Lines".
  const json::Value& app() const { return app_; }
  const StatusList& status() const { return status_; }
  // The finalised laps, as the feed filled them, in finalisation order.
  const std::vector<Lap>& rows() const { return rows_; }
  // The session start in stream time, once a "Started" was seen.
  std::optional<int64_t> started() const { return started_; }

 private:
  struct Driver {
    std::array<std::optional<double>, 2> s;
    std::vector<std::pair<std::string, int64_t>> speeds;
    bool pit_in = false;
    bool pit_out = false;
    std::optional<int64_t> position;
    std::optional<int64_t> pit_stops;
    json::Value gap;
    json::Value interval;
    std::optional<int64_t> prev_end;
    int64_t last_lap = 0;
    std::optional<Lap> pending;
  };

  void flush(int64_t t);
  void session_status(int64_t t, const json::Value& message);
  void timing(int64_t t, const json::Value& message);
  Driver& driver(const std::string& car);
  Lap finalize(Lap lap, const std::string& car, const Driver& d) const;

  std::vector<std::pair<std::string, Driver>> drivers_;  // first-seen order
  std::unordered_map<std::string, size_t> index_;        // car -> position in drivers_
  json::Value app_;
  StatusList status_;
  std::vector<Lap> rows_;
  std::optional<int64_t> started_;
  std::optional<std::string> was_;
  std::optional<int64_t> total_laps_;  // the last LapCount "TotalLaps"
};

// The finished lap facts of finalised laps: stints and tyres, starts, UTC ends, codes, positions
// from LapSeries, track status, neutral, in/out and clean laps. Pure; never fails.
Laps derive(std::vector<Lap> rows, const StatusList& status,
            const std::unordered_map<std::string, std::vector<json::Value>>& final_stints, std::optional<int64_t> base,
            const DriverInfo& info, const std::unordered_map<std::string, std::vector<json::Value>>& positions);

// What the batch build reads of a session's topics: a session cache's tables, or the same rows
// held in memory by a caller that has just made them.
struct Topics {
  // Whether the topic is there at all.
  std::function<bool(std::string_view topic)> cached;
  // Its messages as (stream time ms, value) in stream order; none when it is not there.
  std::function<Result<std::vector<std::pair<int64_t, json::Value>>>(std::string_view topic)> messages;
  // The car-data clock base (UTC epoch ms of stream offset 0), none without car data.
  std::function<Result<std::optional<int64_t>>()> car_clock_base;
};
// The topics of a cached session.
Topics in_cache(std::string_view path, const std::optional<cache::Path>& root = std::nullopt);

// The lap facts of a cached session; fails when TimingData is not cached, a topic table or row
// does not read, or the UTC base cannot be determined.
[[nodiscard]] Result<Laps> build(std::string_view path, const std::optional<cache::Path>& root = std::nullopt);
// build over any topics, `path` naming the session in the failures.
[[nodiscard]] Result<Laps> build(std::string_view path, const Topics& topics);
// build, then "laps.parquet" in the session's output directory (replaced only when whole).
[[nodiscard]] Result<Laps> write(std::string_view path, const std::optional<cache::Path>& root = std::nullopt);
// "laps.parquet" of laps already built, in the session's output directory.
[[nodiscard]] Result<void> write_table(std::string_view path, const std::optional<cache::Path>& root, const Laps& laps);
// The car-data clock base (UTC epoch ms of stream offset 0) when the CarData topic file exists,
// else none; the lap facts and the events both take their UTC from it.
[[nodiscard]] Result<std::optional<int64_t>> car_clock_base(std::string_view path,
                                                            const std::optional<cache::Path>& root = std::nullopt);
// The UTC of stream offset 0 in microseconds: from CarData when cached (none when its base in µs
// would not fit 64 bits), else from Heartbeat, else none.
[[nodiscard]] Result<std::optional<int64_t>> utc_base(std::string_view path,
                                                      const std::optional<cache::Path>& root = std::nullopt);
// One offset (UTC µs minus 1000 t) per Heartbeat message with a non-empty "Utc" text and a stream
// time whose offset fits 64 bits; fails on a time that does not read.
[[nodiscard]] Result<std::vector<int64_t>> heartbeat_offsets(const std::vector<std::pair<int64_t, json::Value>>& messages);
// The upper median of the offsets; none for none.
std::optional<int64_t> heartbeat_base(std::vector<int64_t> offsets);
// The deep-merged state of a cached topic; an empty object when not cached or when the state is falsy.
[[nodiscard]] Result<json::Value> final_state(std::string_view path, std::string_view topic,
                                              const std::optional<cache::Path>& root = std::nullopt);

}  // namespace kvt::laps
