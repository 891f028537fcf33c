// Following a recording that the recorder is still writing: the reader on the run thread keeps
// the screen and sends the screen events; the graph thread "kvt-live-grid" runs the analysis
// graph of each session and sends the lap and metrics events. A queue joins them, bounded only
// while the reader catches up on what the file already held.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include "feed/recorder.h"
#include "graph/run.h"
#include "service/car_data.h"
#include "service/lap_events.h"
#include "service/live_run.h"
#include "service/screen.h"
#include "service/service.h"
#include "service/timing_json.h"

namespace kvt::service {

// The item of the queue from the reader to the graph thread.
namespace work {
struct Session {
  std::string path;
  bool quiet = false;
  bool race = false;
};
struct Message {
  replay::Delta delta;
};
struct Laps {};
struct CaughtUp {};
struct End {};
}  // namespace work
using Work = std::variant<work::Session, work::Message, work::Laps, work::CaughtUp, work::End>;

namespace {

constexpr double IDLE_LIMIT_S = 21600.0;
constexpr double POLL_S = 0.25;
constexpr int64_t RECENT_MS = 2000;
constexpr int64_t PROVISIONAL_MS = 300000;
const char* const GRID_STOPPED = "the live Grid stopped";
// The most items queued for the graph while catching up (about 10 MB of feed messages).
constexpr size_t CATCH_UP_ITEMS = 4096;

// Whether a SessionInfo delta names a session other than `path`.
bool names_another(const json::Value& info, const std::string& path) {
  auto p = recorder::session_path(info);
  return p && *p != path;
}

// The memory a JSON value holds, roughly: its nodes and its texts.
size_t approx_bytes(const json::Value& v) {
  size_t n = sizeof(json::Value);
  if (v.is_str()) {
    n += v.as_str().size();
  } else if (v.is_arr()) {
    for (const json::Value& x : v.as_arr()) n += approx_bytes(x);
  } else if (v.is_obj()) {
    for (const auto& [k, x] : v.as_obj()) n += k.size() + approx_bytes(x);
  }
  return n;
}

size_t approx_bytes(const Work& w) {
  if (auto* m = std::get_if<work::Message>(&w)) return sizeof(Work) + m->delta.topic.size() + approx_bytes(m->delta.data);
  return sizeof(Work);
}

// One sender, one receiver. Live sends never block; a send while catching up waits while
// CATCH_UP_ITEMS are queued, so that a long backlog is not held in memory all at once (the
// graph is quiet then and no screen event waits behind it). Either side going away is seen by
// the other.
class WorkQueue {
 public:
  explicit WorkQueue(FollowQueueStats* stats) : stats_(stats) {}

  // False when the receiver has gone. `catching_up`: wait for room first.
  bool send(Work w, bool catching_up = false) {
    const size_t bytes = stats_ ? approx_bytes(w) : 0;
    std::unique_lock lock(mu_);
    // Once full, wait until half has drained, so that the two threads do not take turns per item.
    // Once full, wait until half has drained, so that the two threads do not take turns per
    // item. A stopped run's graph thread drains without working, so a stop is not held up.
    if (catching_up && items_.size() >= CATCH_UP_ITEMS)
      room_.wait(lock, [&] { return receiver_gone_ || items_.size() <= CATCH_UP_ITEMS / 2; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(w));
    if (stats_) {
      bytes_.push_back(bytes);
      queued_bytes_ += bytes;
      stats_->peak_items.store(std::max(stats_->peak_items.load(std::memory_order_relaxed), items_.size()),
                               std::memory_order_relaxed);
      stats_->peak_bytes.store(std::max(stats_->peak_bytes.load(std::memory_order_relaxed), queued_bytes_),
                               std::memory_order_relaxed);
    }
    cv_.notify_one();
    return true;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    cv_.notify_one();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
    bytes_.clear();
    room_.notify_one();
  }
  // The next item, waiting for it; none when the sender has gone and the queue is empty.
  std::optional<Work> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || sender_gone_; });
    if (items_.empty()) return std::nullopt;
    Work w = std::move(items_.front());
    items_.pop_front();
    if (items_.size() == CATCH_UP_ITEMS / 2) room_.notify_one();
    if (stats_) {
      queued_bytes_ -= bytes_.front();
      bytes_.pop_front();
    }
    return w;
  }

