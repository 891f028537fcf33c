#include "update/manifest.h"

#include <cctype>

#include "numerics/base64.h"
#include "numerics/json.h"
#include "update/version.h"

namespace trelvane::update {

namespace {

std::string text_of(const kvt::json::Value* v) { return v && v->is_str() ? v->as_str() : std::string(); }

}  // namespace

bool https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

std::expected<Release, std::string> read_manifest(std::string_view text) {
  auto doc = kvt::json::parse(text);
  if (!doc || !doc->is_obj()) return std::unexpected(std::string("the update list isn't a JSON object"));
  Release r;
  const kvt::json::Value* version = doc->find("version");
  if (!version || !version->is_str() || !parse_version(version->as_str()))
    return std::unexpected(std::string("the update list has no valid version"));
  r.version = version->as_str();
  r.notes = text_of(doc->find("notes"));
  r.pub_date = text_of(doc->find("pub_date"));
  const kvt::json::Value* platforms = doc->find("platforms");
  const kvt::json::Value* mine = platforms && platforms->is_obj() ? platforms->find(PLATFORM) : nullptr;
  if (!mine || !mine->is_obj()) return std::unexpected("the update list has no package for " + std::string(PLATFORM));
  r.url = text_of(mine->find("url"));
  if (!https_url(r.url)) return std::unexpected("the update's address isn't https: " + r.url);
  auto signature = kvt::base64::decode(text_of(mine->find("signature")));
  if (!signature || signature->size() != 64) return std::unexpected(std::string("the update's signature isn't base64 of 64 bytes"));
  r.signature = std::move(*signature);
  return r;
}

}  // namespace trelvane::update
