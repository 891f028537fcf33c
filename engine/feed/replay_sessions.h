// The sessions a stream of deltas names. The feed hands out the previous session's state until
// the next one begins, and a recording can hold several sessions: a SessionInfo that names
// another session than the one held marks where the new session starts.
#pragma once

#include <optional>
#include <string>

#include "feed/replay_state.h"
#include "numerics/json.h"

namespace kvt::replay {

// The session a SessionInfo value names: its "Path" without trailing "/", else "key:" and its
// "Key"; none when it names neither.
std::optional<std::string> session_of(const json::Value& info);

// Follows the merged SessionInfo of one stream.
class SessionChange {
 public:
  // Takes a delta (only SessionInfo ones count); true when it names another session than the
  // one held, both being named. The delta is then the first of the new session.
  bool starts_another(const Delta& d);
  void reset() { held_.reset(); }

 private:
  std::optional<json::Value> held_;
};

}  // namespace kvt::replay
