// Where a stream of deltas passes from one session to another.
#include "feed/replay_sessions.h"

#include "feed/recorder.h"
#include "numerics/js.h"
#include "numerics/pyjson.h"

namespace kvt::replay {

std::optional<std::string> session_of(const json::Value& info) {
  if (auto p = recorder::session_path(info)) return p;
  // A feed without paths still numbers its sessions.
  const json::Value& key = js::get(info, "Key");
  if (key.is_null()) return std::nullopt;
  return "key:" + pyjson::dumps(key, pyjson::COMPACT_ASCII);
}

bool SessionChange::starts_another(const Delta& d) {
  if (d.topic != "SessionInfo") return false;
  if (!held_) {
    held_ = d.data;
    return false;
  }
  // Merged as the state merges it: a snapshot replaces, anything else is deep-merged.
  json::Value next = d.snapshot ? d.data : *held_;
  if (!d.snapshot) js::merge_into(next, d.data);
  const auto was = session_of(*held_), now = session_of(next);
  const bool other = was && now && *was != *now;
  held_ = other ? d.data : std::move(next);
  return other;
}

}  // namespace kvt::replay
