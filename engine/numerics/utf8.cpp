#include "numerics/utf8.h"

#include <simdjson.h>

#include <string>

namespace kvt::utf8 {

bool valid(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

size_t sequence(std::string_view s, size_t i, size_t* prefix) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[i];
  if (prefix) *prefix = 1;
  if (c < 0x80) return 1;
  // The lead byte fixes the length and the range of the second byte (no overlongs, no
  // surrogates, nothing above U+10FFFF); a sequence stops being a prefix at its first bad byte.
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t k = 1;
  while (k <= need && i + k < s.size()) {
    unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++k;
  }
  if (prefix) *prefix = k;
  return k == need + 1 ? k : 0;
}

std::optional<size_t> first_invalid(std::string_view s) {
  if (valid(s)) return std::nullopt;
  // Slow path only to name the place: the fast check above already said it is broken.
  for (size_t i = 0; i < s.size();) {
    size_t len = sequence(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::optional<std::string> check(std::string_view s) {
  auto at = first_invalid(s);
  if (!at) return std::nullopt;
  return "invalid UTF-8 at byte " + std::to_string(*at);
}

bool is_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

uint32_t next(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  i += len;
  return cp;
}

std::string_view strip(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t j = b;
    if (!is_space(next(s, j))) break;
    b = j;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    if (!is_space(next(s, j))) break;
    e = k;
  }
  return s.substr(b, e - b);
}

}  // namespace kvt::utf8