 private:
  FollowQueueStats* const stats_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::deque<Work> items_;
  std::deque<size_t> bytes_;  // per queued item, when measured
  size_t queued_bytes_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

Emit emitter(Service& svc) {
  return [&svc](std::string_view name, json::Value params) { svc.emit(name, params); };
}

bool stopped(const LiveRun& run) { return run.stop->load(std::memory_order_acquire); }

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_obj() ? v.as_obj().find(key) : nullptr;
}

bool text_is(const json::Value* v, std::string_view s) { return v && v->is_str() && v->as_str() == s; }

class Reader {
 public:
  Reader(Service& svc, LiveRun& run, WorkQueue& queue) : svc_(svc), run_(run), queue_(queue), emit_(emitter(svc)) {}

  Result<void> read() {
    auto tail = replay::follow(run_.source, run_.stop, IDLE_LIMIT_S, POLL_S,
                               svc_.live.follow_clock ? *svc_.live.follow_clock : replay::system_clock());
    if (!tail) return std::unexpected(tail.error());
    Result<void> result;
    for (;;) {
      if (stopped(run_)) break;
      std::optional<replay::FollowItem> item = tail->next();
      if (!item || stopped(run_)) break;
      if (auto* e = std::get_if<Error>(&*item)) {
        if (e->kind() == Error::Kind::BadLine) {
          // A recorder killed mid-line leaves a cut-off line that the next recorder ends with a
          // newline before appending: the rest of the file is still good, so skip that line.
          skipped_line(*e);
          continue;
        }
        result = std::unexpected(*e);
        break;
      }
      Result<void> r = std::holds_alternative<replay::CaughtUp>(*item)
                           ? caught_up()
                           : message(std::get<replay::Delta>(*item));
      if (!r) {
        result = r;
        break;
      }
    }
    if (screen_ && !stopped(run_) && !queue_.send(work::End{}) && result) result = std::unexpected(Error(GRID_STOPPED));
    queue_.drop_sender();
    return result;
  }

 private:
  Result<void> send(Work w, bool catching_up = false) {
    if (!queue_.send(std::move(w), catching_up)) return std::unexpected(Error(GRID_STOPPED));
    return {};
  }

  Result<void> begin(const std::string& path, bool race) {
    run_.set_path(path);
    {
      std::lock_guard lock(run_.state.mu);
      RunState& s = run_.state;
      s.waiting.reset();
      s.driver_list = json::null();
      s.timing = json::null();
      s.digests.clear();
      s.tables.clear();
      s.final_tick = false;
      s.provisional_t.reset();
      s.lap = 0;
      s.t = 0;
    }
    if (auto r = send(work::Session{path, !caught_up_, race}); !r) return r;
    screen_.emplace(radio_clips());
    return {};
  }

  Result<void> feed(const replay::Delta& d) {
    const bool quiet = !caught_up_;
    const RunInfo info = run_.info();
    screen_->apply(d);
    if (d.topic == "DriverList") screen_->drivers(emit_, info, run_.state);
    if (!quiet) {
      if (d.topic == "Position") {
        if (auto p = positions_text(info, d.data, d.t)) svc_.emit_text("positions", info.id, p->text, p->last_stamp);
      } else if (d.topic == "CarData") {
        if (auto p = car_data_text(info, d.data, d.t)) svc_.emit_text("car_data", info.id, p->text, p->last_stamp);
      }
      screen_->send(emit_, info, run_.state, false);
    }
    return send(work::Message{d}, quiet);
  }

  Result<void> feed_held() {
    for (const replay::Delta& h : held_)
      if (auto r = feed(h); !r) return r;
    held_.clear();
    return {};
  }

