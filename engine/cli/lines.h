// The console's line templates: fmt formatters for text padded by code points, reals with
// exact decimals (ties to even on the double's exact value) and durations in the largest of
// s, ms, µs and ns whose whole part is above zero. Integers use fmt's own formatting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kvt::cli {

// A text argument: "{:16}" pads on the right, "{:>16}" on the left, counting code points.
struct Text {
  std::string_view s;
};
// A real argument: "{:6.2}" right-aligned in 6 with 2 decimals; "{}" is the shortest round trip.
struct Real {
  double x;
};
// A duration in seconds: "{:.2}" gives e.g. "12.30ms"; width and alignment as for Real.
struct Duration {
  double seconds;
};

// The number of code points in s (bytes that do not continue a sequence).
size_t code_points(std::string_view s);
// s padded with spaces to `width` code points, on the right ('<') or on the left ('>'); never cut.
std::string pad(std::string_view s, size_t width, char align);
// s as it is when it is UTF-8 without control characters (C0, DEL, C1), else quoted: an outside
// name (a topic from the archive) can then neither break nor forge a console line.
std::string shown(std::string_view s);
// The first n code points of s.
std::string_view first_code_points(std::string_view s, size_t n);
// x with exactly `decimals` decimals, rounded on its exact binary value, ties to even
// ("-0.0" keeps its sign; "NaN", "inf", "-inf" for the rest).
std::string fixed(double x, int decimals);
// A duration in the largest unit of s, ms, µs, ns that keeps its whole part above zero (ns
// for zero), with `decimals` decimals and the unit appended.
std::string duration(double seconds, int decimals);

// A parsed "{:[<>]width.precision}" pattern.
struct Pattern {
  char align = 0;  // 0: the type's default
  size_t width = 0;
  int precision = -1;
};

// Reads the pattern between ':' and '}'; fmt reports anything else as a format error.
constexpr const char* parse_spec(const char* it, const char* end, Pattern& pattern) {
  if (it != end && (*it == '<' || *it == '>')) pattern.align = *it++;
  while (it != end && *it >= '0' && *it <= '9') pattern.width = pattern.width * 10 + size_t(*it++ - '0');
  if (it != end && *it == '.') {
    ++it;
    pattern.precision = 0;
    while (it != end && *it >= '0' && *it <= '9') pattern.precision = pattern.precision * 10 + (*it++ - '0');
  }
  if (it != end && *it != '}') throw fmt::format_error("line template: unsupported format pattern");
  return it;
}

// The text of a Real or Duration value under `pattern`, padded.
std::string render(const Real& r, const Pattern& pattern);
std::string render(const Duration& d, const Pattern& pattern);

}  // namespace kvt::cli

template <>
struct fmt::formatter<kvt::cli::Text> {
  kvt::cli::Pattern pattern;
  constexpr auto parse(format_parse_context& ctx) { return parse_spec(ctx.begin(), ctx.end(), pattern); }
  template <class Ctx>
  auto format(const kvt::cli::Text& t, Ctx& ctx) const {
    std::string s = kvt::cli::pad(t.s, pattern.width, pattern.align ? pattern.align : '<');
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<kvt::cli::Real> {
  kvt::cli::Pattern pattern;
  constexpr auto parse(format_parse_context& ctx) { return parse_spec(ctx.begin(), ctx.end(), pattern); }
  template <class Ctx>
  auto format(const kvt::cli::Real& r, Ctx& ctx) const {
    std::string s = kvt::cli::render(r, pattern);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<kvt::cli::Duration> {
  kvt::cli::Pattern pattern;
  constexpr auto parse(format_parse_context& ctx) { return parse_spec(ctx.begin(), ctx.end(), pattern); }
  template <class Ctx>
  auto format(const kvt::cli::Duration& d, Ctx& ctx) const {
    std::string s = kvt::cli::render(d, pattern);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
