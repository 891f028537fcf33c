/*
 * Derives a file name for saving from an optional percent-encoded header value, and writes the
 * bytes, returning a readable message on failure. The name is decoded first and stripped of
 * separators afterwards.
 */
#include "save_png.h"

#include "feed/cache.h"
#include "numerics/utf8_lossy.h"

namespace trelvane::save_png {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string suggested_name(const std::optional<std::string_view>& header) {
  if (!header) return std::string(DEFAULT_NAME);
  for (unsigned char c : *header)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return std::string(DEFAULT_NAME);
  std::string decoded;
  std::string_view v = *header;
  for (size_t i = 0; i < v.size(); ++i) {
    // An escape needs two hex digits: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end is
    // copied as it stands.
    if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2])));
      i += 2;
    } else {
      decoded.push_back(v[i]);
    }
  }
  std::string name = kvt::utf8::lossy(decoded);
  // This must follow the decoding, as "%2F" becomes a slash only there: "a%2Fb" ends as "ab". Both
  // characters are single bytes in UTF-8, so no longer character is split.
  std::erase_if(name, [](char c) { return c == '/' || c == '\0'; });
  return name;
}

std::optional<std::string> write(const std::filesystem::path& path, std::string_view bytes) {
  auto done = kvt::cache::write_atomic(path, bytes);
  if (done) return std::nullopt;
  // The error names the file it was writing; the system's text is what follows the last ": ".
  const std::string& m = done.error().message();
  auto at = m.rfind(": ");
  std::string cause = at == std::string::npos ? m : m.substr(at + 2);
  return "can't write " + kvt::utf8::lossy(path.string()) + ": " + cause;
}

}  // namespace trelvane::save_png
