// The reachability probe: checks the public address as a visitor on the internet would (public
// DNS, then HTTPS to the alive path, which only this run answers with its token), reports the
// first success, and ends the run when too many counted failures come in a row. Failures count
// only while the name is in public DNS and the computer is online.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "dns.h"
#include "run.h"

namespace tunnel {

inline constexpr std::string_view STOPPED = "Funnel stopped answering from the internet";
inline constexpr std::string_view NOT_IN_DNS = "the address isn't in public DNS yet";
inline constexpr size_t ANSWER_LIMIT = 256;  // bytes of the alive path's answer read

// How one check or look-up went.
struct Outcome {
  bool ok = false;
  bool not_in_dns = false;  // not counted, not logged
  std::string error;
};

// The two questions the probe asks.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual Outcome check() = 0;
  // Whether the coordination server accepts a connection.
  virtual bool online() = 0;
};

struct ProbeLoop {
  const Flag& cancel;
  Clock& clock;
  Checker& checker;
  std::function<void(std::string_view)> log;  // tunnel.log
  std::function<void()> on_reachable;         // once, at the first success
};

// The first check 20 s after it starts, then 15 s after each check ends. Returns the Stopped
// failure after 20 counted failures in a row before any success, or 3 after one; the count
// starts again after a success or a gap of more than 55 s between check starts.
[[nodiscard]] Failure probe(const ProbeLoop& p);

// The addresses of `host`, asking each resolver in turn within `per` each: the first answer
// decides (tailnet addresses dropped; none left, or no such name: NOT_IN_DNS); any other error
// asks the next; the last error when all failed.
[[nodiscard]] std::expected<std::vector<std::string>, Outcome> lookup(const std::vector<Resolve>& resolvers,
                                                                      const std::string& host, Duration per);

struct ProbeSettings {
  std::string host;
  std::string token;
  std::vector<Resolve> resolvers;  // in order: the public ones, then the system's
  std::string control;             // the coordination server, "host:port"
  int port = 443;                  // of the public address
  std::string ca_file;             // an extra trust root; empty: the system's roots only
};

// The defaults, overridden by KVT_PROBE_RESOLVERS, KVT_TAILSCALE_CONTROL, KVT_PROBE_PORT and
// KVT_CA_FILE; an error names a bad setting.
[[nodiscard]] kvt::Result<ProbeSettings> probe_settings(const std::string& host, const std::string& token, Clock& clock,
                                                        const Flag& cancel);

// The checker that asks DNS, the public address and the coordination server for real.
std::unique_ptr<Checker> internet_checker(ProbeSettings settings, Clock& clock);

// One HTTPS request for the alive path at each address in turn (pinned, so DNS is not asked
// again), within `limit` in all.
[[nodiscard]] Outcome ask_alive(const ProbeSettings& s, const std::vector<std::string>& addresses, Duration limit);

}  // namespace tunnel
