// The engine's one HTTP client for outside services: https, or plain http on loopback only;
// one deadline over the whole exchange (redirects and body included); redirects taken by hand
// under a stated policy; and every body capped while it is read, so an answer larger than its
// cap is cut off and never reaches a caller. KVT_CA_FILE adds a trust root for a local server.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"

namespace kvt::http {

inline constexpr size_t MIB = size_t{1} << 20;
// The cap of a body when the caller names none: well above any answer the engine expects.
inline constexpr size_t DEFAULT_MAX_BYTES = 8 * MIB;

// True for an https address, or an http one whose host is loopback (127.0.0.0/8, ::1, localhost).
bool secure_url(std::string_view url);

// The origin in the setting `name` when set and not empty, else `fallback`, with trailing "/"
// dropped and `path` appended. The origin must be https; plain http is taken only for a
// loopback host (127.x.x.x, ::1, localhost), as local test servers use.
[[nodiscard]] Result<std::string> base_url(const char* name, std::string_view fallback, std::string_view path);

// Percent-encodes every byte but ASCII letters, digits, "-" and "_" (so "." and "/" too):
// a text from outside placed in one URL path segment cannot add segments or climb.
std::string encode_segment(std::string_view text);

// "the answer is larger than {N} MiB": the error of a body past its cap of `max_bytes`.
std::string too_large(size_t max_bytes);

// How redirects are taken: never; to any http(s) address; only to the same scheme, host and
// port (a request that carries a key); or only to https, plain http on loopback alone (a
// download whose bytes are stored). At most MAX_REDIRECTS are followed.
enum class Redirects { None, Any, SameOrigin, Secure };
inline constexpr int MAX_REDIRECTS = 5;

struct Request {
  std::string url{};
  std::vector<std::string> headers{};      // "Name: value" lines
  std::optional<std::string_view> post{};  // a POST body; none: GET
  std::chrono::milliseconds timeout{15000};  // the whole exchange, redirects and body included
  Redirects redirects = Redirects::None;
  size_t max_bytes = DEFAULT_MAX_BYTES;  // the body's cap, checked as it arrives
  // The peer is a program on this machine: plain http only, never through a proxy.
  bool local = false;
  // Another method than GET, or POST with a body ("OPTIONS"); empty: those.
  std::string_view method{};
  std::string_view user_agent = "Trelvane";
  // Offered as Accept-Encoding ("gzip, identity"), and the body decoded before it counts
  // against the cap; empty: none offered, the body as sent.
  std::string_view encodings{};
  // Response headers handed back in Answer::kept, by lower-case name.
  std::vector<std::string_view> keep{};
  // A trust root file in place of KVT_CA_FILE's (empty: the system roots alone); none:
  // KVT_CA_FILE when set. The system roots are always trusted.
  std::optional<std::string> ca_file{};
};

struct Answer {
  long status = 0;  // the last response's status; a redirect not taken stays a 3xx
  std::string body;
  std::optional<std::string> retry_after;  // the last response's "retry-after" header
  // The last response's headers named in Request::keep, in their order: lower-case name, value.
  std::vector<std::pair<std::string, std::string>> kept;
  // A 3xx's target, made absolute; none when it has none or for another status.
  std::optional<std::string> location;
  int redirects = 0;  // how many were followed
  // The first kept value of `name` (lower case), none when the response had none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// One exchange with a fresh client (no connection reuse). Fails only when no whole answer came
// (an address neither https nor loopback http, no connection, name lookup, TLS, time limit, a
// body cut short, a body past its cap) with the client's own text or too_large(), which never
// holds a header.
[[nodiscard]] Result<Answer> exchange(const Request& request);

// Clients kept between exchanges with their live connections: an exchange takes an idle one
// (or a new one) and puts it back after, so exchanges running at once never share a client,
// each worker thread in effect keeps its own, and later exchanges reuse their connections.
// Threads may share a Pool.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // As exchange(), over a kept client.
  [[nodiscard]] Result<Answer> exchange(const Request& request);

 private:
  std::mutex mu_;  // guards idle_
  std::vector<void*> idle_;  // CURL easy handles not in use
};

// "Retry-After" as a wait in whole seconds: a delay in decimal digits, or an HTTP date relative
// to `now`; none when it is neither. A date in the past is a wait of 0.
std::optional<std::chrono::seconds> retry_after(std::string_view value,
                                                std::chrono::system_clock::time_point now);

// GETs over one kept connection to one service. An Agent belongs to one thread.
class Agent {
 public:
  // Every get, redirects and body included, must finish within `timeout`; bodies past
  // `max_bytes` fail; requests carry "User-Agent: Trelvane".
  explicit Agent(std::chrono::milliseconds timeout, size_t max_bytes = DEFAULT_MAX_BYTES);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The answer whatever its status. A redirect is followed (up to 5) only to the same scheme,
  // host and port. Fails with the client's text, too_large(), "too many redirects",
  // "HTTP {status} without a location" or "redirected to another server: {url}".
  [[nodiscard]] Result<Answer> request(const std::string& url);
  // The body of an answer below 400; "HTTP {status}" for a status of 400 or more.
  [[nodiscard]] Result<std::string> get(const std::string& url);

 private:
  void* handle_;  // the CURL easy handle, kept for the agent's life so connections are reused
  const std::chrono::milliseconds timeout_;
  const size_t max_bytes_;
  const std::string ca_file_;
};

}  // namespace kvt::http
