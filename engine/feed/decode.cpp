#include "feed/decode.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "numerics/base64.h"
#include "numerics/pyjson.h"
#include "numerics/utf8.h"

namespace kvt::decode {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Length of the line terminator starting at s[i], or 0: LF, CR LF, CR, VT, FF, FS, GS, RS,
// NEL (C2 85), LINE SEPARATOR (E2 80 A8) and PARAGRAPH SEPARATOR (E2 80 A9).
size_t terminator_at(std::string_view s, size_t i) {
  switch (static_cast<unsigned char>(s[i])) {
    case '\r': return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: return 1;
    case 0xC2: return i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85 ? 2 : 0;
    case 0xE2:
      return i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)
                 ? 3
                 : 0;
    default: return 0;
  }
}

// Bytes that can start a terminator; everything else is skipped in bulk.
constexpr bool maybe_terminator(unsigned char c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0xC2 || c == 0xE2;
}

// The first byte at or after s[i] that may start a terminator (or s.size()): a control byte
// below 0x1F or any byte from 0x80 up, a superset that terminator_at then sorts out. Stream
// lines run to kilobytes of base64 and JSON, so they are crossed sixteen bytes at a time.
size_t next_candidate(std::string_view s, size_t i) {
#if defined(__SSE2__)
  for (; s.size() - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed bytes: below 0x1F takes in every byte from 0x80 up as well.
    if (auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(x, _mm_set1_epi8(0x1F)))))
      return i + static_cast<size_t>(__builtin_ctz(found));
  }
#endif
  while (i < s.size() && !maybe_terminator(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Byte length of the first `chars` code points of valid UTF-8 `s` (all of s when shorter).
size_t prefix_bytes(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t k = 0; k < chars && i < s.size(); ++k) utf8::next(s, i);
  return std::min(i, s.size());
}

// The time text's length in characters: 12, or with a day count ("1.02:03:04.567") the part
// before its "." plus the "." plus 12.
size_t time_chars(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 12;
  size_t dot = line.substr(0, colon).find('.');
  if (dot == std::string_view::npos) return 12;
  // Characters before the dot: the head is ASCII in any well-formed line, but count honestly.
  size_t chars = 0;
  for (size_t i = 0; i < dot;) {
    utf8::next(line, i);
    ++chars;
  }
  return chars + 1 + 12;
}


// Bytes a string literal in the writer's form never holds as they are: the quote that ends
// it, the backslash of an escape, control bytes and every byte from 0x7F up.
constexpr bool special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x7F; }

// The first special byte in [p, end), or end. Sixteen bytes at a time while they are there
// (SSE2 is in every x86-64), then byte by byte.
inline const char* first_special(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    // Compared as signed bytes, "below 0x20" takes in every byte from 0x80 up as well.
    const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    const __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F));
    const auto found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), _mm_or_si128(low, del))));
    if (found) return p + __builtin_ctz(found);
    p += 16;
  }
