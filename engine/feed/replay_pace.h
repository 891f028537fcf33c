// Pacing deltas in session time at 1-50 times real time (or not at all), with speed, pause and
// stop cells that other threads change while a wait runs, and following a recording that is
// still being written. Waits sleep in slices of at most 50 ms; time comes from a Clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "feed/replay_source.h"

namespace kvt::replay {

// A monotonic clock and a way to sleep on it; tests swap in a fake one.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep(std::chrono::nanoseconds d) = 0;
};
// The process's steady clock with real sleeps; shared by every thread.
Clock& system_clock();

using SharedSpeed = std::shared_ptr<std::atomic<double>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The fastest a paced replay may go, in session ms per wall ms.
inline constexpr double MAX_SPEED = 50.0;

// Holds each delta back until its session time is due. Runs on the replay's thread; only the
// cells are shared, read with acquire ordering and never written here.
struct Pacer {
  // Absent speed: as fast as possible. Fails unless 1 <= speed <= MAX_SPEED.
  [[nodiscard]] static Result<Pacer> make(std::optional<double> speed, SharedFlag stop = nullptr);

  // Returns when session time t (ms) is due, at once when fast (speed <= 0 or NaN), or when
  // stopped. Never waits longer than a day for one delta.
  void wait(int64_t t);

  std::optional<std::pair<Clock::Instant, double>> anchor;  // (instant, session ms due then)
  SharedSpeed speed = std::make_shared<std::atomic<double>>(0.0);
  double last_speed = 0.0;
  SharedFlag stop;
  SharedFlag pause;
  Clock* clock = &system_clock();  // borrowed; must outlive the pacer
};

// A number as the shortest text that reads back to the same double, without an exponent and
// without a fraction when whole (50, 0.5, 60, NaN).
std::string plain_number(double x);

// The follower reached the current end of the file.
struct CaughtUp {
  bool operator==(const CaughtUp&) const = default;
};
using FollowItem = std::variant<Delta, CaughtUp, Error>;

// Tails a recording: the deltas of its complete lines (as the recording reader gives them, a
// line that cannot be read as an error of kind BadLine), the caught-up marker each time it
// reaches the end, then polls every `poll_s` for more. Ends when `stop` is set or no line
// completed for more than `idle_limit_s`. After a read failure the next request waits one poll
// interval before reading again. A file truncated or replaced under it gives the error
// "{path} was truncated or replaced" and ends the iteration: what follows in it is another
// recording, which the reader's place no longer fits.
class Follow {
 public:
  // Opens the file; fails with the system's message. `clock` is borrowed and must outlive it.
  [[nodiscard]] static Result<Follow> open(const Path& path, SharedFlag stop, double idle_limit_s, double poll_s,
                                           Clock& clock = system_clock());
  // The next item, or none at the end of the iteration.
  std::optional<FollowItem> next();

 private:
  Follow(FileLines lines, SharedFlag stop, double idle_limit_s, double poll_s, Clock& clock);
  FileLines lines_;
  std::string pending_;
  LineState state_;
  SharedFlag stop_;
  double idle_limit_s_, poll_s_;
  Clock* clock_;
  Clock::Instant last_line_;
  bool caught_up_ = false;
  bool failed_ = false;  // the last read failed
  bool ended_ = false;   // the file was truncated or replaced
};

// The follower of a recording (see Follow::open).
[[nodiscard]] inline Result<Follow> follow(const Path& path, SharedFlag stop, double idle_limit_s, double poll_s,
                                           Clock& clock = system_clock()) {
  return Follow::open(path, std::move(stop), idle_limit_s, poll_s, clock);
}

}  // namespace kvt::replay
