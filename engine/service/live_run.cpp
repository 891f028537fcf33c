// Live runs: the run record, its status, its thread, and the live methods. live.start checks
// everything that reads the disk before it takes the run map's lock, which it holds only to
// check for a running run and to put the new one in; a per-client flag keeps two starts of one
// client from interleaving. No event is emitted while the run's state lock is held.
#include "service/live_run.h"

#include <cmath>
#include <limits>

#include "feed/cache.h"
#include "feed/recorder.h"
#include "numerics/js.h"
#include "service/catalog.h"
#include "service/drivers.h"
#include "service/metrics.h"
#include "service/service.h"

namespace kvt::service {
namespace {

using namespace std::chrono_literals;

const char* const NO_RUN = "no live run: live.start first";
const char* const SPEED_MSG = "speed is 1–50 (null: as fast as it goes), and none when following";
const char* const SKIP_MSG = "skip_to is session ms (an integer ≥ 0), and none when following";
const char* const NO_TABLES = "no live tables yet: live.start, then wait for metrics_updated";

// A JSON number as a double, whatever its kind; none for anything else.
std::optional<double> number_of(const json::Value* v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case json::Type::U64: return static_cast<double>(v->as_u64());
    case json::Type::I64: return static_cast<double>(v->as_i64());
    case json::Type::F64: return v->as_f64();
    default: return std::nullopt;
  }
}

// A speed as the status shows it: null at 0 or less, an integer when whole, else the number.
json::Value speed_json(double s) {
  // Written as a negation so that a NaN also becomes null.
  if (!(s > 0)) return json::null();
  // 2.0 is shown as 2 and 2.5 stays 2.5. The bound lies just under 2^53, where doubles still hold
  // every integer exactly, and keeps the cast well inside int64_t.
  if (std::floor(s) == s && s < 9.0e15) return json::Value(static_cast<int64_t>(s));
  return json::Value(s);
}

// Anything but a string becomes null, so clients only have to expect those two kinds in the name
// fields.
json::Value text_or_null(const json::Value& v) { return v.is_str() ? v : json::null(); }

// The client's start slot: waits until no other start of that client is under way.
class StartSlot {
 public:
  StartSlot(Service& svc, uint64_t client) : svc_(svc), client_(client) {
    std::unique_lock lock(svc_.starts_mu);
    // The wait is on this client's id alone, so starts of different clients don't hold each other
    // up. The predicate is tested again at each wake-up.
    svc_.starts_cv.wait(lock, [&] { return !svc_.starting.contains(client_); });
    svc_.starting.insert(client_);
  }
  ~StartSlot() {
    {
      std::lock_guard lock(svc_.starts_mu);
      svc_.starting.erase(client_);
    }
    // One condition variable serves all clients. Waking a single waiter could pick one that waits
    // for another client and leave the right one asleep, so all are woken.
    svc_.starts_cv.notify_all();
  }

 private:
  Service& svc_;
  uint64_t client_;
};

// Null both when the client has no run and when its run has finished, so the callers needn't tell
// the two apart.
std::shared_ptr<LiveRun> running_run(Service& svc, uint64_t client) {
  auto run = svc.mine(client);
  return run && run->is_running() ? run : nullptr;
}

// The body of a run thread.
void run_thread(std::shared_ptr<Service> svc, std::shared_ptr<LiveRun> run) {
  auto done = run_live(*svc, *run, svc->root);
  if (!done) {
    std::lock_guard lock(run->state.mu);
    run->state.ended = "error";
    run->state.error = done.error().message();
  }
  // Cleared only after the outcome is in the state and before the event, so live_ended reports
  // running false. The release store pairs with the acquire load in is_running. A successful join
  // from another thread also waits for the emit below, as it is part of this thread's body.
  run->running->store(false, std::memory_order_release);
  svc->emit("live_ended", run->status());
}

}  // namespace

LiveRun::LiveRun(RunSetup s)
    : source(std::move(s.source)),
      speed(std::make_shared<std::atomic<double>>(s.speed)),
      paused(std::make_shared<std::atomic<bool>>(false)),
      stop(std::make_shared<std::atomic<bool>>(false)),
      running(std::make_shared<std::atomic<bool>>(true)),
      id(s.id),
      client(s.client),
      follow(s.follow),
      skip_to(s.skip_to),
      path_(std::move(s.path)) {}

LiveRun::~LiveRun() {
  // The last reference may be the run thread's own (its server let go of it after a timed-out
  // join); a joinable thread must not be destroyed, and a thread cannot join itself.
  std::lock_guard lock(thread_mu_);
  if (thread_ && thread_->joinable()) thread_->detach();
}

