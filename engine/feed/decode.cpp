#include "feed/decode.h"

#include <zlib.h>

#include <cstring>

#include "numerics/base64.h"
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

}  // namespace

Result<std::string> inflate_raw(std::string_view compressed) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return fail("cannot start the inflater");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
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
  int rc = Z_OK;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= MAX_INFLATED_BYTES) {
        inflateEnd(&z);
        return fail("payload larger than 256 MiB");
      }
      out.resize(std::min(out.size() * 2, MAX_INFLATED_BYTES));
    }
    size_t room = out.size() - produced;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      return fail("stream ends before its last block");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = z.msg ? z.msg : "damaged stream";
      inflateEnd(&z);
      return fail(msg);
    }
  }
  inflateEnd(&z);
  return std::string(out.data(), produced);
}

Result<json::Value> decoded(std::string_view topic, json::Value value) {
  if (topic.size() < 2 || !topic.ends_with(".z") || !value.is_str()) return value;
  std::string_view text = value.as_str();
  auto bytes = base64::decode(utf8::strip(text));
  if (!bytes) return std::unexpected(bytes.error().context("base64"));
  auto inflated = inflate_raw(*bytes);
  if (!inflated) return std::unexpected(inflated.error().context("deflate"));
  if (auto bad = utf8::check(*inflated)) return fail("deflate: " + *bad);
  return json::parse(*inflated);
}

Result<std::string_view> utf8_sig(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with(BOM)) bytes.remove_prefix(3);
  if (auto bad = utf8::check(bytes)) return fail(*bad);
  return bytes;
}

Result<void> each_line(std::string_view text, std::string_view topic, const LineFn& line_fn) {
  while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t start = i, term = 0;
    while (i < n) {
      if (maybe_terminator(static_cast<unsigned char>(text[i])) && (term = terminator_at(text, i))) break;
      ++i;
    }
    std::string_view line = text.substr(start, i - start);
    i += term;
    if (utf8::strip(line).empty()) continue;
    size_t cut = prefix_bytes(line, time_chars(line));
    std::string_view time = line.substr(0, cut);
    auto value = json::parse(line.substr(cut));
    if (!value) return std::unexpected(value.error().context(std::string(topic) + " at " + std::string(time)));
    auto message = decoded(topic, std::move(*value));
    if (!message) return std::unexpected(message.error());
    if (auto ok = line_fn(time, std::move(*message)); !ok) return ok;
  }
  return {};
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
