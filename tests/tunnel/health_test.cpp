// The reachability probe: its schedule and counting on the fake clock, the order of the
// resolvers and what each answer means, c-ares against a DNS responder on 127.0.0.1, and the
// HTTPS check itself through a TLS ingress with a test CA.
#include "tunnel/health.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/testing.h"
#include "tunnel/fake_clock.h"
#include "tunnel/fakes.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks that go by a script; the probe is cancelled when it runs out.
class Scripted final : public Checker {
 public:
  struct Step {
    char what;  // 'S' success, 'F' a failure, 'D' not in DNS
    bool online = true;
    Duration takes{};  // how long the check takes on the clock
  };
  Scripted(FakeClock& clock, Flag& cancel, std::vector<Step> steps) : clock_(clock), cancel_(cancel), steps_(std::move(steps)) {}
  // Plays the next step. Once the script has run out, it sets the cancel flag and answers "not in
  // DNS", an outcome the probe neither counts nor logs, so the last log line is still that of a
  // scripted step. at_ stays put there, so checks() counts scripted steps alone.
  Outcome check() override {
    if (at_ >= steps_.size()) {
      cancel_.set();
      return Outcome{false, true, std::string(NOT_IN_DNS)};
    }
    const Step& s = steps_[at_++];
    // The time passes inside the check, so the gap between two check starts is the probe's wait
    // plus this.
    clock_.advance(s.takes);
    // Set before the return, so that online() answers for the step just played.
    online_ = s.online;
    if (s.what == 'S') return Outcome{true, false, {}};
    if (s.what == 'D') return Outcome{false, true, std::string(NOT_IN_DNS)};
    return Outcome{false, false, "refused"};
  }
  bool online() override { return online_; }
  size_t checks() const { return at_; }

 private:
  FakeClock& clock_;
  Flag& cancel_;
  std::vector<Step> steps_;
  size_t at_ = 0;
  bool online_ = true;
};

std::vector<Scripted::Step> steps(std::string_view what, bool online = true, Duration takes = {}) {
  std::vector<Scripted::Step> out;
  for (char c : what) out.push_back({c, online, takes});
  return out;
}

struct Ran {
  Failure failure;
  size_t checks = 0;
  int reachable = 0;
  std::vector<std::string> log;
  std::vector<Duration> sleeps;
};

// Runs the probe to its end on the calling thread. It returns when the probe gives up by itself or
// when the checker cancels it past the last step, so a script too short to stop the probe still
// ends.
Ran run_probe(std::vector<Scripted::Step> script) {
  FakeClock clock;
  Flag cancel;
  Scripted checker(clock, cancel, std::move(script));
  Ran r;
  r.failure = probe({cancel, clock, checker, [&](std::string_view l) { r.log.emplace_back(l); }, [&] { ++r.reachable; }});
  r.checks = checker.checks();
  r.sleeps = clock.sleeps();
  return r;
}

