// Session recaps: the recap file of a session (where it lives, its format version, its atomic
// replacement, the walk for stale ones), the lookups of what a recap is built from, and the build
// of the recap object with its common sections and the race, qualifying and practice summaries.
// A recap key is a session path without its outer "/"; every function here trims the key it is
// given. Stateless; the race-control patterns are compiled once and shared by every thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/laps.h"

namespace kvt::recap {

using Path = std::filesystem::path;

// The format version: a recap is current only when its "v" is this integer.
inline constexpr int64_t VERSION = 7;

// The session path with every leading and trailing "/" removed.
std::string_view trim(std::string_view key);

// <root>/recaps/<trimmed key>/recap.json. No file access. Fails with "not a session path:
// {quoted}" for a key that could leave the recaps folder (a ".." piece, NUL, backslash) or that is
// empty after trimming, so no caller reads or writes outside it.
[[nodiscard]] Result<Path> file(std::string_view key, const Path& root);
// The saved recap when its "v" is the integer 7; none for anything else (no file, not UTF-8, not
// JSON, another version, a refused key). Never fails.
std::optional<json::Value> read(std::string_view key, const Path& root);
// Writes the recap as compact UTF-8 JSON (non-finite numbers as null, no trailing newline) through
// a temporary sibling and a rename, creating its folders; the error names the path, and the old
// file is then kept whole.
[[nodiscard]] Result<void> save(std::string_view key, const Path& root, const json::Value& recap);
// The recap text save writes: the recap compact, raw UTF-8, NaN and infinities as null.
std::string text(const json::Value& recap);
// The keys of every recap.json under <root>/recaps whose "v" is an integer below 7, in byte
// order. Links to folders are followed, each folder once, so a cycle ends. Never fails.
std::vector<std::string> stale(const Path& root);
// The root whose session cache holds the session's TimingData: root itself when cached there and
// not marked incomplete, else <root>/recaps when the table is there; none otherwise.
std::optional<Path> source(std::string_view key, const Path& root);
// The newest ".jsonl" file directly in `folder` with a SessionInfo line whose Path is the key (or
// begins with the key and "/"); none when there is none. Reads each candidate line by line.
std::optional<Path> recording_of(const Path& folder, std::string_view key);

// One driver of a recap.
struct Drv {
  std::string n;  // racing number, the DriverList key
  std::string tla;
  std::string first;
  std::string last;  // upper case
  std::string team;
  std::optional<std::string> colour;  // "#" and the feed's digits
};

// (stream ms, text) in row order.
using Timed = std::vector<std::pair<int64_t, std::string>>;

// What a recap is computed from; the computations only read it.
struct Input {
  std::string key;
  std::vector<Drv> drivers;  // by racing number as an integer (999 when not one), stably
  laps::Laps laps;           // in the lap table's order
  Timed track_status;
  Timed messages;                                     // race-control message texts
  Timed session_status;                               // the session's "Status" texts
  // UTC epoch ms of stream offset 0 as race control's stamps give it: the latest of their
  // offsets, the stamps being cut to the second; none without a stamp that reads.
  std::optional<int64_t> stamp_base;
  std::vector<std::pair<int64_t, int64_t>> quali_parts;  // (part, stream ms of its first mention), sorted
  json::Value session_info, timing_data, timing_app, timing_stats, pit_stops, overtakes;
};

struct CarLapHash {
  size_t operator()(const std::pair<std::string, int64_t>& k) const;
};
// (racing number, lap) pairs whose lap time race control deleted and did not reinstate.
using Deleted = std::unordered_set<std::pair<std::string, int64_t>, CarLapHash>;
// Lap number -> the earliest lap end (stream ms) of any car's lap of that number.
using LapMap = std::map<int64_t, int64_t>;

// The context handed to the summaries; borrows the input, which outlives it.
struct Ctx {
  const Input& in;
  Deleted deleted;
  int64_t start_ms = 0;

