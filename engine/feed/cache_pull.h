// Bringing one archived session into the session cache: checks, the cut of a long lead-in,
// up to four download workers, one topic table and keyframe per topic, and the manifest.
// Results reach the caller's callback on the caller's thread, in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/archive.h"
#include "feed/cache.h"

namespace kvt::cache {

struct TopicResult {
  std::string topic;                  // as in the session index, ".z" included
  std::optional<std::string> detail;  // why, for "missing" and "error"
  std::string status;                 // "ok", "missing", "error" or "cached"
  int64_t rows = 0;
  uint64_t bytes = 0;
  double seconds = 0.0;  // wall time, rounded to 2 decimals
  // The archive had no keyframe for the topic: it was made from the stream's final merged state.
  bool derived_keyframe = false;
  // Messages left out because they did not decode or validate (not UTF-8, not JSON, a damaged
  // ".z" payload, a time that is no offset); each costs itself only. The first SKIPS_NAMED of
  // them as "{time}: {reason}", in stream order.
  int64_t skipped = 0;
  std::vector<std::string> skips = {};
  bool operator==(const TopicResult&) const = default;
};

// How many skipped messages a topic's result names; the rest are only counted.
inline constexpr size_t SKIPS_NAMED = 5;

// Messages before `from_ms` are dropped; later ones move back by `shift_ms`.
struct Cut {
  int64_t from_ms;
  int64_t shift_ms;
  bool operator==(const Cut&) const = default;
};

struct PullOptions {
  std::optional<Path> root;         // default: the data root
  std::vector<std::string> topics;  // empty: every feed of the session
  std::vector<std::string> exclude;
  bool force = false;  // fetch topics again that are already cached
  size_t workers = 4;  // download threads, 1 to 4 (benchmarks compare one against four)
};

using OnResult = std::function<void(const TopicResult&)>;

// The session path a pull works on: trimmed of outer white space, with one trailing "/"; "not
// an archive path: {quoted}" when it is empty, not UTF-8, holds a space or could leave the root.
[[nodiscard]] Result<std::string> pull_path(std::string_view session_path);

// Pulls a session; every topic's result goes to on_result (cached ones first, in name order,
// then fetched ones in job order). Returns all results sorted by topic name.
[[nodiscard]] Result<std::vector<TopicResult>> pull(const archive::Archive& archive, std::string_view session_path,
                                                    const PullOptions& opts, const OnResult& on_result);

// Downloads one topic into the session directory; every failure is folded into the result.
TopicResult fetch_topic(const archive::Archive& archive, const std::string& session_path, const std::string& topic,
                        const json::Value& feed, const Path& session_dir, const std::optional<Cut>& cut);

// A merged topic value as a keyframe holds it: every merged array (an object keyed "0".."n-1",
// or an array) restored to an array, recursively; {} and [] stay as they are.
json::Value canonical(const json::Value& v);

// The cut for a session whose heartbeat stream starts more than three hours before its start.
[[nodiscard]] Result<std::optional<Cut>> compute_cut(const archive::Archive& archive, const std::string& session_path);

}  // namespace kvt::cache
