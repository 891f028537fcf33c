// The send queue of one display connection: the device's own "display." messages first, only the
// newest "timing" and "drivers" screen waiting, the oldest car data and positions dropped past
// 2 MiB, and, once the device acknowledges, a 32 KiB window of unacknowledged bytes and "timing"
// screens replaced by "timing.patch" differences. Owned by one connection thread; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/json.h"

namespace kvt::outbox {

// A finished notification text, shared with the other receivers of the same event.
using Text = std::shared_ptr<const std::string>;

// The class of a queued text, decided from its method name.
enum class Kind : uint8_t { Display, Latest, Stream, Other };

inline constexpr uint64_t DROP_BYTES = 2097152;   // queued text above which old stream texts go
inline constexpr uint64_t WINDOW_BYTES = 32768;   // unacknowledged bytes that hold the window shut
inline constexpr std::chrono::seconds ACK_SILENCE{10};
inline constexpr uint64_t STARVE_LIMIT = 11;      // stream/other texts sent past a waiting screen

// The method of a notification text: what follows the first compact `"method":"` up to the next
// double quote; empty when there is none (no key, no closing quote, or an empty name).
std::string_view method_of(std::string_view text);
// The kind of a method name ("" for a text without one).
Kind kind_of(std::string_view method);

// Appends to `set` the pairs [path, value] and to `del` the paths that turn `old` into `now`
// below `path` (steps: member names as texts, array positions as integers). Values of different
// kinds, scalars and arrays of different lengths are set whole, even when equal. `path` is left
// as it was given. Recurses once per nesting level (parsed values are at most 128 deep).
void diff(const json::Value& old, const json::Value& now, std::vector<json::Value>& path, json::Array& set,
          json::Array& del);

// Appends v as compact UTF-8 JSON, as the engine's writer would, except numbers: integers as
// integers, other numbers in shortest round-trip form with a bare exponent ("1e16", "1e-5").
void write_patch_json(std::string& out, const json::Value& v);
// The "timing.patch" notification text of set and del.
std::string patch_text(const json::Array& set, const json::Array& del);

class Outbox {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // One message handed out and not yet acknowledged.
  struct Sent {
    uint64_t n;
    uint64_t bytes;
  };

  // `now` is the monotonic clock of the acknowledgement silence (the steady clock when empty).
  explicit Outbox(Clock now = {});

  // Queues one notification text; parses nothing.
  void push(Text text);
  void push(std::string text) { push(std::make_shared<const std::string>(std::move(text))); }
  // The next text to send, or nullptr when nothing may go now.
  Text next();
  // The device has received every message numbered n or less.
  void ack(uint64_t n);

  // State, for the connection's logs and for tests.
  uint64_t queued_bytes() const { return queued_bytes_; }
  uint64_t inflight_bytes() const { return inflight_bytes_; }
  uint64_t sent() const { return sent_; }
  bool acking() const { return acking_; }
  const std::deque<Sent>& inflight() const { return inflight_; }
  const std::optional<json::Value>& last_timing() const { return last_timing_; }
  // The queued texts with their kinds, in arrival order.
  std::vector<std::pair<Kind, Text>> queued() const;

 private:
  // A queued text with its place in arrival order.
  struct Entry {
    uint64_t seq;
    Text text;
  };
  // The waiting "timing" or "drivers" screen: at most one per name, kept in its first place.
  struct Screen {
    std::string name;
    Entry entry;
  };

  Text take_timing(Text text);
  void take(uint64_t bytes) { queued_bytes_ -= bytes; }

  Clock now_;
  // The one arrival-ordered queue, kept as one list per kind so that every choice (first
  // display text, oldest stream text, first screen, first non-screen) is at a list's front
  // and a screen is replaced in place without a scan.
  std::deque<Entry> display_, stream_, other_;
  std::vector<Screen> latest_;
  uint64_t seq_ = 0;
  std::deque<Sent> inflight_;
  std::optional<json::Value> last_timing_;
  std::optional<std::chrono::steady_clock::time_point> last_ack_;
  uint64_t queued_bytes_ = 0;
  uint64_t inflight_bytes_ = 0;
  uint64_t sent_ = 0;
  uint64_t skipped_ = 0;
  bool acking_ = false;
};

}  // namespace kvt::outbox
