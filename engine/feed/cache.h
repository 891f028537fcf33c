// The on-disk session cache: where the data root, session and output directories lie, atomic
// file replacement, the manifest and keyframes, reading cached topics back, listing cached
// sessions, and the time helpers the cache's users share. Keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/pq.h"
#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::cache {

using Path = std::filesystem::path;

// KVT_DATA when set (as given, even empty), else "data".
Path data_root();
// root (or the data root) joined with the session path stripped of leading and trailing "/".
Path session_dir(std::string_view session_path, const std::optional<Path>& root = std::nullopt);
// The session directory joined with KVT_OUT when that is set and not empty; an absolute
// KVT_OUT is a root under which the session path (without outer "/") is joined.
Path out_dir(std::string_view session_path, const std::optional<Path>& root = std::nullopt);
// The root joined with KVT_OUT when that is set and not empty.
Path out_root(const std::optional<Path>& root = std::nullopt);
// While alive, out_dir and out_root on this thread use `out` as the output root (the session
// path joined under it) and ignore KVT_OUT: a private run keeps its derived tables to itself.
class ScopedOutRoot {
 public:
  explicit ScopedOutRoot(Path out);
  ~ScopedOutRoot();
  ScopedOutRoot(const ScopedOutRoot&) = delete;
  ScopedOutRoot& operator=(const ScopedOutRoot&) = delete;

 private:
  std::optional<Path> previous_;
};
// The topic's table: the topic without ".z" plus ".parquet" in the session directory.
Path topic_file(std::string_view session_path, std::string_view topic, const std::optional<Path>& root = std::nullopt);
// The topic name without one trailing ".z".
std::string_view plain_topic(std::string_view topic);

// A temporary name beside target unique to this writer: target.<pid>.<counter>.tmp.
Path temp_path(const Path& target);
// Writes `bytes` to this writer's own temporary file (temp_path, created exclusively with
// `mode` less the umask), syncs it, renames it over target in one step and syncs the folder, so
// that after a power cut target holds either the old bytes or the new ones, never an empty or
// short file; the temporary file is removed on failure.
[[nodiscard]] Result<void> write_atomic(const Path& target, std::string_view bytes, unsigned mode = 0666);
// The same for a writer that streams: `fill` writes the whole content to the open temporary
// file (its descriptor) and returns an error to give up.
[[nodiscard]] Result<void> write_atomic(const Path& target, const std::function<Result<void>(int fd)>& fill,
                                        unsigned mode = 0666);
// Removes the temporary files of temp_path's form in `folder` that a writer killed before its
// rename left behind: those whose pid is not alive, or whose pid now names a process started
// after the file was last written. A live writer's file stays. Returns how many went; never
// fails (a file that cannot be looked at or removed stays). write_atomic does this once per
// folder per process before its first write there.
size_t sweep_temporaries(const Path& folder);
// Syncs a folder, so that a rename or a new entry in it survives a power cut.
[[nodiscard]] Result<void> sync_folder(const Path& folder);
// Tests only: called with each file (by its temporary name) and each folder as it is synced.
void set_sync_observer(std::function<void(const Path& synced, bool folder)> observer);

// The session directory's "manifest.json" parsed; an empty object when there is none. A file
// that does not read or parse fails naming it.
[[nodiscard]] Result<json::Value> read_manifest(const Path& session_dir);
// The cached keyframe of a topic; absent when its file is not there.
[[nodiscard]] Result<std::optional<json::Value>> read_keyframe(std::string_view session_path, std::string_view topic,
                                                               const std::optional<Path>& root = std::nullopt);

// One row of a cached topic table: stream time in ms, position in the archived stream, JSON text.
using TopicRow = pq::TopicRow;
// The rows of a cached topic table in file order; absent when the table is not there.
[[nodiscard]] Result<std::optional<std::vector<TopicRow>>> read_topic(std::string_view session_path, std::string_view topic,
                                                                      const std::optional<Path>& root = std::nullopt);
// The message of the row at `index` (0 the first) of a cached topic's table; a text that does not
// parse fails naming the file and the row, counted from 1 ("…/TimingData.parquet: row 12: …").
[[nodiscard]] Result<json::Value> row_message(std::string_view session_path, std::string_view topic, size_t index,
                                              const TopicRow& row, const std::optional<Path>& root = std::nullopt);
// The row error's place: "{file}: row {index + 1}".
std::string row_place(const Path& file, size_t index);
// The cached topic's messages as (t, value) in file order; empty when the table is not there.
[[nodiscard]] Result<std::vector<std::pair<int64_t, json::Value>>> read_messages(
    std::string_view session_path, std::string_view topic, const std::optional<Path>& root = std::nullopt);

// Every "manifest.json" under root (links followed, each folder once), parsed, in path order.
[[nodiscard]] Result<std::vector<json::Value>> cached_sessions(const std::optional<Path>& root = std::nullopt);
// True when the cached copy is marked stale or the archive's own keyframes (ArchiveStatus, else
// SessionInfo) give a status other than "Complete". Keyframes the pull derived from the streams
// say nothing of the archive: a copy without keyframe files (no status at all) is complete.
bool incomplete(std::string_view session_path, const std::optional<Path>& root = std::nullopt);
// True when the manifest's entry for the topic (".z" or not) marks its keyframe as derived
// from the stream rather than written by the archive.
bool derived_keyframe(const json::Value& manifest, std::string_view topic);

// The scheduled start in UTC epoch ms from a SessionInfo value's StartDate and GmtOffset.
std::optional<int64_t> start_ms(const json::Value& session_info);
// Milliseconds of a stream time text ("00:01:02.345", "1.02:03:04.567").
[[nodiscard]] Result<int64_t> offset_ms(std::string_view time_text);
// The current UTC time as "2025-03-09T14:05:07Z".
std::string utc_stamp();

}  // namespace kvt::cache

namespace kvt::cache {

// True when a session path from outside could leave the data root: a ".." segment, a NUL or
// a backslash. Every entry point that takes a session path checks this before using it.
bool escapes_root(std::string_view session_path);

// True for a session path of the archive's form "year/meeting/session" (trailing "/" allowed):
// three plain pieces, four digits first, nothing that leaves the data root.
bool session_path_form(std::string_view path);

// True when a feed name from the archive may become a file name: one plain, non-hidden
// path component without separators or control characters.
bool safe_topic_name(std::string_view topic);

}  // namespace kvt::cache
