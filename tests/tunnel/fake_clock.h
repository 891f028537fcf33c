// A clock for the tunnel's tests: time moves only when the code under test sleeps or waits, and
// every period it asks for is recorded, so waits are checked exactly and cost no real time.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "tunnel/clock.h"

namespace tunnel {

class FakeClock final : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return at_;
  }
  bool sleep(const Flag& cancel, Duration d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    at_ += d;
    return !cancel.is_set();
  }
  // A result the code's own task delivers at once is waited for in real time; with `hang` set
  // the task never delivers and the limit passes at once.
  Woke wait(const Flag& cancel, const Flag& ready, Duration limit) override {
    if (cancel.is_set()) return Woke::Cancelled;
    if (!hang && ready.wait_for(std::chrono::seconds(10))) return Woke::Ready;
    std::lock_guard lock(mu_);
    limits_.push_back(limit);
    at_ += limit;
    return Woke::Timeout;
  }
  Duration real(Duration d) override { return d; }

  void advance(Duration d) {
    std::lock_guard lock(mu_);
    at_ += d;
  }
  std::vector<Duration> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::vector<Duration> limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

  bool hang = false;

 private:
  std::mutex mu_;
  TimePoint at_{std::chrono::hours(1000)};
  std::vector<Duration> sleeps_;
  std::vector<Duration> limits_;
};

}  // namespace tunnel
