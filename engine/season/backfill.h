// Backfill: turning past sessions of the archive into cached topics, lap tables and metrics
// tables. Which sessions (a season's index, or what the data root holds already), whether one
// still needs work, the work on one session, a run over many with pauses between downloads,
// and the log file "backfill.jsonl" that the command and the download queue both append to.
// Plain blocking functions; each call owns what it makes, so any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/archive.h"
#include "feed/cache_pull.h"
#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::grid::engine {
class Registry;
}

namespace kvt::backfill {

using Path = std::filesystem::path;

// Seasons before this one are refused: the metrics are built for its rules.
inline constexpr int32_t FIRST_REGULATED_YEAR = 2026;
// The "kvt.schema_version" of metrics tables that count as done.
inline constexpr std::string_view SCHEMA_VERSION = "2.5";
// A log line's error is cut to this many characters (code points).
inline constexpr size_t ERROR_CHARS = 500;

extern const std::vector<std::string> WEEKEND_KINDS;   // Race, Sprint, Qualifying, ...
extern const std::vector<std::string> PRACTICE_KINDS;  // Practice 1, 2 and 3

// One session to process: the archive's session path (normally ending in "/"), the meeting's
// name (may be empty) and the session's name.
struct Todo {
  std::string path;
  std::string meeting;
  std::string session;
  bool operator==(const Todo&) const = default;
};

// A calendar entry: the session's start text as the index writes it, and the session.
using Entry = std::pair<std::string, Todo>;

// Which practice sessions are processed in full (car telemetry and metrics).
struct Telemetry {
  enum class Kind { Off, First, Numbers };
  Kind kind = Kind::Off;
  std::string numbers;  // for Numbers: one character per practice, "12", "123"

  static Telemetry off() { return {}; }
  static Telemetry first() { return {Kind::First, {}}; }
  static Telemetry of(std::string numbers) { return {Kind::Numbers, std::move(numbers)}; }
  // The command line's choice: absent is Off, "1" First, anything else those numbers.
  static Telemetry from_option(const std::optional<std::string>& value);
  bool operator==(const Telemetry&) const = default;
};

// What happened to one session: one line of the log.
struct Outcome {
  std::string path, meeting, session;
  std::string status = "ok";  // "ok", "skipped", "waiting" or "error"
  std::string stage;          // "", "pull", "metrics" or "done"
  double seconds = 0.0;
  int64_t topics_fetched = 0, topics_missing = 0, topics_failed = 0;
  std::optional<int64_t> drivers, laps, model_laps;
  std::optional<bool> telemetry;
  std::optional<std::string> error;
  std::string at;  // UTC, %Y-%m-%dT%H:%M:%SZ
  // The object with the keys path ... at in that order; absent values are null.
  json::Value json() const;
  // The log line: that object with ", " and ": " and \u escapes, and a line end.
  std::string line() const;
  // Status "waiting" for the archive's not-complete error (wrapped or not), else "error", and
  // the error's text cut to ERROR_CHARS.
  void failed(const Error& error);
};

struct Options {
  Telemetry practice_telemetry;
  std::optional<Path> root;           // absent: the data root
  double pause = 0.0;                 // seconds after a session that downloaded something
  const archive::Archive* archive = nullptr;  // borrowed; none is offline: nothing is pulled
  bool force = false;
  // Seams for tests: the graph's registry (none: the process-wide one) and the pause's sleep.
  const grid::engine::Registry* registry = nullptr;
  std::function<void(std::chrono::duration<double>)> sleep;
};

using OnTopic = std::function<void(const cache::TopicResult&)>;
using OnOutcome = std::function<void(const Outcome&)>;

// Success, or "{years before 2026}: metrics are built for the 2026 regulations only".
[[nodiscard]] Result<void> check_years(const std::vector<int32_t>& years);
// The sessions of each year's season index whose name is one of `kinds`, sorted by (start,
// path, meeting, session); the first failing year's error and nothing else.
[[nodiscard]] Result<std::vector<Entry>> index(const archive::Archive& archive, const std::vector<int32_t>& years,
                                               const std::vector<std::string>& kinds);
// check_years, then the index's sessions alone.
[[nodiscard]] Result<std::vector<Todo>> sessions(const archive::Archive& archive, const std::vector<int32_t>& years,
                                                 const std::vector<std::string>& kinds);
// The sessions of those years cached under the root with one of the names, in index order;
// never touches the network. An unreadable SessionInfo keyframe fails the call.
[[nodiscard]] Result<std::vector<Todo>> cached(const std::vector<int32_t>& years, const std::vector<std::string>& kinds,
                                               const std::optional<Path>& root);
// The folders in a folder (links followed), sorted by name; nothing when it cannot be read.
std::vector<Path> sorted_dirs(const Path& folder);
// Whether a practice session gets its telemetry under that choice.
bool wants_telemetry(std::string_view path, const Telemetry& choice);
// Whether the session is processed already; every doubt reads as not done.
bool done(std::string_view path, const std::optional<Path>& root, const Telemetry& choice);

// The session step: pulls (when there is an archive) and runs the graph and saves the tables,
// or for a practice that is not in full writes its lap table. Fills stage, the topic counts,
// drivers, laps, model_laps and telemetry; status, seconds and error are the caller's.
[[nodiscard]] Result<void> session(Outcome& outcome, const Options& options, const OnTopic& on_topic);
// Every Todo in turn, skipping done ones unless forced, a line per session in the log; fails
// only when the log cannot be written (earlier lines stay).
[[nodiscard]] Result<std::vector<Outcome>> run(const std::vector<Todo>& todos, const Options& options,
                                               const OnOutcome& on_outcome);

// The log file: "backfill.jsonl" in the output root of `root`.
Path log_path(const std::optional<Path>& root);
// Appends a line with one write on an O_APPEND descriptor, so lines of two writers never
// interleave; makes the file (0666 before the umask) and its folders when missing.
[[nodiscard]] Result<void> append_line(const Path& file, std::string_view line);

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, size_t n);

}  // namespace kvt::backfill
