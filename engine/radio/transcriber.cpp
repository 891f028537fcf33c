// The transcriber. Lock order: the queue mutex and the voices mutex are never held together
// (checked in debug builds); get releases the voices before it takes the queue, and the worker
// releases the queue before a job runs.
#include "radio/transcriber.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <iostream>
#include <system_error>
#include <thread>

#include "radio/keystore.h"
#include "radio/radio.h"

namespace kvt::radio {

namespace {

// Which of the two mutexes this thread holds, for the lock-order check.
thread_local bool holding_queue = false;
thread_local bool holding_voices = false;

struct QueueLock {
  std::unique_lock<std::mutex> lock;
  explicit QueueLock(std::mutex& m) {
    assert(!holding_voices && "the queue and voices mutexes are never held together");
    lock = std::unique_lock(m);
    holding_queue = true;
  }
  ~QueueLock() { holding_queue = false; }
  void unlock() {
    holding_queue = false;
    lock.unlock();
  }
};

struct VoicesLock {
  std::lock_guard<std::mutex> lock;
  explicit VoicesLock(std::mutex& m) : lock((assert(!holding_queue && "the queue and voices mutexes are never held together"), m)) {
    holding_voices = true;
  }
  ~VoicesLock() { holding_voices = false; }
};

std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

double round_to(double x, double scale) { return std::round(x * scale) / scale; }

json::Value copied(const json::Value& transcript, std::string_view key) {
  const json::Value* v = transcript.find(key);
  return v ? *v : json::Value();
}

}  // namespace

json::Value turns(const std::vector<Piece>& pieces, const std::vector<Guess>& guesses) {
  struct Turn {
    double from, to;
    std::string text;
    std::vector<Guess> guesses;
  };
  std::vector<Turn> list;
  const size_t n = std::min(pieces.size(), guesses.size());
  for (size_t i = 0; i < n; ++i) {
    const Piece& p = pieces[i];
    const Guess& g = guesses[i];
    if (!list.empty()) {
      Turn& t = list.back();
      const Guess& last = t.guesses.back();
      bool join = (!last && !g && p.from - t.to < 0.6) || (last && g && last->driver == g->driver);
      if (join) {
        t.to = p.to;
        t.text += " " + p.text;
        t.guesses.push_back(g);
        continue;
      }
    }
    list.push_back(Turn{p.from, p.to, p.text, {g}});
  }
  json::Array out;
  out.reserve(list.size());
  for (const Turn& t : list) {
    const Guess& first = t.guesses.front();
    bool all_tags = true;
    std::optional<double> least;
    for (const Guess& g : t.guesses) {
      if (!g || g->origin != Said::Origin::Tag) all_tags = false;
      if (g && g->origin == Said::Origin::Voice) least = least ? std::min(*least, g->p) : g->p;
    }
    json::Object o;
    o.push_back("from", round_to(t.from, 10));
    o.push_back("to", round_to(t.to, 10));
    o.push_back("text", t.text);
    o.push_back("who", first ? json::Value(first->driver ? "driver" : "engineer") : json::Value());
    o.push_back("by", first ? json::Value(all_tags ? "you" : "guess") : json::Value());
    o.push_back("p", least ? json::Value(round_to(*least, 100)) : json::Value());
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

std::shared_ptr<Transcriber> Transcriber::make(std::optional<std::filesystem::path> root, TranscriberOptions options) {
  return std::shared_ptr<Transcriber>(new Transcriber(std::move(root), std::move(options)));
}

Transcriber::Transcriber(std::optional<std::filesystem::path> root, TranscriberOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

double Transcriber::now() const {
  if (options_.now_s) return options_.now_s();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Less than 60 s old, counted in whole seconds.
bool Transcriber::recent(const Failure& f) const { return std::floor(now() - f.at) <= 59; }

Result<json::Value> Transcriber::get(std::string_view session_text, std::string_view clip_text) {
  const std::string session(trim_slashes(session_text));
  const std::string clip(clip_text);
  if (auto file = clip_file(root_, session, clip); !file) return std::unexpected(file.error());
  const ClipKey pair{session, clip};

  if (auto transcript = cached(root_, session, clip)) {
    std::vector<Piece> list = kept_pieces(*transcript);
    std::vector<Guess> guesses(list.size());
    std::vector<ClipKey> missing;
    if (options_.who) {
      VoicesLock voices(voices_mu_);
      guesses = options_.who(pair, list, missing);
    }
    json::Object o;
    o.push_back("model", copied(*transcript, "model"));
    o.push_back("text", copied(*transcript, "text"));
    o.push_back("duration", copied(*transcript, "duration"));
    o.push_back("turns", turns(list, guesses));
    if (missing.empty()) return json::Value(std::move(o));

    QueueLock lock(queue_mu_);
    // A recent print failure queues nothing: the prints would fail the same way.
    if (queue_.print_error && recent(*queue_.print_error)) return json::Value(std::move(o));
    for (ClipKey& m : missing)
      if (std::find(queue_.print_jobs.begin(), queue_.print_jobs.end(), m) == queue_.print_jobs.end())
        queue_.print_jobs.push_back(std::move(m));
    ready_.notify_one();
    if (start()) o.push_back("voices", "pending");
    return json::Value(std::move(o));
  }

  if (!key()) {
    json::Object o;
    o.push_back("error", "no key");
    o.push_back("key", false);
    return json::Value(std::move(o));
  }
  QueueLock lock(queue_mu_);
  if (auto f = queue_.failures.find(pair); f != queue_.failures.end() && recent(f->second)) {
    json::Object o;
    o.push_back("error", f->second.message);
    return json::Value(std::move(o));
  }
  if (queue_.queued.insert(pair).second) {
    queue_.jobs.push_back(pair);
    ready_.notify_one();
  }
  if (auto started = start(); !started) return std::unexpected(started.error());
  json::Object o;
  o.push_back("pending", true);
  return json::Value(std::move(o));
}

Result<void> Transcriber::start() {
  if (queue_.started) return {};
  queue_.started = true;
  try {
    std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "kvt-radio");
      self->work();
    }).detach();
  } catch (const std::system_error& e) {
    // A later request tries again.
    queue_.started = false;
    return fail(std::string("cannot start the transcription worker: ") + e.what());
  }
  return {};
}

Outcome Transcriber::one(const ClipKey& job) const { return transcribe(root_, job.first, job.second, options_.transcribe); }

void Transcriber::work() {
  for (;;) {
    QueueLock lock(queue_mu_);
    ready_.wait(lock.lock, [&] { return !queue_.jobs.empty() || !queue_.print_jobs.empty(); });
    // Transcriptions first: a print job runs only while no transcription waits.
    const bool print = queue_.jobs.empty();
    std::deque<ClipKey>& from = print ? queue_.print_jobs : queue_.jobs;
    ClipKey job = std::move(from.front());
    from.pop_front();
    lock.unlock();

    if (print) {
      Result<void> made = options_.make_prints ? options_.make_prints(job) : Result<void>();
      if (made) continue;
      std::cerr << "team radio voiceprints: " << made.error().message() << std::endl;
      QueueLock again(queue_mu_);
      queue_.print_error = Failure{now(), made.error().message()};
      queue_.print_jobs.clear();
      continue;
    }

    Outcome outcome = one(job);
    QueueLock again(queue_mu_);
    switch (outcome.kind) {
      case Outcome::Kind::Done:
        queue_.queued.erase(job);
        queue_.failures.erase(job);
        break;
      case Outcome::Kind::Failed:
        queue_.queued.erase(job);
        queue_.failures[job] = Failure{now(), std::move(outcome.message)};
        break;
      case Outcome::Kind::Busy: {
        // Already outside the 60 s window, so callers keep seeing "pending" meanwhile.
        queue_.failures[job] = Failure{now() - 60, std::move(outcome.message)};
        queue_.jobs.push_front(std::move(job));
        again.unlock();
        double wait = static_cast<double>(std::min<int64_t>(outcome.wait_s, 120));
        if (options_.sleep) options_.sleep(wait);
        else std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        break;
      }
    }
  }
}

}  // namespace kvt::radio
