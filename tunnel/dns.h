// The probe's look-ups: a given DNS server asked directly (c-ares, one server per query, A and
// AAAA), the system's resolver behind a seam, and the tailnet's own address ranges, which no
// visitor on the internet can reach.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "numerics/error.h"

namespace tunnel {

// What one resolver said about a name.
struct Lookup {
  enum class Kind { Found, NoName, Failed };
  Kind kind = Kind::Failed;
  std::vector<std::string> addresses;  // Found: in the resolver's order; may be empty (no addresses)
  std::string error;                   // NoName, Failed: the resolver's text
};

// A resolver: asked for the IPv4 and IPv6 addresses of `host`, within `limit`.
using Resolve = std::function<Lookup(const std::string& host, Duration limit)>;

// The DNS server at `server` ("ip:port", "[ipv6]:port" or a bare ip for port 53), asked
// directly: no search domains, no hosts file, one try. `clock` scales the limit.
Resolve dns_server(std::string server, Clock& clock);
// getaddrinfo, waited for up to the limit on `clock` (a look-up past it is left to end alone).
Resolve system_resolver(Clock& clock, const Flag& cancel);

// "ip[:port],ip[:port]": the servers as dns_server takes them; an error names a bad entry.
[[nodiscard]] kvt::Result<std::vector<std::string>> parse_servers(std::string_view text);

// Whether 100.64.0.0/10 or fd7a:115c:a1e0::/48 holds the address (an IPv4 address in IPv6 form
// is compared as IPv4); false for text that is not an address.
bool in_tailnet(std::string_view address);

}  // namespace tunnel
