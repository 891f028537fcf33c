// The live analysis graph of one session: takes every topic message, keeps the merged state and
// the streaming lap, event and telemetry builders, and re-evaluates the due nodes in ticks (a
// new highest completed lap, a provisional refresh, the close). Nodes that read session files
// get a private mirror of the session folder rebuilt from the messages. One thread, no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feed/replay_sessions.h"
#include "feed/replay_state.h"
#include "graph/ctx.h"
#include "graph/node.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/events.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "tables/telemetry_segmenter.h"

namespace kvt::grid::live {

using Path = std::filesystem::path;

// What has been fed so far.
struct Inputs {
  laps::Builder laps;
  replay::State state;
  telemetry::Samples samples;
  events::Builder events;
  std::vector<int64_t> offsets;  // Heartbeat offsets, µs, in arrival order
  // Every message per topic (first-seen order) as its topic-table row (time, index from 0,
  // compact JSON), kept only when a node reads session files; the mirror writes them as they are.
  std::optional<std::vector<std::pair<std::string, std::vector<pq::TopicRow>>>> messages;
  uint64_t in_laps = 0;
  double feed_seconds = 0.0;
  bool closed = false;

  // "{topic}={count}" per topic (":closed=True/False" for the closed flag), joined with ",".
  std::string version(const std::vector<std::string_view>& topics) const;
  // Per kept topic, in order, its rows (time, index from 0, JSON text) in arrival order.
  std::vector<std::pair<std::string, std::vector<pq::TopicRow>>> materialize() const;
};

// The report of one tick.
struct Tick {
  std::optional<int64_t> lap;  // none for the closing tick
  int64_t clock_ms = 0;
  std::vector<std::string> ran;
  std::vector<std::string> changed;
  std::vector<std::string> kept;
  std::vector<std::string> deferred;
  std::vector<std::pair<std::string, std::string>> errors;  // in order
  std::vector<std::pair<std::string, double>> seconds;      // in order
  double feed_s = 0.0;
  double elapsed_s = 0.0;
  bool final = false;
  bool provisional = false;
};

// The topics a live source draws on, or none for a node without one.
std::optional<std::vector<std::string_view>> topics_of(std::string_view node);
// The value with every merged array (objects keyed "0".."n-1") restored to an array.
json::Value canonical(const json::Value& v);
// Links the meeting's other cached sessions beside the session's folder under destination; does
// nothing unless the trimmed path has exactly two "/" and the meeting folder exists.
[[nodiscard]] Result<void> link_weekend(std::string_view path, const std::optional<Path>& root, const Path& destination);
// The session path without leading and trailing "/", or the refusal when it could leave a root.
[[nodiscard]] Result<std::string> trimmed_path(std::string_view path);
// A fresh private folder "{prefix}XXXXXX" (mode 0700) inside parent, made by mkdtemp.
[[nodiscard]] Result<Path> private_folder(const Path& parent, std::string_view prefix);

class Live {
 public:
  // A live graph over the targets (none: {"tables"}); fails with the dependency order's error
  // or a path that could leave the root. A node of the order the registry lacks throws Panic.
  [[nodiscard]] static Result<Live> make(std::string_view path, std::optional<std::vector<std::string>> targets = {},
                                         engine::Params params = {}, std::optional<Path> work_base = {},
                                         std::optional<Path> root = {}, const engine::Registry* registry = nullptr);
  Live(Live&& other) noexcept;
  Live& operator=(Live&& other) noexcept;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  // Removes the work folder when close never did.
  ~Live();

  // Takes one message; a tick when it completed a new highest lap and defer is not set. A
  // SessionInfo naming another session than the one fed so far starts the graph afresh (the
  // caller, which owns the clock, may count the new session's times from that message).
  [[nodiscard]] Result<std::optional<Tick>> feed(const replay::Delta& delta);
  // Re-evaluates the due nodes (all with final); fails only on the work folder.
  [[nodiscard]] Result<Tick> tick(bool final);
  // A forced tick marked provisional, carrying max_lap.
  [[nodiscard]] Result<Tick> provisional();
  // Closes the lap builder, makes the final tick and removes the work folder.
  [[nodiscard]] Result<Tick> close();

  // The work folder while it exists.
  const std::optional<Path>& work() const { return work_; }
  const engine::Registry& registry() const { return *registry_; }

  Inputs inputs;
  std::string path;  // as given
  std::vector<std::string> order;
  std::vector<std::string> file_nodes;
  std::vector<laps::Lap> completed;
  std::vector<Tick> ticks;
  engine::Values values;
  // A node's memo key: its code, the parameters and its inputs' versions (a source's: its topics'
  // message counts), so a tick never hashes an input's whole value.
  std::unordered_map<std::string, std::string> keys;
  // The version of each node's value or error, taken from one counter: it moves only when the
  // value's digest or the error changed, and for the telemetry source whenever its topics moved
  // (a table that grows with every car-data message is not hashed).
  std::unordered_map<std::string, uint64_t> versions;
  std::unordered_map<std::string, std::string> digests;
  std::unordered_map<std::string, uint64_t> stint_marks;
  std::unordered_map<std::string, std::string> code_hashes;
  std::unordered_map<std::string, std::set<std::string>> ancestors;
  engine::Params params;
  std::map<std::string, std::string> errors;
  int64_t max_lap = 0;
  double feed_seconds_at_tick = 0.0;
  bool defer = false;    // a new lap sets pending instead of ticking (the player's "quiet")
  bool pending = false;  // set by feed, cleared by the caller

 private:
  Live() = default;
  [[nodiscard]] Result<void> prepare_work();
  // Forgets everything fed and evaluated (the tick reports stay): another session has begun.
  void restart();
  Result<engine::Value> source(const std::string& node, const engine::Ctx& ctx);
  void drop_work();

  const engine::Registry* registry_ = nullptr;
  std::string trimmed_;
  std::optional<Path> work_base_;
  std::optional<Path> root_;
  std::optional<Path> work_;
  replay::SessionChange sessions_;
  uint64_t version_clock_ = 0;
  // The telemetry source's segmentation, extended tick by tick.
  telemetry::Segmenter segmenter_;
  std::unordered_map<std::string, engine::Scratch> scratch_;  // by node
  std::unordered_map<std::string, std::string> source_marks_;  // the topics' version at a source's last run
};

}  // namespace kvt::grid::live
