// The public forwarder: an HTTP server on the Funnel listener that answers only requests for
// this machine's own host name, answers the alive path itself with the run token, admits
// WebSocket upgrades only from the display page's origin, and streams everything else to the
// display gateway (plain HTTP on `target`), marked as coming through Funnel with the client's
// real address.
#pragma once

#include <string>
#include <string_view>

#include "clock.h"
#include "node.h"

namespace tunnel {

inline constexpr std::string_view ALIVE_PATH = "/.kvt-tunnel/alive";
inline constexpr size_t HEADER_LIMIT = 16 * 1024;

struct ForwardOptions {
  std::string target;  // the gateway, "host:port"
  std::string host;    // this machine's public host name, lower case
  std::string token;   // the run token, the alive path's answer
  Clock* clock = nullptr;  // scales the header and idle limits; the program's clock when null
  int threads = 0;         // the server's threads; 0: by the machine's cores (1 to 4)
};

// The host of a request's Host header, comparable with the public host: lower case, ":443"
// dropped (when at least 4 characters long), then one trailing ".".
std::string host_of(std::string_view host);

// Serves `ln` until it fails and returns that error's text. Headers must arrive within 10 s and
// be at most 16 KiB; an idle keep-alive connection is closed after 120 s; bodies are not limited.
[[nodiscard]] std::string serve(Listener& ln, const ForwardOptions& options);

}  // namespace tunnel
