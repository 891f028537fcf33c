// An update package on disk: its digest checked against the signed list's before anything is
// read from it, then unpacked (tar, plain or gzip/xz/zstd-compressed) into a new folder with
// every entry kept inside it: no absolute name, no "..", no link leading out, no device, fifo
// or socket, no set-id bit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace trelvane::update {

// Checks that the file's SHA-256 is `sha256` (64 lower-case hex digits, the signed list's);
// a short text when it can't be read or differs.
std::expected<void, std::string> verify_package(const std::filesystem::path& file, std::string_view sha256);

// Unpacks `file` into `dest`, which must not exist yet (its parent must). On failure `dest` is
// removed again and the text names the entry refused or the reader's error.
std::expected<void, std::string> unpack_package(const std::filesystem::path& file, const std::filesystem::path& dest,
                                                uint64_t limit = uint64_t{8} << 30);

// Checks an unpacked folder on disk: every link, followed through the real file system (chains
// of links included), ends inside `folder`, and no file shares its data with one outside it (a
// hard link made through a link). A short text names the first entry that breaks this.
std::expected<void, std::string> stays_inside(const std::filesystem::path& folder);

// The entry name as a plain relative path ("./" pieces dropped), or none when it is empty,
// absolute or holds a ".." piece.
std::expected<std::string, std::string> entry_path(std::string_view name);

// True when the link at `entry` (a plain relative path) with this target stays inside the
// folder: a relative target whose ".." pieces never climb above the folder's top.
bool link_inside(std::string_view entry, std::string_view target);

}  // namespace trelvane::update
