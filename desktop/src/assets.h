// The front end compiled into the program: one Brotli blob per file of its build, under the
// file's path from the build's root, looked up by exact key and decompressed when served.
// Nothing is read from disk; the table is sorted by key when the program is built.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trelvane::assets {

struct Entry {
  std::string_view key;        // "/index.html", "/assets/index-….js"
  const unsigned char* begin;  // the stored (Brotli) bytes
  const unsigned char* end;
  size_t size;  // the file's own size
};

// Every embedded file, sorted by key (byte order).
std::span<const Entry> table();

// The decompressed bytes stored under exactly `key`, or nothing.
std::optional<std::string> lookup(std::string_view key);

// The content type for a key, chosen by its extension.
std::string_view content_type(std::string_view key);

struct Served {
  std::string key;
  std::string bytes;
  std::string_view content_type;
};

// The answer to a request for `path` (the URL's path, still percent-encoded): the file named,
// else the path with ".html", with "/index.html", else the page, so every client-side route
// loads the application. No path is decoded or resolved, so ".." or "%00" name no file.
Served serve(std::string_view path);

}  // namespace trelvane::assets
