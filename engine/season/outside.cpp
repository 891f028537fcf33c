/*
 * Builds checked service addresses and fetches them over libcurl. base_url settles the origin,
 * encode_segment makes outside text fit one path segment, and Agent::get runs the request,
 * following redirects itself. The same URL splitter serves the origin check and the redirect
 * check, so both see scheme, host and port as libcurl reads them.
 */
#include "season/outside.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace kvt::outside {

namespace {

// libcurl's global set-up must come before the first handle; call_once keeps agents built on
// several threads from running it together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl treats any count other than the bytes it passed as a write error and aborts the
// transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct Parts {
  std::string scheme, host, port;
};

std::optional<Parts> parts_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Parts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Parts{scheme, host, port};
    // The strings belong to libcurl's allocator; curl_free takes null, so a partly failed read
    // needs no special case.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal, four parts.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

Result<std::string> base_url(const char* name, std::string_view fallback, std::string_view path) {
  const char* v = std::getenv(name);
  std::string url = v && *v ? std::string(v) : std::string(fallback);
  while (url.ends_with('/')) url.pop_back();
  auto p = parts_of(url);
  bool ok = p && (p->scheme == "https" || (p->scheme == "http" && loopback(p->host)));
  if (!ok) return fail(std::string(name) + " is an https origin (http only on loopback): " + url);
  return url + std::string(path);
}

std::string encode_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes matter here: a negative char shifted right would index before HEX. "/" is 0x2F
  // and becomes "%2F".
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

Agent::Agent(std::chrono::milliseconds timeout) : handle_(nullptr), timeout_(timeout), ca_file_([] {
  const char* ca = std::getenv("KVT_CA_FILE");
  return ca ? std::string(ca) : std::string();
}()) {
  // Must precede curl_easy_init. A null handle is kept and reported by get, as a constructor has
  // no Result to return.
  global_init();
  handle_ = curl_easy_init();
}

Agent::~Agent() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<std::string> Agent::get(const std::string& first) {
  CURL* h = static_cast<CURL*>(handle_);
  if (!h) return fail("cannot start an HTTP request");
  // Each redirect is compared with this first origin, which is needed only if one arrives.
  const auto from = parts_of(first);
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string url = first;
  // Redirects by hand, so that none leaves the service's scheme, host and port.
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // libcurl reads a timeout of 0 as no timeout, so spent time must end here. Each hop gets only
    // what the earlier ones left over.
    if (left.count() <= 0) return fail("request timed out after " + std::to_string(timeout_.count()) + " ms");
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Clears the options, among them pointers to the previous round's body and errbuf, but keeps
    // open connections for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Trelvane");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* loc = nullptr;
      // libcurl resolves a relative Location against the current URL. The text belongs to the
      // handle, hence the copy into next before the handle is used again.
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
      if (!loc) return fail("HTTP " + std::to_string(status) + " without a location");
      // Hops 0 to 4 may each follow a redirect; a sixth redirect, at hop 5, fails.
      if (hop >= 5) return fail("too many redirects");
      std::string next = loc;
      auto to = parts_of(next);
      if (!from || !to || to->scheme != from->scheme || to->host != from->host || to->port != from->port)
        return fail("redirected to another server: " + next);
      url = std::move(next);
      continue;
    }
    if (status >= 400) return fail("HTTP " + std::to_string(status));
    return body;
  }
}

}  // namespace kvt::outside
