#include "feed/replay_pace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace kvt::replay {
namespace {

using namespace std::chrono_literals;

constexpr auto SLICE = 50ms;
// A wait for one delta never exceeds a day: a time far ahead (or an absurd speed) would
// otherwise overflow the conversion of seconds into a duration.
constexpr double LONGEST_WAIT_S = 86400.0;

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// Seconds as a duration; NaN and negatives give zero, anything beyond a day gives a day.
std::chrono::nanoseconds seconds(double s) {
  if (!(s > 0)) return 0ns;
  s = std::min(s, LONGEST_WAIT_S);
  return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
}

bool is_set(const SharedFlag& f) { return f && f->load(std::memory_order_acquire); }

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::string plain_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<Pacer> Pacer::make(std::optional<double> speed, SharedFlag stop) {
  Pacer p;
  p.stop = std::move(stop);
  if (!speed) return p;
  if (!(*speed >= 1.0 && *speed <= MAX_SPEED))
    return fail("speed must be 1–" + plain_number(MAX_SPEED) + " (or None for as fast as possible), not " +
                plain_number(*speed));
  p.speed->store(*speed, std::memory_order_release);
  return p;
}

void Pacer::wait(int64_t t) {
  const double x = static_cast<double>(t);
  for (;;) {
    while (is_set(pause)) {
      if (is_set(stop)) break;
      anchor.reset();
      clock->sleep(SLICE);
    }
    const double s = speed->load(std::memory_order_acquire);
    if (s != last_speed) {
      if (s > 0 && last_speed > 0 && anchor) {
        Clock::Instant now = clock->now();
        double e = std::chrono::duration<double>(now - anchor->first).count();
        anchor = std::pair(now, std::min(anchor->second + last_speed * (e * 1000.0), x));
      } else {
        anchor.reset();
      }
      last_speed = s;
    }
    // NaN counts as no speed: it would make the wait below undefined.
    if (!(s > 0)) return;
    if (!anchor) anchor = std::pair(clock->now(), x);
    const Clock::Instant due = anchor->first + seconds((x - anchor->second) / 1000.0 / s);
    const Clock::Instant now = clock->now();
    if (now >= due) return;
    if (is_set(stop)) return;
    clock->sleep(std::min<std::chrono::nanoseconds>(due - now, SLICE));
  }
}

Result<Follow> Follow::open(const Path& path, SharedFlag stop, double idle_limit_s, double poll_s, Clock& clock) {
  auto lines = FileLines::open(path);
  if (!lines) return std::unexpected(lines.error());
  return Follow(std::move(*lines), std::move(stop), idle_limit_s, poll_s, clock);
}

Follow::Follow(FileLines lines, SharedFlag stop, double idle_limit_s, double poll_s, Clock& clock)
    : lines_(std::move(lines)),
      state_(lines_.name()),
      stop_(std::move(stop)),
      idle_limit_s_(idle_limit_s),
      poll_s_(poll_s),
      clock_(&clock),
      last_line_(clock.now()) {
  lines_.watch();
}

std::optional<FollowItem> Follow::next() {
  for (;;) {
    if (ended_) return std::nullopt;
    if (failed_) {
      // A read that keeps failing would otherwise turn a consumer that skips errors into a
      // busy loop: wait one poll interval before trying again.
      failed_ = false;
      clock_->sleep(seconds(poll_s_));
      if (is_set(stop_)) return std::nullopt;
    }
    auto n = lines_.read_line(pending_);
    if (!n) {
      // A rewritten file's lines would carry on the old recording's times and counts.
      if (lines_.changed()) ended_ = true;
      failed_ = true;
      return FollowItem(n.error());
    }
    if (*n > 0 && pending_.ends_with('\n')) {
      std::string line = std::move(pending_);
      pending_.clear();
      last_line_ = clock_->now();
      caught_up_ = false;
      if (auto item = state_.convert(line)) {
        if (!*item) return FollowItem(item->error());
        return FollowItem(std::move(**item));
      }
    } else if (*n == 0) {
      if (lines_.replaced()) {
        ended_ = true;
        return FollowItem(Error(lines_.name() + " was truncated or replaced"));
      }
      if (!caught_up_) {
        caught_up_ = true;
        return FollowItem(CaughtUp{});
      }
      double idle = std::chrono::duration<double>(clock_->now() - last_line_).count();
      if (idle > idle_limit_s_) return std::nullopt;
      clock_->sleep(seconds(poll_s_));
    }
    if (is_set(stop_)) return std::nullopt;
  }
}

}  // namespace kvt::replay
