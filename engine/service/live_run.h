// A client's live run: the run record shared between the server's run map, the run's thread and
// the methods that steer it, what the run has produced so far, the run thread, and the live
// control methods (start, status, pause, speed, metrics, stop and the state readers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "feed/pq.h"
#include "feed/replay_pace.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "service/live_graph.h"
#include "service/rpc.h"
#include "service/run_seam.h"

namespace kvt::service {

class Service;

// What a run has produced; the screens write their part (RunCopies) under the same mutex.
struct RunState : RunCopies {
  LiveTables tables;                                        // latest output tables, graph order
  std::optional<json::Value> waiting;                       // a finished session a follow waits past
  std::vector<std::pair<std::string, std::string>> digests;  // table name -> 24 hex digits
  std::optional<std::string> error;
  std::optional<int64_t> provisional_t;
  int64_t lap = 0;
  int64_t t = 0;
  uint64_t ticks = 0;
  std::optional<std::string_view> ended;  // "end", "stopped" or "error"
  bool final_tick = false;
};

// How a run is set up by live.start.
struct RunSetup {
  uint64_t id = 0;
  uint64_t client = 0;
  std::string source;
  std::string path;
  bool follow = false;
  std::optional<int64_t> skip_to;
  double speed = 0.0;  // 0: as fast as possible
};

// One live run. The flags are shared cells because the pacer holds its own references.
class LiveRun {
 public:
  explicit LiveRun(RunSetup setup);
  // A bare record with that id, running, for tests of the server's routing.
  explicit LiveRun(uint64_t id) : LiveRun(bare(id)) {}
  // A thread still running is let go rather than joined: it holds the run until it ends.
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  const std::string source;
  const replay::SharedSpeed speed;
  const replay::SharedFlag paused;
  const replay::SharedFlag stop;
  const std::shared_ptr<std::atomic<bool>> running;
  RunState state;  // guarded by state.mu
  const uint64_t id;
  const uint64_t client;
  const bool follow;
  const std::optional<int64_t> skip_to;

  // A copy of the run's session path.
  std::string path() const;
  void set_path(std::string path);
  // The run as the screens see it.
  RunInfo info() const { return RunInfo{id, path()}; }
  // The status object (path first, then the state).
  json::Value status() const;
  // Sets stop; the run's threads and the pacer poll it.
  void request_stop() { stop->store(true, std::memory_order_release); }
  bool is_running() const { return running->load(std::memory_order_acquire); }
  // Waits while running, at most `limit` (slept in 20 ms looks); joins the thread when it ended.
  // True when the run has ended.
  bool join(std::chrono::milliseconds limit);
  // Hands the started thread to the run.
  void set_thread(std::thread t);

 private:
  static RunSetup bare(uint64_t id) {
    RunSetup s;
    s.id = id;
    return s;
  }
  mutable std::mutex path_mu_;
  std::string path_;  // guarded by path_mu_
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;  // guarded by thread_mu_
};

// Truthiness of a JSON value: absent or null false, a bool itself, a number not 0, a string,
// array or object not empty.
bool truthy(const json::Value* v);

// The live methods; each acts on the run of `client`.
Reply live_start(Service& svc, uint64_t client, const Params& params);
json::Value live_status(Service& svc, uint64_t client);
Reply live_pause(Service& svc, uint64_t client, const Params& params);
Reply live_speed(Service& svc, uint64_t client, const Params& params);
Reply live_metrics(Service& svc, uint64_t client, const Params& params);
Reply live_drivers(Service& svc, uint64_t client);
Reply live_timing(Service& svc, uint64_t client);
Reply live_laps(Service& svc, uint64_t client);
Reply live_control(Service& svc, uint64_t client);
Reply live_stop(Service& svc, uint64_t client);

// The body of a run thread: replays the run's source into its screen and graph.
[[nodiscard]] Result<void> run_live(Service& svc, LiveRun& run, const std::optional<std::filesystem::path>& root);
// The body of a run thread that follows a growing recording: a reader on this thread and the
// graph on a thread "kvt-live-grid", joined by a queue.
[[nodiscard]] Result<void> run_follow(Service& svc, LiveRun& run, const std::optional<std::filesystem::path>& root);
// Stores a tick's results in the run state and emits "metrics_updated".
[[nodiscard]] Result<void> tick(Service& svc, LiveRun& run, LiveGraph& graph, const GraphTick& t);
// The same for a graph of the session `path`: a followed run's graph can be a session behind the run.
[[nodiscard]] Result<void> tick(Service& svc, LiveRun& run, LiveGraph& graph, const GraphTick& t, const std::string& path);
// Ends the graph and reports its final tick.
[[nodiscard]] Result<void> close(Service& svc, LiveRun& run, LiveGraph& graph);
// The same for a graph of the session `path`.
[[nodiscard]] Result<void> close(Service& svc, LiveRun& run, LiveGraph& graph, const std::string& path);
// Notes a recording line that a run skips, on stderr: "[live] skipped rec.jsonl:5: ...". The
// error (kind BadLine) names the file and the line.
void skipped_line(const Error& e);
// The first 24 hex digits of the SHA-256 of a table's cache encoding.
std::string table_digest(const pq::Table& table);

}  // namespace kvt::service
