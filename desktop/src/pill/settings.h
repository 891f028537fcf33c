// The pill's four placement choices and the small file, pill.json in the user's configuration
// folder, that keeps them between runs. Reading never fails: every problem gives the defaults,
// as a whole for a file that is not a JSON object, member by member for a member of the wrong
// type. Writing replaces the file in one step or leaves the old one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trelvane::pill {

struct PillSettings {
  std::optional<std::string> display;  // the display id of the screen it is pinned to
  bool follow = false;                 // moves to the screen in use
  bool on_top = true;                  // above ordinary windows
  bool every = true;                   // on every desktop
  bool operator==(const PillSettings&) const = default;
};

// A larger file is no settings file: it is not read at all.
inline constexpr std::size_t MAX_SETTINGS_BYTES = 64 * 1024;

// $XDG_CONFIG_HOME (an absolute path), else $HOME/.config, joined with the application's
// identifier and "pill.json"; none when neither is set.
std::optional<std::filesystem::path> settings_path();

// The settings a file's text gives.
PillSettings parse_settings(std::string_view text);
// Compact, members in alphabetical order: {"display":null,"every":true,"follow":false,"on_top":true}.
std::string settings_text(const PillSettings& settings);

// The file's settings; the defaults when it is missing, unreadable, too large or not UTF-8.
PillSettings load_settings(const std::filesystem::path& file);
PillSettings load_settings();
// Writes the file (its folder made first) through a temporary file of this writer's own;
// failures are silent and leave the old file and no temporary file.
void save_settings(const std::filesystem::path& file, const PillSettings& settings);
void save_settings(const PillSettings& settings);

}  // namespace trelvane::pill
