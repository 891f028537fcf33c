// Clips, their files and their audio. The patterns are compiled once (a function-local static,
// so concurrent first callers wait) and only read afterwards.
#include "radio/radio.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include "feed/archive.h"
#include "feed/cache.h"
#include "net/http.h"
#include "numerics/regex.h"

namespace kvt::radio {

namespace {

struct Patterns {
  re2::RE2 session, clip, stamp;

  static re2::RE2::Options options() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  Patterns()
      : session(regex::unicode_classes(SESSION), options()),
        clip(regex::unicode_classes(CLIP), options()),
        stamp(regex::unicode_classes(STAMP), options()) {}
};

// Never destroyed: the transcription worker is never joined and may still be matching while
// the process exits.
const Patterns& patterns() {
  static const Patterns& p = *new Patterns();
  return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// A JSON integer that fits a signed 64-bit value (no fraction, no exponent: those are floats).
std::optional<int64_t> int64_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::Type::I64) return v->as_i64();
  if (v->type() == json::Type::U64 && v->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->as_u64());
  return std::nullopt;
}

const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_obj() ? v->find(key) : nullptr;
}

// The lap a driver is on: one more than the laps done, held at the session's total.
std::optional<int64_t> lap_of(const replay::State& state, const std::string& driver) {
  const json::Value* timing = state.get("TimingData");
  auto done = int64_of(member(member(member(timing, "Lines"), driver), "NumberOfLaps"));
  // The largest value has no next lap.
  if (!done || *done == std::numeric_limits<int64_t>::max()) return std::nullopt;
  int64_t lap = *done + 1;
  if (auto total = int64_of(member(state.get("LapCount"), "TotalLaps")); total && *total < lap) lap = *total;
  return lap;
}

}  // namespace

std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> decimal_int64(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign so that the most negative value still fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

bool session_form(std::string_view session) { return re2::RE2::FullMatch(piece(session), patterns().session); }
bool clip_form(std::string_view clip) { return re2::RE2::FullMatch(piece(clip), patterns().clip); }

void Radio::apply(const replay::Delta& delta, const replay::State& state) {
  const json::Value* captures = delta.data.find("Captures");
  if (!captures) return;
  std::vector<std::pair<int64_t, const json::Value*>> pairs;
  if (captures->is_obj()) {
    for (const auto& [key, capture] : captures->as_obj())
      if (auto i = decimal_int64(key)) pairs.emplace_back(*i, &capture);
  } else if (captures->is_arr()) {
    const json::Array& list = captures->as_arr();
    for (size_t i = 0; i < list.size(); ++i) pairs.emplace_back(static_cast<int64_t>(i), &list[i]);
  } else {
    return;
  }
  std::erase_if(pairs, [&](const auto& p) {
    return std::any_of(clips_.begin(), clips_.end(), [&](const Clip& c) { return c.index == p.first; });
  });
  // A delta that brings three or more captures at once (a replay's opening snapshot) is no
  // sign of when each was said: none of them gets a lap.
  const bool timed = pairs.size() <= 2;
  for (const auto& [index, capture] : pairs) {
    const json::Value* number = capture->find("RacingNumber");
    const json::Value* path = capture->find("Path");
    if (!number || !number->is_str() || !path || !path->is_str()) continue;
    Clip c;
    c.index = index;
    c.driver = number->as_str();
    c.path = path->as_str();
    if (const json::Value* utc = capture->find("Utc"); utc && utc->is_str()) c.utc = utc->as_str();
    c.t = delta.t;
    if (timed) c.lap = lap_of(state, c.driver);
    clips_.push_back(std::move(c));
  }
  std::stable_sort(clips_.begin(), clips_.end(),
                   [](const Clip& a, const Clip& b) { return a.t != b.t ? a.t < b.t : a.index < b.index; });
}

json::Value Radio::json() const {
  json::Array out;
  out.reserve(clips_.size());
  for (const Clip& c : clips_) {
    json::Object o;
    o.push_back("t", c.t);
    o.push_back("utc", c.utc ? json::Value(*c.utc) : json::Value());
    o.push_back("driver", c.driver);
    o.push_back("path", c.path);
    o.push_back("lap", c.lap ? json::Value(*c.lap) : json::Value());
    auto local = local_time(c.path);
    o.push_back("local", local ? json::Value(*local) : json::Value());
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

std::string driver_of(std::string_view clip) {
  size_t slash = clip.rfind('/');
  std::string_view name = slash == std::string_view::npos ? clip : clip.substr(slash + 1);
  return std::string(name.substr(0, name.find('_')));
}

std::optional<std::string> local_time(std::string_view clip) {
  std::string date, h, m, s;
  if (!re2::RE2::PartialMatch(piece(clip), patterns().stamp, &date, &h, &m, &s))
    return std::nullopt;
  return h + ":" + m + ":" + s;
}

Result<Path> clip_file(const std::optional<Path>& root, std::string_view session, std::string_view clip) {
  if (!session_form(session) || session.find("..") != std::string_view::npos)
    return fail("not a session path: " + std::string(session));
  if (!clip_form(clip)) return fail("not a team radio clip: " + std::string(clip));
  return cache::session_dir(session, root) / Path(std::string(clip));
}

std::string clip_url(std::string_view session, std::string_view clip) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string url = archive::feed_url() + "/static/";
  // Only the URL is encoded: the cache folder keeps the archive's own bytes.
  for (unsigned char c : trim_slashes(session)) {
    if (c < 0x80) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += HEX[c >> 4];
      url += HEX[c & 15];
    }
  }
  url += '/';
  url += clip;
  return url;
}

Result<std::string> clip_bytes(std::string_view session, std::string_view clip, const std::optional<Path>& root,
                               std::chrono::milliseconds timeout) {
  auto file = clip_file(root, session, clip);
  if (!file) return std::unexpected(file.error());
  // Any byte will do: the cache is not checked for MP3, only for having been written whole.
  if (auto held = read_file(*file); held && !held->empty()) return std::move(*held);

  const std::string name(clip);
  // A clip is stored and may be handed to a paired display: its redirects stay on https and
  // its size is capped as it arrives.
  auto got = http::exchange(http::Request{.url = clip_url(session, clip),
                                          .headers = {},
                                          .post = std::nullopt,
                                          .timeout = timeout,
                                          .redirects = http::Redirects::Secure,
                                          .max_bytes = CLIP_MAX_BYTES});
  if (!got) return std::unexpected(got.error().context(name));
  // Only a 2xx is the clip: a redirect not taken or an error page must never be cached as it.
  if (got->status < 200 || got->status > 299) return fail("HTTP " + std::to_string(got->status) + " for " + name);
  if (got->body.empty()) return fail(name + ": empty");
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return fail("cannot create " + file->parent_path().string() + ": " + ec.message());
  // Each writer has its own temporary file, so a request and the worker fetching the same clip
  // at once both store whole copies of the same bytes.
  if (auto stored = cache::write_atomic(*file, got->body); !stored) return std::unexpected(stored.error());
  return std::move(got->body);
}

std::optional<json::Value> cached(const std::optional<Path>& root, std::string_view session, std::string_view clip) {
  auto file = clip_file(root, session, clip);
  if (!file) return std::nullopt;
  Path transcript = *file;
  transcript.replace_extension("json");
  auto text = read_file(transcript);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  const json::Value* v = value->find("v");
  if (!v || v->type() != json::Type::U64 || v->as_u64() != 2) return std::nullopt;
  return std::move(*value);
}

}  // namespace kvt::radio
