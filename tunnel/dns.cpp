/*
 * Answers name look-ups in two ways behind one callable type, and checks the text of addresses.
 * The direct way drives a c-ares channel on the calling thread until its callback has run or the
 * deadline has passed; the system way runs getaddrinfo on a detached thread and waits for a flag.
 * Both turn their outcome into a Lookup, in which a name without addresses counts as Found with an
 * empty list. The Resolve objects hold references to the clock, and one of them to the
 * cancellation flag, so these must outlive them.
 */
#include "dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace tunnel {

namespace {

// Lives on ask_server's stack and is filled in by the c-ares callback, so the channel must be
// finished with it before that function returns.
struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// Gives an empty string for a family other than IPv4 or IPv6; the callers leave those out of their
// lists.
std::string address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// Runs inside the c-ares calls that ask_server makes, on the same thread, so Query needs no lock.
// The result belongs to the callback, which has to free it.
void answered(void* arg, int status, int, ares_addrinfo* result) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (result) {
    for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
      std::string a = address_text(n->ai_addr);
      if (!a.empty()) q->addresses.push_back(std::move(a));
    }
    ares_freeaddrinfo(result);
  }
}

Lookup ask_server(const std::string& server, const std::string& host, Duration limit) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  ares_options o{};
  o.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  // A limit under 1 ms comes out as 0 milliseconds, so it is raised to 1.
  o.timeout = static_cast<int>(std::max<int64_t>(1, ms));
  o.tries = 1;
  char lookups[] = "b";  // DNS only, never the hosts file
  o.lookups = lookups;
  ares_channel ch = nullptr;
  if (int rc = ares_init_options(&ch, &o, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
      rc != ARES_SUCCESS)
    return {Lookup::Kind::Failed, {}, std::string("c-ares: ") + ares_strerror(rc)};
  if (int rc = ares_set_servers_ports_csv(ch, server.c_str()); rc != ARES_SUCCESS) {
    ares_destroy(ch);
    return {Lookup::Kind::Failed, {}, "DNS server " + server + ": " + ares_strerror(rc)};
  }
  Query q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, answered, &q);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  // The callback may already have run inside ares_getaddrinfo, so done is tested before the first
  // wait.
  while (!q.done) {
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      ares_cancel(ch);  // calls back at once with ARES_ECANCELLED
      break;
    }
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int nfds = ares_fds(ch, &r, &w);
    timeval tv{0, 20000}, *tvp;
    // Picks the shorter of 20 ms and c-ares's own next time-out, so the deadline above is looked
    // at again even when no packet comes.
    tvp = ares_timeout(ch, &tv, &tv);
    ::select(nfds, &r, &w, nullptr, tvp);
    ares_process(ch, &r, &w);
  }
  ares_destroy(ch);
  if (late || q.status == ARES_ETIMEOUT || q.status == ARES_ECANCELLED)
    return {Lookup::Kind::Failed, {}, "DNS server " + server + ": timed out"};
  if (q.status == ARES_ENOTFOUND) return {Lookup::Kind::NoName, {}, "DNS server " + server + ": no such host " + host};
  // ENODATA means that the name exists without address records, which is an answer and not a
  // failure.
  if (q.status == ARES_ENODATA || q.status == ARES_SUCCESS) return {Lookup::Kind::Found, std::move(q.addresses), {}};
  return {Lookup::Kind::Failed, {}, "DNS server " + server + ": " + ares_strerror(q.status)};
}

}  // namespace

Resolve dns_server(std::string server, Clock& clock) {
  return [server = std::move(server), &clock](const std::string& host, Duration limit) {
    // ask_server counts in real time, so the limit is scaled here; system_resolver passes it on
    // unscaled because Clock::wait does the scaling.
    return ask_server(server, host, clock.real(limit));
  };
}

Resolve system_resolver(Clock& clock, const Flag& cancel) {
  return [&clock, &cancel](const std::string& host, Duration limit) {
    // The look-up may outlive the wait: what it shares is owned by both.
    struct Slot {
      Flag done;
      std::mutex mu;
      Lookup result;
    };
    auto slot = std::make_shared<Slot>();
    // host is captured by copy because getaddrinfo may still be using it after the caller has
    // timed out and gone.
    std::thread([slot, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      Lookup l;
      if (rc == 0) {
        l.kind = Lookup::Kind::Found;
        for (addrinfo* a = res; a; a = a->ai_next) {
          std::string t = address_text(a->ai_addr);
          if (!t.empty()) l.addresses.push_back(std::move(t));
        }
        ::freeaddrinfo(res);
      } else if (rc == EAI_NONAME) {
        l = {Lookup::Kind::NoName, {}, "lookup " + host + ": no such host"};
      } else if (rc == EAI_NODATA) {
        l = {Lookup::Kind::Found, {}, {}};
      } else {
        l = {Lookup::Kind::Failed, {}, "lookup " + host + ": " + ::gai_strerror(rc)};
      }
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(l);
      }
      // Set only after the result is stored, since the waiter reads the result once it sees this
      // flag.
      slot->done.set();
    }).detach();
    if (clock.wait(cancel, slot->done, limit) != Woke::Ready) return Lookup{Lookup::Kind::Failed, {}, "lookup " + host + ": timed out"};
    std::lock_guard lock(slot->mu);
    return slot->result;
  };
}

kvt::Result<std::vector<std::string>> parse_servers(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    // An empty text or a doubled comma gives an empty entry, which fails the address test below
    // and turns the whole list into an error.
    std::string entry(text.substr(0, comma));
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    std::string ip = entry, port = "53";
    if (entry.starts_with('[')) {
      size_t end = entry.find(']');
      if (end == std::string::npos) return kvt::fail("not ip[:port]: " + entry);
      ip = entry.substr(1, end - 1);
      if (end + 1 < entry.size()) {
        if (entry[end + 1] != ':') return kvt::fail("not ip[:port]: " + entry);
        port = entry.substr(end + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon means IPv4 with a port; more than one, as in "::1", is a bare IPv6
      // address that keeps port 53.
      ip = entry.substr(0, entry.find(':'));
      port = entry.substr(entry.find(':') + 1);
    }
    in_addr v4;
    in6_addr v6;
    bool is4 = ::inet_pton(AF_INET, ip.c_str(), &v4) == 1, is6 = !is4 && ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if ((!is4 && !is6) || port.empty() || *end || p < 1 || p > 65535) return kvt::fail("not ip[:port]: " + entry);
    // Written back in one form: "::1, [::1]:5353" becomes "[::1]:53" and "[::1]:5353".
    out.push_back(is4 ? ip + ":" + std::to_string(p) : "[" + ip + "]:" + std::to_string(p));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool in_tailnet(std::string_view address) {
  std::string a(address);
  in_addr v4;
  in6_addr v6;
  const unsigned char* b4 = nullptr;
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    b4 = reinterpret_cast<const unsigned char*>(&v4.s_addr);
  } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // The last 4 of the 16 bytes hold the IPv4 address.
      b4 = v6.s6_addr + 12;
    } else {
      static constexpr unsigned char ULA[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
      return std::memcmp(v6.s6_addr, ULA, 6) == 0;
    }
  } else {
    return false;
  }
  // A /10 fixes the first byte and the top two bits of the second: 64 to 127 give 64 under the
  // mask, while 63 gives 0 and 128 gives 128.
  return b4[0] == 100 && (b4[1] & 0xc0) == 64;
}

}  // namespace tunnel
