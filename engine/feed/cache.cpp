/*
 * Maps session paths and topics to places on disk, reads back the manifests, keyframes and tables
 * found there, and judges whether a cached copy is complete. The readers build on `session_dir`
 * and, for a single topic, on `plain_topic`, so a topic with or without ".z" meets the same file.
 * Output folders follow KVT_OUT unless `ScopedOutRoot` has set a root for the thread, the only
 * state held here. Time texts are turned into milliseconds with overflow checks. `session_dir`
 * joins what it is given, so paths from outside must pass `escapes_root` or `session_path_form`
 * first.
 */
#include "feed/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "feed/archive.h"
#include "feed/pq.h"
#include "numerics/py.h"
#include "numerics/clock.h"
#include "numerics/quote.h"
#include "numerics/utf8.h"

namespace kvt::cache {

namespace {

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // An empty value counts as set and is returned; callers for whom empty means unset, such as
  // `out_dir`, test for it themselves.
  const char* v = std::getenv(name);
  if (!v || !utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// A leading slash must go before joining: std::filesystem drops the left side when the right side
// is absolute, so root / "/2025/a" would be "/2025/a".
std::string_view trim_slashes(std::string_view p) {
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return p;
}

// An empty file sets the failure flag of `ss`, not of `f`, so it gives an empty text and no error.
Result<std::string> read_text(const Path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return fail(path.string() + ": read failed");
  return ss.str();
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A fixed-width field of ASCII digits.
std::optional<int64_t> digits(std::string_view s) {
  // There is no overflow check: callers pass fields of two or four characters.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A decimal integer with an optional sign, within the int64 range; the error texts are the
// integer parser's own.
Result<int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");
  }
  uint64_t v = 0;
  // The magnitude is gathered unsigned, because the lowest int64 is one further from zero than the
  // highest: 9223372036854775808 is allowed after "-" only.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // Once over the limit the value stands still but the scan goes on, so a stray character later
    // in the text is still reported as an invalid digit.
    if (!over) {
      // Tests before multiplying, so `v` never wraps. At v = 922337203685477580 without a minus
      // sign, a next digit 7 still fits, while 8 lowers the bound to 922337203685477579 and sets
      // `over`.
      if (v > (limit - (c - '0')) / 10) over = true;
      else v = v * 10 + (c - '0');
    }
  }
  if (over) return fail(neg ? "number too small to fit in target type" : "number too large to fit in target type");
  // Negating in unsigned arithmetic is defined even for 2^63, which signed negation could not
  // represent.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Depth-first search for manifests. `stat` follows links, so a linked folder is known by its
// target's device and inode. A folder that cannot be looked up or opened is passed over silently.
void walk(const Path& dir, std::set<std::pair<dev_t, ino_t>>& seen, std::vector<Path>& found) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return;
  // A link back up the tree would otherwise be walked for ever.
  if (!seen.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    const Path& p = it->path();
    // The separate error code keeps a failed lookup of one entry from ending the loop, which
    // watches `ec`. A folder that is itself named "manifest.json" is entered, not listed.
    if (it->is_directory(sec)) walk(p, seen, found);
    else if (!sec && p.filename() == "manifest.json") found.push_back(p);
  }
}

}  // namespace

Path data_root() {
  if (auto v = env_text("KVT_DATA")) return Path(*v);
  return Path("data");
}

// A root given by the caller wins over KVT_DATA.
Path session_dir(std::string_view session_path, const std::optional<Path>& root) {
  return (root ? *root : data_root()) / trim_slashes(session_path);
}

namespace {
// Held per thread: a thread started while a `ScopedOutRoot` is alive does not inherit its root.
thread_local std::optional<Path> explicit_out;
}  // namespace

// The old root is saved before the new one replaces it, so scopes can nest. They must end in
// reverse order and on the thread that made them, or the wrong root is restored.
ScopedOutRoot::ScopedOutRoot(Path out) : previous_(std::move(explicit_out)) { explicit_out = std::move(out); }
ScopedOutRoot::~ScopedOutRoot() { explicit_out = std::move(previous_); }

// For session "2025/a/b" and root "data", KVT_OUT "x" gives "data/2025/a/b/x", and "/o" gives
// "/o/2025/a/b" with `root` playing no part. A scoped root is checked before either.
Path out_dir(std::string_view session_path, const std::optional<Path>& root) {
  if (explicit_out) return *explicit_out / trim_slashes(session_path);
  Path dir = session_dir(session_path, root);
  auto out = env_text("KVT_OUT");
  if (!out || out->empty()) return dir;
  // An absolute value is a root for every session's output, never one folder they all share.
  Path o(*out);
  if (o.is_absolute()) {
    std::string_view p = session_path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return o / std::string(p);
  }
  return dir / o;
}

// An absolute KVT_OUT needs no case of its own, since joining an absolute path replaces `r`. This
// agrees with the root that `out_dir` uses for such a value.
Path out_root(const std::optional<Path>& root) {
  if (explicit_out) return *explicit_out;
  Path r = root ? *root : data_root();
  auto out = env_text("KVT_OUT");
  return out && !out->empty() ? r / *out : r;
}

// The result is a view into the argument and must not outlive it. One suffix goes at most: "A.z.z"
// gives "A.z".
std::string_view plain_topic(std::string_view topic) {
  if (topic.size() >= 2 && topic.ends_with(".z")) topic.remove_suffix(2);
  return topic;
}

Path topic_file(std::string_view session_path, std::string_view topic, const std::optional<Path>& root) {
  return session_dir(session_path, root) / (std::string(plain_topic(topic)) + ".parquet");
}

Result<json::Value> read_manifest(const Path& dir) {
  Path file = dir / "manifest.json";
  std::error_code ec;
  // Only a file known to be absent gives the empty object. If the lookup itself fails, reading
  // goes ahead so that the caller gets an error rather than an empty manifest.
  if (!std::filesystem::exists(file, ec) && !ec) return json::Value(json::Object{});
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(parsed.error().context(file.string()));
  return parsed;
}

Result<std::optional<json::Value>> read_keyframe(std::string_view session_path, std::string_view topic,
                                                 const std::optional<Path>& root) {
  Path file = session_dir(session_path, root) / "keyframes" / (std::string(plain_topic(topic)) + ".json");
  struct stat st;
  // Any failure of `stat` counts as absent; errors come only from reading or parsing a file that
  // was found.
  if (::stat(file.c_str(), &st) != 0) return std::optional<json::Value>();
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  auto v = json::parse(*text);
  if (!v) return std::unexpected(v.error().context(file.string()));
  return std::optional<json::Value>(std::move(*v));
}

// The outer Result tells of a table that does not read, the inner optional of one that is not
// there.
Result<std::optional<std::vector<TopicRow>>> read_topic(std::string_view session_path, std::string_view topic,
                                                        const std::optional<Path>& root) {
  Path file = topic_file(session_path, topic, root);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::optional<std::vector<TopicRow>>();
  auto rows = pq::read_topic(file.string());
  if (!rows) return std::unexpected(rows.error());
  return std::optional<std::vector<TopicRow>>(std::move(*rows));
}

// The first row that does not parse fails the whole call. An absent table and one without rows
// look the same here; `read_topic` tells them apart.
Result<std::vector<std::pair<int64_t, json::Value>>> read_messages(std::string_view session_path, std::string_view topic,
                                                                   const std::optional<Path>& root) {
  auto rows = read_topic(session_path, topic, root);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<int64_t, json::Value>> out;
  if (!*rows) return out;
  out.reserve((*rows)->size());
  for (size_t i = 0; i < (*rows)->size(); ++i) {
    const TopicRow& r = (**rows)[i];
    auto v = row_message(session_path, topic, i, r, root);
    if (!v) return std::unexpected(v.error());
    out.emplace_back(r.t, std::move(*v));
  }
  return out;
}

std::string row_place(const Path& file, size_t index) { return file.string() + ": row " + std::to_string(index + 1); }

// The file's path is put together only on failure, so good rows do not pay for it.
Result<json::Value> row_message(std::string_view session_path, std::string_view topic, size_t index, const TopicRow& row,
                                const std::optional<Path>& root) {
  auto v = json::parse(row.data);
  if (!v) return std::unexpected(v.error().context(row_place(topic_file(session_path, topic, root), index)));
  return v;
}

Result<std::vector<json::Value>> cached_sessions(const std::optional<Path>& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<Path> found;
  walk(root ? *root : data_root(), seen, found);
  // Directory order is unspecified; sorting makes the result the same from run to run.
  std::sort(found.begin(), found.end());
  std::vector<json::Value> out;
  out.reserve(found.size());
  for (const Path& p : found) {
    auto text = read_text(p);
    // Unlike a folder that cannot be opened, a manifest that was found but does not read or parse
    // fails the whole listing.
    if (!text) return std::unexpected(text.error());
    auto v = json::parse(*text);
    if (!v) return std::unexpected(v.error().context(p.string()));
    out.push_back(std::move(*v));
  }
  return out;
}

bool incomplete(std::string_view session_path, const std::optional<Path>& root) {
  json::Value manifest;
  // A manifest that does not read is no error here: `manifest` keeps its default value and the
  // check goes on to the keyframes.
  if (auto m = read_manifest(session_dir(session_path, root))) manifest = std::move(*m);
  const json::Value* stale = manifest.find("stale");
  // The stale mark settles the matter before any keyframe is read.
  if (stale && stale->is_bool() && stale->as_bool()) return true;
  // A keyframe the pull derived from the stream holds the stream's last word, which is
  // "Generating" for every session (a stream is recorded while the session runs); only a
  // keyframe the archive itself wrote speaks for the archive.
  auto archived = [&](std::string_view topic) -> std::optional<json::Value> {
    // Checked before reading, so a derived keyframe is never opened. One that fails to read is
    // treated as absent.
    if (derived_keyframe(manifest, topic)) return std::nullopt;
    auto k = read_keyframe(session_path, topic, root);
    return k && *k ? std::optional<json::Value>(std::move(**k)) : std::nullopt;
  };
  const auto status = archived("ArchiveStatus");
  const auto info = archived("SessionInfo");
  auto word = archive::status_of(status ? &*status : nullptr, info ? &*info : nullptr);
  // No status at all means complete: the result is true only for a text that differs from
  // "Complete", such as "Generating".
  return word && *word != "Complete";
}

// Both names lose their ".z" before comparison, so an entry "CarData.z" answers for "CarData". The
// first matching entry decides, and a topic without an entry is not derived.
bool derived_keyframe(const json::Value& manifest, std::string_view topic) {
  const json::Value* topics = manifest.find("topics");
  if (!topics || !topics->is_obj()) return false;
  for (const auto& [name, entry] : topics->as_obj()) {
    if (plain_topic(name) != plain_topic(topic)) continue;
    const json::Value* k = entry.find("keyframe");
    return k && k->is_str() && k->as_str() == "derived";
  }
  return false;
}

// StartDate is local time, and the offset is taken off to reach UTC: "2025-03-16T15:00:00" with
// "11:00:00" is 04:00:00 UTC. Anything malformed in the date gives no value rather than a guess.
std::optional<int64_t> start_ms(const json::Value& info) {
  const json::Value* off = info.find("GmtOffset");
  if (!off || !off->is_str()) return std::nullopt;
  std::string_view o = off->as_str();
  // The sign is kept apart from the numbers, since "-00:30:00" would lose it with hours of zero.
  // The pieces are then read as a positive size and the sign is applied at the end.
  bool negative = o.starts_with('-');
  while (!o.empty() && (o[0] == '+' || o[0] == '-')) o.remove_prefix(1);
  std::vector<std::string_view> pieces;
  // Even an empty text yields one piece, so `pieces[0]` exists.
  for (size_t at = 0;;) {
    size_t c = o.find(':', at);
    pieces.push_back(o.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
    if (c == std::string_view::npos) break;
    at = c + 1;
  }
  if (pieces[0].empty() || pieces[0].find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto hours = parse_i64(pieces[0]);
  if (!hours) return std::nullopt;
  // Hours must be digits, but minutes and seconds that are absent or do not parse count as 0: "11"
  // and "11:xx" both give 39600 seconds.
  auto piece = [&](size_t k) -> int64_t {
    if (k >= pieces.size()) return 0;
    auto v = parse_i64(pieces[k]);
    return v ? *v : 0;
  };
  // Offsets are tiny in practice; a hostile one must not overflow into a wrong start.
  int64_t offset = 0, minutes = 0;
  if (__builtin_mul_overflow(*hours, 3600, &offset) || __builtin_mul_overflow(piece(1), 60, &minutes) ||
      __builtin_add_overflow(offset, minutes, &offset) || __builtin_add_overflow(offset, piece(2), &offset))
    return std::nullopt;

  const json::Value* start = info.find("StartDate");
  if (!start || !start->is_str() || start->as_str().size() < 19) return std::nullopt;
  // Only the first 19 characters count; a fraction or zone suffix after them is ignored.
  std::string_view d = std::string_view(start->as_str()).substr(0, 19);
  if (d[4] != '-' || d[7] != '-' || d[10] != 'T' || d[13] != ':' || d[16] != ':') return std::nullopt;
  auto y = digits(d.substr(0, 4)), mo = digits(d.substr(5, 2)), da = digits(d.substr(8, 2));
  auto h = digits(d.substr(11, 2)), mi = digits(d.substr(14, 2)), se = digits(d.substr(17, 2));
  if (!y || !mo || !da || !h || !mi || !se) return std::nullopt;
  static constexpr int MDAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12 || *da < 1) return std::nullopt;
  // The bool adds one day to February in leap years: 2024-02-29 passes (28 + 1), 2025-02-29 does
  // not.
  if (*da > MDAYS[*mo - 1] + (*mo == 2 && leap(*y))) return std::nullopt;
  if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  // Cannot overflow, as every field was range checked and the year has four digits; only the
  // offset applied next can be large.
  int64_t secs = clock::days_from_civil(*y, *mo, *da) * 86400 + *h * 3600 + *mi * 60 + *se;
  int64_t ms;
  // A zone behind UTC has its offset added: 15:00 at "-03:00:00" is 18:00 UTC.
  if (negative ? __builtin_add_overflow(secs, offset, &secs) : __builtin_sub_overflow(secs, offset, &secs)) return std::nullopt;
  if (__builtin_mul_overflow(secs, 1000, &ms)) return std::nullopt;
  return ms;
}

// "1.02:03:04.567" is 1 day and 2 hours, so `w` is 26 * 3600 = 93600; 3 minutes make it 93780 and
// the seconds 93784.567, giving 93784567 ms. The fields have no upper range: "00:90:00" is 5400000
// ms.
Result<int64_t> offset_ms(std::string_view text) {
  auto not_offset = [&] { return fail("not an offset: " + quote::quoted(text)); };
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    size_t c = text.find(':', at);
    pieces.push_back(text.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
    if (c == std::string_view::npos) break;
    at = c + 1;
  }
  if (pieces.size() != 3) return not_offset();
  if (!utf8::valid(text)) return not_offset();
  std::string_view first = utf8::strip(pieces[0]);
  std::string_view days_text = "0", hours_text = first;
  // A dot in the first piece splits days from hours; without one, days stay "0".
  if (size_t dot = first.find('.'); dot != std::string_view::npos) {
    days_text = first.substr(0, dot);
    hours_text = first.substr(dot + 1);
  }
  auto days = parse_i64(utf8::strip(days_text));
  // Failures in days, hours and minutes keep the integer parser's own text; the other failures
  // quote the whole input.
  if (!days) return std::unexpected(days.error());
  auto hours = parse_i64(utf8::strip(hours_text));
  if (!hours) return std::unexpected(hours.error());
  auto minutes = parse_i64(utf8::strip(pieces[1]));
  if (!minutes) return std::unexpected(minutes.error());
  auto seconds = py::float_str(pieces[2]);
  if (!seconds) return not_offset();
  int64_t w;
  // Integer overflow here would be undefined; such a text is simply not an offset.
  if (__builtin_mul_overflow(*days, 24, &w) || __builtin_add_overflow(w, *hours, &w) ||
      __builtin_mul_overflow(w, 3600, &w)) return not_offset();
  int64_t m;
  if (__builtin_mul_overflow(*minutes, 60, &m) || __builtin_add_overflow(w, m, &w)) return not_offset();
  return py::round_int((*seconds + static_cast<double>(w)) * 1000.0);
}

// Compares whole segments, so "a..b" passes and "a/../b" does not. A leading "/" is not reported;
// `session_dir` strips it.
bool escapes_root(std::string_view p) {
  if (p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return true;
  for (size_t at = 0;;) {
    size_t slash = p.find('/', at);
    if (p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at) == "..") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

// A leading "/" makes an empty first piece, so "/2025/a/b" has four pieces and is refused, while
// "2025/a/b/" is accepted.
bool session_path_form(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || cache::escapes_root(path)) return false;
  std::vector<std::string_view> pieces;
  size_t at = 0;
  for (;;) {
    size_t slash = path.find('/', at);
    pieces.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (pieces.size() != 3) return false;
  for (auto p : pieces)
    if (p.empty() || p == "." || p == "..") return false;
  if (pieces[0].size() != 4) return false;
  for (char c : pieces[0])
    if (c < '0' || c > '9') return false;
  return true;
}

bool safe_topic_name(std::string_view t) {
  if (t.empty() || t == "." || t == ".." || t.starts_with('.')) return false;
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would be negative
  // and fall below 0x20.
  for (unsigned char c : t)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills the caller's own `tm`, so threads do not overwrite each other's
  // result.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace kvt::cache
