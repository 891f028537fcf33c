// What a live run needs of the incremental analysis graph of its session: feed it each message,
// tick it, close it, and evaluate its output tables. The graph engine's live graph is adapted to
// this interface where the server is set up; tests give the run a small stand-in of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed/pq.h"
#include "feed/replay_pace.h"
#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "numerics/error.h"
#include "tables/laps.h"

namespace kvt::service {

// One tick report of the graph.
struct GraphTick {
  std::optional<int64_t> lap;
  int64_t clock = 0;                                  // ms of feed time
  std::vector<std::string> changed;                   // nodes whose value changed, in order
  std::vector<std::pair<std::string, std::string>> errors;  // node name -> error text, in order
  double elapsed = 0.0;                               // seconds spent
  bool final = false;
  bool provisional = false;
};

// The output tables by level name, in the graph's order.
using LiveTables = std::vector<std::pair<std::string, pq::Table>>;

// The incremental graph of one session, owned by the run's thread.
class LiveGraph {
 public:
  virtual ~LiveGraph() = default;
  // While quiet, a new highest completed lap marks a tick pending instead of running it.
  virtual void set_quiet(bool quiet) = 0;
  virtual bool quiet() const = 0;
  virtual bool pending() const = 0;
  virtual void set_pending(bool pending) = 0;
  // Applies one message; a tick when it raised the highest completed lap and the graph is not quiet.
  virtual Result<std::optional<GraphTick>> feed(const replay::Delta& delta) = 0;
  // Re-runs the nodes that are due (all with `force`).
  virtual Result<GraphTick> tick(bool force) = 0;
  // A forced tick marked provisional (a followed practice or qualifying between laps).
  virtual Result<GraphTick> provisional() = 0;
  // The highest lap number any car has completed.
  virtual int64_t max_lap() const = 0;
  // Closes the lap builder, runs a last forced tick marked final and removes the working folder.
  virtual Result<GraphTick> close() = 0;
  // The "tables" node evaluated over the graph's working folder and current values.
  virtual Result<LiveTables> tables() = 0;
  // The laps the latest feed (or close) finished.
  virtual const std::vector<laps::Lap>& fresh() const = 0;
  // The merged topic state.
  virtual const replay::State& state() const = 0;
};

// Makes the graph of a run: (session path, data root).
using MakeGraph =
    std::function<Result<std::unique_ptr<LiveGraph>>(const std::string& path, const std::optional<std::filesystem::path>& root)>;
// Opens a run's replay source: (source text, data root).
using MakeSource =
    std::function<Result<replay::Deltas>(const std::string& source, const std::optional<std::filesystem::path>& root)>;

// What a followed run's queue from the reader to the graph thread has held at most (measured
// only when a benchmark or test asks for it: the byte figure walks every queued message). Only the
// reader writes; atomic so that another thread may watch the queue fill while the run goes on.
struct FollowQueueStats {
  std::atomic<size_t> peak_items{0};
  std::atomic<size_t> peak_bytes{0};  // the queued messages' topics and JSON values, estimated
};

// How the server's live runs get their source and their graph. An unset graph maker ends every
// replay with an error saying the live analysis graph is not there.
struct LiveParts {
  MakeSource source = [](const std::string& s, const std::optional<std::filesystem::path>& root) {
    return replay::source(s, root);
  };
  MakeGraph graph;
  // The clock a followed recording polls on (null: the system clock); tests give a fake one.
  replay::Clock* follow_clock = nullptr;
  // Where a followed run reports its queue's peaks (null: not measured); written by the reader.
  FollowQueueStats* follow_stats = nullptr;
  // How long live.stop waits for the run to end before it answers with the run still going.
  std::chrono::milliseconds stop_join{30000};
};

}  // namespace kvt::service
