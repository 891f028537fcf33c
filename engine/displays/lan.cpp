/*
 * Works out the ".local" name under which other devices can reach this computer, and offers it
 * only after it has resolved to the computer's own LAN address. local_name asks one process-wide
 * LocalNames, whose get() returns the remembered answer at once and starts a background thread
 * when that answer is too old. The thread runs find_local_name over the host name, lan_ip and
 * resolve, then stores the result in the State it shares with callers under a mutex.
 */
#include "displays/lan.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <system_error>
#include <thread>

#include "displays/http.h"

namespace kvt::displays {

namespace {

// Connecting a UDP socket sends no packet: the kernel just picks a route and with it the socket's
// source address, which lan_ip then reads back with getsockname.
bool connect_udp(int fd, const char* ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip, &to.sin_addr) != 1) return false;
  return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

std::optional<std::string> text_of(const sockaddr* at) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (at->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(at);
    if (!::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf)) return std::nullopt;
  } else if (at->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(at);
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(buf);
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer, so the text stays terminated even if the system cuts a
  // long name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> resolve(const std::string& name, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (auto t = text_of(a->ai_addr)) out.push_back(*t);
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

std::optional<std::string> lan_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // 192.168.255.255 is the broadcast address of a 192.168/16 network; without this flag the
  // connect to it would be refused there, and a LAN with no route beyond it would get none.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  // The private range is tried first and PUBLIC_PROBE only if that connect fails. Binding to port
  // 0 lets the system choose the local port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      (connect_udp(fd, "192.168.255.255", 9) || connect_udp(fd, PUBLIC_PROBE, 80))) {
    sockaddr_storage at{};
    socklen_t len = sizeof at;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      if (at.ss_family == AF_INET) {
        uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(&at)->sin_addr.s_addr);
        // An unspecified or 127.x.x.x source is of no use to another device, so it counts as no
        // address.
        if (a != 0 && (a >> 24) != 127) out = text_of(reinterpret_cast<const sockaddr*>(&at));
      } else if (at.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&at)->sin6_addr;
        if (!IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a))
          out = text_of(reinterpret_cast<const sockaddr*>(&at));
      }
    }
  }
  ::close(fd);
  return out;
}

NameSources system_sources() { return {host_name, lan_ip, resolve}; }

// A host name "Desk-1.home" gives the label "Desk-1" and the name "desk-1.local", returned if one
// of its resolved addresses equals this computer's. An unset source, a failed lookup or no match
// gives none.
std::optional<std::string> find_local_name(const NameSources& sources, uint16_t port) {
  std::optional<std::string> host = sources.host ? sources.host() : std::nullopt;
  if (!host) return std::nullopt;
  std::string_view label(*host);
  label = label.substr(0, label.find('.'));
  while (!label.empty() && blank(label.front())) label.remove_prefix(1);
  while (!label.empty() && blank(label.back())) label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  std::string name;
  for (char c : label) {
    // A character outside letters, digits and "-" ends the search; the label isn't rewritten into
    // a name the computer doesn't have.
    if (!name_char(c)) return std::nullopt;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  name += ".local";
  std::optional<std::string> address = sources.address ? sources.address() : std::nullopt;
  if (!address || !sources.resolve) return std::nullopt;
  // Addresses as text: an IPv4 address and its IPv6-mapped form differ, as their families do.
  for (const std::string& a : sources.resolve(name, port))
    if (a == *address) return name;
  return std::nullopt;
}

// Held by shared_ptr because the refresh thread is detached: its own reference keeps this alive if
// the LocalNames goes first. The const members are read there without the lock.
struct LocalNames::State {
  State(NameSources s, uint16_t p, Clock c) : sources(std::move(s)), port(p), now(std::move(c)) {}
  const NameSources sources;
  const uint16_t port;
  const Clock now;
  std::mutex mu;
  std::optional<std::string> name;                        // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> at;  // guarded by mu: the last refresh
  bool refreshing = false;                                // guarded by mu
};

LocalNames::LocalNames(NameSources sources, uint16_t port, Clock now)
    : state_(std::make_shared<State>(std::move(sources), port, std::move(now))) {}

// Doesn't wait for a lookup, so the first call returns none and a call after expiry returns the
// old name while one thread refreshes it. The clock runs with mu held and must not call back into
// get().
std::optional<std::string> LocalNames::get() {
  std::lock_guard lock(state_->mu);
  if (state_->at && state_->now() - *state_->at <= NAME_FRESH) return state_->name;
  if (!state_->refreshing) {
    state_->refreshing = true;
    try {
      std::thread([s = state_] {
        // The host name, the probe and the resolver run without the lock.
        std::optional<std::string> found = find_local_name(s->sources, s->port);
        std::lock_guard done(s->mu);
        s->name = std::move(found);
        // Set even when nothing was found, so a failed lookup is also remembered for NAME_FRESH.
        // The age counts from the end of the lookup.
        s->at = s->now();
        s->refreshing = false;
      }).detach();
    } catch (const std::system_error&) {
      state_->refreshing = false;  // no thread now; the next call tries again
    }
  }
  return state_->name;
}

const std::shared_ptr<LocalNames>& local_names() {
  static const auto names = std::make_shared<LocalNames>(system_sources(), port());
  return names;
}

std::optional<std::string> local_name() { return local_names()->get(); }

}  // namespace kvt::displays