std::string LiveRun::path() const {
  std::lock_guard lock(path_mu_);
  return path_;
}

void LiveRun::set_path(std::string path) {
  std::lock_guard lock(path_mu_);
  path_ = std::move(path);
}

void LiveRun::set_thread(std::thread t) {
  std::lock_guard lock(thread_mu_);
  thread_ = std::move(t);
}

bool LiveRun::join(std::chrono::milliseconds limit) {
  // The steady clock keeps changes of the system time from stretching or cutting the limit.
  const auto start = std::chrono::steady_clock::now();
  while (is_running() && std::chrono::steady_clock::now() - start < limit) std::this_thread::sleep_for(20ms);
  // Looked at again because the run may have ended during the last sleep, which then counts as
  // ended, not as timed out.
  if (is_running()) return false;
  std::optional<std::thread> t;
  {
    std::lock_guard lock(thread_mu_);
    // The handle is taken out under the lock and joined outside it. Of two callers at once only
    // one gets the thread; the other finds none and returns true without waiting for the join.
    t = std::exchange(thread_, std::nullopt);
  }
  if (t && t->joinable()) {
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
  return true;
}

json::Value LiveRun::status() const {
  // Read before state.mu is taken, so this method doesn't hold the two locks together.
  const std::string p = path();
  // Locking needs a non-const mutex, and this method is const; the state itself is only read.
  auto& self = const_cast<LiveRun&>(*this);
  std::lock_guard lock(self.state.mu);
  const RunState& s = state;
  json::Object o;
  // The reason for ending is set a moment before the running flag is cleared. In that gap the
  // status already says false, while is_running is still true and live_start still refuses a new
  // run.
  o.push_back("running", is_running() && !s.ended);
  o.push_back("run", id);
  o.push_back("source", source);
  o.push_back("path", p);
  o.push_back("meeting", text_or_null(js::get(js::get(s.session_info, "Meeting"), "Name")));
  o.push_back("session", text_or_null(js::get(s.session_info, "Name")));
  o.push_back("speed", speed_json(speed->load(std::memory_order_acquire)));
  o.push_back("paused", paused->load(std::memory_order_acquire));
  o.push_back("follow", follow);
  o.push_back("skip_to", skip_to ? json::Value(*skip_to) : json::null());
  o.push_back("lap", s.lap);
  o.push_back("t", s.t);
  o.push_back("ticks", s.ticks);
  o.push_back("laps_completed", s.laps_completed);
  if (s.waiting) {
    json::Object w;
    auto wp = recorder::session_path(*s.waiting);
    w.push_back("path", wp ? json::Value(*wp) : json::null());
    w.push_back("meeting", text_or_null(js::get(js::get(*s.waiting, "Meeting"), "Name")));
    w.push_back("session", text_or_null(js::get(*s.waiting, "Name")));
    o.push_back("waiting", json::Value(std::move(w)));
  } else {
    o.push_back("waiting", json::null());
  }
  o.push_back("ended", s.ended ? json::Value(*s.ended) : json::null());
  o.push_back("error", s.error ? json::Value(*s.error) : json::null());
  return json::Value(std::move(o));
}

bool truthy(const json::Value* v) {
  if (!v) return false;
  switch (v->type()) {
    case json::Type::Null: return false;
    case json::Type::Bool: return v->as_bool();
    case json::Type::U64: return v->as_u64() != 0;
    case json::Type::I64: return v->as_i64() != 0;
    case json::Type::F64: return v->as_f64() != 0.0;
    case json::Type::Str: return !v->as_str().empty();
    case json::Type::Arr: return !v->as_arr().empty();
    case json::Type::Obj: return !v->as_obj().empty();
  }
  return false;
}

Reply live_start(Service& svc, uint64_t client, const Params& params) {
  // Held until the function returns, so the finding that no run is active still stands when the
  // new run goes into the map.
  StartSlot slot(svc, client);
  if (running_run(svc, client)) return refuse(BUSY, "a live session is running: live.stop it first");

  const json::Value* raw_source = params.find("source");
  // A source that isn't a string becomes empty here and so isn't taken for a recording. The raw
  // value then goes to session_path below, whose error is returned.
  const std::string source = raw_source && raw_source->is_str() ? raw_source->as_str() : std::string();
  const bool follow = truthy(params.find("follow"));
  const json::Value* speed = params.find("speed");
  const bool recording = source.size() >= 6 && source.ends_with(".jsonl");
  if (follow && !recording) return refuse(BAD_PARAMS, "follow reads a recording (.jsonl) that `kvt-engine live` is writing");

  std::string session;
  if (recording) {
    std::error_code ec;
    (void)std::filesystem::status(source, ec);
    if (ec) return refuse(NOT_THERE, "no recording at " + source);
  } else {
    auto p = session_path(raw_source);
    if (!p) return std::unexpected(p.error());
    session = *p;
    // A cached session is checked before a thread is started, so a missing or incomplete one is
    // refused in the reply instead of surfacing later as a run error.
    auto topics = replay::cached_topics(session, svc.root);
    if (!topics) return std::unexpected(failed(topics.error()));
    if (topics->empty()) return refuse(NOT_THERE, session + " isn't cached: run `kvt-engine pull " + session + "`");
    if (cache::incomplete(session, svc.root))
      return refuse(NOT_THERE,
                    session + " was cached before F1's archive of it was complete: it's downloaded again once it is");
  }

  double speed_value = 0.0;
  // An explicit null counts as absent and leaves the speed at 0, as fast as possible. That is also
  // why a following run may send null but no number.
  if (speed && !speed->is_null()) {
    auto n = number_of(speed);
    // The range is tested as a negation, so NaN is refused too; 1 and 50 themselves are allowed.
    // Testing n first guards the reads of its value.
    if (!n || follow || !(*n >= 1.0 && *n <= 50.0)) return refuse(BAD_PARAMS, SPEED_MSG);
    speed_value = *n;
  }

  std::optional<int64_t> skip_to;
  if (const json::Value* s = params.find("skip_to"); s && !s->is_null()) {
    auto n = integer_of(s);
    // Zero is accepted: the run then starts quiet and leaves that mode at the first delta whose
    // time is 0 or later.
    if (!n || *n < 0 || follow) return refuse(BAD_PARAMS, SKIP_MSG);
    skip_to = *n;
  }

  std::string run_path;
  if (const json::Value* p = params.find("path"); p && !p->is_null()) {
    auto checked = session_path(p);
    if (!checked) return std::unexpected(checked.error());
    run_path = *checked;
  } else {
    // A replayed session is its own path. A recording's file name doesn't give one, so it goes by
    // "live" unless the client names a path.
    run_path = recording ? "live" : session;
  }

  // The id is taken only after the checks have passed, so a refused request doesn't use one up.
  auto run = std::make_shared<LiveRun>(RunSetup{.id = svc.next_run.fetch_add(1),
                                                .client = client,
                                                .source = source,
                                                .path = run_path,
                                                .follow = follow,
                                                .skip_to = skip_to,
                                                .speed = speed_value});
  {
    // Held from before the thread starts until the run is in the map, so anyone who looks under
    // this lock can't miss a run whose thread is already going.
    std::lock_guard lock(svc.runs_mu);
    // The slot keeps other starts of this client out, so only a run that was already there
    // (and found finished above) can be in the way; it is replaced.
    try {
      // The thread gets its own shared references to the service and the run. shared_from_this
      // requires the service itself to be owned by a shared_ptr.
      run->set_thread(std::thread([svc = svc.shared_from_this(), run] {
        pthread_setname_np(pthread_self(), "kvt-live");
        run_thread(svc, run);
      }));
    } catch (const std::system_error& e) {
      // Reached before the map is touched, so the client's earlier finished run stays readable
      // when no thread can be started.
      return std::unexpected(failed(Error(std::string("can't start the run's thread: ") + e.what())));
    }
    svc.runs[client] = run;
  }
  return run->status();
}

json::Value live_status(Service& svc, uint64_t client) {
  // A finished run stays in the map, so its end and error can still be read here. Only a client
  // without a run gets the bare object.
  if (auto run = svc.mine(client)) return run->status();
  json::Object o;
  o.push_back("running", false);
  return json::Value(std::move(o));
}

Reply live_pause(Service& svc, uint64_t client, const Params& params) {
  auto run = running_run(svc, client);
  if (!run) return refuse(NOT_THERE, NO_RUN);
  const json::Value* p = params.find("paused");
  if (!p || !p->is_bool() || run->follow)
    return refuse(BAD_PARAMS, "paused is true or false, and a run following a recording can't pause");
  run->paused->store(p->as_bool(), std::memory_order_release);
  return run->status();
}

Reply live_speed(Service& svc, uint64_t client, const Params& params) {
  auto run = running_run(svc, client);
  if (!run) return refuse(NOT_THERE, NO_RUN);
  // An absent or null speed stores 0, which lifts the pacing in the middle of a run.
  double value = 0.0;
  if (const json::Value* s = params.find("speed"); s && !s->is_null()) {
    auto n = number_of(s);
    if (!n || !(*n >= 1.0 && *n <= 50.0)) return refuse(BAD_PARAMS, SPEED_MSG);
    value = *n;
  }
  if (run->follow) return refuse(BAD_PARAMS, SPEED_MSG);
  // The pacer holds the same shared cell, so the change reaches it without a lock or a message to
  // the run thread.
  run->speed->store(value, std::memory_order_release);
  return run->status();
}

Reply live_metrics(Service& svc, uint64_t client, const Params& params) {
  auto level = level_of(params.find("level"));
  if (!level) return std::unexpected(level.error());
  // Uses the client's run whether or not it is still going, so the last tables remain available
  // after the end.
  auto run = svc.mine(client);
  if (!run) return refuse(NOT_THERE, NO_TABLES);
  // Held until the reply is built: table points into s.tables, which the next tick replaces as a
  // whole.
  std::lock_guard lock(run->state.mu);
  const RunState& s = run->state;
  const pq::Table* table = nullptr;
  for (const auto& [name, t] : s.tables)
    if (name == (*level)->name) table = &t;
  if (!table) return refuse(NOT_THERE, NO_TABLES);
  json::Object o;
  // Takes path_mu_ while state.mu is held. Code that holds path_mu_ must therefore never wait for
  // state.mu, or the two could deadlock.
  o.push_back("path", run->path());
  o.push_back("level", (*level)->name);
  o.push_back("lap", s.lap);
  // True once a run has ended normally, or from the moment close has stored the final tick. A run
  // stopped midway has neither and stays not final.
  o.push_back("final", s.ended == std::optional<std::string_view>("end") || s.final_tick);
  o.push_back("provisional_t", s.provisional_t ? json::Value(*s.provisional_t) : json::null());
  o.push_back("schema_version", "2.5");
  auto picked = select(*table, **level, params.find("columns"), params.find("drivers"), params.find("laps"));
  if (!picked) return std::unexpected(picked.error());
  for (const auto& [k, v] : picked->as_obj()) o.push_back(k, v);
  return json::Value(std::move(o));
}

Reply live_drivers(Service& svc, uint64_t client) {
  auto run = svc.mine(client);
  if (!run) return refuse(NOT_THERE, NO_RUN);
  const std::string p = run->path();
  std::lock_guard lock(run->state.mu);
  return drivers_json(p, run->state.driver_list);
}

Reply live_timing(Service& svc, uint64_t client) {
  auto run = svc.mine(client);
  if (!run) return refuse(NOT_THERE, NO_RUN);
  std::lock_guard lock(run->state.mu);
  // The timing is null until the screen has stored a first picture, which is told apart here from
  // having no run at all.
  if (run->state.timing.is_null()) return refuse(NOT_THERE, "no timing yet: wait for the timing event");
  return run->state.timing;
}

Reply live_laps(Service& svc, uint64_t client) {
  auto run = svc.mine(client);
  if (!run) return refuse(NOT_THERE, NO_RUN);
  std::lock_guard lock(run->state.mu);
  json::Object o;
  o.push_back("run", run->id);
  // The laps are copied under the lock, so the reply doesn't change while the run adds more.
  o.push_back("laps", json::Value(run->state.laps));
  return json::Value(std::move(o));
}

Reply live_control(Service& svc, uint64_t client) {
  auto run = svc.mine(client);
  if (!run) return refuse(NOT_THERE, NO_RUN);
  std::lock_guard lock(run->state.mu);
  const RunState& s = run->state;
  json::Object o;
  o.push_back("run", run->id);
  o.push_back("messages", json::Value(s.control));
  auto start = cache::start_ms(s.session_info);
  o.push_back("start", start ? json::Value(*start) : json::null());
  // Points into the session info, so it is read and copied while the lock is still held.
  const json::Value* gmt = s.session_info.find("GmtOffset");
  o.push_back("gmt_offset", gmt ? *gmt : json::null());
  return json::Value(std::move(o));
}

Reply live_stop(Service& svc, uint64_t client) {
  auto run = svc.mine(client);
  // Stopping with no run isn't an error; the client simply gets the status that says nothing is
  // running.
  if (!run) return live_status(svc, client);
  run->request_stop();
  // The wait is bounded, and its result isn't needed. If the thread takes longer, the status may
  // still say running, and live_ended follows when the thread finishes.
  run->join(svc.live.stop_join);
  return run->status();
}

}  // namespace kvt::service
