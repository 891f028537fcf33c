// The track map: a session's circuit outline from the first source that has one (the session
// and its weekend, its live traces, the built-in catalogue or the circuit's official layout, by
// the given circuit key or the session's own, the same meeting in earlier seasons)
// with the circuit's corners and the session's lap and part starts; else it asks the
// application service for a download on a detached thread. Any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"
#include "views/refusal.h"
#include "views/traces.h"

namespace kvt::appsvc {
class App;
}

namespace kvt::views {

// The application service's download side as the track map uses it. Shared with the detached
// download thread, so each function must be safe to call from any thread.
struct Puller {
  // Queues an earlier session of the same weekend; its path, or none.
  std::function<Result<std::optional<std::string>>(std::string_view path)> circuit;
  // Queues a session of the same meeting or circuit key from an earlier season; its path, or none.
  std::function<Result<std::optional<std::string>>(std::string_view path, std::optional<int64_t> key)> earlier;
  // Whether a session is queued or being downloaded.
  std::function<bool(std::string_view path)> pulling;
  // The application service's own, sharing it with the download thread.
  static Puller of(std::shared_ptr<appsvc::App> app);
};

// The `track` answer for the checked session path `path` and the optional circuit key (absent:
// the key the session's cached SessionInfo names).
Answer track(const Where& where, const Puller& puller, std::string_view path, std::optional<int64_t> circuit);

// The "laps" ([lap, start ms] of the best-placed car, by lap) and "parts" ([part, clock start
// ms]) lists of `path`; -32000 when its laps.parquet exists but cannot be read.
std::expected<std::pair<json::Value, json::Value>, Refusal> session_marks(const Where& where, std::string_view path);

// The corners in "metrics/corners.parquet" of a session's table folder, in file order: [] when
// the file is absent; -32000 when it cannot be read or lacks one of its seven columns.
std::expected<json::Value, Refusal> corners_of(const Path& dir);

// The same meeting's session paths in earlier seasons under the data root, newest season
// first, qualifying sessions first within a meeting.
std::vector<std::string> earlier_seasons(const Where& where, std::string_view path);

// One part change: (stream ms, part).
using PartChange = std::pair<int64_t, int64_t>;
// When the session clock started running for each part: [part, ms] pairs, from the part
// changes and the ExtrapolatedClock messages (stream ms, data), both in stream order.
json::Value clock_starts(const std::vector<PartChange>& parts, const std::vector<std::pair<int64_t, json::Value>>& clock);

}  // namespace kvt::views