  Result<void> caught_up() {
    if (!screen_ && !waiting_ && !held_.empty())
      if (auto r = begin(run_.path(), false); !r) return r;
    if (screen_)
      if (auto r = feed_held(); !r) return r;
    if (!caught_up_) {
      if (auto r = send(work::CaughtUp{}); !r) return r;
      if (screen_) {
        const RunInfo info = run_.info();
        screen_->drivers(emit_, info, run_.state);
        screen_->send(emit_, info, run_.state, true);
      }
      caught_up_ = true;
    }
    return {};
  }

  Result<void> message(const replay::Delta& d) {
    if (d.topic == "SessionInfo") {
      std::optional<std::string> path = recorder::session_path(d.data);
      if (path && path != last_path_) {
        last_path_ = path;
        screen_.reset();
        if (recorder::session_over(d.data)) {
          held_.clear();
          recent_.clear();
          replay::State state;
          state.apply(d);
          json::Value timing = timing_json(*path, state);
          json::Object o = timing.is_obj() ? timing.as_obj() : json::Object();
          o.set("waiting", true);
          o.push_back("run", run_.id);
          json::Value v(std::move(o));
          {
            std::lock_guard lock(run_.state.mu);
            run_.state.waiting = d.data;
            run_.state.timing = v;
          }
          svc_.emit("timing", v);
          waiting_ = true;
        } else {
          const bool race = text_is(member(d.data, "Type"), "Race");
          if (auto r = begin(*path, race); !r) return r;
          std::deque<replay::Delta> kept;
          // The messages just before the SessionInfo belong to the new session, but not the
          // SessionInfo of the one before, which would tell the graph another session began.
          for (auto& m : recent_)
            if (m.t >= d.t - RECENT_MS && !(m.topic == "SessionInfo" && names_another(m.data, *path)))
              kept.push_back(std::move(m));
          recent_.clear();
          held_.insert(held_.begin(), kept.begin(), kept.end());
          info_seen_ = true;
          return play(d);
        }
      }
      info_seen_ = true;
    } else if (d.snapshot && !(prev_snapshot_ && info_seen_)) {
      held_.push_back(d);
      info_seen_ = false;
      after_snapshot_ = true;
      prev_snapshot_ = true;
      return {};
    }
    if (waiting_) {
      while (!recent_.empty() && recent_.front().t < d.t - RECENT_MS) recent_.pop_front();
      if (!d.snapshot) recent_.push_back(d);
      after_snapshot_ = d.snapshot;
      prev_snapshot_ = d.snapshot;
      return {};
    }
    return play(d);
  }

  // Steps 8.2 on: the message reaches the screen and the graph.
  Result<void> play(const replay::Delta& d) {
    prev_snapshot_ = d.snapshot;
    if (!screen_)
      if (auto r = begin(run_.path(), false); !r) return r;
    if (auto r = feed_held(); !r) return r;
    if (after_snapshot_ && !d.snapshot)
      if (auto r = send(work::Laps{}); !r) return r;
    const bool ends = d.topic == "SessionStatus" && text_is(member(d.data, "Status"), "Ends");
    if (auto r = feed(d); !r) return r;
    if (ends) {
      if (auto r = send(work::End{}); !r) return r;
      screen_->send(emit_, run_.info(), run_.state, true);
    }
    waiting_ = false;
    after_snapshot_ = d.snapshot;
    return {};
  }

  Service& svc_;
  LiveRun& run_;
  WorkQueue& queue_;
  const Emit emit_;
  std::optional<Screen> screen_;
  std::vector<replay::Delta> held_;
  std::deque<replay::Delta> recent_;
  std::optional<std::string> last_path_;
  bool caught_up_ = false, waiting_ = false, after_snapshot_ = false, info_seen_ = false;
  bool prev_snapshot_ = false;
};

