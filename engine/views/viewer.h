// Viewer sync: the playback state of the separate F1 viewer running on this machine, asked over
// its local GraphQL endpoint on every call, with each player's session mapped to an archive
// session path and, without a live-timing clock, a clock derived from a replay player. Always a
// result object, never an error. Any thread may call these; the two process-wide caches
// (season indexes, video starts) are locked only to look up or store, never across a request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numerics/json.h"

namespace kvt::views {

// One session being recorded now: its key and its session path, if any.
using LiveSession = std::pair<int64_t, std::optional<std::string>>;
// The two seasons every session-key lookup tries, in order: [Y, Y - 1].
using Years = std::array<int32_t, 2>;
// (session start on the players' time line in s, the moment the session started in epoch ms).
using VideoStart = std::pair<double, int64_t>;

// The viewer's endpoint: plain HTTP on the loopback port it always uses.
inline constexpr std::string_view VIEWER_URL = "http://127.0.0.1:10101/api/graphql";
// The viewer's answer is read up to this size; a longer body counts as no answer.
inline constexpr size_t MAX_ANSWER_BYTES = 8u << 20;

struct ViewerOptions {
  // Where the GraphQL posts go; unit tests point it at a server of their own.
  std::string endpoint = std::string(VIEWER_URL);
  // Each post's whole deadline, connect included: short, since the front end polls the method.
  // Tests of large answers widen it so that only the size decides.
  std::chrono::milliseconds timeout{400};
  // The current time; null: the setting KVT_VIEWER_NOW (epoch ms, for tests of the whole
  // engine) when set, else the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The `multiviewer` result for the sessions being recorded: {"running": false} when the viewer
// does not answer, else "running", "version", "clock", "players" and "read".
json::Value multiviewer(const std::vector<LiveSession>& live, const ViewerOptions& options = {});

// A session key from a JSON value: an integer that fits 64 bits, or a text of an optional sign
// and decimal digits that fits; none for anything else (floats, a lone sign, overflow, null).
std::optional<int64_t> key_of(const json::Value* v);

// A copy of the first session whose "Key" is `key` (with a text "Path") in the archive's season
// index of the first of `years` that lists it; none when no year does, nobody is signed in or
// the archive cannot be reached. Season indexes are kept for the process's life; one that lacks
// the key is fetched again.
std::optional<json::Value> keyed_session(int64_t key, const Years& years);
// keyed_session's "Path" without its trailing "/".
std::optional<std::string> keyed_path(int64_t key, const Years& years);

// Whether an archive session runs at `now`: from its "StartDate" to two hours after its
// "EndDate" (both local, moved to UTC by "GmtOffset"); false when any of them does not read.
bool running_at(const json::Value& session, std::chrono::system_clock::time_point now);

// The video start of session `session` of meeting `meeting`: from the meetings API
// (KVT_MEETINGS_URL; unset: none, asked nothing) and the archive's first "Started" status no more
// than 3 h before the scheduled start. Computed at most once per session key per process; a
// failure is kept as none.
std::optional<VideoStart> video_start(int64_t meeting, int64_t session, const Years& years);

}  // namespace kvt::views
