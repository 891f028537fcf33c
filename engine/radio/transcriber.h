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

namespace kvt::radio {

// A speaker guess for one piece: from the user's tag or from the driver's voice model.
struct Said {
  enum class Origin { Tag, Voice };
  Origin origin = Origin::Tag;
  bool driver = false;  // true: the driver; false: the engineer
  double p = 0;         // voice guesses only: the confidence of the chosen side
};
using Guess = std::optional<Said>;

// The speaker turns of a transcript as JSON objects {from, to, text, who, by, p}: neighbouring
// pieces join while both are unguessed and less than 0.6 s apart, or both are guessed the same
// side. Pieces beyond the end of `guesses` (or guesses beyond the pieces) are left out.
json::Value turns(const std::vector<Piece>& pieces, const std::vector<Guess>& guesses);

// (session path without outer "/", clip path)
using ClipKey = std::pair<std::string, std::string>;

struct TranscriberOptions {
  // Monotonic seconds for the 60 s windows; empty: the steady clock.
  std::function<double()> now_s;
  // The worker's wait after a 429 (at most 120 s); empty: the thread sleeps.
  std::function<void(double seconds)> sleep;
  TranscribeOptions transcribe;
  // The speaker side, called under the voices mutex: a guess per piece of a transcribed clip,
  // adding to `missing` the clips whose voice prints it lacks. Empty: no guesses, none missing.
  std::function<std::vector<Guess>(const ClipKey& clip, const std::vector<Piece>& pieces, std::vector<ClipKey>& missing)>
      who;
  // One voice-print job, on the worker with no lock of the transcriber held. Empty: none fails.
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

  const std::optional<std::filesystem::path>& root() const { return root_; }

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

  const std::optional<std::filesystem::path> root_;
  const TranscriberOptions options_;

  std::mutex queue_mu_;
  std::condition_variable ready_;  // a job was added; waited on with queue_mu_
  Queue queue_;                    // guarded by queue_mu_

  std::mutex voices_mu_;  // guards the speaker side (options_.who)
};

}  // namespace kvt::radio
