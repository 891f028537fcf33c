// The one run of the tunnel: start the node, sign in, wait for Funnel, open the Funnel listener,
// make sure of the certificate, report "ready", then watch the sign-in and the address. Every
// step reports its progress, which is how the user learns what to do.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock.h"
#include "node.h"
#include "report.h"

namespace tunnel {

// How a run ended. Restart: the node lost its sign-in or its address (exit status 3).
// Stopped: the public address stopped answering (status 4). Cancelled: the program is ending.
struct Failure {
  enum class Kind { Other, Restart, Stopped, Cancelled };
  Kind kind = Kind::Other;
  std::string text;
};

struct SignedIn {
  std::string user;
  std::string host;
};

// What every step of a run shares. All references outlive the run and the tasks it starts.
struct Context {
  const Flag& cancel;
  Clock& clock;
  Node& node;
  Reporter& reporter;
  std::function<void(std::string_view)> warn;  // one diagnostic line
  // After "ready", beside the watch: the forwarder, which serves the listener until it fails and
  // returns why, and the probe, which calls back at its first success and returns how it ended.
  // Either may be empty.
  std::function<std::string(Listener&, const SignedIn&)> serve;
  std::function<Failure(const SignedIn&, std::function<void()> on_reachable)> probe;
};

// The host name of a DNS name: one trailing "." dropped, lower case.
std::string host_name(std::string_view dns_name);

// Polls the status every 500 ms until the node runs with a DNS name. A status that cannot be
// read is reported as "error" (and warned) once until it changes. Fails only when cancelled.
[[nodiscard]] std::expected<SignedIn, Failure> sign_in(const Context& c);
// Asks about Funnel every 3 s until it is allowed. Fails only when cancelled.
[[nodiscard]] std::expected<void, Failure> allow_funnel(const Context& c, const SignedIn& who);
// Opens the Funnel listener: 30 attempts of at most 30 s, 3 s apart.
[[nodiscard]] std::expected<std::unique_ptr<Listener>, Failure> listen(const Context& c, const std::string& host);
// Six certificate attempts of at most 120 s, 5, 10, 20, 40 and 80 s apart.
[[nodiscard]] std::expected<void, Failure> certify(const Context& c, const std::string& host);
// Every 5 s: a Restart when the node is signed out or its address changed.
[[nodiscard]] Failure watch(const Context& c, const std::string& host);

// The whole run; returns only when a step fails or, after "ready", when the watch ends.
[[nodiscard]] Failure run(const Context& c);

}  // namespace tunnel
