/*
 * Turns periods of the program's time into real waits that a flag can cut short. A period is
 * multiplied by the scale before a Flag's condition variable waits on it, while now() divides the
 * elapsed real time by the same scale, so the two agree. The program's clock takes its scale from
 * the environment.
 */
#include "clock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tunnel {

void Flag::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  // Notified after the lock is released, so a woken thread doesn't run straight into a held mu_.
  cv_.notify_all();
}

bool Flag::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Flag::wait_for(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return set_; });
}

namespace {

double scale_from_env() {
  const char* s = std::getenv("KVT_TUNNEL_TIME_SCALE");
  if (!s || !*s) return 1.0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (*end || !std::isfinite(v) || v <= 0) return 1.0;
  return v;
}

class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double scale) : scale_(scale), origin_(std::chrono::steady_clock::now()) {}

  // At scale 0.1, one real second moves this clock on by 10 s.
  TimePoint now() override {
    auto real = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<Duration>(real / scale_);
  }

  bool sleep(const Flag& cancel, Duration d) override { return !cancel.wait_for(real(d)); }

  Woke wait(const Flag& cancel, const Flag& ready, Duration limit) override {
    // Two flags cannot share one condition variable here, so the cancellation is looked at
    // between short waits on the result.
    auto deadline = std::chrono::steady_clock::now() + real(limit);
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      // ready is looked at before cancel, so a result wins when both are set; the 10 ms slice
      // bounds how long a cancellation goes unnoticed.
      if (ready.wait_for(std::min<Duration>(left, std::chrono::milliseconds(10)))) return Woke::Ready;
      if (cancel.is_set()) return Woke::Cancelled;
      if (std::chrono::steady_clock::now() >= deadline) return ready.is_set() ? Woke::Ready : Woke::Timeout;
    }
  }

  Duration real(Duration d) override {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(d.count() * scale_));
  }

 private:
  const double scale_;
  const TimePoint origin_;
};

}  // namespace

std::unique_ptr<Clock> scaled_clock(double scale) { return std::make_unique<ScaledClock>(scale); }

Clock& program_clock() {
  static ScaledClock clock(scale_from_env());
  return clock;
}

}  // namespace tunnel
