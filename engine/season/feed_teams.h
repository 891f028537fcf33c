// The team name and colour of every driver as the live-timing feed gives them: read from the
// DriverList of the newest cached session of a year that names any team. Only reads files;
// callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace kvt::season {

struct FeedTeam {
  std::string name;                   // the feed's TeamName
  std::optional<std::string> colour;  // "#" + TeamColour, when the feed gives one
  bool operator==(const FeedTeam&) const = default;
};

// Driver code (the feed's "Tla") to its team.
using FeedTeams = std::unordered_map<std::string, FeedTeam>;

// The teams of the newest session (by path) under "<root>/<year>/<meeting>/<session>" whose
// DriverList has an entry with both "Tla" and "TeamName" as text; a later entry of the same
// Tla wins. Empty when no session has one; every file-system or cache error is skipped.
// `root` defaults to cache::data_root().
FeedTeams feed_teams(const std::optional<std::filesystem::path>& root, int32_t year);

}  // namespace kvt::season
