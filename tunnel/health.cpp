/*
 * Decides whether the public address still answers from outside and when to give up on it. A loop
 * sleeps, asks a checker for one outcome and keeps a failure count. The checker resolves the host
 * name, then requests the alive path at the addresses found, with the time the look-up took taken
 * off the request's share. A failure other than a missing DNS name leads to a second question, a
 * bare TCP connect to the coordination server, and adds to the count only if that succeeds.
 */
#include "health.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tunnel {

namespace {

using namespace std::chrono_literals;

// A usual slow round is about 15 s of waiting, 10 s of checking and 5 s for the online question,
// 30 s in all, so a gap above 55 s means the loop itself was held up.
constexpr Duration FIRST_WAIT = 20s, NEXT_WAIT = 15s, LONG_GAP = 55s;
constexpr Duration CHECK_LIMIT = 10s, RESOLVER_LIMIT = 3s, CONTROL_LIMIT = 5s;
constexpr int LIMIT_BEFORE = 20, LIMIT_AFTER = 3;

// An unset variable and an empty one look the same to the callers, so setting one to nothing keeps
// the default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Body {
  std::string bytes;
};

// curl's write callback: any return other than the chunk's size makes curl stop with
// CURLE_WRITE_ERROR, which ask_alive expects. With 200 bytes held and 100 arriving, room is 56, so
// 56 are added and 0 is returned.
size_t take(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t bytes = size * n;
  size_t room = ANSWER_LIMIT - std::min(ANSWER_LIMIT, b->bytes.size());
  b->bytes.append(data, std::min(room, bytes));
  return bytes <= room ? bytes : 0;  // past the limit the transfer stops; what was read stays
}

