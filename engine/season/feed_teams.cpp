/*
 * Finds driver teams for a year by collecting the folders two levels below the year's folder,
 * sorting their paths and walking back from the last one. Each path is made relative to the data
 * root, since that form is what the feed reader is given, and the walk stops at the first
 * DriverList that yields a team. Teams from different sessions are never merged.
 */
#include "season/feed_teams.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "feed/cache.h"
#include "numerics/utf8_lossy.h"
#include "tables/laps.h"

namespace kvt::season {
namespace {

namespace fs = std::filesystem;

// The folders one level below `dir`; nothing when it cannot be listed.
std::vector<fs::path> folders_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code: an entry whose type can't be read is skipped, while an error in ec
    // would end the listing.
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !type_ec) out.push_back(it->path());
  }
  return out;
}

const std::string* text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_str() ? &m->as_str() : nullptr;
}

}  // namespace

FeedTeams feed_teams(const std::optional<fs::path>& root, int32_t year) {
  const fs::path base = root ? *root : cache::data_root();
  std::vector<fs::path> sessions;
  for (const fs::path& meeting : folders_in(base / std::to_string(year)))
    for (fs::path& session : folders_in(meeting)) sessions.push_back(std::move(session));
  // fs::path orders component by component, each name byte by byte.
  std::sort(sessions.begin(), sessions.end());

  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    fs::path rel = it->lexically_relative(base);
    // final_state gets the root separately, so a path not below the base can't be used.
    if (rel.empty() || *rel.begin() == "..") continue;
    auto state = laps::final_state(utf8::lossy(rel.generic_string()), "DriverList", root);
    if (!state || !state->is_obj()) continue;
    FeedTeams teams;
    for (const auto& [number, entry] : state->as_obj()) {
      const std::string* tla = text_of(entry, "Tla");
      const std::string* name = text_of(entry, "TeamName");
      if (!tla || !name) continue;
      const std::string* colour = text_of(entry, "TeamColour");
      teams[*tla] = FeedTeam{*name, colour ? std::optional("#" + *colour) : std::nullopt};
    }
    if (!teams.empty()) return teams;
  }
  return {};
}

}  // namespace kvt::season
