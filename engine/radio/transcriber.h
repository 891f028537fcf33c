// The engine's one transcription worker and the answer of "radio.transcript". Answers come from
// files, memory and the queue under short locks, never from waiting on the worker; the single
// worker thread ("kvt-radio") transcribes clips before it computes voice prints, one job at a
// time, with no lock held while it works. The queue mutex and the voices mutex are never held
// together. Threads share one Transcriber through its shared_ptr.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"
#include "radio/transcribe.h"
#include "radio/turns.h"
#include "radio/voices.h"

namespace kvt::radio {

struct TranscriberOptions {
  // Monotonic seconds for the 60 s windows; empty: the steady clock.
  std::function<double()> now_s;
  // The worker's wait after a 429 (at most 120 s); empty: the thread sleeps.
  std::function<void(double seconds)> sleep;
  TranscribeOptions transcribe;
  // In place of the speaker side, called under the voices mutex: a guess per piece of a
  // transcribed clip, adding to `missing` the clips whose voice prints it lacks. Empty: the
  // tags, prints and voice models (Voices::who).
  std::function<std::vector<Guess>(const ClipKey& clip, const std::vector<Piece>& pieces, std::vector<ClipKey>& missing)>
      who;
  // In place of one voice-print job, on the worker with no lock of the transcriber held.
  // Empty: make_prints.
  std::function<Result<void>(const ClipKey& clip)> make_prints;
};

class Transcriber : public std::enable_shared_from_this<Transcriber> {
 public:
  // Empty queues, no worker yet; `root` is the data root (none: the engine's default).
  static std::shared_ptr<Transcriber> make(std::optional<std::filesystem::path> root, TranscriberOptions options = {});

  // The answer of "radio.transcript" for the session path (outer "/" stripped here) and clip:
  // the transcript with its turns; {"error": "no key", "key": false}; {"error": the failure
  // of the last 60 s}; or {"pending": true}, queueing the clip. Fails with the clip's path
  // errors, or when the worker cannot be started.
  [[nodiscard]] Result<json::Value> get(std::string_view session, std::string_view clip);

  // The answer of "radio.tag": the clip's tags overlapping from–to replaced by one of `who`
  // (none: by nothing), written to radio-roles.json, then the transcript answer as `get` gives
  // it. Fails with the clip's path errors, "not a span of the clip: {from}..{to}" unless both
  // are finite and from < to (shortest forms: 3, 2.5), or the error of writing the tags.
  [[nodiscard]] Result<json::Value> tag(std::string_view session, std::string_view clip, std::optional<bool> who,
                                        double from, double to);

  // One voice-print job: prints every span of the clip's transcript pieces and tags that has
  // none yet, from the clip's audio, and rewrites its voice-print file. The voices mutex is held
  // only to read what is there and to keep the result; the network, the fetch, the decoding and
  // the embeddings run without any lock. Fails, writing nothing, with the network's error, the
  // clip fetch's error (a later job tries again), or the file's path or write error. Audio that
  // was fetched but does not decode gives empty prints, which are never retried.
  [[nodiscard]] Result<void> make_prints(std::string_view session, std::string_view clip);

  const std::optional<std::filesystem::path>& root() const { return root_; }

  // Runs `f` on the voices under their mutex. For tests.
  template <class F>
  auto with_voices(F&& f) {
    std::lock_guard lock(voices_mu_);
    return f(voices_);
  }

 private:
  Transcriber(std::optional<std::filesystem::path> root, TranscriberOptions options);

  struct Failure {
    double at = 0;  // monotonic seconds
    std::string message;
  };
  struct Queue {
    std::deque<ClipKey> jobs;
    std::set<ClipKey> queued;  // waiting or running transcriptions; a pair is in jobs at most once
    std::map<ClipKey, Failure> failures;
    std::deque<ClipKey> print_jobs;
    std::optional<Failure> print_error;
    bool started = false;
  };

  double now() const;
  bool recent(const Failure& f) const;
  // With the queue locked: starts the worker once.
  [[nodiscard]] Result<void> start();
  void work();
  Outcome one(const ClipKey& job) const;
  // The guess of each piece (options_.who, else the voices), the voices mutex held only while
  // they are read or changed.
  std::vector<Guess> who(const ClipKey& clip, const std::vector<Piece>& pieces, std::vector<ClipKey>& missing);

  const std::optional<std::filesystem::path> root_;
  const TranscriberOptions options_;

  std::mutex queue_mu_;
  std::condition_variable ready_;  // a job was added; waited on with queue_mu_
  Queue queue_;                    // guarded by queue_mu_

  std::mutex voices_mu_;  // guards voices_ (and the speaker side of options_.who)
  Voices voices_;
};

}  // namespace kvt::radio