// Twenty counted failures end the probe while it has never succeeded; after a success the limit is
// three. "FFSFFSFFF" shows both: two failures count towards 20, S clears them and brings the limit
// down to 3, two more fall short, S clears those, and the last three end it at the ninth check.
TEST(Probe, ScheduleAndCounting) {
  auto fails = [](int n) { return std::string(size_t(n), 'F'); };
  struct Row {
    const char* name;
    std::vector<Scripted::Step> script;
    bool stops;     // ends with the Stopped failure (else cancelled when the script runs out)
    size_t checks;  // checks made
    int reachable;
    std::string last_log;
  } rows[] = {
      {"19 counted failures before any success go on", steps(fails(19)), false, 19, 0, "probe 19/20: refused"},
      {"the 20th ends the probe", steps(fails(20) + "S"), true, 20, 0, "probe 20/20: refused"},
      {"after a success, 3 in a row end it", steps("SFFF"), true, 4, 1, "probe 3/3: refused"},
      {"a success in between sets the count back", steps("FFSFFSFF" + fails(1)), true, 9, 1, "probe 3/3: refused"},
      {"reached once, reported once", steps("SSFSFF"), false, 6, 1, "probe 2/3: refused"},
      {"names not yet in public DNS are not counted or logged", steps("DDDDDDDDDDDDDDDDDDDDDDDDDSDDDFF"), false, 31, 1,
       "probe 2/3: refused"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Ran got = run_probe(r.script);
    EXPECT_EQ(got.failure.kind, r.stops ? Failure::Kind::Stopped : Failure::Kind::Cancelled);
    if (r.stops) {
      EXPECT_EQ(got.failure.text, "Funnel stopped answering from the internet");
    }
    // A probe that stops leaves the rest of the script unplayed: twenty F and an S give 20 checks,
    // not 21.
    EXPECT_EQ(got.checks, r.checks);
    EXPECT_EQ(got.reachable, r.reachable);
    ASSERT_FALSE(got.log.empty());
    EXPECT_EQ(got.log.back(), r.last_log);
    for (const auto& l : got.log) EXPECT_EQ(l.find("DNS"), std::string::npos) << l;
  }
  // The first check 20 s after the start, then 15 s after each one.
  Ran timed = run_probe(steps("FFF"));
  ASSERT_GE(timed.sleeps.size(), 3u);
  EXPECT_EQ(timed.sleeps[0], 20s);
  EXPECT_EQ(timed.sleeps[1], 15s);
  EXPECT_EQ(timed.sleeps[2], 15s);
}

// Thirty failures are well past the limit of 20, yet the run ends by cancellation: a failure while
// offline is logged but not counted.
TEST(Probe, OfflineIsLoggedNotCounted) {
  auto script = steps(std::string(30, 'F'), false);
  Ran got = run_probe(script);
  EXPECT_EQ(got.failure.kind, Failure::Kind::Cancelled);
  EXPECT_EQ(got.log.size(), 30u);
  EXPECT_EQ(got.log.front(), "probe: offline (refused)");
  // Back online, the count goes on from where it was: nothing.
  auto back = steps("S");
  // After the success the limit is 3. Were these two offline failures counted, the first online
  // one would already give 3/3 and end the probe; the last line is 2/3 instead.
  for (auto& s : steps("FF", false)) back.push_back(s);
  back.push_back({'F'});
  back.push_back({'F'});
  Ran after = run_probe(back);
  EXPECT_EQ(after.failure.kind, Failure::Kind::Cancelled);
  EXPECT_EQ(after.log.back(), "probe 2/3: refused");
}

// With 40 s the third failure, at the fourth check, ends the probe and the fifth step is not
// played. With 41 s each failure finds the count forgotten and is logged as 1/3, so the script
// runs out.
TEST(Probe, ALongGapBetweenCheckStartsResetsTheCount) {
  for (auto [takes, stops] : {std::pair{40s, true}, std::pair{41s, false}}) {
    SCOPED_TRACE(std::to_string(takes.count()) + " s per check");
    // 15 s of waiting plus the check: 55 s between starts keeps the count, 56 s forgets it.
    std::vector<Scripted::Step> script{{'S', true, takes}, {'F', true, takes}, {'F', true, takes}, {'F', true, takes},
                                       {'F', true, takes}};
    Ran got = run_probe(script);
    EXPECT_EQ(got.failure.kind, stops ? Failure::Kind::Stopped : Failure::Kind::Cancelled);
    EXPECT_EQ(got.log.back(), stops ? "probe 3/3: refused" : "probe 1/3: refused");
  }
}

// A resolver that answers as told and counts its questions.
struct FakeResolver {
  Lookup answer;
  // Shared, because the resolver is copied into a vector and its counter into the function made by
  // fn(): they all add to one number, which the test reads afterwards. A plain atomic could not be
  // copied.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  Resolve fn() const {
    return [a = answer, n = asked](const std::string&, Duration) {
      ++*n;
      return a;
    };
  }
};

