// HTTPS downloads of the update list and packages through libcurl: peer and host verified,
// https only (every redirect is followed by hand and must stay https), a size cap, a transfer
// that stalls for 30 s given up, and an overall deadline for the whole fetch, redirects
// included, after which it fails with "the update source is too slow" (a source sending a few
// bytes a second would otherwise hold its thread for ever). KVT_CA_FILE adds the trust root of a
// local server.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace trelvane::update {

// The body of a 200 answer, at most `limit` bytes; else a short text naming the address.
using Deadline = std::chrono::steady_clock::time_point;

// The text a fetch that ran out of time fails with.
inline constexpr std::string_view TOO_SLOW = "the update source is too slow";

std::expected<std::string, std::string> fetch_text(const std::string& url, uint64_t limit, Deadline deadline);

// Streams the body of a 200 answer into `out` (created, or emptied when it exists), at most
// `limit` bytes. On failure the file may hold a part: the caller removes it.
std::expected<void, std::string> fetch_file(const std::string& url, const std::filesystem::path& out, uint64_t limit,
                                            Deadline deadline);

}  // namespace trelvane::update
