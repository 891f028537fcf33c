#include "feed/archive.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "numerics/utf8.h"

namespace kvt::archive {

namespace {

using Kind = Error::Kind;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string with_slash(std::string_view session_path) {
  std::string p(session_path);
  if (!p.ends_with('/')) p += '/';
  return p;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Response {
  CURL* handle = nullptr;  // the transfer the body belongs to
  long status = 0;
  std::string body;
  std::string server;     // the "server" header of the final response
  std::string location;   // the redirect target, when there is one
};

// Room reserved up front for a body whose length the server announces, at most this much: a
// stream file of tens of megabytes would otherwise be copied at every doubling on its way in.
constexpr curl_off_t MAX_RESERVED_BODY = curl_off_t{256} << 20;

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  if (r->body.empty()) {
    // A gzip-encoded body comes in larger than announced; it grows from there as before.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(r->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
      r->body.reserve(static_cast<size_t>(std::min(announced, MAX_RESERVED_BODY)));
  }
  r->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* r = static_cast<Response*>(user);
  if (line.starts_with("HTTP/")) r->server.clear();  // a new response (after a 100 or a redirect)
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  if (name == "server") r->server = value;
  return size * n;
}

// Scheme, host and port of a URL, for the same-origin rule on redirects.
std::optional<std::string> origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = std::string(scheme) + "://" + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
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

// The HTTP agent: a pool of easy handles, each keeping its own live connections, so that
// concurrent requests never share a handle and later requests reuse connections.
struct Archive::Agent {
  const std::string base;     // feed URL + "/static/"
  const std::string ca_file;  // extra trust root, for local test servers
  const long timeout_ms;

  std::mutex mu;  // guards idle
  std::vector<CURL*> idle;

  Agent(std::string b, std::string ca, long t) : base(std::move(b)), ca_file(std::move(ca)), timeout_ms(t) {}
  ~Agent() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
};

Archive::Archive(std::optional<std::string> token, uint64_t timeout_s)
    : token_(std::move(token)),
      agent_(std::make_unique<Agent>(feed_url() + "/static/", env("KVT_CA_FILE"),
                                     static_cast<long>(std::min<uint64_t>(timeout_s, 86400) * 1000))) {
  global_init();
}

Archive::~Archive() = default;

Result<std::string> Archive::get(std::string_view path) const {
  std::string spath(path);
  std::string url = agent_->base + spath;
  const auto base_origin = origin(agent_->base);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(agent_->timeout_ms);

  CURL* h = agent_->take();
  if (!h) return std::unexpected(error(Kind::ArchiveOther, spath + ": cannot start an HTTP request"));
  struct Give {
    Agent& a;
    CURL* h;
    ~Give() { a.give(h); }
  } give{*agent_, h};

  curl_slist* headers = nullptr;
  std::string auth;
  if (token_) {
    auth = "Authorization: Bearer " + *token_;
    headers = curl_slist_append(headers, auth.c_str());
  }
  struct Free {
    curl_slist* l;
    ~Free() { curl_slist_free_all(l); }
  } free_headers{headers};

  // Redirects are followed by hand: only to the same scheme, host and port, so the bearer
  // token never travels to another server or over plain HTTP.
  for (int hop = 0;; ++hop) {
    Response r;
    r.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::unexpected(error(Kind::ArchiveOther, spath + ": request timed out"));
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "BestHTTP");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, identity");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (!agent_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, agent_->ca_file.c_str());

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return std::unexpected(error(Kind::ArchiveOther, spath + ": " + why));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.status >= 300 && r.status < 400) {
      char* loc = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
      if (!loc) return std::unexpected(error(Kind::ArchiveOther, "HTTP " + std::to_string(r.status) + " for " + spath));
      std::string next = loc;
      if (hop >= 5) return std::unexpected(error(Kind::ArchiveOther, spath + ": too many redirects"));
      if (!base_origin || origin(next) != base_origin)
        return std::unexpected(error(Kind::ArchiveOther, spath + ": redirected away from the live-timing service"));
      url = std::move(next);
      continue;
    }
    switch (r.status) {
      case 200: break;
      case 401:
        return std::unexpected(error(Kind::ArchiveOther, "401 for " + spath +
                                                             ": token missing, expired or rejected. Run `kvt-engine login`."));
      case 403:
        if (r.server == "AmazonS3")
          return std::unexpected(error(Kind::ArchiveMissing, "403 for " + spath + ": not in the archive."));
        return std::unexpected(error(Kind::ArchiveOther, "403 for " + spath +
                                                             ": F1 is blocking this network (cloud/VPN IPs are refused)."));
      case 404:
        return std::unexpected(error(Kind::ArchiveMissing, "404 for " + spath + ": no such file in the archive."));
      default:
        if (r.status >= 400)
          return std::unexpected(error(Kind::ArchiveOther, "HTTP " + std::to_string(r.status) + " for " + spath));
    }
    return std::move(r.body);
  }
}

Result<json::Value> Archive::json(std::string_view path) const {
  auto body = get(path);
  if (!body) return std::unexpected(body.error());
  auto text = decode::utf8_sig(*body);
  if (!text) return std::unexpected(text.error());
  return json::parse(*text);
}

Result<json::Value> Archive::season(int32_t year) const { return json(std::to_string(year) + "/Index.json"); }

Result<json::Object> Archive::session_feeds(std::string_view session_path) const {
  auto index = json(with_slash(session_path) + "Index.json");
  if (!index) return std::unexpected(index.error());
  const json::Value* feeds = index->find("Feeds");
  if (feeds && feeds->is_obj()) return feeds->as_obj();
  return json::Object{};
}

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

Result<std::string> Archive::streaming_status() const {
  auto v = json("StreamingStatus.json");
  if (!v) return std::unexpected(v.error());
  const json::Value* s = v->find("Status");
  return s && s->is_str() ? s->as_str() : std::string("Unknown");
}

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
