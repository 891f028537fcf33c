// The fact texts' number forms. Lap and race times round half away from zero on the millisecond
// count; seconds texts round on the double's exact binary value, ties to even, as fmt does.
#include "recap/recap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kvt::recap {

namespace {

// The millisecond count of x ms, half away from zero; saturated so that no text ever wraps.
int64_t whole_ms(double ms) {
  if (!std::isfinite(ms)) return 0;
  if (std::fabs(ms) >= 9.0e18) return ms < 0 ? -9'000'000'000'000'000'000 : 9'000'000'000'000'000'000;
  return std::llround(ms);
}

}  // namespace

std::string driver_ref(std::string_view n) { return "{" + std::string(n) + "}"; }

std::string named(std::string_view text, const json::Value& recap) {
  auto code_of = [&](std::string_view n) -> std::string {
    if (const json::Value* list = recap.find("drivers"); list && list->is_arr())
      for (const json::Value& d : list->as_arr()) {
        const json::Value* num = d.find("n");
        if (!num || !num->is_str() || num->as_str() != n) continue;
        const json::Value* tla = d.find("tla");
        if (tla && tla->is_str() && !tla->as_str().empty()) return tla->as_str();
        break;
      }
    return std::string(n);
  };
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    std::size_t end = open + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.append(text.substr(at, open - at));
    if (end > open + 1 && end < text.size() && text[end] == '}') {
      out += code_of(text.substr(open + 1, end - open - 1));
      at = end + 1;
    } else {
      out += '{';
      at = open + 1;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::string lap_time_text(double seconds) {
  int64_t ms = whole_ms(seconds * 1000.0);
  std::string sign = ms < 0 ? "-" : "";
  ms = std::llabs(ms);
  if (ms < 60000) return fmt::format("{}{}.{:03}", sign, ms / 1000, ms % 1000);
  return fmt::format("{}{}:{:02}.{:03}", sign, ms / 60000, ms / 1000 % 60, ms % 1000);
}

std::string race_time_text(double d_ms) {
  int64_t ms = whole_ms(d_ms / 1000.0 * 1000.0);
  std::string sign = ms < 0 ? "-" : "";
  ms = std::llabs(ms);
  if (ms < 3600000) return fmt::format("{}{}:{:02}.{:03}", sign, ms / 60000, ms / 1000 % 60, ms % 1000);
  return fmt::format("{}{}:{:02}:{:02}.{:03}", sign, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string seconds_text(double x) { return fmt::format("{:.3f} s", x); }

std::string compound_title(std::string_view compound) {
  std::string w = compound_word(compound);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace kvt::recap
