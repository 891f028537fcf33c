// The synthetic race as the feed would have carried it: its topic messages in stream time
// (SessionInfo, DriverList, LapCount, Heartbeat, TimingData, TimingAppData, TrackStatus,
// RaceControlMessages and PitStopSeries), written as a cached session laid out as a pull leaves
// it (topic tables, keyframes, manifest) or as a recording. Stream time 0 is the race's UTC0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/events.h"
#include "testing/synthetic_race.h"

namespace kvt::testing {

// One topic message at its stream time (ms).
struct TopicMessage {
  std::string topic;
  int64_t t = 0;
  json::Value data;
};

// The session path the writers use unless told otherwise.
inline constexpr std::string_view SYNTHETIC_RACE = "2030/2030-01-01_Synthetic_Grand_Prix/2030-01-01_Race/";

// Every message of the race in stream-time order (ties in a fixed topic order), with the pit
// stops of `pits` in PitStopSeries. The lap texts carry milliseconds, as the feed does.
std::vector<TopicMessage> race_messages(const RaceTruth& race, const events::Events& pits,
                                        std::string_view path = SYNTHETIC_RACE);

// Writes the race under root as the cached session `path`: one topic table per topic, its
// keyframe (the merged final state) and manifest.json; the pit stops are pit_events(race)
// unless given.
[[nodiscard]] Result<void> write_session(const RaceTruth& race, const std::filesystem::path& root,
                                         std::string_view path = SYNTHETIC_RACE);
[[nodiscard]] Result<void> write_session(const RaceTruth& race, const events::Events& pits,
                                         const std::filesystem::path& root, std::string_view path = SYNTHETIC_RACE);

// Writes the race as a recording (one JSON line per message, "ts" its UTC), first line at
// stream time 0 so the replay's session times are the cached session's.
[[nodiscard]] Result<void> write_recording(const RaceTruth& race, const std::filesystem::path& file,
                                           std::string_view path = SYNTHETIC_RACE);
[[nodiscard]] Result<void> write_recording(const RaceTruth& race, const events::Events& pits,
                                           const std::filesystem::path& file, std::string_view path = SYNTHETIC_RACE);

}  // namespace kvt::testing
