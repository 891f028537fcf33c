// The lap facts of a converted live recording (KVT_TEST_RECORDINGS) built message by message, as
// the live graph builds them, with the session information the stream ended on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/laps.h"

namespace kvt::testing {

struct StreamedLaps {
  laps::Laps laps;
  json::Value info;  // SessionInfo's merged value, or null
};

inline Result<StreamedLaps> streamed_laps(const std::string& name) {
  const char* dir = std::getenv("KVT_TEST_RECORDINGS");
  if (!dir) return fail("KVT_TEST_RECORDINGS is not set");
  auto src = replay::recording(std::filesystem::path(dir) / name);
  if (!src) return std::unexpected(src.error());
  laps::Builder builder;
  replay::State state;
  std::vector<std::pair<int64_t, json::Value>> heartbeats;
  const std::set<std::string_view> topics(laps::Builder::TOPICS.begin(), laps::Builder::TOPICS.end());
  while (auto item = (*src)->next()) {
    if (!*item) continue;
    const replay::Delta& d = **item;
    state.apply(d);
    if (topics.contains(d.topic)) builder.feed(d.t, d.topic, d.data);
    if (d.topic == "Heartbeat") heartbeats.emplace_back(d.t, d.data);
  }
  builder.close();
  auto offsets = laps::heartbeat_offsets(heartbeats);
  if (!offsets) return std::unexpected(offsets.error());
  auto value_of = [&](std::string_view topic) { return state.get(topic) ? *state.get(topic) : json::null(); };
  return StreamedLaps{builder.frame(laps::heartbeat_base(*offsets), value_of("DriverList"), value_of("LapSeries")),
                      value_of("SessionInfo")};
}

}  // namespace kvt::testing