#endif
  while (p < end && !special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The checker behind is_compact_ascii: one pass, no value built. Every rule keeps to texts whose
// value the writer spells exactly so; anything else is refused and goes the long way.
class CompactScan {
 public:
  explicit CompactScan(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool whole() { return value(0) && p_ == end_; }

 private:
  static constexpr int MAX_DEPTH = 64;
  static constexpr size_t MAX_KEYS = 256;  // repeated keys are looked for pair by pair

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool array(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    if (p_ < end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      if (!value(depth) || p_ == end_) return false;
      char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    const size_t first = keys_.size();
    size_t count = 0;
    // A key whose bit is not yet set differs from every key before it; only the others are
    // compared one by one.
    uint64_t seen[4] = {0, 0, 0, 0};
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* k = p_;
      if (!string()) return false;
      // Every accepted key has one spelling per value, so equal values are equal bytes.
      const Key key(k, static_cast<size_t>(p_ - k), static_cast<size_t>(end_ - k));
      if (++count > MAX_KEYS) return false;
      const unsigned bit = static_cast<unsigned>(((key.head ^ key.n) * 0x9E3779B97F4A7C15ull) >> 56);
      const uint64_t mask = uint64_t{1} << (bit & 63);
      if (seen[bit >> 6] & mask) {
        for (size_t i = first; i < keys_.size(); ++i)
          if (keys_[i] == key) return false;
      }
      seen[bit >> 6] |= mask;
      keys_.push_back(key);
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth) || p_ == end_) return false;
      char c = *p_++;
      if (c == '}') {
        keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end());
        return true;
      }
      if (c != ',') return false;
    }
  }

  // Four lower-case hex digits at q (the writer's case), or -1.
  int hex4(const char* q) const {
    if (end_ - q < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = q[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool string() {
    ++p_;
    for (;;) {
      p_ = first_special(p_, end_);
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') return ++p_, true;
      if (c != '\\') return false;  // a control byte or no ASCII: the writer escapes both
      if (end_ - p_ < 2) return false;
      char e = p_[1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
        p_ += 2;
        continue;
      }
      if (e != 'u') return false;  // "\/" among others: the writer puts the character itself
      int cp = hex4(p_ + 2);
      if (cp < 0) return false;
      p_ += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Only a whole pair: the writer spells a lone surrogate the same, but the reader's
        // keeping of one is not worth following here.
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        int low = hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p_ += 6;
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0x20 && cp < 0x7F) return false;                                     // written plain
      if (cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return false;  // by name
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Integers of up to 18 digits (always a 64-bit value) other than -0; decimals without an
  // exponent whose at most 15 significant digits name one double only, so that the shortest
  // text of that double is the same digits; no trailing zero but the one of "x.0"; at least
  // 1e-4 (below, the writer switches to an exponent); never a negative zero.
  bool number() {
    bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* whole = p_;
    while (p_ < end_ && digit(*p_)) ++p_;
    size_t whole_len = static_cast<size_t>(p_ - whole);
    if (whole_len == 0 || (whole_len > 1 && *whole == '0')) return false;
    bool zero_whole = whole_len == 1 && *whole == '0';
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (p_ == end_ || *p_ != '.') return whole_len <= 18 && !(negative && zero_whole);
    ++p_;
    const char* frac = p_;
    while (p_ < end_ && digit(*p_)) ++p_;
    size_t frac_len = static_cast<size_t>(p_ - frac);
    if (frac_len == 0) return false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (frac_len > 1 && frac[frac_len - 1] == '0') return false;
    size_t significant = whole_len + frac_len;
    if (zero_whole) {
      size_t zeros = 0;
      while (zeros < frac_len && frac[zeros] == '0') ++zeros;
      if (zeros == frac_len) return !negative;  // "0.0"
      if (zeros > 3) return false;
      significant = frac_len - zeros;
    }
    return significant <= 15;
  }

  // A key's bytes with its first eight (the whole of most keys) as one word, so that telling
  // two keys apart is mostly one comparison.
  struct Key {
    const char* p;
    size_t n;
    uint64_t head = 0;
    // `room` is how many bytes may be read from `bytes`: a whole word is loaded and masked when
    // it fits, which spares a short copy that the next load would have to wait for.
    Key(const char* bytes, size_t len, size_t room) : p(bytes), n(len) {
      if (room >= 8) {
        std::memcpy(&head, bytes, 8);
        if (len < 8) head &= (uint64_t{1} << (8 * len)) - 1;
      } else {
        for (size_t i = 0; i < std::min<size_t>(len, 8); ++i) head |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
      }
    }
    bool operator==(const Key& o) const {
      return head == o.head && n == o.n && (n <= 8 || std::memcmp(p + 8, o.p + 8, n - 8) == 0);
    }
  };

  const char* p_;
  const char* end_;
  std::vector<Key> keys_;
};

// The ".z" payload of a JSON text that is one string literal without escapes: its text as the
// reader would give it, or none for any other text (which then goes through the reader).
std::optional<std::string_view> plain_literal(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string_view inner = json.substr(1, json.size() - 2);
  // A byte from 0x7F up may stand in a literal as it is: only the others refuse it.
  const char* end = inner.data() + inner.size();
  for (const char* p = first_special(inner.data(), end); p < end; p = first_special(p + 1, end)) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return std::nullopt;
  }
  return inner;
}

// A line's JSON text (after the time) as compact ASCII text: as it is when already so,
// else read and written again; failures as each_line's.
Result<std::string> message_text(std::string_view topic, std::string_view json, std::string_view time) {
  bool compressed = topic.size() >= 2 && topic.ends_with(".z");
  if (!compressed && is_compact_ascii(json)) return std::string(json);
  if (compressed) {
    if (auto payload = plain_literal(json)) {
      auto bytes = base64::decode(utf8::strip(*payload));
      if (!bytes) return std::unexpected(bytes.error().context("base64"));
      auto inflated = inflate_raw(*bytes);
      if (!inflated) return std::unexpected(inflated.error().context("deflate"));
      // A text in the writer's form is ASCII, so valid UTF-8 with no need to ask.
      if (is_compact_ascii(*inflated)) return std::move(*inflated);
      if (auto bad = utf8::check(*inflated)) return fail("deflate: " + *bad);
      auto value = json::parse(*inflated);
      if (!value) return std::unexpected(value.error());
      return pyjson::dumps(*value, pyjson::COMPACT_ASCII);
    }
  }
  auto value = json::parse(json);
  if (!value) return std::unexpected(value.error().context(std::string(topic) + " at " + std::string(time)));
  auto message = decoded(topic, std::move(*value));
  if (!message) return std::unexpected(message.error());
  return pyjson::dumps(*message, pyjson::COMPACT_ASCII);
}

}  // namespace

bool is_compact_ascii(std::string_view json) { return CompactScan(json).whole(); }

namespace {

// One raw-DEFLATE inflater per thread, reset between payloads rather than set up and torn
// down for each: a session has tens of thousands of them and each set-up allocates the
// inflater's state and its 32 KiB window afresh.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&z_, -15) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The stream at the start of a new payload, or none when the inflater could not be set up.
  z_stream* fresh() {
    if (!ready_ || inflateReset(&z_) != Z_OK) return nullptr;
    return &z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

Result<std::string> inflate_raw(std::string_view compressed) {
  thread_local Inflater inflater;
  z_stream* z = inflater.fresh();
  if (!z) return fail("cannot start the inflater");
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z->avail_in = static_cast<uInt>(compressed.size());
  // Inflated into a buffer the thread keeps, then copied once at its exact size: a message is
  // ten to twenty times its compressed size, and growing the result itself would zero-fill and
  // copy it on the way. A buffer grown past KEPT_BYTES is let go afterwards.
  constexpr size_t KEPT_BYTES = size_t{1} << 20;
  thread_local std::string scratch;
  struct Release {
    ~Release() {
      if (scratch.size() > KEPT_BYTES) std::string().swap(scratch);
    }
  } release;
  std::string& out = scratch;
  if (size_t first = std::max<size_t>(compressed.size() * 8, 4096); out.size() < first) out.resize(first);
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= MAX_INFLATED_BYTES) return fail("payload larger than 256 MiB");
      out.resize(std::min(out.size() * 2, MAX_INFLATED_BYTES));
    }
    size_t room = out.size() - produced;
    z->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z->avail_out = static_cast<uInt>(room);
    int rc = inflate(z, Z_NO_FLUSH);
    produced += room - z->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z->avail_in == 0) return fail("stream ends before its last block");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(z->msg ? z->msg : "damaged stream");
  }
  return std::string(out.data(), produced);
}