// Only a resolver that fails hands the question on to the next. An answer settles it, even one
// without a usable address, and so does "no such name".
TEST(Lookup, TheResolversInOrder) {
  using K = Lookup::Kind;
  const Lookup timeout{K::Failed, {}, "timed out"}, none{K::NoName, {}, "no such host"};
  const Lookup tailnet{K::Found, {"100.64.1.2", "fd7a:115c:a1e0::1", "::ffff:100.100.100.100"}, {}};
  // lookup() drops the tailnet address and writes the mapped one as plain IPv4, so these four come
  // back as three.
  const Lookup open{K::Found, {"100.64.1.2", "203.0.113.5", "::ffff:198.51.100.7", "2001:db8::5"}, {}};
  const Lookup empty{K::Found, {}, {}};
  struct Row {
    const char* name;
    std::vector<Lookup> answers;  // the two public resolvers and the system's
    std::vector<int> asked;
    std::vector<std::string> found;  // empty: an error
    std::string error;
    bool not_in_dns;
  } rows[] = {
      {"the first answers", {open, timeout, timeout}, {1, 0, 0}, {"203.0.113.5", "198.51.100.7", "2001:db8::5"}, "", false},
      {"tailnet-only: not in DNS, the later ones not asked", {tailnet, open, open}, {1, 0, 0}, {}, std::string(NOT_IN_DNS), true},
      {"no addresses at all", {empty, open, open}, {1, 0, 0}, {}, std::string(NOT_IN_DNS), true},
      {"no such name", {none, open, open}, {1, 0, 0}, {}, std::string(NOT_IN_DNS), true},
      {"the first times out: the second", {timeout, open, open}, {1, 1, 0}, {"203.0.113.5", "198.51.100.7", "2001:db8::5"}, "", false},
      {"both time out: the system's", {timeout, timeout, open}, {1, 1, 1}, {"203.0.113.5", "198.51.100.7", "2001:db8::5"}, "", false},
      {"all fail: the last error", {timeout, timeout, Lookup{K::Failed, {}, "lookup: no network"}}, {1, 1, 1}, {},
       "lookup: no network", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<FakeResolver> fakes;
    std::vector<Resolve> resolvers;
    for (const auto& a : r.answers) fakes.push_back({a});
    for (const auto& f : fakes) resolvers.push_back(f.fn());
    auto got = lookup(resolvers, "trelvane.tail0000.ts.net", 3s);
    for (size_t i = 0; i < fakes.size(); ++i) EXPECT_EQ(fakes[i].asked->load(), r.asked[i]) << i;
    if (r.found.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().error, r.error);
      EXPECT_EQ(got.error().not_in_dns, r.not_in_dns);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, r.found);
    }
  }
}

TEST(Lookup, TailnetRangesAndServerLists) {
  struct Row {
    const char* address;
    bool tailnet;
  } rows[] = {
      {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.63.255.255", false}, {"100.128.0.0", false},
      {"::ffff:100.64.1.2", true}, {"fd7a:115c:a1e0::1", true}, {"fd7a:115c:a1e0:ffff::1", true},
      {"fd7a:115c:a1e1::1", false}, {"2001:db8::1", false}, {"8.8.8.8", false}, {"nonsense", false},
  };
  for (const auto& r : rows) EXPECT_EQ(in_tailnet(r.address), r.tailnet) << r.address;
  // A missing port becomes 53 and the blank after a comma is skipped. In an IPv6 address without
  // brackets, the last group is not taken for a port.
  auto ok = parse_servers("1.1.1.1,8.8.8.8:5353, [2001:db8::1]:53,2001:db8::2");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:5353", "[2001:db8::1]:53", "[2001:db8::2]:53"}));
  for (const char* bad : {"", "1.1.1.1,", "dns.example:53", "1.1.1.1:0", "1.1.1.1:65536", "1.1.1.1:x", "[::1"})
    EXPECT_FALSE(parse_servers(bad)) << bad;
}

// c-ares against the responder, with every limit at 1/10.
TEST(Lookup, DnsServersOnLoopback) {
  // On this clock the 3 s limit lasts 0.3 s, which keeps the silent server's timeout well under
  // the 2 s of real time allowed below.
  auto clock = scaled_clock(0.1);
  using M = fakes::DnsResponder::Mode;
  struct Row {
    M mode;
    Lookup::Kind kind;
    std::vector<std::string> addresses;
  } rows[] = {
      {M::NoName, Lookup::Kind::NoName, {}},
      {M::Tailnet4, Lookup::Kind::Found, {"100.64.1.2"}},
      {M::Tailnet6, Lookup::Kind::Found, {"fd7a:115c:a1e0::1"}},
      {M::Public, Lookup::Kind::Found, {"127.0.0.1"}},
      {M::Silent, Lookup::Kind::Failed, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.mode));
    fakes::DnsResponder dns(r.mode);
    auto t0 = std::chrono::steady_clock::now();
    Lookup l = dns_server(dns.server(), *clock)("trelvane.tail0000.ts.net", 3s);
    EXPECT_EQ(l.kind, r.kind) << l.error;
    EXPECT_EQ(l.addresses, r.addresses);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_GE(dns.questions(), 1);
    if (r.mode == M::Silent) {
      EXPECT_NE(l.error.find("timed out"), std::string::npos) << l.error;
    }
  }
  // Both public resolvers silent: the system's is asked; a tailnet answer from the first stops there.
  fakes::DnsResponder silent1(M::Silent), silent2(M::Silent), tail(M::Tailnet4);
  FakeResolver system{Lookup{Lookup::Kind::Found, {"203.0.113.5"}, {}}};
  auto got = lookup({dns_server(silent1.server(), *clock), dns_server(silent2.server(), *clock), system.fn()}, "x.ts.net", 3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"203.0.113.5"});
  EXPECT_EQ(system.asked->load(), 1);
  EXPECT_GE(silent2.questions(), 1);
  // The tailnet answer settles this lookup, so the system's resolver must not be asked: its count
  // is still the 1 left by the lookup before.
  auto stopped = lookup({dns_server(tail.server(), *clock), dns_server(silent1.server(), *clock), system.fn()}, "x.ts.net", 3s);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().not_in_dns);
  EXPECT_EQ(system.asked->load(), 1);
}

