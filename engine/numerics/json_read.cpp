// The JSON reader: simdjson's DOM parse walked once into a json::Value, and a plain reader of
// our own for what simdjson refuses. The plain reader gives CPython's json.loads result where a
// value can hold it (NaN/Infinity/-Infinity, integers beyond 64 bits and exponents out of range
// as the nearest double, lone surrogate escapes in their 3-byte form) and words every error.
#include "numerics/json.h"
#include "numerics/json_strict.h"

#include <simdjson.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "numerics/utf8.h"

namespace kvt::json {
namespace {

// Deeper nesting is refused by both readers alike: no real document comes near it, and a
// bound this low keeps hostile input (a megabyte of "[") from costing stack or memory.
constexpr unsigned MAX_DEPTH = 128;
// Objects up to this size find duplicate keys by a linear look; bigger ones by a hash index.
constexpr size_t LINEAR_KEYS = 32;

// Members of a large object in reading order, possibly with repeated keys, become one member
// per key at its first place holding its last value (what a Python dict does).
void add_deduplicated(Object& out, std::vector<Object::Member>& members) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
  out.reserve(last.size());
  for (auto& m : members) {
    auto it = last.find(m.first);
    if (it->second == SIZE_MAX) continue;  // already placed
    size_t from = it->second;
    it->second = SIZE_MAX;
    // The key stays in `members`: the index still looks it up by that text.
    out.push_back(m.first, std::move(members[from].second));
  }
}

// The slot of a member read into a small object: a repeated key gets its old place back (to
// take the new value, as a Python dict does). A 64-bit mask of seen key signatures skips the
// look for nearly every new key.
class SmallObject {
 public:
  explicit SmallObject(Object& o) : o_(o) {}
  Value& slot(std::string_view key) {
    uint64_t bit = uint64_t{1} << ((key.size() * 7 + (key.empty() ? 0 : static_cast<unsigned char>(key[0]) +
                                                       static_cast<unsigned char>(key.back()) * 3)) & 63);
    if (seen_ & bit) {
      if (Value* old = o_.find(key)) return *old;
    }
    seen_ |= bit;
    return o_.emplace_back(key);
  }

 private:
  Object& o_;
  uint64_t seen_ = 0;
};

// ---- fast path: simdjson's DOM tape ----

// Walks the tape of a document simdjson has parsed and validated, in its documented layout:
// one 64-bit word per item, the type character in the top byte; '{' and '[' hold the index
// after their closing word and (bits 32-55, saturated) their member count; '"' holds the
// offset of a 32-bit length and the bytes in the string buffer; 'l', 'u' and 'd' keep their
// number in the next word.
class TapeReader {
 public:
  TapeReader(const uint64_t* tape, const uint8_t* strings) : tape_(tape), strings_(strings) {}

  Value root() {
    size_t i = 1;  // word 0 is the root marker
    Value v;
    read(i, v);
    return v;
  }

 private:
  std::string_view text(uint64_t word) const {
    const uint8_t* p = strings_ + (word & PAYLOAD);
    uint32_t len;
    std::memcpy(&len, p, sizeof len);
    return {reinterpret_cast<const char*>(p + sizeof len), len};
  }

  // Reads the item at word i into `out` and moves i past it. Scalars are read in the loop
  // itself: a call per number cost more than the number.
  [[gnu::always_inline]] void read(size_t& i, Value& out) {
    if (!scalar(i, out)) container(i, out);
  }

  // A scalar at word i into `out`; false, with nothing read, for '{' and '['.
  [[gnu::always_inline]] bool scalar(size_t& i, Value& out) {
    const uint64_t w = tape_[i];
    switch (static_cast<char>(w >> 56)) {
      case 'l': out = Value(static_cast<int64_t>(tape_[i + 1])); i += 2; return true;
      case 'u': out = Value(tape_[i + 1]); i += 2; return true;
      case 'd': out = Value(std::bit_cast<double>(tape_[i + 1])); i += 2; return true;
      case '"': out = Value(std::string(text(w))); ++i; return true;
      case 't': out = Value(true); ++i; return true;
      case 'f': out = Value(false); ++i; return true;
      case 'n': out = Value(); ++i; return true;
      default: return false;
    }
  }

