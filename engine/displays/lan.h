// The computer as devices on the local network reach it: the address the system routes towards
// that network (found without sending a packet), and a ".local" name, offered only when the
// system resolver maps it back to that address, so pages never show a name devices can't use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvt::displays {

// The second route probe target, when no private route exists; nothing is ever sent to it.
inline constexpr const char* PUBLIC_PROBE = "9.9.9.9";
// How long a found (or missing) local name is served before a refresh.
inline constexpr std::chrono::seconds NAME_FRESH{60};

// The local address of a UDP socket connected (no packet sent) to 192.168.255.255:9, else to
// PUBLIC_PROBE:80; none when neither routes, or the address is unspecified or loopback.
std::optional<std::string> lan_ip();

// Where a local name comes from. Tests replace all three, so no query (mDNS included) ever
// reaches a real resolver.
struct NameSources {
  std::function<std::optional<std::string>()> host;  // the host name; none when unknown
  std::function<std::optional<std::string>()> address;  // the LAN address, as lan_ip gives it
  // The addresses `name` resolves to with `port`, as text; empty when it doesn't resolve.
  std::function<std::vector<std::string>(const std::string& name, uint16_t port)> resolve;
};
// gethostname(), lan_ip() and getaddrinfo().
NameSources system_sources();

// The first label of the host name, trimmed, made only of ASCII letters, digits and "-",
// lower-cased with ".local" appended; kept only when it resolves (with `port`) to the LAN
// address, same family and same address. None otherwise.
std::optional<std::string> find_local_name(const NameSources& sources, uint16_t port);

// The local-name cache: a caller gets the last found name at once and never waits for the
// host name, the probe or the resolver; one older than NAME_FRESH starts a background refresh
// (one at a time) and is still returned. The first call therefore returns none. Threads may
// share it; a refresh thread keeps what it needs alive on its own.
class LocalNames {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  LocalNames(NameSources sources, uint16_t port, Clock now = std::chrono::steady_clock::now);
  std::optional<std::string> get();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's own cache over system_sources() and the display port.
const std::shared_ptr<LocalNames>& local_names();
// local_names()->get().
std::optional<std::string> local_name();

}  // namespace kvt::displays
