// One test run again inside a network namespace of its own (unshare -rn; unshare -n where user
// namespaces are off but the test runs as root), holding loopback and a veth pair "kvt0" and
// "kvt1". Addresses, routes and traffic made there never reach the machine's network, and the
// machine's own interface names never matter.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvt::testing {

// Inside the namespace: true, and the test's body goes on there. Outside: runs the current test
// again in a fresh namespace, with `env` added to its environment, and takes its verdict (pass,
// failure with its output, or skip); skips with the reason when the machine refuses namespaces
// or veth pairs. Returns false there: the body must return at once.
bool in_netns(const std::vector<std::pair<std::string, std::string>>& env = {});

// Runs `ip {args}` (iproute2) inside the namespace; a failure fails the current test.
bool ip(const std::string& args);

}  // namespace kvt::testing
