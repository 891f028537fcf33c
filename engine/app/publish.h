// The public object store of published recaps: uploading one recap through the store's
// command-line uploader, the public address of a session's recap, and fetching a published copy
// back. Stateless; any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::publish {

// R2_BUCKET when set and not empty, else "trelvane-updates".
std::string bucket();
// KVT_RECAPS_URL without its trailing "/" when set (empty or only slashes: none); unset: the
// build's KVT_RECAPS_BASE, none when that is empty.
std::optional<std::string> base();
// "public, max-age=60" for a provisional recap, "public, max-age=86400" for a final one.
std::string_view cache_control(const json::Value& recap);

// The session key of a path: "/" trimmed at both ends; "not a session path: {quoted}" unless it
// has the form year/meeting/session, so no key from outside names a foreign object.
[[nodiscard]] Result<std::string> key_of(std::string_view path);

// Writes the recap compact into <folder>/recap.json and runs the uploader (KVT_UPLOADER, else
// "npx") directly, without a shell and without KVT_SERVICE_TOKEN in its environment:
// --no wrangler@4 r2 object put {bucket}/recaps/{key}/recap.json --file ... --remote. "--no"
// lets only a wrangler installed beforehand run, never one downloaded on the spot. Fails with
// "can't run npx wrangler (is Node installed?): ...", "wrangler: {last stderr line}" or
// "wrangler: failed (run  npx wrangler login)".
[[nodiscard]] Result<void> put(std::string_view path, const json::Value& recap, const std::filesystem::path& folder);

// base() + "/" + "recaps/{key}/recap.json" percent-encoded (all but letters, digits and
// "-._~/"); none without a public location or for a key that is not a session path.
std::optional<std::string> url(std::string_view path);

// The published recap of the session: GET url() within 15 s; only a JSON value whose "v" is 7
// and whose "path" is the key. Never fails: every problem is none.
std::optional<json::Value> fetch(std::string_view path);

}  // namespace kvt::publish