Result<json::Value> decoded(std::string_view topic, json::Value value) {
  if (topic.size() < 2 || !topic.ends_with(".z") || !value.is_str()) return value;
  auto inflated = inflated_json(value.as_str());
  if (!inflated) return std::unexpected(inflated.error());
  return json::parse(*inflated);
}

bool is_compact_plain(std::string_view json) {
  return CompactScan(json).whole() && json.find("\\u") == std::string_view::npos;
}

Result<std::string> inflated_json(std::string_view payload) {
  auto bytes = base64::decode(utf8::strip(payload));
  if (!bytes) return std::unexpected(bytes.error().context("base64"));
  auto inflated = inflate_raw(*bytes);
  if (!inflated) return std::unexpected(inflated.error().context("deflate"));
  if (auto bad = utf8::check(*inflated)) return fail("deflate: " + *bad);
  return inflated;
}

Result<std::string_view> utf8_sig(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with(BOM)) bytes.remove_prefix(3);
  if (auto bad = utf8::check(bytes)) return fail(*bad);
  return bytes;
}

namespace {

// Calls `fn(line)` for each line of a ".jsonStream" text (after its leading byte-order marks),
// terminators left out, in order. The lines are found byte by byte, so the text need not be
// valid UTF-8.
template <class Fn>
Result<void> walk_raw_lines(std::string_view text, Fn&& fn) {
  while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t start = i, term = 0;
    while ((i = next_candidate(text, i)) < n) {
      if (maybe_terminator(static_cast<unsigned char>(text[i])) && (term = terminator_at(text, i))) break;
      ++i;
    }
    std::string_view line = text.substr(start, i - start);
    i += term;
    if (auto ok = fn(line); !ok) return ok;
  }
  return {};
}

