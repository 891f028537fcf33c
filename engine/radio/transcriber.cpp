// The transcriber. Lock order: the queue mutex and the voices mutex are never held together
// (checked in debug builds); get releases the voices before it takes the queue, and the worker
// releases the queue before a job runs.
#include "radio/transcriber.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "radio/keystore.h"
#include "feed/cache.h"
#include "radio/audio.h"
#include "radio/net.h"
#include "radio/radio.h"

namespace kvt::radio {

namespace {

// Which of the two mutexes this thread holds, for the lock-order check. The check stays in
// release builds: it costs a thread-local read, and the sanitizer runs are release builds.
thread_local bool holding_queue = false;
thread_local bool holding_voices = false;

void never_together(bool other) {
  if (!other) return;
  std::cerr << "radio: the queue and voices mutexes are never held together" << std::endl;
  std::abort();
}

struct QueueLock {
  std::unique_lock<std::mutex> lock;
  explicit QueueLock(std::mutex& m) {
    never_together(holding_voices);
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
  std::unique_lock<std::mutex> lock;
  explicit VoicesLock(std::mutex& m) {
    never_together(holding_queue);
    lock = std::unique_lock(m);
    holding_voices = true;
  }
  ~VoicesLock() { holding_voices = false; }
  void unlock() {
    holding_voices = false;
    lock.unlock();
  }
};

// Network, decoding and embeddings run with neither mutex held.
void unlocked() {
  if (!holding_queue && !holding_voices) return;
  std::cerr << "radio: a voice-print job holds a mutex while it fetches, decodes or embeds" << std::endl;
  std::abort();
}

// The shortest text that reads back to x: 3, 2.5, 1e+308.
std::string shortest(double x) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, end);
}

json::Value copied(const json::Value& transcript, std::string_view key) {
  const json::Value* v = transcript.find(key);
  return v ? *v : json::Value();
}

}  // namespace

std::shared_ptr<Transcriber> Transcriber::make(std::optional<std::filesystem::path> root, TranscriberOptions options) {
  return std::shared_ptr<Transcriber>(new Transcriber(std::move(root), std::move(options)));
}

Transcriber::Transcriber(std::optional<std::filesystem::path> root, TranscriberOptions options)
    : root_(std::move(root)), options_(std::move(options)), voices_(root_) {}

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
    std::vector<ClipKey> missing;
    std::vector<Guess> guesses = who(pair, list, missing);
    json::Object o;
    o.push_back("model", copied(*transcript, "model"));
    o.push_back("text", copied(*transcript, "text"));
    o.push_back("duration", copied(*transcript, "duration"));
    o.push_back("turns", turns(list, guesses));
    if (missing.empty()) return json::Value(std::move(o));

    QueueLock lock(queue_mu_);
    // A recent print failure queues nothing: the prints would fail the same way. One that no
    // retry can mend, a missing configuration, is said in the answer.
    if (queue_.print_error && recent(*queue_.print_error)) {
      if (queue_.print_error->message == voice::NO_MODEL) o.push_back("voices", std::string(voice::NO_MODEL));
      return json::Value(std::move(o));
    }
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

std::vector<Guess> Transcriber::who(const ClipKey& clip, const std::vector<Piece>& pieces, std::vector<ClipKey>& missing) {
  if (options_.who) {
    VoicesLock voices(voices_mu_);
    return options_.who(clip, pieces, missing);
  }
  // A fit is thousands of passes over the driver's prints: it runs on a copy of them without
  // the mutex, so no request waits on another's fit. Its result is kept only if the driver's
  // tags did not change meanwhile; after a few such changes the answer goes without the model.
  std::vector<Guess> guesses;
  for (int attempt = 0; attempt < 4; ++attempt) {
    missing.clear();
    std::optional<Training> fit;
    {
      VoicesLock voices(voices_mu_);
      guesses = voices_.who(clip.first, clip.second, pieces, missing, fit);
    }
    if (!fit) break;
    std::optional<voice::Model> model = voice::Model::fit(fit->prints, fit->labels, MIN_TAGS);
    VoicesLock voices(voices_mu_);
    voices_.learned(*fit, std::move(model));
  }
  return guesses;
}

Result<json::Value> Transcriber::tag(std::string_view session_text, std::string_view clip, std::optional<bool> who,
                                     double from, double to) {
  const std::string session(trim_slashes(session_text));
  if (auto file = clip_file(root_, session, clip); !file) return std::unexpected(file.error());
  if (!(std::isfinite(from) && std::isfinite(to) && from < to))
    return fail("not a span of the clip: " + shortest(from) + ".." + shortest(to));
  {
    VoicesLock voices(voices_mu_);
    if (auto tagged = voices_.tag(session, clip, from, to, who); !tagged) return std::unexpected(tagged.error());
  }
  return get(session, clip);
}

Result<void> Transcriber::make_prints(std::string_view session_text, std::string_view clip_text) {
  const ClipKey pair{std::string(trim_slashes(session_text)), std::string(clip_text)};
  const std::string &session = pair.first, &clip = pair.second;
  std::vector<std::pair<double, double>> spans;
  Prints prints;
  {
    VoicesLock voices(voices_mu_);
    if (auto transcript = cached(root_, session, clip))
      for (const Piece& p : kept_pieces(*transcript)) spans.emplace_back(p.from, p.to);
    for (const auto& span : voices_.spans(session, clip)) spans.push_back(span);
    prints = voices_.prints(session, clip);
  }
  std::erase_if(spans, [&](const auto& s) { return prints.contains(span_key(s.first, s.second)); });
  if (spans.empty()) return {};

  unlocked();
  auto net = voice::net(root_);
  if (!net) return std::unexpected(net.error());
  // A clip that cannot be fetched now may be fetched later: that is this job's failure, and
  // the spans stay unprinted. Bytes that do not decode will not decode later either.
  auto bytes = clip_bytes(session, clip, root_);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<float> samples;
  if (auto decoded = voice::decode(*bytes)) samples = std::move(*decoded);
  for (const auto& [from, to] : spans) {
    std::vector<double> print = (*net)->embed(samples, from, to).value_or(std::vector<double>{});
    // Held as the file holds it, so a later process reads back the very same prints.
    for (double& x : print) x = stored(x);
    prints[span_key(from, to)] = std::move(print);
  }

  auto file = prints_file(root_, session, clip);
  if (!file) return std::unexpected(file.error());
  if (auto written = cache::write_atomic(*file, prints_text(prints)); !written) return written;
  VoicesLock voices(voices_mu_);
  voices_.printed(pair, std::move(prints));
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
      Result<void> made = options_.make_prints ? options_.make_prints(job) : make_prints(job.first, job.second);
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
