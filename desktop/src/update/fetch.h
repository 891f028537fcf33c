// HTTPS downloads of the update list and packages through libcurl: peer and host verified,
// https only (every redirect is followed by hand and must stay https), a size cap, and a
// transfer that stalls for 30 s given up. KVT_CA_FILE adds the trust root of a local server.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace trelvane::update {

// The body of a 200 answer, at most `limit` bytes; else a short text naming the address.
std::expected<std::string, std::string> fetch_text(const std::string& url, uint64_t limit);

// Streams the body of a 200 answer into `out` (created, or emptied when it exists), at most
// `limit` bytes. On failure the file may hold a part: the caller removes it.
std::expected<void, std::string> fetch_file(const std::string& url, const std::filesystem::path& out, uint64_t limit);

}  // namespace trelvane::update