Result<void> follow_grid(Service& svc, LiveRun& run, const std::optional<std::filesystem::path>& root,
                         WorkQueue& queue) {
  std::unique_ptr<LiveGraph> graph;
  // The graph's own session: the reader may have begun the next one while this one drains.
  std::string path;
  bool closed = false, race = false;
  Produced produced;
  // Feed time of the last provisional tick; NO_ANCHOR until a lap is under way (a plain value:
  // g++ 12 cannot follow an optional's payload through this loop).
  constexpr int64_t NO_ANCHOR = std::numeric_limits<int64_t>::min();
  int64_t anchor = NO_ANCHOR;
  const Emit emit = emitter(svc);
  while (std::optional<Work> item = queue.receive()) {
    if (stopped(run)) continue;
    if (auto* s = std::get_if<work::Session>(&*item)) {
      if (!svc.live.graph) return std::unexpected(Error("the live analysis graph isn't available in this build"));
      auto made = svc.live.graph(s->path, root);
      if (!made) return std::unexpected(made.error());
      graph = std::move(*made);
      path = s->path;
      graph->set_quiet(s->quiet);
      race = s->race;
      produced.clear();
      closed = false;
      anchor = NO_ANCHOR;
      continue;
    }
    if (!graph || closed) continue;
    if (auto* m = std::get_if<work::Message>(&*item)) {
      const replay::Delta& d = m->delta;
      auto fed = graph->feed(d);
      if (!fed) return std::unexpected(fed.error());
      completed(emit, RunInfo{run.id, path}, run.state, graph->fresh(), graph->state());
      for (const laps::Lap& l : graph->fresh()) produced.emplace(l.driver, l.lap);
      if (*fed)
        if (auto r = tick(svc, run, *graph, **fed, path); !r) return r;
      if (!graph->quiet() && !race && graph->max_lap() > 0) {
        if (anchor == NO_ANCHOR) {
          anchor = d.t;
        } else if (d.t - anchor >= PROVISIONAL_MS) {
          auto p = graph->provisional();
          if (!p) return std::unexpected(p.error());
          if (auto r = tick(svc, run, *graph, *p, path); !r) return r;
          anchor = d.t;
        }
      }
    } else if (std::holds_alternative<work::Laps>(*item)) {
      json::Array payloads = laps_before(graph->state(), produced);
      {
        std::lock_guard lock(run.state.mu);
        run.state.laps_completed += payloads.size();
      }
      for (const json::Value& p : payloads) {
        json::Object o = p.is_obj() ? p.as_obj() : json::Object();
        o.set("path", path);
        o.set("run", run.id);
        json::Value v(std::move(o));
        {
          std::lock_guard lock(run.state.mu);
          if (run.state.laps.size() < LAP_LIST_MAX) run.state.laps.push_back(v);
        }
        svc.emit("lap_completed", v);
      }
    } else if (std::holds_alternative<work::CaughtUp>(*item)) {
      const bool was_pending = graph->pending();
      graph->set_quiet(false);
      graph->set_pending(false);
      if (was_pending) {
        auto t = graph->tick(false);
        if (!t) return std::unexpected(t.error());
        if (auto r = tick(svc, run, *graph, *t, path); !r) return r;
      }
      if (graph->max_lap() > 0) anchor = -(int64_t{1} << 62);
    } else {
      if (auto r = close(svc, run, *graph, path); !r) return r;
      closed = true;
    }
  }
  return {};
}

}  // namespace

Result<void> run_follow(Service& svc, LiveRun& run, const std::optional<std::filesystem::path>& root) {
  WorkQueue queue(svc.live.follow_stats);
  Result<void> grid_result;
  std::exception_ptr panic;
  std::thread grid;
  try {
    grid = std::thread([&] {
      pthread_setname_np(pthread_self(), "kvt-live-grid");
      try {
        grid_result = follow_grid(svc, run, root, queue);
      } catch (...) {
        panic = std::current_exception();
      }
      queue.drop_receiver();
    });
  } catch (const std::system_error& e) {
    queue.drop_sender();
    return std::unexpected(Error(e.what()));
  }
  Result<void> read_result = Reader(svc, run, queue).read();
  grid.join();
  if (panic) return std::unexpected(Error("panic: " + grid::engine::panic_text(panic)));
  if (!read_result) return read_result;
  return grid_result;
}

}  // namespace kvt::service
