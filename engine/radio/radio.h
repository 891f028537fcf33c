// Team-radio clips: the clip list of one live run, the path rules that are the only way from a
// session path and a clip path to a file in the session cache, the clip's audio (from the cache,
// else fetched once from the archive), and the one HTTP exchange the radio modules make.
// The free functions keep no state and may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/replay_state.h"
#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::radio {

using Path = std::filesystem::path;

// The patterns, in the form of a Perl-style engine with Unicode classes (\d any decimal digit,
// \w any word character): a session path with at most one trailing "/" and no leading one; a
// clip path of one ASCII file name in TeamRadio; the date and time of day ending a clip's name.
inline constexpr std::string_view SESSION = R"(^\d{4}/[\w\-.]+/[\w\-.]+/?$)";
inline constexpr std::string_view CLIP = R"(^TeamRadio/[A-Za-z0-9_\-]+\.mp3$)";
inline constexpr std::string_view STAMP = R"(_(\d{8})_(\d{2})(\d{2})(\d{2})\.mp3$)";
// A clip is seconds of speech, some hundred KiB: anything past this is not one.
inline constexpr size_t CLIP_MAX_BYTES = size_t{4} << 20;

// True when the text matches SESSION (respectively CLIP) as a whole.
bool session_form(std::string_view session);
bool clip_form(std::string_view clip);

// One captured message of the "TeamRadio" topic.
struct Clip {
  int64_t index = 0;               // the capture's index in "Captures"; unique in a list
  std::string driver;              // "RacingNumber"
  std::string path;                // "Path", relative to the session
  std::optional<std::string> utc;  // "Utc" as received, when text
  int64_t t = 0;                   // time of the delta that brought it, in ms
  std::optional<int64_t> lap;      // the driver's lap when it arrived
  bool operator==(const Clip&) const = default;
};

// The clips of one live run, sorted by (t, index). Owned by the run's screen and touched by its
// thread only; no lock.
class Radio {
 public:
  // Folds one "TeamRadio" delta in; `state` is the run's merged picture, read only. Captures
  // already held (by index) are ignored, so the list only grows.
  void apply(const replay::Delta& delta, const replay::State& state);
  // The clips as the "radio" list of the "timing" event: {t, utc, driver, path, lap, local}.
  json::Value json() const;
  const std::vector<Clip>& clips() const { return clips_; }

 private:
  std::vector<Clip> clips_;
};

// The text without "/" at either end: a session path as the radio modules key it.
std::string_view trim_slashes(std::string_view s);
// A signed 64-bit decimal integer written as a whole: an optional "+" or "-", then ASCII digits
// only; none for anything else or a value beyond the range.
std::optional<int64_t> decimal_int64(std::string_view text);
// A whole file's bytes, or none when it cannot be opened or read.
std::optional<std::string> read_file(const Path& path);

// The driver part of a clip's file name: after the last "/", before the first "_".
std::string driver_of(std::string_view clip);
// "HH:MM:SS" from the time stamp at the end of the clip's file name, or none.
std::optional<std::string> local_time(std::string_view clip);

// The clip's file in the session cache. Fails with "not a session path: {}" or "not a team radio
// clip: {}" before touching anything; a session path holding ".." is always refused.
[[nodiscard]] Result<Path> clip_file(const std::optional<Path>& root, std::string_view session, std::string_view clip);
// The archive address of a clip: KVT_FEED_URL (else the live-timing service) + "/static/" +
// session + "/" + clip, with the session's non-ASCII bytes percent-encoded.
std::string clip_url(std::string_view session, std::string_view clip);
// The clip's MP3 bytes: the cached file when it holds at least one byte, else one GET of the
// archive (within `timeout`, redirects included) stored through an atomic write and returned.
// Redirects are taken only to https (plain http on loopback). Fails with the path errors of
// clip_file, "HTTP {} for {}" for any final status but 2xx, "{clip}: empty", "{clip}: {transport
// error}", "{clip}: the answer is larger than 4 MiB" (nothing stored), or the error of storing the file.
[[nodiscard]] Result<std::string> clip_bytes(std::string_view session, std::string_view clip,
                                             const std::optional<Path>& root,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(15));
// The clip's transcript (the ".json" beside its MP3) when it parses and its "v" is the integer 2;
// every failure on the way gives none.
std::optional<json::Value> cached(const std::optional<Path>& root, std::string_view session, std::string_view clip);

}  // namespace kvt::radio
