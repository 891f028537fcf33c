/*
 * Fetches paths under the feed's "/static/" and turns the replies into text, JSON or stream lines.
 * `get` alone touches the network and sorts failures into error kinds. `json` adds decoding and
 * parsing, and the season, feeds, keyframe and streaming status readers build on it, while
 * `stream` goes straight to `get`. Token, address and timeout are fixed at construction; requests
 * share the connection pool in `Agent`. The status lookups try the ArchiveStatus topic first and
 * SessionInfo second.
 */
#include "feed/archive.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "net/http.h"
#include "numerics/utf8.h"

namespace kvt::archive {

namespace {

using Kind = Error::Kind;

// The cap of one archive body, decoded: a race's largest stream is a few tens of MiB.
constexpr size_t MAX_BODY_BYTES = 256 * http::MIB;

// Unset and empty come out alike, so `feed_url` falls back to its default in both cases.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Lets callers pass a session path with or without its last slash: "2025/a/b" and "2025/a/b/" both
// lead to "2025/a/b/Index.json".
std::string with_slash(std::string_view session_path) {
  std::string p(session_path);
  if (!p.ends_with('/')) p += '/';
  return p;
}

}  // namespace

std::string feed_url() {
  std::string url = env("KVT_FEED_URL");
  if (url.empty()) url = DEFAULT_FEED_URL;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

bool is_archive_error(const Error& e) {
  return e.kind() == Kind::ArchiveMissing || e.kind() == Kind::ArchiveNotReady || e.kind() == Kind::ArchiveOther;
}

Error error(Error::Kind kind, std::string message) { return Error(std::move(message), kind); }

// The service's address and trust, fixed at construction, and the HTTP clients kept between
// requests: one a request running at once, so the pull's workers each keep their connections.
struct Archive::Agent {
  const std::string base;                   // feed URL + "/static/"
  const std::string ca_file;                // extra trust root, for local test servers
  const std::chrono::milliseconds timeout;  // each request, redirects and body included
  // The one member that is not const. `get` is const and can still use it, because a const
  // unique_ptr does not make the object it points to const.
  http::Pool pool;

  Agent(std::string b, std::string ca, std::chrono::milliseconds t)
      : base(std::move(b)), ca_file(std::move(ca)), timeout(t) {}
};

// The cap of one day comes before the multiplication, so a huge `timeout_s` cannot overflow:
// 100000 gives 86400000 ms.
Archive::Archive(std::optional<std::string> token, uint64_t timeout_s)
    : token_(std::move(token)),
      agent_(std::make_unique<Agent>(feed_url() + "/static/", env("KVT_CA_FILE"),
                                     std::chrono::milliseconds(std::min<uint64_t>(timeout_s, 86400) * 1000))) {}

// Defined here, where `Agent` is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
Archive::~Archive() = default;

// Makes one exchange, then judges it in order: no reply, a redirect left unfollowed, then the
// status. The path leads every message or is named in it, so callers need not add it.
Result<std::string> Archive::get(std::string_view path) const {
  std::string spath(path);
  std::vector<std::string> headers;
  // Without a token the request goes out with no Authorization header at all.
  if (token_) headers.push_back("Authorization: Bearer " + *token_);
  // Redirects only to the same scheme, host and port, so the bearer token never travels to
  // another server or over plain HTTP.
  auto r = agent_->pool.exchange(http::Request{.url = agent_->base + spath,
                                               .headers = std::move(headers),
                                               .timeout = agent_->timeout,
                                               .redirects = http::Redirects::SameOrigin,
                                               .max_bytes = MAX_BODY_BYTES,
                                               .user_agent = "BestHTTP",
                                               .encodings = "gzip, identity",
                                               .keep = {"server"},
                                               .ca_file = agent_->ca_file});
  // Never ArchiveMissing: `archive_status` takes that kind as leave to look elsewhere, and a
  // failed connection says nothing about the file.
  if (!r) return std::unexpected(error(Kind::ArchiveOther, spath + ": " + r.error().message()));
  // A 3xx status here was not followed. With a missing Location and the redirect limit ruled out
  // first, what remains is reported as a target on another origin.
  if (r->status >= 300 && r->status < 400) {
    if (!r->location) return std::unexpected(error(Kind::ArchiveOther, "HTTP " + std::to_string(r->status) + " for " + spath));
    if (r->redirects >= http::MAX_REDIRECTS)
      return std::unexpected(error(Kind::ArchiveOther, spath + ": too many redirects"));
    return std::unexpected(error(Kind::ArchiveOther, spath + ": redirected away from the live-timing service"));
  }
  switch (r->status) {
    case 200: break;
    case 401:
      return std::unexpected(error(Kind::ArchiveOther, "401 for " + spath +
                                                           ": token missing, expired or rejected. Run `kvt-engine login`."));
    case 403:
      // The "server" header, kept by the request for this test, separates the two meanings of 403:
      // from the file storage it means the file is absent, from anything else that access is
      // refused.
      if (r->header("server") == "AmazonS3")
        return std::unexpected(error(Kind::ArchiveMissing, "403 for " + spath + ": not in the archive."));
      return std::unexpected(error(Kind::ArchiveOther, "403 for " + spath +
                                                           ": F1 is blocking this network (cloud/VPN IPs are refused)."));
    case 404:
      return std::unexpected(error(Kind::ArchiveMissing, "404 for " + spath + ": no such file in the archive."));
    default:
      // Statuses below 300 other than 200 pass through here and return their body too.
      if (r->status >= 400)
        return std::unexpected(error(Kind::ArchiveOther, "HTTP " + std::to_string(r->status) + " for " + spath));
  }
  // The explicit move avoids copying a body of up to 256 MiB; a member of `r` would not be moved
  // by itself.
  return std::move(r->body);
}

// Errors from decoding and parsing are passed on with the kind they came with, so a caller may see
// errors other than archive ones.
Result<json::Value> Archive::json(std::string_view path) const {
  auto body = get(path);
  if (!body) return std::unexpected(body.error());
  auto text = decode::utf8_sig(*body);
  if (!text) return std::unexpected(text.error());
  return json::parse(*text);
}

Result<json::Value> Archive::season(int32_t year) const { return json(std::to_string(year) + "/Index.json"); }

// "Feeds" that is absent or not an object gives an empty object; only a failed fetch or parse is
// an error.
Result<json::Object> Archive::session_feeds(std::string_view session_path) const {
  auto index = json(with_slash(session_path) + "Index.json");
  if (!index) return std::unexpected(index.error());
  const json::Value* feeds = index->find("Feeds");
  if (feeds && feeds->is_obj()) return feeds->as_obj();
  return json::Object{};
}

// The topic goes into the file name as given, ".z" included, and on to the line parser.
Result<std::vector<decode::Line>> Archive::stream(std::string_view session_path, std::string_view topic) const {
  auto body = get(with_slash(session_path) + std::string(topic) + ".jsonStream");
  if (!body) return std::unexpected(body.error());
  auto text = decode::utf8_sig(*body);
  if (!text) return std::unexpected(text.error());
  return decode::parse_jsonstream(*text, topic);
}

Result<json::Value> Archive::keyframe(std::string_view session_path, std::string_view topic) const {
  auto v = json(with_slash(session_path) + std::string(topic) + ".json");
  if (!v) return std::unexpected(v.error());
  return decode::decoded(topic, std::move(*v));
}

// A missing ArchiveStatus keyframe, or one without a text "Status", leads on to SessionInfo. Any
// other failure ends the call, so that a network error is not mistaken for an unknown status.
Result<std::optional<std::string>> Archive::archive_status(std::string_view session_path) const {
  auto status = keyframe(session_path, "ArchiveStatus");
  if (!status && !is_missing(status.error())) return std::unexpected(status.error());
  if (status) {
    const json::Value* s = status->find("Status");
    if (s && s->is_str()) return std::optional<std::string>(s->as_str());
  }
  auto info = keyframe(session_path, "SessionInfo");
  if (!info) {
    if (is_missing(info.error())) return std::optional<std::string>();
    return std::unexpected(info.error());
  }
  const json::Value* a = info->find("ArchiveStatus");
  const json::Value* s = a ? a->find("Status") : nullptr;
  if (s && s->is_str()) return std::optional<std::string>(s->as_str());
  return std::optional<std::string>();
}

// "Unknown" stands for a reply without a text "Status"; a failed request stays an error.
Result<std::string> Archive::streaming_status() const {
  auto v = json("StreamingStatus.json");
  if (!v) return std::unexpected(v.error());
  const json::Value* s = v->find("Status");
  return s && s->is_str() ? s->as_str() : std::string("Unknown");
}

// Either pointer may be null. A "Status" that is present but not text ends the search without
// asking the session info; a keyframe lacking the member lets the session info decide.
std::optional<std::string> status_of(const json::Value* keyframe, const json::Value* session_info) {
  if (keyframe) {
    if (const json::Value* s = keyframe->find("Status")) {
      if (s->is_str()) return s->as_str();
      return std::nullopt;
    }
  }
  if (session_info) {
    const json::Value* a = session_info->find("ArchiveStatus");
    const json::Value* s = a ? a->find("Status") : nullptr;
    if (s && s->is_str()) return s->as_str();
  }
  return std::nullopt;
}

}  // namespace kvt::archive