// Calls `fn(time, json)` for each non-blank line of a ".jsonStream" text of valid UTF-8.
template <class Fn>
Result<void> walk_lines(std::string_view text, Fn&& fn) {
  return walk_raw_lines(text, [&](std::string_view line) -> Result<void> {
    if (utf8::strip(line).empty()) return {};
    size_t cut = prefix_bytes(line, time_chars(line));
    return fn(line.substr(0, cut), line.substr(cut));
  });
}

}  // namespace

Result<void> each_line(std::string_view text, std::string_view topic, const LineFn& line_fn) {
  return walk_lines(text, [&](std::string_view time, std::string_view json_text) -> Result<void> {
    auto value = json::parse(json_text);
    if (!value) return std::unexpected(value.error().context(std::string(topic) + " at " + std::string(time)));
    auto message = decoded(topic, std::move(*value));
    if (!message) return std::unexpected(message.error());
    return line_fn(time, std::move(*message));
  });
}

Result<void> each_text(std::string_view text, std::string_view topic, const TextFn& text_fn, const SkipFn& skip) {
  if (!skip)
    return walk_lines(text, [&](std::string_view time, std::string_view json_text) -> Result<void> {
      auto message = message_text(topic, json_text, time);
      if (!message) return std::unexpected(message.error());
      return text_fn(time, std::move(*message));
    });
  return walk_raw_lines(text, [&](std::string_view line) -> Result<void> {
    // A line is read only once it is known to be UTF-8; its time text is taken from the part
    // before the first bad byte, which is where a damaged line still says when it was sent.
    const std::optional<size_t> bad = utf8::first_invalid(line);
    const std::string_view good = bad ? line.substr(0, *bad) : line;
    if (!bad && utf8::strip(line).empty()) return {};
    const size_t cut = prefix_bytes(good, time_chars(good));
    const std::string_view time = good.substr(0, cut);
    if (bad) {
      skip(time, "invalid UTF-8 at byte " + std::to_string(*bad));
      return {};
    }
    auto message = message_text(topic, line.substr(cut), time);
    if (!message) {
      std::string reason = message.error().message();
      const std::string prefix = std::string(topic) + " at " + std::string(time) + ": ";
      if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
      skip(time, reason);
      return {};
    }
    return text_fn(time, std::move(*message));
  });
}

Result<std::vector<Line>> parse_jsonstream(std::string_view text, std::string_view topic) {
  std::vector<Line> lines;
  auto ok = each_line(text, topic, [&](std::string_view time, json::Value value) -> Result<void> {
    lines.push_back({std::string(time), std::move(value)});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return lines;
}

}  // namespace kvt::decode
