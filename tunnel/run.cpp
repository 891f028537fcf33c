/*
 * Brings a node from start to a public address in steps that run one after another on the caller's
 * thread, each handing run its result or a Failure. The user and host found at sign-in feed the
 * later steps. Pauses between polls and attempts go through the shared clock with the cancel flag,
 * and a cancelled pause ends its step. Once the state is "ready", detached threads run side by
 * side and the first Failure they deliver becomes the result.
 */
#include "run.h"

#include <memory>
#include <optional>
#include <thread>

namespace tunnel {

namespace {

using namespace std::chrono_literals;

Failure cancelled() { return Failure{Failure::Kind::Cancelled, "context canceled"}; }

std::string trim(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// "Box.Tail." becomes "box.tail". sign_in and watch both compare or store names in this form, so a
// change of case or of the final dot is not taken for a new address.
std::string host_name(std::string_view dns_name) {
  if (dns_name.ends_with('.')) dns_name.remove_suffix(1);
  std::string out(dns_name);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::expected<SignedIn, Failure> sign_in(const Context& c) {
  bool asked = false;  // the last login request is "long ago" until the first one
  TimePoint last_ask{};
  std::string told;  // the status failure last reported, so that a lasting one is told once
  for (;;) {
    auto s = c.node.status();
    if (!s) {
      // A daemon that answers but not with its status: the user learns it instead of waiting.
      std::string text = "can't read Tailscale's status: " + s.error().message();
      if (text != told) {
        c.reporter.send({.state = "error", .message = text});
        c.warn(text);
        told = text;
      }
    } else {
      // A readable status clears the memory, so the same failure is told again if it comes back
      // after a recovery.
      told.clear();
    }
    if (s) {
      if (s->backend_state == "Running") {
        // A running node without a DNS name is polled again, since listen and certify need the
        // host.
        if (s->has_self && !s->dns_name.empty()) return SignedIn{s->login(), host_name(s->dns_name)};
      } else if (s->backend_state == "NeedsLogin") {
        if (!s->auth_url.empty()) {
          c.reporter.send({.state = "login", .url = s->auth_url});
        } else if (!asked || c.clock.now() - last_ask > 30s) {
          (void)c.node.post("/localapi/v0/login-interactive", 10s);
          asked = true;
          // Read after the post returns, so the 30 s count from its end. The post's result is
          // ignored: the next polls show whether a URL came, and a failed request waits as long as
          // a good one.
          last_ask = c.clock.now();
        }
      } else if (s->backend_state == "NeedsMachineAuth") {
        c.reporter.send({.state = "blocked",
                         .message = "An admin of this tailnet has to approve the trelvane machine in Tailscale's admin console."});
      }
    }
    if (!c.clock.sleep(c.cancel, 500ms)) return std::unexpected(cancelled());
  }
}

std::expected<void, Failure> allow_funnel(const Context& c, const SignedIn& who) {
  for (;;) {
    auto f = c.node.feature("funnel");
    // An error, a pending approval and a refusal only report and go round again, so a later yes
    // still lets the run continue.
    if (!f) {
      c.reporter.send({.state = "error", .user = who.user, .host = who.host,
                       .message = "Can't ask Tailscale about Funnel: " + f.error().message()});
    } else if (f->complete) {
      return {};
    } else if (!f->url.empty()) {
      c.reporter.send({.state = "approve", .url = f->url, .user = who.user, .host = who.host, .message = trim(f->text)});
    } else {
      std::string text = trim(f->text);
      if (text.empty()) text = "This tailnet doesn't let your account use Funnel.";
      c.reporter.send({.state = "blocked", .user = who.user, .host = who.host, .message = text});
    }
    if (!c.clock.sleep(c.cancel, 3s)) return std::unexpected(cancelled());
  }
}

std::expected<std::unique_ptr<Listener>, Failure> listen(const Context& c, const std::string& host) {
  // One attempt's result; shared with its task, which may finish after the attempt gave up.
  struct Slot {
    Flag done;
    std::mutex mu;
    kvt::Result<std::unique_ptr<Listener>> res = kvt::fail("timed out");
  };
  std::string last = "timed out";
  // If every attempt times out, this takes about 30 * (30 + 3) = 990 s, as the pause also follows
  // the last attempt.
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto slot = std::make_shared<Slot>();
    // The thread owns a share of the slot and a copy of host, so it can outlast the attempt; the
    // node is held by reference and must outlive it. A listener that arrives after the timeout is
    // destroyed with its slot.
    std::thread([slot, &node = c.node, host] {
      auto r = node.listen_funnel(host);
      {
        std::lock_guard lock(slot->mu);
        slot->res = std::move(r);
      }
      // Set only after the result is stored, so a waiter woken by it doesn't read the initial
      // "timed out".
      slot->done.set();
    }).detach();
    // Each break leaves only the switch and leads to the warning and the pause below.
    switch (c.clock.wait(c.cancel, slot->done, 30s)) {
      case Woke::Cancelled: return std::unexpected(cancelled());
      case Woke::Timeout: last = "timed out"; break;
      case Woke::Ready: {
        std::lock_guard lock(slot->mu);
        if (slot->res) return std::move(*slot->res);
        last = slot->res.error().message();
        break;
      }
    }
    c.warn("funnel: " + last);
    if (!c.clock.sleep(c.cancel, 3s)) return std::unexpected(cancelled());
  }
  return std::unexpected(Failure{Failure::Kind::Other, "Funnel didn't start: " + last});
}

std::expected<void, Failure> certify(const Context& c, const std::string& host) {
  std::string last;
  for (int i = 0; i <= 5; ++i) {
    // Only success matters here; the pair itself is dropped.
    auto r = c.node.cert_pair(host, 120s);
    if (r) return {};
    last = r.error().message();
    c.warn("certificate for " + host + ": " + last);
    if (i == 5) break;
    // The pause doubles: i = 3 gives 5 << 3 = 40 s, and the five pauses add up to 155 s.
    if (!c.clock.sleep(c.cancel, std::chrono::seconds(5 << i))) return std::unexpected(cancelled());
  }
  return std::unexpected(Failure{Failure::Kind::Other, "can't get a certificate for " + host + ": " + last});
}

Failure watch(const Context& c, const std::string& host) {
  for (;;) {
    if (!c.clock.sleep(c.cancel, 5s)) return cancelled();
    auto s = c.node.status();
    // An unreadable status proves neither a sign-out nor a new address, so the run goes on.
    if (!s) continue;
    if (s->backend_state == "NeedsLogin" || s->backend_state == "NeedsMachineAuth")
      return Failure{Failure::Kind::Restart, "Tailscale signed this computer out"};
    // host must already be in host_name's form, or the first readable name would look like a
    // change.
    if (s->has_self && !s->dns_name.empty() && host_name(s->dns_name) != host)
      return Failure{Failure::Kind::Restart, "the address changed"};
  }
}

Failure run(const Context& c) {
  c.reporter.send({.state = "starting"});
  if (auto st = c.node.start(); !st) return Failure{Failure::Kind::Other, "can't start Tailscale: " + st.error().message()};
  auto who = sign_in(c);
  if (!who) return who.error();
  if (auto f = allow_funnel(c, *who); !f) return f.error();
  c.reporter.send({.state = "certifying", .user = who->user, .host = who->host});
  auto ln = listen(c, who->host);
  if (!ln) return ln.error();
  // The listener is already open at this point, so a certificate failure has to close it before
  // leaving.
  if (auto cert = certify(c, who->host); !cert) {
    (*ln)->close();
    return cert.error();
  }
  c.reporter.send({.state = "ready", .user = who->user, .host = who->host});
  // The watch, the forwarder and the probe side by side: the first of them to end ends the run.
  // The others are left to end with the process, so what they use is theirs to hold.
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Failure> first;  // guarded by mu
  };
  auto ends = std::make_shared<Ends>();
  auto finish = [ends](Failure f) {
    std::lock_guard lock(ends->mu);
    // The earliest Failure wins; what the other threads deliver later is dropped.
    if (!ends->first) ends->first = std::move(f);
    ends->cv.notify_all();
  };
  // Shared because the forwarder's thread may still be using the listener when run closes it and
  // returns.
  std::shared_ptr<Listener> listener(std::move(*ln));
  SignedIn signed_in = *who;
  // The copy has its own callbacks but still refers to the caller's cancel flag, clock, node and
  // reporter.
  Context task = c;
  // Started even when serve and probe are empty; cancelling reaches the wait below through this
  // thread.
  std::thread([task, host = who->host, finish] { finish(watch(task, host)); }).detach();
  if (c.serve)
    std::thread([task, listener, signed_in, finish] {
      finish(Failure{Failure::Kind::Other, task.serve(*listener, signed_in)});
    }).detach();
  if (c.probe)
    std::thread([task, signed_in, finish] {
      // The callback's report differs from the earlier "ready" only in reachable, which is enough
      // for the reporter not to drop it as a repeat.
      finish(task.probe(signed_in, [task, signed_in] {
        task.reporter.send({.state = "ready", .user = signed_in.user, .host = signed_in.host, .reachable = true});
      }));
    }).detach();
  Failure f;
  {
    std::unique_lock lock(ends->mu);
    // The predicate covers a thread that finished before this wait began, whose notification would
    // otherwise be missed.
    ends->cv.wait(lock, [&] { return ends->first.has_value(); });
    f = *ends->first;
  }
  listener->close();
  return f;
}

}  // namespace tunnel
