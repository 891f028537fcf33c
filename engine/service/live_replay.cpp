// The replay loop of a live run: each delta paced in session time (unpaced and quiet before
// skip_to), folded into the screen, fed to the graph and turned into the run's events; the
// graph's ticks reported as "metrics_updated" with the levels whose table digests changed.
#include <algorithm>
#include <cstdio>
#include <string>

#include "feed/replay_sessions.h"
#include "graph/codec.h"
#include "graph/key.h"
#include "numerics/py.h"
#include "service/car_data.h"
#include "service/lap_events.h"
#include "service/live_run.h"
#include "service/screen.h"
#include "service/service.h"

namespace kvt::service {
namespace {

// The returned function holds a reference to the service, so it must not outlive it. Here it is
// used only within a call that already has the service.
Emit emitter(Service& svc) {
  return [&svc](std::string_view name, json::Value params) { svc.emit(name, params); };
}

// RunState keeps the reason as a string_view, not a copy, so the text must live as long as the
// program. The callers pass string literals.
void set_ended(LiveRun& run, std::string_view why) {
  std::lock_guard lock(run.state.mu);
  run.state.ended = why;
}

bool stopped(const LiveRun& run) { return run.stop->load(std::memory_order_acquire); }

}  // namespace

void skipped_line(const Error& e) {
  const std::string note = "[live] skipped " + e.message() + "\n";
  std::fwrite(note.data(), 1, note.size(), stderr);
}

std::string table_digest(const pq::Table& table) {
  grid::engine::Sha256 h;
  // The digest covers the encoded table, so tick can tell whether a level changed without
  // comparing it with the previous table. Cutting it to 12 bytes gives the 24 hex digits.
  h.feed(grid::codec::encode(table));
  return h.hex(12);
}

Result<void> tick(Service& svc, LiveRun& run, LiveGraph& graph, const GraphTick& t) {
  return tick(svc, run, graph, t, run.path());
}

Result<void> tick(Service& svc, LiveRun& run, LiveGraph& graph, const GraphTick& t, const std::string& path) {
  // Evaluating and digesting come before the lock is taken, because both can be slow and the
  // status and metrics methods wait on the same mutex.
  auto tables = graph.tables();
  if (!tables) return std::unexpected(tables.error().context("evaluating the live tables"));
  std::vector<std::string> digests;
  digests.reserve(tables->size());
  for (const auto& [name, table] : *tables) digests.push_back(table_digest(table));

  json::Array levels;
  json::Object rows;
  {
    std::lock_guard lock(run.state.mu);
    RunState& s = run.state;
    for (size_t i = 0; i < tables->size(); ++i) {
      const std::string& name = (*tables)[i].first;
      auto it = std::find_if(s.digests.begin(), s.digests.end(), [&](const auto& d) { return d.first == name; });
      // A name not seen before counts as changed. With two tables, the first tick lists both
      // levels; if only the second table's digest differs on the next tick, only that one is
      // listed, while rows still gives the height of both.
      if (it == s.digests.end()) {
        s.digests.emplace_back(name, digests[i]);
        levels.emplace_back(name);
      } else if (it->second != digests[i]) {
        it->second = digests[i];
        levels.emplace_back(name);
      }
      rows.push_back(name, json::Value(static_cast<uint64_t>((*tables)[i].second.height())));
    }
    // The move has to follow the loop, which still reads names and heights from the local tables.
    s.tables = std::move(*tables);
    // A tick without a lap leaves the last known lap in the state, though the event itself carries
    // null.
    if (t.lap) s.lap = *t.lap;
    s.t = t.clock;
    ++s.ticks;
    // A provisional tick records its clock and a final one clears it. An ordinary tick leaves it
    // alone, so clients still see when the last provisional figures were made.
    if (t.provisional) s.provisional_t = t.clock;
    else if (t.final) s.provisional_t.reset();
  }
  json::Array nodes(t.changed.begin(), t.changed.end());
  json::Object errors;
  for (const auto& [node, text] : t.errors) errors.push_back(node, text);
  json::Object o;
  o.push_back("path", path);
  o.push_back("run", run.id);
  o.push_back("lap", t.lap ? json::Value(*t.lap) : json::null());
  o.push_back("t", t.clock);
  o.push_back("final", t.final);
  o.push_back("provisional", t.provisional);
  o.push_back("levels", json::Value(std::move(levels)));
  o.push_back("rows", json::Value(std::move(rows)));
  o.push_back("nodes", json::Value(std::move(nodes)));
  o.push_back("errors", json::Value(std::move(errors)));
  o.push_back("eval_s", py::round(t.elapsed, 3));
  svc.emit("metrics_updated", json::Value(std::move(o)));
  return {};
}

Result<void> close(Service& svc, LiveRun& run, LiveGraph& graph) { return close(svc, run, graph, run.path()); }

Result<void> close(Service& svc, LiveRun& run, LiveGraph& graph, const std::string& path) {
  auto last = graph.close();
  if (!last) return std::unexpected(last.error());
  // Closing the graph can complete more laps, so they are published before the final tick's
  // metrics, the same order as in the replay loop.
  completed(emitter(svc), RunInfo{run.id, path}, run.state, graph.fresh(), graph.state());
  if (auto r = tick(svc, run, graph, *last, path); !r) return r;
  // Taken only after tick has returned, since tick locks this same non-recursive mutex. A failed
  // tick returns earlier and leaves final_tick false.
  std::lock_guard lock(run.state.mu);
  run.state.final_tick = true;
  return {};
}

Result<void> run_live(Service& svc, LiveRun& run, const std::optional<std::filesystem::path>& root) {
  if (run.follow) {
    auto r = run_follow(svc, run, root);
    if (!r) return r;
    set_ended(run, stopped(run) ? "stopped" : "end");
    return {};
  }
  auto source = svc.live.source(run.source, root);
  if (!source) return std::unexpected(source.error());

  replay::Pacer pacer;
  pacer.speed = run.speed;
  pacer.stop = run.stop;
  pacer.pause = run.paused;

  if (!svc.live.graph) return std::unexpected(Error("the live analysis graph isn't available in this build"));
  auto made = svc.live.graph(run.path(), root);
  if (!made) return std::unexpected(made.error());
  LiveGraph& graph = **made;
  Screen screen(radio_clips());
  replay::SessionChange sessions;
  int64_t base = 0;
  // With skip_to set, the graph takes in the early deltas in quiet mode, so the state at the
  // starting point is complete without a tick report for each step on the way.
  if (run.skip_to) graph.set_quiet(true);
  const Emit emit = emitter(svc);
  const RunInfo info = run.info();

  for (;;) {
    std::optional<replay::Item> item = (*source)->next();
    if (!item) break;
    // Checked before the item is examined, so a stop takes precedence over a read error that
    // arrives with it.
    if (stopped(run)) break;
    if (!*item) {
      // One damaged line of a recording costs that line, not the rest of the session.
      if (item->error().kind() == Error::Kind::BadLine) {
        skipped_line(item->error());
        continue;
      }
      return std::unexpected(item->error());
    }
    const replay::Delta& raw = **item;
    // The comparison uses the recording's own time, before base is taken off. With skip_to 600000,
    // a delta at 599999 is skipped and one at 600000 is played.
    const bool skipped = run.skip_to && raw.t < *run.skip_to;
    if (!skipped && graph.quiet()) {
      // Read before the flag is cleared below. A tick held back while quiet is made up for here
      // with a single one, before the first played delta is fed.
      const bool was_pending = graph.pending();
      graph.set_quiet(false);
      graph.set_pending(false);
      if (was_pending) {
        auto t = graph.tick(false);
        if (!t) return std::unexpected(t.error());
        if (auto r = tick(svc, run, graph, *t); !r) return r;
      }
      // Nothing was sent from the screen while skipping, so the client now gets the timing picture
      // built up so far.
      screen.drivers(emit, info, run.state);
      screen.send(emit, info, run.state, true);
    }
    if (!skipped) pacer.wait(raw.t);
    // The stop may have come during the wait. Checking again keeps this delta from being applied
    // or announced.
    if (stopped(run)) break;
    // A recording that opens with the previous session's state, or holds two sessions: the
    // timing picture starts afresh with the new session, as the graph does, and the new
    // session's times count from its SessionInfo.
    if (sessions.starts_another(raw)) {
      screen = Screen(radio_clips());
      // If the new session starts at 7200000, that delta gets time 0 and one at 7201500 gets 1500.
      // Pacing and skip_to go on using the raw time.
      base = raw.t;
    }
    replay::Delta d = raw;  // the data are shared, not copied
    d.t -= base;
    screen.apply(d);
    auto fed = graph.feed(d);
    if (!fed) return std::unexpected(fed.error());
    if (d.topic == "Position") {
      // Skipped positions and car data still went to the graph above; only the events to the
      // client are left out.
      if (!skipped)
        if (auto p = positions_text(info, d.data, d.t)) svc.emit_text("positions", info.id, p->text, p->last_stamp);
    } else if (d.topic == "DriverList") {
      screen.drivers(emit, info, run.state);
    } else if (d.topic == "CarData") {
      if (!skipped)
        if (auto p = car_data_text(info, d.data, d.t)) svc.emit_text("car_data", info.id, p->text, p->last_stamp);
    }
    // Completed laps go out before the metrics of the tick that the same delta caused.
    completed(emit, info, run.state, graph.fresh(), graph.state());
    if (*fed)
      if (auto r = tick(svc, run, graph, **fed); !r) return r;
    if (!skipped) screen.send(emit, info, run.state, false);
  }
  // A stopped run leaves without closing the graph, so it has no final tick and final_tick stays
  // false.
  if (stopped(run)) {
    set_ended(run, "stopped");
    return {};
  }
  if (auto r = close(svc, run, graph); !r) return r;
  screen.send(emit, info, run.state, true);
  // Set last, because "end" makes the status say the run is over and live_metrics call its tables
  // final.
  set_ended(run, "end");
  return {};
}

}  // namespace kvt::service
