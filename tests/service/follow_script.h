// Scripted follows: a clock whose sleeps run the next step of a script (so a followed file grows
// exactly when the follower polls, and no test sleeps for real) and recording lines by second.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "feed/recorder.h"
#include "live_rig.h"

namespace kvt::service::testing {

// Time moves only when the follower sleeps; each sleep first runs the next scripted step.
class ScriptClock : public replay::Clock {
 public:
  std::vector<std::function<void()>> steps;
  Instant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep(std::chrono::nanoseconds d) override {
    std::function<void()> step;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      if (next_ < steps.size()) step = steps[next_++];
    }
    if (step) step();
  }

 private:
  std::mutex mu_;
  Instant now_{};
  size_t next_ = 0;
};

// One recording line received `s` seconds after a fixed instant.
inline std::string rec(int64_t s, std::string_view kind, std::string_view topic, std::string_view data) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714564800 + s));
  return recorder::line(recorder::iso_of(t), kind, topic, parse_or_null(data), json::null());
}

inline void append(const fs::path& file, const std::string& text) {
  std::string all = kvt::testing::read_file(file);
  kvt::testing::write_file(file, all + text);
}

}  // namespace kvt::service::testing
