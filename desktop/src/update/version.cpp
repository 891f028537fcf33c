/*
 * Reads dotted version text into numbers and orders two such texts; text that can't be read makes
 * the comparison false.
 */
#include "update/version.h"

#include <algorithm>

namespace trelvane::update {

std::optional<std::vector<uint32_t>> parse_version(std::string_view text) {
  std::vector<uint32_t> parts;
  size_t i = 0;
  for (;;) {
    uint64_t part = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      part = part * 10 + static_cast<uint64_t>(text[i] - '0');
      // Tested after every digit, so `part` is below 2^32 before the next multiplication and the
      // 64-bit arithmetic can't wrap.
      if (part > UINT32_MAX) return std::nullopt;
      ++i, ++digits;
    }
    // Catches empty text, a leading or doubled dot, and "1.", whose last round finds no digit.
    if (digits == 0) return std::nullopt;
    parts.push_back(static_cast<uint32_t>(part));
    if (i == text.size()) return parts;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
}

bool newer(std::string_view candidate, std::string_view running) {
  auto a = parse_version(candidate), b = parse_version(running);
  if (!a || !b) return false;
  // Missing trailing parts count as zero: "1.4" is "1.4.0".
  size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  return *a > *b;
}

}  // namespace trelvane::update
