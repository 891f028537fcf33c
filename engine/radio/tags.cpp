// The roles file. It is written whole on every tag, so a file this engine cannot read would be
// lost by the next one; it is therefore told apart from a missing file and moved aside first.
#include "radio/tags.h"

#include <system_error>

#include "numerics/pyjson.h"
#include "radio/radio.h"

namespace kvt::radio {

// Converts between the JSON roles file and Tag values, and moves a damaged file out of the way.
// read_roles returns empty Roles for a missing file, sets unreadable for a damaged one, and
// otherwise passes the parsed value to tags_of. A caller that sees the flag has to run set_aside
// before it writes what roles_text returns, or the old content is lost. List order survives both
// directions.
std::vector<Tag> tags_of(const json::Value& roles) {
  std::vector<Tag> out;
  const json::Value* list = roles.find("tags");
  if (!list || !list->is_arr()) return out;
  for (const json::Value& t : list->as_arr()) {
    const json::Value *path = t.find("path"), *clip = t.find("clip"), *from = t.find("from"), *to = t.find("to"),
                      *who = t.find("who");
    if (!path || !path->is_str() || !clip || !clip->is_str() || !from || !from->is_number() || !to || !to->is_number() ||
        !who || !who->is_str())
      continue;
    out.push_back(Tag{std::string(trim_slashes(path->as_str())), clip->as_str(), from->number(), to->number(),
                      who->as_str() == "driver"});
  }
  return out;
}

Roles read_roles(const std::filesystem::path& root) {
  const std::filesystem::path file = root / std::string(ROLES_FILE);
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link is not taken for a missing
  // file.
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) return {};
  Roles roles;
  auto text = read_file(file);
  auto value = text ? json::parse(*text) : Result<json::Value>(fail("unreadable"));
  const json::Value* list = value ? value->find("tags") : nullptr;
  // An object without "tags" is valid and empty, while {"tags": 5} is unreadable. A bad element
  // inside the list never sets the flag; tags_of just drops it.
  if (!value || !value->is_obj() || (list && !list->is_arr())) {
    roles.unreadable = true;
    return roles;
  }
  roles.tags = tags_of(*value);
  return roles;
}

std::string roles_text(const std::vector<Tag>& tags) {
  json::Array list;
  list.reserve(tags.size());
  for (const Tag& t : tags) {
    json::Object o;
    o.push_back("path", t.path);
    o.push_back("clip", t.clip);
    o.push_back("from", t.from);
    o.push_back("to", t.to);
    o.push_back("who", t.driver ? "driver" : "engineer");
    list.emplace_back(std::move(o));
  }
  json::Object file;
  file.push_back("v", 1);
  file.push_back("tags", json::Value(std::move(list)));
  return pyjson::dumps(json::Value(std::move(file)), pyjson::Options{2u, false, false});
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& file, std::string_view stamp) {
  const std::string base = file.string() + ".unreadable-" + std::string(stamp);
  std::filesystem::path to = base;
  std::error_code ec;
  auto taken = [&](const std::filesystem::path& p) {
    const auto type = std::filesystem::symlink_status(p, ec).type();
    // A status that can't be read counts as free, since a lasting error would otherwise keep the
    // loop below running.
    return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
  };
  // Each try starts from base again, so suffixes don't pile up: with base and base.1 taken, the
  // result is base.2.
  for (int k = 1; taken(to); ++k) to = base + "." + std::to_string(k);
  std::filesystem::rename(file, to, ec);
  if (ec) return fail("can't set " + file.string() + " aside: " + ec.message());
  return to;
}

}  // namespace kvt::radio
