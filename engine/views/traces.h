// Lap traces: up to four laps of one session resampled every 5 m, their distance axes aligned
// to the session's outline, and the traces cache: ".traces" in the recordings folder, where a
// detached thread turns a live recording into a small session cache of its own tables. Any
// thread may call these; at most one build per session path runs in a process at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/replay_source.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "views/outline.h"
#include "views/refusal.h"

namespace kvt::views {

using Path = std::filesystem::path;

// Opens a recording's lines for a traces build, with the texts of the topics in `keep`.
using OpenTexts = std::function<Result<replay::Texts>(const Path& recording, std::vector<std::string> keep)>;

// Where the views find their data. Borrowed by each call; the functions are called from the
// request's thread and from the views' detached threads, so they must be safe to share.
struct Where {
  std::optional<Path> root;  // the data root; absent: cache::data_root()
  Path recordings;           // the live recordings' folder (holds ".traces")
  // The recordings list of a folder: objects with "file" and "session", newest first.
  std::function<Result<json::Value>(const Path& dir)> list_recordings;
  // How a traces build reads its recording; absent: replay::recording_texts.
  OpenTexts open_recording = {};
};

// The reference lap as a closed polyline: the outline points whose x, y and lap fraction are
// numbers. Segment i joins point i to point (i + 1) mod n; the closing one ends at fraction 1.
struct Ring {
  std::vector<double> x, y, frac;
  static Ring of(const Outline& outline);
  size_t size() const { return x.size(); }
  // The nearest segment to (px, py) and the lap fraction there; with a hint only the 41
  // segments around it are searched. (0, 0.0) on an empty ring.
  std::pair<size_t, double> locate(std::optional<size_t> hint, double px, double py) const;
};

// One requested lap: the car number as text and the lap, or none for its fastest clean lap.
struct Asked {
  std::string driver;
  std::optional<int64_t> lap;
};

// The "drivers" and "laps" parameters (nullptr when absent): 1 to 4 cars, and null or one lap
// per car; -32602 with the parameter's own text otherwise.
std::expected<std::vector<Asked>, Refusal> asked(const json::Value* drivers, const json::Value* laps);

// The `telemetry` answer for session path `path` (already checked, no trailing "/"): the
// session's own tables, else its recap copy, else its live traces (which may start a build).
Answer telemetry(const Where& where, std::string_view path, const std::vector<Asked>& laps);

// {"path", "step": 5.0, "laps": [...]} from the laps and telemetry tables in `dir`; -32004 for
// a car without a timed lap or with under 8 usable samples, -32000 for an unreadable table.
Answer traces(const Path& dir, std::string_view path, const std::vector<Asked>& laps);

// The folder holding the live traces of `path`, when its recording is in the list: served
// when fresh, or stale for under 5 s (quick) or 60 s; a build is started when they are older
// or absent. None when there is no recording or no build yet; -32000 when the list or the
// recording's time cannot be read. While this process builds them, the answer comes from the
// build's own recording without the list (which reads every recording through).
std::expected<std::optional<Path>, Refusal> live_traces(const Where& where, std::string_view path, bool quick);

// The traces cache root: ".traces" in the recordings folder.
Path live_root(const Where& where);

// Whether a thread of this process builds the traces of `path` now.
bool building(std::string_view path);

// The build thread's body, run in the calling thread: the recording's kept topics and the
// session's laps and telemetry tables into the traces cache under `live_root`, swapped in
// whole. Skipped silently when another process holds the session's lock; failures are one
// "[traces] " line on stderr. Removes `path` from the building set at the end.
void build_traces(const Path& live_root, const std::string& path, const Path& recording, const OpenTexts& open = {});

}  // namespace kvt::views
