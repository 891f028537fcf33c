// The outside-HTTP client over libcurl, loaded on the first request rather than linked: curl
// and what it pulls in (TLS, LDAP, SSH, HTTP/2, Kerberos) are most of the program's libraries,
// and only the commands that fetch need them. The headers give the types and constants.
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "base/late_lib.h"

namespace kvt::http {

namespace {

// The curl entry points the client uses, resolved once from the pinned library.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

Result<Curl> load_curl() {
  auto lib = late_lib::open(KVT_LIBCURL_PATH, "the HTTP client");
  if (!lib) return std::unexpected(lib.error());
  Curl c;
  late_lib::Binder bind(*lib);
  bind(c.global_init, "curl_global_init");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_reset, "curl_easy_reset");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_perform, "curl_easy_perform");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.easy_cleanup, "curl_easy_cleanup");
  bind(c.slist_append, "curl_slist_append");
  bind(c.slist_free_all, "curl_slist_free_all");
  bind(c.url, "curl_url");
  bind(c.url_set, "curl_url_set");
  bind(c.url_get, "curl_url_get");
  bind(c.url_cleanup, "curl_url_cleanup");
  bind(c.free, "curl_free");
  if (!bind.missing().empty()) return fail(std::string("the HTTP client: ") + KVT_LIBCURL_PATH + " has no " + bind.missing());
  // Once per process, before any handle; the static around the load keeps it so.
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("the HTTP client: cannot start libcurl");
  return c;
}

// Loaded once, thread-safely; a failed load is kept and reported by every request.
const Result<Curl>& curl_lib() {
  static const Result<Curl> lib = load_curl();
  return lib;
}

// The bound library, for code reached only once curl_lib() has succeeded.
const Curl& curl() { return *curl_lib(); }

// What one response brings in: its body, its Retry-After and kept headers, and whether the
// cap cut it off.
struct Sink {
  Answer* answer;
  size_t max_bytes;
  const std::vector<std::string_view>& keep;
  CURL* handle;
  bool over = false;
};

// Room reserved up front for a body whose length the server announces, at most this much: a
// stream file of tens of megabytes would otherwise be copied at every doubling on its way in.
constexpr curl_off_t MAX_RESERVED_BODY = curl_off_t{256} << 20;

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // Checked before the bytes are kept, so memory never holds more than the cap.
  if (size * n > s->max_bytes - s->answer->body.size()) {
    s->over = true;
    return 0;  // ends the transfer with a write error
  }
  if (s->answer->body.empty()) {
    // A gzip-encoded body comes in larger than announced; it grows from there as before.
    curl_off_t announced = -1;
    if (curl().easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
      s->answer->body.reserve(std::min(static_cast<size_t>(std::min(announced, MAX_RESERVED_BODY)), s->max_bytes));
  }
  s->answer->body.append(data, size * n);
  return size * n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* s = static_cast<Sink*>(user);
  if (line.starts_with("HTTP/")) {  // a new response (after a 100)
    s->answer->retry_after.reset();
    s->answer->kept.clear();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string name = lower(line.substr(0, colon));
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (name == "retry-after") s->answer->retry_after = std::string(value);
  for (std::string_view k : s->keep)
    if (name == k) {
      s->answer->kept.emplace_back(name, value);
      break;
    }
  if (name == "content-length") {
    // A body announced past the cap is refused before a byte of it arrives.
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size() && length > s->max_bytes) {
      s->over = true;
      return 0;
    }
  }
  return size * n;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl().url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Origin{scheme, host, port};
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
  }
  curl().url_cleanup(u);
  return out;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal, four parts.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::string ca_file() {
  const char* ca = std::getenv("KVT_CA_FILE");
  return ca ? std::string(ca) : std::string();
}

// The refusal of an address off the rule; it names the origin alone, since a path or query
// may carry a key.
std::string refusal(const std::string& url) {
  const auto o = origin_of(url);
  if (!o) return "not an http(s) address";
  return o->scheme + "://" + o->host + ":" + o->port + " is neither https nor loopback";
}

struct Once {
  const Request& request;
  const std::string& url;
  curl_slist* headers;
  std::chrono::milliseconds left;
  const std::string& ca;
};

// One request on `h`, no redirect followed: the answer (with a 3xx's target), or the client's
// text or too_large().
Result<Answer> perform(CURL* h, const Once& o) {
  const Request& r = o.request;
  Answer a;
  Sink sink{&a, r.max_bytes, r.keep, h};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl().easy_reset(h);
  curl().easy_setopt(h, CURLOPT_URL, o.url.c_str());
  const std::string agent(r.user_agent);
  curl().easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  const std::string encodings(r.encodings);
  // curl decodes what it offered; the cap then holds for the decoded bytes.
  if (!encodings.empty()) curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, encodings.c_str());
  if (o.headers) curl().easy_setopt(h, CURLOPT_HTTPHEADER, o.headers);
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.left.count()));
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, r.local ? "http" : "http,https");
  // A program on this machine: a proxy from the environment must not see the request.
  if (r.local) curl().easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (!o.ca.empty()) curl().easy_setopt(h, CURLOPT_CAINFO, o.ca.c_str());
  if (r.post) {
    curl().easy_setopt(h, CURLOPT_POST, 1L);
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, r.post->data());
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.post->size()));
  }
  const std::string method(r.method);
  if (!method.empty()) curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  CURLcode rc = curl().easy_perform(h);
  if (sink.over) return fail(too_large(r.max_bytes));
  if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl().easy_strerror(rc));
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  if (a.status >= 300 && a.status <= 399) {
    char* loc = nullptr;
    curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) a.location = loc;
  }
  return a;
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl().slist_free_all(list); }
};

