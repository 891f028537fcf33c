// What the engine holds on disk, as the API lists it, and the guard on every path a client
// sends: the cached sessions under the data root, the recordings with the session each holds,
// the recordings still being written, and the session-path and clip-path checks. Reads only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"
#include "service/rpc.h"
#include "views/viewer.h"

namespace kvt::service {

using Path = std::filesystem::path;

// The example every refused session path is shown with.
inline constexpr std::string_view SESSION_PATH_EXAMPLE = "2026/2026-10-11_Singapore_Grand_Prix/2026-10-11_Race";

// The session path of a "path" parameter (nullptr when absent), trailing "/" removed; -32602
// "not a session path: ..." for anything that is not a text naming a folder inside the data
// root: empty, beginning with "/", a ".." piece, a NUL or a backslash.
std::expected<std::string, RpcError> session_path(const json::Value* value);
// A team-radio clip path relative to its session folder; -32602 "not a clip path: ..." when it
// is empty, begins with "/", has a ".." piece, a NUL or a backslash.
std::expected<std::string, RpcError> clip_path(std::string_view clip);

// Where a listing reports what it left out: one line, without its line feed.
using Warn = std::function<void(std::string_view line)>;
// Writes the line and a line feed to stderr.
void warn_on_stderr(std::string_view line);

// The cached sessions under `root` as the "sessions" answer, sorted by date then path; `year`
// is the parameter (nullptr or null: every year). A root that does not exist yet lists [];
// another unreadable root fails. A session whose manifest cannot be read or parsed is left out
// with one line to `warn` naming the file, so one damaged file hides no other session; every
// other unreadable folder is skipped.
[[nodiscard]] Result<json::Value> sessions(const Path& root, const json::Value* year, const Warn& warn = warn_on_stderr);

// The ".jsonl" recordings in `dir` as the "recordings" answer, newest first; "growing" is
// judged against `now`. A missing directory gives []; a file whose metadata cannot be read or
// that cannot be opened fails the whole list.
[[nodiscard]] Result<json::Value> recordings(
    const Path& dir, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The ".jsonl" files in `dir` modified less than 30 s before `now` (not in the future), in
// listing order; an unreadable directory or entry contributes nothing.
std::vector<Path> live_sessions(const Path& dir,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Reads a recording's last session record (recorder::last_session in service).
using RecordReader = std::function<Result<json::Value>(const Path&)>;

// The last session record of each recording, read at most once per 300 s: entries are replaced,
// never removed. Threads may share it; the lock is never held while a file is read.
class RecordCache {
 public:
  // The record of `file`: the kept one when it was read less than 300 s before `now`, else
  // read now (a failed read counts as null) and kept with `now`.
  json::Value get(const Path& file, std::chrono::steady_clock::time_point now, const RecordReader& read);

 private:
  std::mutex mu_;
  std::map<Path, std::pair<std::chrono::steady_clock::time_point, json::Value>> entries_;  // guarded by mu_
};

// The process-wide cache behind "multiviewer", created empty on first use.
RecordCache& recorded();

// One live session for the viewer sync: the session key and the session path, if any.
using LiveSession = views::LiveSession;

// The sessions of the live recordings in `dir` (live_sessions order) whose record is there, not
// over and carries an integer "Key".
std::vector<LiveSession> live_list(const Path& dir, RecordCache& cache, const RecordReader& read,
                                   std::chrono::system_clock::time_point wall = std::chrono::system_clock::now(),
                                   std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now());

// The year "season" asks for: absent or null gives the UTC year of `now`; else it must be an
// integer (-32602 "year is a number").
std::expected<int32_t, RpcError> season_year(
    const json::Value* year, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kvt::service
