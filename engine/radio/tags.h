// Speaker tags: the user's marks of who speaks in a span of a clip, kept in one file,
// radio-roles.json, directly under the data root. The list keeps insertion order: the first
// tag covering a piece decides it. Reading never fails (a file that cannot be read counts as
// no tags, and says so, so that it can be set aside before anything overwrites it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::radio {

// (session path without outer "/", clip path)
using ClipKey = std::pair<std::string, std::string>;

inline constexpr std::string_view ROLES_FILE = "radio-roles.json";

struct Tag {
  std::string path;  // session path without outer "/"
  std::string clip;  // clip path within the session
  double from = 0;   // seconds from the clip's start
  double to = 0;
  bool driver = false;  // true: the driver speaks; false: the engineer
  bool operator==(const Tag&) const = default;
};

// What the roles file held.
struct Roles {
  std::vector<Tag> tags;
  // The file is there but could not be read, is not JSON, or is not an object with a "tags"
  // list: its content is kept apart (set_aside) before the list is written over it.
  bool unreadable = false;
};

// The tags of a roles value, in order: elements of "tags" whose "path" (trimmed of "/"),
// "clip" and "who" are strings and "from" and "to" numbers; "who" "driver" is a driver tag,
// any other string an engineer tag. Other elements are skipped.
std::vector<Tag> tags_of(const json::Value& roles);
// The roles file under `root`: missing gives no tags; see Roles for the rest.
Roles read_roles(const std::filesystem::path& root);
// The file's bytes: {"v": 1, "tags": [{path, clip, from, to, who}, ...]} with two-space
// indentation and no final newline.
std::string roles_text(const std::vector<Tag>& tags);
// Moves an unreadable roles file to "radio-roles.json.unreadable-{stamp}" beside it (with
// ".1", ".2", … appended while that name is taken) and returns the new path.
[[nodiscard]] Result<std::filesystem::path> set_aside(const std::filesystem::path& file, std::string_view stamp);

// True when the spans overlap strictly: spans that only touch do not.
inline bool overlaps(const Tag& t, double from, double to) { return t.from < to && t.to > from; }
// The tags of one clip: those of the same session path and clip path.
inline bool on_clip(const Tag& t, std::string_view session, std::string_view clip) {
  return t.path == session && t.clip == clip;
}

}  // namespace kvt::radio