// A plain HTTP server that answers every request with one scripted answer.
class Answering {
 public:
  // With port 0 the kernel picks a free port, which getsockname reads back. The thread starts
  // last, once the socket is listening and the members it uses are set.
  explicit Answering(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char b[4096];
        // Reads to the blank line that ends the head. Until the first line break has come, find()
        // gives npos, and npos + 2 wraps round to 1, a search that finds nothing, so reading goes
        // on.
        while (got.find("\r\n\r\n", got.find("\r\n") + 2) == std::string::npos) {
          ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          got.append(b, size_t(n));
        }
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        // Lets the client close first. Closing with unread input would make the kernel reset the
        // connection, and the client could lose the answer.
        fakes::read_until_closed(c, 2000ms);
        ::close(c);
      }
    });
  }
  // The order matters: shutdown makes the blocked accept() return, join waits for the thread, and
  // only then is the descriptor closed, so its number cannot be reused while the thread still
  // holds it.
  ~Answering() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string answer_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// ask_alive speaks TLS to the ingress, which passes the request on to a plain HTTP server with a
// scripted answer. Success takes a trusted certificate, status 200 and a body that is exactly the
// token.
TEST(AskAlive, ThroughATlsIngress) {
  const std::string host = "trelvane.tail0000.ts.net", token = "0123456789abcdef0123456789abcdef";
  fs::path dir = fs::temp_directory_path() / ("kvt-health-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto ca = fakes::make_test_ca(dir, host);
  auto answer = [](int code, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Row {
    const char* name;
    std::string answer;
    std::vector<std::string> addresses;
    bool trust;
    bool ok;
    std::string error;  // a part of it
  } rows[] = {
      {"the token", answer(200, token), {"127.0.0.1"}, true, true, ""},
      {"another body", answer(200, "hello"), {"127.0.0.1"}, true, false, "Funnel answered 200, not this helper"},
      {"the token and more, past 256 bytes", answer(200, token + std::string(300, 'x')), {"127.0.0.1"}, true, false,
       "Funnel answered 200, not this helper"},
      {"another status", answer(404, token), {"127.0.0.1"}, true, false, "Funnel answered 404, not this helper"},
      {"the first address refuses: the next", answer(200, token), {"127.0.0.5", "127.0.0.1"}, true, true, ""},
      {"every address refuses", answer(200, token), {"127.0.0.5", "127.0.0.6"}, true, false, "127.0.0.6"},
      {"a certificate from no trusted root", answer(200, token), {"127.0.0.1"}, false, false, "certificate"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Answering server(r.answer);
    fakes::Ingress ingress(ca);
    ingress.forward_to(server.port());
    ProbeSettings s{.host = host, .token = token, .port = ingress.port(), .ca_file = r.trust ? ca.ca_file.string() : ""};
    Outcome o = ask_alive(s, r.addresses, 5s);
    EXPECT_EQ(o.ok, r.ok) << o.error;
    // The addresses are handed in, so a failure here must not be reported as a name missing from
    // DNS: the probe would leave it uncounted.
    EXPECT_FALSE(o.not_in_dns);
    if (!r.error.empty()) {
      EXPECT_NE(o.error.find(r.error), std::string::npos) << o.error;
    }
  }
  fs::remove_all(dir);
}

// The same checker says yes while the server listens and no once it has closed, so online() has to
// ask anew and not remember its first answer.
TEST(Online, TheCoordinationServer) {
  FakeClock clock;
  Flag cancel;
  fakes::Control control;
  ProbeSettings s{.host = "x.ts.net", .token = "t", .control = control.address()};
  auto checker = internet_checker(s, clock);
  EXPECT_TRUE(checker->online());
  control.close();
  EXPECT_FALSE(checker->online());
}

}  // namespace
}  // namespace tunnel
