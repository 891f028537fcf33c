// The Tailscale node the tunnel drives, as the few questions the program asks of it: start and
// close, the status without peers, the "funnel" feature, the certificate pair for the host,
// LocalAPI posts, and a Funnel-only listener on :443. LocalApiNode runs the user's own
// tailscaled and asks it all over its LocalAPI socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "numerics/error.h"

namespace tunnel {

// What the program reads of the node's status.
struct Status {
  std::string backend_state;  // "NeedsLogin", "NeedsMachineAuth", "Running", ...
  std::string auth_url;       // the login link; may be empty
  bool has_self = false;      // whether the node's own entry is present
  std::string dns_name;       // the node's own DNS name; may be empty, may end with "."
  std::string user_id;        // the node's user, as text
  std::vector<std::pair<std::string, std::string>> logins;  // user id → login name

  // The login name of the node's own user; empty when no profile has its id.
  std::string login() const;
};

// The answer to a feature question.
struct Feature {
  bool complete = false;  // allowed
  std::string text;       // the explanation
  std::string url;        // the link that allows it; may be empty
};

// One connection that came in through Funnel, TLS already ended, and the address of the
// internet client that made it ("host:port").
struct Conn {
  int fd = -1;  // owned by the receiver
  std::string remote;
};

// The Funnel listener. accept may run on one thread while close runs on another.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; fails once the listener is closed.
  virtual kvt::Result<Conn> accept() = 0;
  virtual void close() = 0;
};

// A Tailscale node. Every operation may be called from any thread.
class Node {
 public:
  virtual ~Node() = default;
  // Starts the node; starting a started node succeeds at once.
  virtual kvt::Result<void> start() = 0;
  virtual bool started() = 0;
  // Stops the node; nothing when it never started.
  virtual void close() = 0;
  virtual kvt::Result<Status> status() = 0;
  // The answer about the feature `name` ("funnel").
  virtual kvt::Result<Feature> feature(std::string_view name) = 0;
  // Makes sure the node holds a certificate pair for `host` (minimum validity zero).
  virtual kvt::Result<void> cert_pair(const std::string& host, Duration limit) = 0;
  // Posts to a LocalAPI path ("/localapi/v0/logout"), expecting the answer 204.
  virtual kvt::Result<void> post(std::string_view path, Duration limit) = 0;
  // Opens the Funnel-only listener on :443 of `host`.
  virtual kvt::Result<std::unique_ptr<Listener>> listen_funnel(const std::string& host) = 0;
};

struct NodeOptions {
  std::filesystem::path dir;             // the state folder; the daemon's node file is tailscaled.state there
  std::string hostname;                  // set in the daemon's preferences at start
  std::string daemon = "tailscaled";     // the program: a path, or a name looked up on PATH
  std::function<void(std::string_view)> log;  // the daemon's output, line by line
  Clock* clock = nullptr;                // times every wait and limit; the program's clock when null
};

// The daemon's LocalAPI socket: "tailscaled.sock" in `dir`, or, when that path is too long for
// a Unix socket, in a new private folder under $XDG_RUNTIME_DIR (else the temporary folder).
// Sets `made` to the folder it made, if any.
[[nodiscard]] kvt::Result<std::filesystem::path> socket_path(const std::filesystem::path& dir,
                                                             std::filesystem::path& made);

// A listener on an ephemeral port of 127.0.0.1 that takes a PROXY header (v1) off each new
// connection that starts with one, for the client's address; `port` is set to the bound port.
// This is where the daemon forwards Funnel's connections.
[[nodiscard]] kvt::Result<std::unique_ptr<Listener>> proxy_listener(Clock& clock, uint16_t& port);

// The program a daemon name runs: the name itself when it holds a "/", else the first
// executable of that name on PATH; empty when there is none.
std::string find_program(const std::string& name);

// A node that runs the daemon with userspace networking and speaks HTTP over its socket.
std::unique_ptr<Node> local_api_node(NodeOptions options);

}  // namespace tunnel
