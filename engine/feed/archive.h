// The client of the live-timing service's static archive: season and session indexes, topic
// streams and keyframes, and the archive's word on whether a session is complete.
// An Archive never changes after construction; threads may share one (requests run at once).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/decode.h"
#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::archive {

// Where the service lives: KVT_FEED_URL when set, else the official address. Tests point it
// at a local server; KVT_CA_FILE adds a trust root for such a server's certificate.
inline constexpr std::string_view DEFAULT_FEED_URL = "https://livetiming.formula1.com";
std::string feed_url();

// Archive errors are kvt::Error values of kind ArchiveMissing, ArchiveNotReady or ArchiveOther.
bool is_archive_error(const Error& e);
inline bool is_missing(const Error& e) { return e.kind() == Error::Kind::ArchiveMissing; }
Error error(Error::Kind kind, std::string message);

class Archive {
 public:
  // `token` is the subscriber token (absent when nobody is signed in); every request, with
  // its redirects and whole body, must finish within `timeout_s` seconds.
  Archive(std::optional<std::string> token, uint64_t timeout_s);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The body of "/static/" + `path`, gzip decoded, at most 256 MiB; HTTP failures (and a
  // service address neither https nor loopback) become archive errors.
  [[nodiscard]] Result<std::string> get(std::string_view path) const;
  // One JSON value from `path` (a leading byte-order mark is dropped; UTF-8 required).
  [[nodiscard]] Result<json::Value> json(std::string_view path) const;
  // The season index "{year}/Index.json".
  [[nodiscard]] Result<json::Value> season(int32_t year) const;
  // The session index's "Feeds" object, members in the index's order (empty when absent).
  [[nodiscard]] Result<json::Object> session_feeds(std::string_view session_path) const;
  // Every message of a topic's stream, in stream order.
  [[nodiscard]] Result<std::vector<decode::Line>> stream(std::string_view session_path, std::string_view topic) const;
  // A topic's final state, decoded.
  [[nodiscard]] Result<json::Value> keyframe(std::string_view session_path, std::string_view topic) const;
  // The archive's status text for a session ("Complete", "Generating"...), absent when unknown.
  [[nodiscard]] Result<std::optional<std::string>> archive_status(std::string_view session_path) const;
  // The service's streaming status text, or "Unknown".
  [[nodiscard]] Result<std::string> streaming_status() const;

  const std::optional<std::string>& token() const { return token_; }

 private:
  struct Agent;
  const std::optional<std::string> token_;
  const std::unique_ptr<Agent> agent_;
};

// The archive status decision on values already at hand: a keyframe's "Status" when it has
// one (absent unless text), else the session info's ArchiveStatus.Status when it is text.
std::optional<std::string> status_of(const json::Value* keyframe, const json::Value* session_info);

}  // namespace kvt::archive