struct Easy {
  CURL* h = curl().easy_init();
  ~Easy() {
    if (h) curl().easy_cleanup(h);
  }
};

// The whole exchange on `h`: the address rule, then redirects by hand under the request's
// policy, the limit, and the one deadline over all of them. `late` starts the time-out text.
Result<Answer> run(CURL* h, const Request& request, std::string_view late) {
  if (!secure_url(request.url)) return fail(refusal(request.url));
  Headers headers;
  for (const std::string& line : request.headers) {
    curl_slist* more = curl().slist_append(headers.list, line.c_str());
    if (!more) return fail("cannot start an HTTP request");
    headers.list = more;
  }
  const std::string ca = request.ca_file ? *request.ca_file : ca_file();
  const auto from = origin_of(request.url);
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    auto left = left_until(deadline);
    if (left.count() <= 0) return fail(std::string(late) + std::to_string(request.timeout.count()) + " ms");
    auto a = perform(h, Once{request, url, headers.list, left, ca});
    if (!a) return a;
    a->redirects = hop;
    if (!a->location || request.redirects == Redirects::None || hop >= MAX_REDIRECTS) return a;
    auto to = origin_of(*a->location);
    if (!to || (to->scheme != "http" && to->scheme != "https")) return a;
    if (request.redirects == Redirects::SameOrigin && (!from || *to != *from)) return a;
    if (request.redirects == Redirects::Secure && !secure_url(*a->location)) return a;
    url = std::move(*a->location);
  }
}

}  // namespace

bool secure_url(std::string_view url) {
  if (!curl_lib()) return false;  // unparsed is not secure
  const auto o = origin_of(std::string(url));
  return o && (o->scheme == "https" || (o->scheme == "http" && loopback_host(o->host)));
}

Result<std::string> base_url(const char* name, std::string_view fallback, std::string_view path) {
  const char* v = std::getenv(name);
  std::string url = v && *v ? std::string(v) : std::string(fallback);
  if (!curl_lib()) return std::unexpected(curl_lib().error());
  while (url.ends_with('/')) url.pop_back();
  if (!secure_url(url)) return fail(std::string(name) + " is an https origin (http only on loopback): " + url);
  return url + std::string(path);
}

std::string encode_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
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

std::string too_large(size_t max_bytes) {
  // Caps are set in whole MiB; a smaller one (a test's) still reads as a number.
  if (max_bytes % MIB == 0) return "the answer is larger than " + std::to_string(max_bytes / MIB) + " MiB";
  return "the answer is larger than " + std::to_string(max_bytes) + " bytes";
}

std::optional<std::chrono::seconds> retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  uint64_t s = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
  if (ec == std::errc() && end == value.data() + value.size()) {
    if (s > 86400ULL * 365) return std::nullopt;
    return std::chrono::seconds(static_cast<int64_t>(s));
  }
  // IMF-fixdate, the form HTTP requires senders to use: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const std::string text(value);
  const char* rest = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!rest || *rest) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(at - now);
  return wait.count() > 0 ? wait : std::chrono::seconds(0);
}

std::optional<std::string_view> Answer::header(std::string_view name) const {
  for (const auto& [k, v] : kept)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Result<Answer> exchange(const Request& request) {
  if (!curl_lib()) return std::unexpected(curl_lib().error());
  Easy e;
  if (!e.h) return fail("cannot start an HTTP request");
  return run(e.h, request, "timed out after ");
}

Pool::Pool() = default;

Pool::~Pool() {
  for (void* h : idle_) curl().easy_cleanup(static_cast<CURL*>(h));
}

Result<Answer> Pool::exchange(const Request& request) {
  if (!curl_lib()) return std::unexpected(curl_lib().error());
  CURL* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      h = static_cast<CURL*>(idle_.back());
      idle_.pop_back();
    }
  }
  if (!h) h = curl().easy_init();
  if (!h) return fail("cannot start an HTTP request");
  // Back to the idle list on every way out, with its connections.
  struct Give {
    Pool& pool;
    CURL* h;
    ~Give() {
      std::lock_guard lock(pool.mu_);
      pool.idle_.push_back(h);
    }
  } give{*this, h};
  return run(h, request, "timed out after ");
}

Agent::Agent(std::chrono::milliseconds timeout, size_t max_bytes)
    : handle_(nullptr), timeout_(timeout), max_bytes_(max_bytes), ca_file_(ca_file()) {}

Agent::~Agent() {
  if (handle_) curl().easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Answer> Agent::request(const std::string& url) {
  if (!curl_lib()) return std::unexpected(curl_lib().error());
  // The handle comes with the first request, so an agent made but never used loads nothing.
  if (!handle_) handle_ = curl().easy_init();
  CURL* h = static_cast<CURL*>(handle_);
  if (!h) return fail("cannot start an HTTP request");
  // Redirects only to the service's own scheme, host and port; any other one is an error.
  auto a = run(h,
               Request{.url = url,
                       .timeout = timeout_,
                       .redirects = Redirects::SameOrigin,
                       .max_bytes = max_bytes_,
                       .ca_file = ca_file_},
               "request timed out after ");
  if (!a || a->status < 300 || a->status >= 400) return a;
  if (!a->location) return fail("HTTP " + std::to_string(a->status) + " without a location");
  if (a->redirects >= MAX_REDIRECTS) return fail("too many redirects");
  return fail("redirected to another server: " + *a->location);
}

Result<std::string> Agent::get(const std::string& url) {
  auto a = request(url);
  if (!a) return std::unexpected(a.error());
  if (a->status >= 400) return fail("HTTP " + std::to_string(a->status));
  return std::move(a->body);
}

}  // namespace kvt::http
