// The event bus: each event is written once, then a shared copy is queued to every receiver.
// Lock order: runs and playhead each alone, then ring (for the playhead run's car data and
// positions), clients, and one subscription set at a time; the queues' own locks are leaves.
#include <limits>

#include "feed/replay.h"
#include "numerics/pyjson.h"
#include "service/service.h"

namespace kvt::service {

// Queues a text unless the receiver has closed, in which case false tells the sender it was
// dropped. The wake runs once per batch: three pushes before a take() give one call, as
// wake_pending_ stays set until take() clears it. It runs with mu_ held, so a wake must not call
// back into this mailbox.
bool Mailbox::push(Text text) {
  std::lock_guard lock(mu_);
  if (!receiver_open_) return false;
  queue_.push_back(std::move(text));
  if (!wake_pending_ && wake_) {
    wake_pending_ = true;
    wake_();
  }
  return true;
}

// Clearing the flag and emptying the queue under one lock means that a push arriving afterwards
// wakes the receiver again.
std::deque<Text> Mailbox::take() {
  std::lock_guard lock(mu_);
  wake_pending_ = false;
  return std::exchange(queue_, {});
}

bool Mailbox::senders_gone() const {
  std::lock_guard lock(mu_);
  return !senders_open_;
}

// Texts already queued do not trigger the new wake; the next push does.
void Mailbox::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  wake_pending_ = false;
}

void Mailbox::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_open_ = false;
  wake_ = nullptr;
  queue_.clear();
}

// Wakes even when a wake is pending, so a waiting receiver can notice the end. Queued texts stay
// for a last take().
void Mailbox::close_senders() {
  std::lock_guard lock(mu_);
  senders_open_ = false;
  if (wake_) wake_();
}

// Members are initialised in declaration order, so anywhere has to be declared before store:
// for_store reads setup.store.path, which the move into store may empty.
Service::Service(ServiceSetup setup)
    : root(std::move(setup.root)),
      forecasts(std::move(setup.forecasts)),
      app(std::move(setup.app)),
      anywhere(setup.anywhere ? std::move(setup.anywhere) : anywhere::Anywhere::for_store(setup.store.path)),
      transcriber(std::move(setup.transcriber)),
      live(std::move(setup.live)),
      names(std::move(setup.names)),
      mono(setup.mono ? std::move(setup.mono) : Mono([] { return std::chrono::steady_clock::now(); })),
      store(std::move(setup.store)),
      view(json::Object{}) {}

// Only an unsigned integer counts; a negative number or a string leaves the event without a run.
std::optional<uint64_t> run_of(const json::Value& params) {
  const json::Value* run = params.find("run");
  if (run && run->type() == json::Type::U64) return run->as_u64();
  return std::nullopt;
}

// Takes the stamp that opens the last sample, as in [[stamp, {...}], ...]. Params without one get
// the largest time, so they never compare as older than another entry.
int64_t ring_time_ms(const json::Value& params) {
  constexpr int64_t NEVER_OLD = std::numeric_limits<int64_t>::max();
  const json::Value* samples = params.find("samples");
  if (!samples || !samples->is_arr() || samples->as_arr().empty()) return NEVER_OLD;
  const json::Value& last = samples->as_arr().back();
  if (!last.is_arr() || last.as_arr().empty() || !last.as_arr()[0].is_str()) return NEVER_OLD;
  return stamp_ring_ms(last.as_arr()[0].as_str());
}

int64_t stamp_ring_ms(std::string_view stamp) {
  auto ms = replay::iso_ms(stamp);
  return ms ? *ms : std::numeric_limits<int64_t>::max();
}

namespace {

// The client whose run has this id, if any.
std::optional<uint64_t> owner_of(Service& svc, std::optional<uint64_t> run) {
  std::optional<uint64_t> owner;
  if (run) {
    std::lock_guard lock(svc.runs_mu);
    for (const auto& [client, r] : svc.runs)
      if (r->id == *run) owner = client;
  }
  return owner;
}

// Queues the written event to its receivers and, for the playhead run's car data and
// positions, to the ring; `ring_time` is asked only then.
template <class RingTime>
void deliver(Service& svc, std::string_view name, std::optional<uint64_t> run, std::optional<uint64_t> owner,
             const Text& text, RingTime ring_time) {
  std::optional<uint64_t> head;
  {
    std::lock_guard lock(svc.playhead_mu);
    head = svc.playhead;
  }
  // Once taken, the ring lock is held until the clients are served, so concurrent events enter the
  // ring and the mailboxes in the same order.
  std::unique_lock<std::mutex> ring_lock(svc.ring_mu, std::defer_lock);
  // The test of owner matters because two empty optionals compare equal. A set owner also implies
  // a set run, which makes *run below valid.
  if (owner && head == owner && (name == "car_data" || name == "positions")) {
    int64_t t = ring_time();
    ring_lock.lock();
    svc.ring.push_back(RingEntry{*run, t, text});
    while (svc.ring.size() > RING_SIZE) svc.ring.pop_front();
  }
  std::lock_guard lock(svc.clients_mu);
  for (const auto& c : svc.clients) {
    // A device follows the playhead's run only; any other client gets its own run's events and
    // those without an owner.
    bool receiver = c->device ? (owner && head == owner) : (!owner || c->id == *owner);
    if (!receiver) continue;
    std::lock_guard set_lock(c->events->mu);
    if (c->events->names.contains(name)) c->tx->push(text);
  }
}

}  // namespace

void Service::emit(std::string_view name, const json::Value& params) {
  std::optional<uint64_t> run = run_of(params);
  std::optional<uint64_t> owner = owner_of(*this, run);
  json::Object note;
  note.push_back("jsonrpc", "2.0");
  note.push_back("method", json::Value(name));
  note.push_back("params", params);
  Text text = std::make_shared<const std::string>(pyjson::dumps(json::Value(std::move(note)), pyjson::WIRE));
  deliver(*this, name, run, owner, text, [&] { return ring_time_ms(params); });
}

// Appends params verbatim, so it must already be valid JSON; only the name is quoted here.
void Service::emit_text(std::string_view name, uint64_t run, std::string_view params, std::string_view last_stamp) {
  std::optional<uint64_t> owner = owner_of(*this, run);
  constexpr std::string_view HEAD = R"({"jsonrpc":"2.0","method":)";
  constexpr std::string_view PARAMS = R"(,"params":)";
  std::string note;
  note.reserve(HEAD.size() + name.size() + PARAMS.size() + params.size() + 8);
  note.append(HEAD);
  pyjson::string(note, name, false);
  note.append(PARAMS);
  note.append(params);
  note += '}';
  deliver(*this, name, run, owner, std::make_shared<const std::string>(std::move(note)),
          [&] { return stamp_ring_ms(last_stamp); });
}

// The shared pointer keeps the run alive after runs_mu is released, even if its entry is erased.
std::shared_ptr<LiveRun> Service::mine(uint64_t client) {
  std::lock_guard lock(runs_mu);
  auto it = runs.find(client);
  return it == runs.end() ? nullptr : it->second;
}

}  // namespace kvt::service
