// The tunnel's waits. Every period of the program runs on one clock that tests may speed up by a
// factor, and every wait ends at once when the program's cancellation flag is set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tunnel {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A flag that is set once and may be waited on; shared by any number of threads.
class Flag {
 public:
  void set();
  bool is_set() const;
  // Waits up to `d` of real time; true when the flag is set.
  bool wait_for(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// What a wait ended on.
enum class Woke { Ready, Timeout, Cancelled };

// The clock of every period and limit. Shared by all threads.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Sleeps `d`; false when `cancel` was set first.
  virtual bool sleep(const Flag& cancel, Duration d) = 0;
  // Waits up to `limit` for `ready`.
  virtual Woke wait(const Flag& cancel, const Flag& ready, Duration limit) = 0;
  // `d` in real time, for limits that a library keeps (a request's time-out).
  virtual Duration real(Duration d) = 0;
};

// Real time with every period multiplied by `scale` (> 0).
std::unique_ptr<Clock> scaled_clock(double scale);

// The program's clock: real time with every period multiplied by KVT_TUNNEL_TIME_SCALE, read
// once (1 when unset or not a positive number).
Clock& program_clock();

}  // namespace tunnel