  [[gnu::noinline]] void container(size_t& i, Value& out) {
    const uint64_t w = tape_[i];
    const size_t end = static_cast<uint32_t>(w);
    const size_t n = (w >> 32) & COUNT;
    ++i;
    if (static_cast<char>(w >> 56) == '[') {
      Array a(n);
      size_t k = 0;
      for (; i + 1 < end; ++k) {
        if (k == a.size()) a.emplace_back();
        read(i, a[k]);
      }
      a.resize(k);
      out = Value(std::move(a));
    } else {
      out = Value::object_with_room(n);
      Object& o = out.obj_mut();
      if (n <= LINEAR_KEYS) {
        SmallObject small(o);
        while (i + 1 < end) {
          std::string_view key = text(tape_[i++]);
          read(i, small.slot(key));
        }
      } else {
        std::vector<Object::Member> members(n);
        size_t k = 0;
        for (; i + 1 < end; ++k) {
          if (k == members.size()) members.emplace_back();
          members[k].first = text(tape_[i++]);
          read(i, members[k].second);
        }
        members.resize(k);
        add_deduplicated(o, members);
      }
    }
    i = end;
  }

  static constexpr uint64_t PAYLOAD = (uint64_t{1} << 56) - 1;
  static constexpr uint64_t COUNT = 0xFFFFFF;
  const uint64_t* tape_;
  const uint8_t* strings_;
};

// ---- slow path: a plain recursive reader with CPython's acceptance ----

// The nearest double to a JSON number's text, whatever its size (glibc's strtod rounds
// correctly and gives ±inf beyond the range); the C locale keeps "." the decimal point.
double nearest_double(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string z(text);
  return strtod_l(z.c_str(), nullptr, c_locale);
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {  // surrogates too: a lone one keeps its 3-byte form
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class PlainReader {
 public:
  explicit PlainReader(std::string_view text, bool refuse_repeats = false) : s_(text), refuse_repeats_(refuse_repeats) {}

  Result<Value> read() {
    if (s_.starts_with("\xEF\xBB\xBF")) return error(0, "unexpected UTF-8 byte order mark");
    skip_ws();
    Value v;
    if (!value(v, 0)) return error(err_at_, err_);
    skip_ws();
    if (pos_ != s_.size()) return error(pos_, "unexpected data after the value");
    return v;
  }

 private:
  static std::unexpected<Error> error(size_t at, std::string_view cause) {
    return fail("invalid JSON at byte " + std::to_string(at) + ": " + std::string(cause));
  }

  bool set_error(size_t at, const char* cause) {
    err_at_ = at;
    err_ = cause;
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(Value& out, unsigned depth) {
    if (pos_ >= s_.size()) return set_error(pos_, "expected a value");
    char c = s_[pos_];
    switch (c) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case 'n':
        if (literal("null")) return out = Value(), true;
        break;
      case 't':
        if (literal("true")) return out = Value(true), true;
        break;
      case 'f':
        if (literal("false")) return out = Value(false), true;
        break;
      case 'N':
        if (literal("NaN")) return out = Value(std::numeric_limits<double>::quiet_NaN()), true;
        break;
      case 'I':
        if (literal("Infinity")) return out = Value(std::numeric_limits<double>::infinity()), true;
        break;
      case '-':
        if (literal("-Infinity")) return out = Value(-std::numeric_limits<double>::infinity()), true;
        return number(out);
      default:
        if (c >= '0' && c <= '9') return number(out);
    }
    return set_error(pos_, "expected a value");
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(Value& out) {
    size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') ++pos_;  // a leading zero stands alone
    else if (!digits()) return set_error(start, "expected a value");
    size_t int_end = pos_;
    bool is_float = false;
    // A fraction or exponent without digits is not part of the number (as in CPython, whose
    // error then names the byte after the digits).
    auto digit_at = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '.' && digit_at(pos_ + 1)) {
      ++pos_;
      digits();
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t at = pos_ + 1;
      if (at < s_.size() && (s_[at] == '+' || s_[at] == '-')) ++at;
      if (digit_at(at)) {
        pos_ = at;
        digits();
        is_float = true;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) {
      // An integer within 64 bits keeps its kind; a bigger one is CPython's int, held as
      // the nearest double.
      uint64_t u = 0;
      bool fits = true;
      for (size_t i = start + negative; i < int_end; ++i) {
        unsigned d = static_cast<unsigned>(s_[i] - '0');
        if (u > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        u = u * 10 + d;
      }
      if (fits && !negative) return out = Value(u), true;
      if (fits && u <= uint64_t{1} << 63) {
        out = Value(u == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u));
        return true;
      }
    }
    out = Value(nearest_double(text));
    return true;
  }

  bool hex4(size_t at, uint32_t& cp) {
    if (at + 4 > s_.size()) return false;
    cp = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = hex_digit(s_[at + i]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  bool string(std::string& out) {
    size_t start = pos_++;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    while (true) {
      size_t run = pos_;
      while (pos_ < s_.size() && p[pos_] >= 0x20 && p[pos_] < 0x80 && p[pos_] != '"' && p[pos_] != '\\') ++pos_;
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) return set_error(start, "unterminated text");
      unsigned char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return set_error(pos_, "control character in text");
      if (c >= 0x80) {
        size_t len = utf8::sequence(s_, pos_);
        if (len == 0) return set_error(pos_, "invalid UTF-8 in text");
        out.append(s_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      // A backslash.
      if (pos_ + 1 >= s_.size()) return set_error(start, "unterminated text");
      char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(pos_ + 2, cp)) return set_error(pos_, "invalid \\u escape");
          pos_ += 6;
          // A high surrogate joins a following escaped low one; otherwise each stays alone.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            uint32_t lo;
            if (!hex4(pos_ + 2, lo)) return set_error(pos_, "invalid \\u escape");
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              pos_ += 6;
            }
          }
          append_utf8(out, cp);
          continue;
        }
        default: return set_error(pos_, "invalid escape");
      }
      pos_ += 2;
    }
  }

  bool array(Value& out, unsigned depth) {
    if (depth >= MAX_DEPTH) return set_error(pos_, "nesting deeper than 128 levels");
    ++pos_;
    Array a;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(a));
      return true;
    }
    while (true) {
      skip_ws();
      Value v;
      if (!value(v, depth + 1)) return false;
      a.push_back(std::move(v));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        out = Value(std::move(a));
        return true;
      }
      return set_error(pos_, "expected ',' or ']' after an element");
    }
  }

  bool object(Value& out, unsigned depth) {
    if (depth >= MAX_DEPTH) return set_error(pos_, "nesting deeper than 128 levels");
    ++pos_;
    std::vector<Object::Member> members;
    std::vector<size_t> key_at;  // where each member name starts, kept only to name a repeat
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(Object{});
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return set_error(pos_, "expected a member name in double quotes");
      std::string key;
      if (refuse_repeats_) key_at.push_back(pos_);
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return set_error(pos_, "expected ':' after a member name");
      ++pos_;
      skip_ws();
      Value v;
      if (!value(v, depth + 1)) return false;
      members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        break;
      }
      return set_error(pos_, "expected ',' or '}' after a member");
    }
    out = Value::object_with_room(members.size());
    Object& o = out.obj_mut();
    if (members.size() <= LINEAR_KEYS) {
      SmallObject small(o);
      for (auto& m : members) small.slot(m.first) = std::move(m.second);
    } else {
      add_deduplicated(o, members);
    }
    if (refuse_repeats_ && o.size() != members.size()) {
      std::unordered_set<std::string_view> seen;
      for (size_t i = 0; i < members.size(); ++i)
        if (!seen.insert(members[i].first).second) return set_error(key_at[i], "repeated member name");
    }
    return true;
  }

  std::string_view s_;
  bool refuse_repeats_ = false;
  size_t pos_ = 0;
  size_t err_at_ = 0;
  const char* err_ = "";
};

