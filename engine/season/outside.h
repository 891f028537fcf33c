// The HTTP side shared by the engine's readers of outside data (the results API and the
// weather forecast): where each service lives, and one GET at a time over one libcurl handle
// with a deadline on the whole exchange. An Agent belongs to one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "numerics/error.h"

namespace kvt::outside {

// The origin in the setting `name` when set and not empty, else `fallback`, with trailing "/"
// dropped and `path` appended. The origin must be https; plain http is taken only for a
// loopback host (127.x.x.x, ::1, localhost), as local test servers use. KVT_CA_FILE adds a
// trust root for such a server's certificate.
[[nodiscard]] Result<std::string> base_url(const char* name, std::string_view fallback, std::string_view path);

// Percent-encodes every byte but ASCII letters, digits, "-" and "_" (so "." and "/" too):
// a text from outside placed in one URL path segment cannot add segments or climb.
std::string encode_segment(std::string_view text);

class Agent {
 public:
  // Every get, redirects and body included, must finish within `timeout`; requests carry
  // "User-Agent: Trelvane".
  explicit Agent(std::chrono::milliseconds timeout);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The body of a 2xx answer. A redirect is followed (up to 5) only to the same scheme, host
  // and port. Fails with the client's text, or "HTTP {status}" for a status of 400 or more.
  [[nodiscard]] Result<std::string> get(const std::string& url);

 private:
  void* handle_;  // the CURL easy handle, kept for the agent's life so connections are reused
  const std::chrono::milliseconds timeout_;
  const std::string ca_file_;
};

}  // namespace kvt::outside