  bool is_deleted(const std::string& n, int64_t lap) const { return deleted.contains({n, lap}); }
  // The driver's laps (exact racing number), stably by lap number.
  std::vector<const laps::Lap*> mine(std::string_view n) const;
  // The fastest of the driver's laps with a time, not deleted and not an in-lap; the earlier on
  // equal times.
  const laps::Lap* best(std::string_view n) const;
};

// True when the lap has a finite lap time: a damaged table's NaN or infinity is no time.
inline bool timed(const laps::Lap& l) { return l.lap_time && std::isfinite(*l.lap_time); }

// to - from in ms as a double: exact for stream times within 2^53, and a damaged table's extreme
// times give a huge number rather than a wrapped one.
inline double span_ms(int64_t from, int64_t to) { return static_cast<double>(to) - static_cast<double>(from); }

// ms as seconds with one decimal: the "e", "from_s" and "to_s" of a recap.
double tenths_s(double ms);
// The text rule for a topic value: missing or null gives "", a text as it is, anything else its
// str() form.
std::string text_of(const json::Value& v);
// The value, or null when absent.
template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

// A summary: its object and its fact sentences in order.
using Summary = std::pair<json::Value, std::vector<std::string>>;

// The parts of a recap that other modules build; the defaults are this engine's own. A test or a
// later module swaps one in.
struct Parts {
  // The qualifying and practice summaries; by default quali_part and practice_part.
  std::function<Result<Summary>(const Ctx&)> qualifying;
  std::function<Result<Summary>(const Ctx&)> practice;
  // The car section: an error, none (no usable car data) or the section; by default
  // recapcar::part.
  std::function<Result<std::optional<json::Value>>(std::string_view key, const Path& root, const laps::Laps&)> car;
};
// The engine's parts.
Parts default_parts();

// The recap object of a cached session under root (the data root, <root>/recaps or a live
// working root); fails with the first read error, "{key}: no laps in its timing" (the key as
// given), or a summary's error. A failing car section costs only "car", with one stderr line.
[[nodiscard]] Result<json::Value> build(std::string_view key, const Path& root);
[[nodiscard]] Result<json::Value> build(std::string_view key, const Path& root, const Parts& parts);
// The car fact of a practice or qualifying recap: of the slow, medium and fast corners, the class
// whose fastest driver's mean beats the next one's by the largest z above 2 (six candidates at
// least; in qualifying only those of the deepest part reached), inserted into "facts" as the
// fourth sentence (the last of fewer) with seven kept at most. Nothing for a race, a section
// without a "drivers" list or no class clear enough.
void car_fact(json::Value& recap, const json::Value& car);

// The instant recap of a session from a live recording: the session's messages (from its
// SessionInfo to the next one naming another session) as topic tables timed from its first stored
// message, in a fresh folder swapped in as <root>/recaps/.live/<key>, then the ordinary build
// there, with "provisional": "recording" appended. Fails with the recording's reader error,
// "{key}: not in the recording {path}", "{key}: the recording hasn't seen the session end"
// (nothing written then), "another recap of {key} is running" while another process or thread
// builds the key, a write error, or the build's error. The derived tables stay in the live folder
// whatever KVT_OUT says.
[[nodiscard]] Result<json::Value> build_from_recording(const Path& recording, std::string_view key, const Path& root);
// The number of "Finished" statuses that end a session of this name: 3 for a qualifying or
// shootout (not a practice), else 1.
int parts_of(std::string_view session_name);

// The session's topics and lap facts; "laps.parquet" only when it is not older than the
// TimingData table, else the lap facts built afresh. Fails with the first read or parse error.
[[nodiscard]] Result<Input> load(std::string_view key, const Path& root);
// The recap object up to and including "facts".
[[nodiscard]] Result<json::Value> compute(const Input& input, const Parts& parts);
// The topic's keyframe when it is truthy, else the deep merge of its cached rows.
[[nodiscard]] Result<json::Value> final_of(std::string_view key, std::string_view topic, const Path& root);

// "practice", "qualifying" or "race" from a session name.
std::string_view kind_of(std::string_view session_name);
// The elements of an array, or an object's values by their keys read as integers (others last,
// stably); empty for anything else.
std::vector<const json::Value*> items(const json::Value& v);
// The race-control patterns of deleted and reinstated lap times, with \d and \w as the Unicode
// classes of the feed's texts. RE2's \b is ASCII only, so the lap number's word boundaries
// ("\bLAP (\d+)\b") are tested around each ON_LAP match by hand.
inline constexpr std::string_view DELETED =
    R"(CAR (\p{Nd}+) \([\p{L}\p{N}_]+\) (?:TIME (\p{Nd}+:\p{Nd}+\.\p{Nd}+) |LAP )(DELETED|REINSTATED))";
inline constexpr std::string_view ON_LAP = R"(LAP (\p{Nd}+))";
// The deleted-lap set of race-control texts over the lap facts.
Deleted deleted_laps(const Timed& messages, const laps::Laps& laps);
// (kind, start, end) of every SC, VSC and RED spell of the status changes, in closing order; a
// spell open at the end closes at max(end, its start).
std::vector<std::tuple<std::string, int64_t, int64_t>> spells(const Timed& changes, int64_t end_ms);
// The first lap whose earliest end is at or after t; the last lap when none is; 0 for none.
int64_t lap_at(const LapMap& lap_map, int64_t t);
// The stint model's degradation of each fitted stint, by (racing number, stint number).
using StintSlopes = std::map<std::pair<std::string, int64_t>, double>;
// The stint model's slopes of a race as the stints table has them: the session's fuel and the
// pace pack's fit over its laps (total_laps as the race distance); empty without a fit.
StintSlopes model_slopes(const Input& in, int64_t total_laps);
// The driver's stint objects with the fuel effect (s per lap) folded into the slope. A stint the
// stint model fitted takes the model's degradation (slopes), so that a stint has one figure in
// the recap, the stints table and the front end; the others their own fuel-corrected trend.
json::Array stints_of(const Ctx& ctx, std::string_view n, double fuel_s_per_lap, const StintSlopes* slopes = nullptr);
// The speed-trap entries.
json::Array traps(const Ctx& ctx);
// The compound lower-cased, "intermediate" as "inters".
std::string compound_word(std::string_view compound);

// The race summary of a race or sprint; never fails.
Summary race_part(const Ctx& ctx, const LapMap& lap_map);
// The qualifying summary of a qualifying or sprint-qualifying session; never fails.
Summary quali_part(const Ctx& ctx);
// A driver at a cut and the driver's time in the part it ends.
struct CutSide {
  std::string n;
  double t;
};
using CutRow = std::pair<std::string, std::optional<double>>;
// Of the rows (racing number, part time) and the number going through: the slowest driver through
// and the fastest driver out, by time (stably, so equal times keep the rows' order); none unless
// 1 <= through < the number of timed rows.
std::optional<std::pair<CutSide, CutSide>> cut(const std::vector<CutRow>& rows, int64_t through);

// The practice summary; never fails.
Summary practice_part(const Ctx& ctx);
// A stint's long run: the laps kept, as (tyre age, lap time) in lap order, with their mean,
// sample deviation and slope of time on tyre age (none when all share one age), unrounded.
struct LongRun {
  std::vector<std::pair<int64_t, double>> laps;
  double mean = 0.0, sd = 0.0;
  std::optional<double> slope;
};
// Of a stint's candidate (tyre age, lap time) pairs: the laps within 3 % of their median, when
// there are five at least; none otherwise.
std::optional<LongRun> long_run(const std::vector<std::pair<int64_t, double>>& candidates);

// (lap, gap to the lap's leader in s, 3 decimals) for each of the driver's laps in the map, by lap.
std::vector<std::pair<int64_t, double>> gaps(const laps::Laps& laps, std::string_view n, const LapMap& lap_map);

// Fact texts. "{44}".
std::string driver_ref(std::string_view n);
// A fact text for a reader: each "{N}" (N a racing number) becomes that driver's "tla" from the
// recap's "drivers" list, or N itself when the list gives no code; other text is kept.
std::string named(std::string_view text, const json::Value& recap);
// "59.123" below a minute, else "1:31.456"; the milliseconds rounded half away from zero.
std::string lap_time_text(double seconds);
// "58:12.034" below an hour, else "1:32:05.100".
std::string race_time_text(double d_ms);
// "0.672 s": three decimals, ties to even on the exact binary value.
std::string seconds_text(double x);
// compound_word with its first letter upper-cased ("Soft", "Inters").
std::string compound_title(std::string_view compound);

}  // namespace kvt::recap
