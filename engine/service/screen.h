// A live run's picture of the timing feed: the merged timing topics, the race-control state,
// the starts of the session parts and the team-radio clips; turned into the "timing" event at
// most twice a second (urgent changes and forced sends go at once) and the "drivers" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "feed/replay_state.h"
#include "numerics/json.h"
#include "service/control.h"
#include "service/run_seam.h"

namespace kvt::service {

// The team-radio clips of a run, kept by the radio module; the screen only forwards to it.
struct RadioClips {
  std::function<void(const replay::Delta&, const replay::State&)> apply;  // may be empty
  std::function<json::Value()> json;                                      // empty: no clips
};
// The hook over a fresh clip list of its own, for one run's screen.
RadioClips radio_clips();

class Screen {
 public:
  using Clock = std::chrono::steady_clock;
  // The least time between two throttled "timing" events.
  static constexpr std::chrono::milliseconds THROTTLE{500};

  Screen() = default;
  explicit Screen(RadioClips radio) : radio_(std::move(radio)) {}

  // Folds one delta into the picture; topics the screen does not show are ignored.
  void apply(const replay::Delta& delta);
  // Emits "timing" when the picture changed and the throttle (or `force`, or an urgent change)
  // allows it, after storing the run's copies.
  void send(const Emit& emit, const RunInfo& run, RunCopies& copies, bool force, Clock::time_point now = Clock::now());
  // Emits "drivers" unconditionally, then stores the raw DriverList value in the run's copies.
  void drivers(const Emit& emit, const RunInfo& run, RunCopies& copies);

  // The timing object that send would emit now (without changing the screen).
  json::Value timing(const RunInfo& run) const;

  const replay::State& state() const { return state_; }
  const Control& control() const { return control_; }
  const std::vector<std::pair<int64_t, int64_t>>& part_starts() const { return part_starts_; }
  int64_t t() const { return t_; }
  bool dirty() const { return dirty_; }
  bool urgent() const { return urgent_; }

 private:
  replay::State state_;
  Control control_;
  std::vector<std::pair<int64_t, int64_t>> part_starts_;
  RadioClips radio_;
  std::optional<Clock::time_point> last_sent_;
  int64_t t_ = 0;
  bool dirty_ = false;
  bool urgent_ = false;
};

}  // namespace kvt::service