// Texts above this size get a parser of their own: a parser keeps about ten bytes of buffers
// per byte of the largest text it has read, and a thread's kept parser should stay small.
constexpr size_t KEEP_PARSER_BYTES = size_t{1} << 20;

}  // namespace

Result<Value> parse(std::string_view text, Repeats repeats) {
  // Refusing a repeated key needs every member's place, which only the plain reader keeps.
  if (repeats == Repeats::Refuse) return PlainReader(text, true).read();
  return parse(text);
}

Result<Value> parse(std::string_view text) {
  // simdjson keeps the depth given at allocation when it grows its buffers for a longer text.
  thread_local simdjson::dom::parser kept = [] {
    simdjson::dom::parser p;
    // A failed allocation leaves the parser to allocate on first use, with the default depth;
    // the plain reader below still refuses what is too deep.
    if (p.allocate(simdjson::SIMDJSON_PADDING, MAX_DEPTH) != simdjson::SUCCESS) return simdjson::dom::parser{};
    return p;
  }();
  simdjson::dom::parser big;
  bool use_big = text.size() > KEEP_PARSER_BYTES;
  if (use_big && big.allocate(text.size(), MAX_DEPTH) != simdjson::SUCCESS) return PlainReader(text).read();
  simdjson::dom::parser& parser = use_big ? big : kept;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS)
    return TapeReader(parser.doc.tape.get(), parser.doc.string_buf.get()).root();
  // simdjson refuses some texts CPython reads (and words no error with a place): read again.
  return PlainReader(text).read();
}

}  // namespace kvt::json
