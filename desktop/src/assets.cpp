/*
 * Finds embedded files by key and decompresses them for a request. serve turns the path into a
 * short list of candidate keys, and find searches the table for each until lookup returns bytes.
 * The content type comes from the key found, not from the path asked for.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace trelvane::assets {

namespace {

const Entry* find(std::string_view key) {
  auto t = table();
  // Binary search is right only because the table is sorted in the same byte order; it yields the
  // first key not less than the one sought, so equality is still checked.
  auto it = std::lower_bound(t.begin(), t.end(), key, [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != t.end() && it->key == key ? &*it : nullptr;
}

struct Type {
  std::string_view ext;
  std::string_view type;
};

constexpr Type TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".png", "image/png"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".glb", "model/gltf-binary"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
};

}  // namespace

std::optional<std::string> lookup(std::string_view key) {
  const Entry* e = find(key);
  if (!e) return std::nullopt;
  std::string out(e->size, '\0');
  size_t n = out.size();
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  // n goes in as the buffer's capacity and comes back as the bytes written; a different length
  // counts as failure.
  if (BrotliDecoderDecompress(static_cast<size_t>(e->end - e->begin), e->begin, &n, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      n != e->size)
    return std::nullopt;
  return out;
}

std::string_view content_type(std::string_view key) {
  for (const auto& t : TYPES)
    if (key.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

Served serve(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  // "/live/" tries /live, /live.html, /live/index.html, then /index.html.
  std::string base = "/" + std::string(path);
  if (path.empty()) base = "/index.html";
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (!find(key)) continue;
    auto bytes = lookup(key);
    // A blob that fails to decompress gives way to the next candidate.
    if (!bytes) continue;
    return Served{key, std::move(*bytes), content_type(key)};
  }
  return Served{"", "", "text/plain; charset=utf-8"};
}

}  // namespace trelvane::assets
