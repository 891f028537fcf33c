/*
 * Gives access to the compiled-in circuit figures and reads a circuit's feed key out of one entry.
 * The JSON is parsed on first use into a static object that later calls share by reference; the
 * key lookup works on the entry alone and keeps no state.
 */
#include "season/official.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace kvt::season {
namespace detail {
// The bytes of engine/data/circuits_official.json (generated at build time).
std::string_view circuits_official_json();
}  // namespace detail

namespace {

// A signed decimal: one optional sign, then at least one digit and nothing else; no overflow.
std::optional<int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate downwards so INT64_MIN fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // The division rounds toward zero, so this is the exact limit: at v = -922337203685477580 a
    // digit 8 still fits and gives INT64_MIN, while a digit 9 is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no int64_t form, and negating INT64_MIN would
    // overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace

const json::Object& official() {
  static std::once_flag once;
  static json::Object circuits;
  std::call_once(once, [] {
    auto parsed = json::parse(detail::circuits_official_json());
    if (!parsed) {
      std::fprintf(stderr, "circuits_official.json\n");
      std::abort();
    }
    const json::Value* c = parsed->find("circuits");
    if (c && c->is_obj()) circuits = c->as_obj();
  });
  return circuits;
}

std::optional<int64_t> circuit_key(const json::Value& entry) {
  if (const json::Value* key = entry.find("key"); key && key->is_int()) {
    if (key->type() == json::Type::I64) return key->as_i64();
    // An unsigned key too large for int64_t falls through to the "mv" text.
    if (key->as_u64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(key->as_u64());
  }
  const json::Value* mv = entry.find("mv");
  if (!mv || !mv->is_str()) return std::nullopt;
  std::string_view text = mv->as_str();
  constexpr std::string_view MARK = "/circuits/";
  size_t at = text.find(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + MARK.size());
  // Without a later "/", find gives npos and substr takes the whole rest, so "/circuits/63" and
  // "/circuits/63/a" both give 63.
  return signed_decimal(rest.substr(0, rest.find('/')));
}

}  // namespace kvt::season