// Connects to "host:port" within `limit` of real time; the connection is closed at once.
bool reachable(const std::string& hostport, Duration limit) {
  // The last colon is the separator because an IPv6 host has colons of its own; its brackets come
  // off below, since getaddrinfo takes the bare address.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  // One deadline spans all the addresses, so a slow first one leaves less time for the next.
  auto deadline = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(h.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The socket is non-blocking, so the connect finishes in the background. It turns writable
      // on failure as well as on success, and SO_ERROR tells the two apart.
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

class InternetChecker final : public Checker {
 public:
  // The clock is kept by reference and must outlive the checker.
  InternetChecker(ProbeSettings s, Clock& clock) : s_(std::move(s)), clock_(clock) {}

  Outcome check() override {
    TimePoint start = clock_.now();
    auto addresses = lookup(s_.resolvers, s_.host, RESOLVER_LIMIT);
    if (!addresses) return addresses.error();
    // The request gets what the look-up left over: after 4 s of DNS it has 6 s. The value is
    // passed on in real time because ask_alive measures against the steady clock.
    Duration left = CHECK_LIMIT - (clock_.now() - start);
    if (left <= Duration::zero()) return Outcome{false, false, "timed out"};
    return ask_alive(s_, *addresses, clock_.real(left));
  }

  bool online() override { return reachable(s_.control, clock_.real(CONTROL_LIMIT)); }

 private:
  ProbeSettings s_;
  Clock& clock_;
};

}  // namespace

// Three outcomes leave the count as it was: a name not in DNS, a failure while offline, and no
// check at all. Before the first success the limit is 20; from then on it stays at 3, since
// reached is never cleared.
Failure probe(const ProbeLoop& p) {
  bool reached = false;
  int count = 0;
  TimePoint previous = p.clock.now();
  for (bool first = true;; first = false) {
    if (!p.clock.sleep(p.cancel, first ? FIRST_WAIT : NEXT_WAIT)) return Failure{Failure::Kind::Cancelled, "context canceled"};
    TimePoint now = p.clock.now();
    Duration gap = now - previous;
    Outcome o = p.checker.check();
    if (o.ok) {
      if (!reached && p.on_reachable) p.on_reachable();
      reached = true;
      count = 0;
    } else {
      // Failures from before a long gap are not in a row with this one, which then counts as 1.
      if (gap > LONG_GAP) count = 0;
      if (!o.not_in_dns) {
        if (p.checker.online()) {
          ++count;
          int limit = reached ? LIMIT_AFTER : LIMIT_BEFORE;
          if (p.log) p.log("probe " + std::to_string(count) + "/" + std::to_string(limit) + ": " + o.error);
          if (count >= limit) return Failure{Failure::Kind::Stopped, std::string(STOPPED)};
        } else if (p.log) {
          p.log("probe: offline (" + o.error + ")");
        }
      }
    }
    previous = now;
  }
}

std::expected<std::vector<std::string>, Outcome> lookup(const std::vector<Resolve>& resolvers, const std::string& host,
                                                        Duration per) {
  // This first value is what an empty resolver list returns.
  Outcome last{false, false, "no resolver"};
  for (const auto& resolve : resolvers) {
    Lookup l = resolve(host, per);
    if (l.kind == Lookup::Kind::NoName) return std::unexpected(Outcome{false, true, std::string(NOT_IN_DNS)});
    if (l.kind == Lookup::Kind::Failed) {
      last = Outcome{false, false, l.error};
      continue;
    }
    std::vector<std::string> out;
    // The dot is required because the prefix can also be followed by hexadecimal groups, and
    // cutting its 7 characters there would leave something that is no address.
    for (auto& a : l.addresses) {
      // An IPv4 address in IPv6 form is used as IPv4.
      if (a.starts_with("::ffff:") && a.find('.') != std::string::npos) a = a.substr(7);
      // Tested after the rewrite above, so a tailnet address in IPv6 form is checked in its IPv4
      // form.
      if (!in_tailnet(a)) out.push_back(a);
    }
    if (out.empty()) return std::unexpected(Outcome{false, true, std::string(NOT_IN_DNS)});
    return out;
  }
  return std::unexpected(last);
}

Outcome ask_alive(const ProbeSettings& s, const std::vector<std::string>& addresses, Duration limit) {
  static std::once_flag once;
  // curl's global setup has to come before the first handle; call_once keeps that true if checks
  // run on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string url = "https://" + s.host + ":" + std::to_string(s.port) + std::string("/.kvt-tunnel/alive");
  std::string last = "no address";
  for (const auto& a : addresses) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Outcome{false, false, "timed out"};
    // A fresh handle each time: no connection, session or DNS entry is reused.
    CURL* c = curl_easy_init();
    if (!c) return Outcome{false, false, "curl_easy_init failed"};
    // The pin has the form host:port:address, with IPv6 in brackets to keep its colons apart from
    // the separators. The URL still holds the name, so the certificate is checked against the host
    // and not the address.
    std::string pin = s.host + ":" + std::to_string(s.port) + ":" + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
    // The public address is port 443, which a browser leaves out of Host.
    curl_slist* headers = curl_slist_append(nullptr, ("Host: " + s.host).c_str());
    Body body;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
    // Turns off proxies named in the environment, which would otherwise connect in place of this
    // program and bypass the pin.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // Keeps curl from using signals for its timeouts, which would be unsound in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(c);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
    // Only a failed connect moves on to the next address; once a connection is made, its result is
    // final.
    if (rc == CURLE_COULDNT_CONNECT) {
      last = a + ": " + (detail[0] ? detail : curl_easy_strerror(rc));
      continue;
    }
    // A write error means the answer ran past the limit. It goes on to the comparison below, where
    // the longer body cannot equal the 32-digit token, so the failure reports the status code.
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return Outcome{false, false, detail[0] ? detail : curl_easy_strerror(rc)};
    if (code == 200 && body.bytes == s.token) return Outcome{true, false, {}};
    return Outcome{false, false, "Funnel answered " + std::to_string(code) + ", not this helper"};
  }
  return Outcome{false, false, last};
}

kvt::Result<ProbeSettings> probe_settings(const std::string& host, const std::string& token, Clock& clock,
                                          const Flag& cancel) {
  ProbeSettings s;
  s.host = host;
  s.token = token;
  std::string servers = env("KVT_PROBE_RESOLVERS");
  auto parsed = parse_servers(servers.empty() ? "1.1.1.1:53,8.8.8.8:53" : servers);
  if (!parsed) return std::unexpected(parsed.error().context("KVT_PROBE_RESOLVERS"));
  for (const auto& server : *parsed) s.resolvers.push_back(dns_server(server, clock));
  s.resolvers.push_back(system_resolver(clock, cancel));
  s.control = env("KVT_TAILSCALE_CONTROL");
  if (s.control.empty()) s.control = "controlplane.tailscale.com:443";
  if (s.control.rfind(':') == std::string::npos) return kvt::fail("KVT_TAILSCALE_CONTROL: not host:port: " + s.control);
  if (std::string port = env("KVT_PROBE_PORT"); !port.empty()) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // Refuses trailing text such as "443x" as well as 0 and 65536; a number too large for long is
    // clamped by strtol and fails the range test too.
    if (*end || p < 1 || p > 65535) return kvt::fail("KVT_PROBE_PORT: not a port: " + port);
    s.port = static_cast<int>(p);
  }
  s.ca_file = env("KVT_CA_FILE");
  return s;
}

std::unique_ptr<Checker> internet_checker(ProbeSettings settings, Clock& clock) {
  return std::make_unique<InternetChecker>(std::move(settings), clock);
}

}  // namespace tunnel
