// The JSON text writer. Texts are UTF-8; a lone surrogate may be held in its 3-byte
// generalised form (ED A0 80 for U+D800, as the reader keeps "\ud800"). Bytes that are not
// UTF-8 are never passed through: each maximal ill-formed subsequence becomes U+FFFD, so the
// output is always valid text (the same replacement as a decoder with errors="replace").
#include "numerics/pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numerics/py.h"

namespace kvt::pyjson {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Bytes that go out as they are: printable ASCII other than the quote and the backslash;
// U+007F as well when the output is UTF-8.
struct PlainTable {
  bool ascii[256] = {};
  bool utf8[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x7F; ++c) ascii[c] = utf8[c] = true;
    ascii['"'] = utf8['"'] = false;
    ascii['\\'] = utf8['\\'] = false;
    utf8[0x7F] = true;
  }
};
constexpr PlainTable PLAIN;

// True when one of the 8 bytes of w needs attention: a control byte, a quote, a backslash,
// a byte from 0x80 up, and U+007F too when `ascii`.
inline bool needs_attention(uint64_t w, bool ascii) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGH = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - ONES) & ~v & HIGH; };
  uint64_t bad = w & HIGH;                        // 0x80 and above
  bad |= (w - ONES * 0x20) & ~w & HIGH;           // below 0x20
  bad |= has_zero(w ^ (ONES * '"'));
  bad |= has_zero(w ^ (ONES * '\\'));
  if (ascii) bad |= has_zero(w ^ (ONES * 0x7F));
  return bad != 0;
}

// One UTF-8 sequence at p (n >= 1 bytes available): its length and code point when well
// formed (surrogates U+D800..U+DFFF accepted in their 3-byte form), else the length of the
// maximal ill-formed subpart and cp = -1.
struct Decoded {
  int len;
  int32_t cp;
};

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

Decoded decode(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  int32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, -1};
  }
  if (n < 2 || p[1] < lo || p[1] > hi) return {1, -1};
  cp = (cp << 6) | (p[1] & 0x3F);
  for (int i = 2; i <= need; ++i) {
    if (static_cast<size_t>(i) >= n || !cont(p[i])) return {i, -1};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {need + 1, cp};
}

inline void append_u(std::string& out, uint32_t u) {
  char b[6] = {'\\', 'u', HEX[(u >> 12) & 15], HEX[(u >> 8) & 15], HEX[(u >> 4) & 15], HEX[u & 15]};
  out.append(b, 6);
}

// The escape of a byte below 0x20, a quote or a backslash.
inline void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    default: append_u(out, c);
  }
}

inline void append_uint(std::string& out, uint64_t u) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, u);
  out.append(b, r.ptr);
}

inline void append_int(std::string& out, int64_t i) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, i);
  out.append(b, r.ptr);
}

inline void append_double(std::string& out, double d) {
  if (std::isnan(d)) out.append("NaN", 3);
  else if (std::isinf(d)) d < 0 ? out.append("-Infinity", 9) : out.append("Infinity", 8);
  else py::append_repr_f64(out, d);
}

struct Writer {
  std::string& out;
  const Options& opts;
  std::string_view item_sep;
  std::string_view key_sep;

  void value(const json::Value& v, unsigned depth) {
    switch (v.type()) {
      case json::Type::Null: out.append("null", 4); return;
      case json::Type::Bool: v.as_bool() ? out.append("true", 4) : out.append("false", 5); return;
      case json::Type::U64: append_uint(out, v.as_u64()); return;
      case json::Type::I64: append_int(out, v.as_i64()); return;
      case json::Type::F64:
        if (opts.finite_only && !std::isfinite(v.as_f64())) out.append("null", 4);
        else append_double(out, v.as_f64());
        return;
      case json::Type::Str: string(out, v.as_str(), opts.ensure_ascii); return;
      case json::Type::Arr: array(v.as_arr(), depth); return;
      case json::Type::Obj: object(v.as_obj(), depth); return;
    }
  }

  void array(const json::Array& a, unsigned depth) {
    if (a.empty()) {
      out.append("[]", 2);
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.append(item_sep);
      first = false;
      newline(out, opts.indent, depth + 1);
      value(e, depth + 1);
    }
    newline(out, opts.indent, depth);
    out += ']';
  }

  void object(const json::Object& o, unsigned depth) {
    if (o.empty()) {
      out.append("{}", 2);
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out.append(item_sep);
      first = false;
      newline(out, opts.indent, depth + 1);
      string(out, k, opts.ensure_ascii);
      out.append(key_sep);
      value(v, depth + 1);
    }
    newline(out, opts.indent, depth);
    out += '}';
  }
};

}  // namespace

void string(std::string& out, std::string_view text, bool ensure_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const bool* plain = ensure_ascii ? PLAIN.ascii : PLAIN.utf8;
  out += '"';
  size_t run = 0;  // start of the bytes not yet appended
  size_t i = 0;
  while (i < n) {
    // Whole words of plain bytes first, then byte by byte up to the next one that needs care.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (needs_attention(w, ensure_ascii)) break;
      i += 8;
    }
    while (i < n && plain[p[i]]) ++i;
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      out.append(text.data() + run, i - run);
      if (c == 0x7F) append_u(out, c);  // only reached with ensure_ascii
      else append_escape(out, c);
      run = ++i;
      continue;
    }
    Decoded d = decode(p + i, n - i);
    if (d.cp >= 0 && !ensure_ascii) {
      i += d.len;  // well-formed: stays in the run
      continue;
    }
    out.append(text.data() + run, i - run);
    if (d.cp < 0) {
      if (ensure_ascii) append_u(out, 0xFFFD);
      else out.append("\xEF\xBF\xBD", 3);
    } else if (d.cp > 0xFFFF) {
      uint32_t v = static_cast<uint32_t>(d.cp) - 0x10000;
      append_u(out, 0xD800 + (v >> 10));
      append_u(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u(out, static_cast<uint32_t>(d.cp));
    }
    i += d.len;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

void newline(std::string& out, std::optional<unsigned> indent, unsigned depth) {
  if (!indent) return;
  out += '\n';
  out.append(static_cast<size_t>(*indent) * depth, ' ');
}

void write(std::string& out, const json::Value& v, const Options& opts, unsigned depth) {
  std::string_view item_sep = opts.compact ? "," : (opts.indent ? "," : ", ");
  std::string_view key_sep = opts.compact ? ":" : ": ";
  Writer{out, opts, item_sep, key_sep}.value(v, depth);
}

std::string dumps(const json::Value& v, const Options& opts) {
  std::string out;
  write(out, v, opts, 0);
  return out;
}

}  // namespace kvt::pyjson
