// The tunnel controller: runs kvt-tunnel as a child with a cleaned environment, reads its
// report lines on a thread of its own, keeps the latest one as the remote-access state, opens
// the sign-in and approval links the user asked for, starts the program again after it ends
// (at once, after a back-off or not at all, by its exit status), and stops or signs it out on
// request. Every change runs the change callback, outside every lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"
#include "displays/lookup.h"
#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::anywhere {

// The latest report line as the engine keeps it. Besides the tunnel's own states the engine
// sets "off", "starting" and "error".
struct Report {
  std::string state;
  std::optional<std::string> url, user, host, message;
  bool reachable = false;
  bool operator==(const Report&) const = default;
};

// The report of one line: none for a line that is no JSON object with a non-empty "state".
// Empty texts read as absent; the host loses its trailing dots and is lower-cased (ASCII), and
// is absent unless it is then a DNS name (letters, digits and "-" in dot-separated labels); a
// user holding a control character is absent.
std::optional<Report> parse_report(std::string_view line);

// The node's host name: `value` when it is set, non-empty and only ASCII letters, digits and
// "-", else "trelvane". hostname() reads KVT_TAILSCALE_HOSTNAME.
std::string hostname_of(const char* value);
std::string hostname();
// The tunnel's arguments: "--dir", the folder, "--hostname", the name, "--target",
// "127.0.0.1:{port}", and "--probe=false" once `unreachable_rounds` passed 2.
std::vector<std::string> arguments(const std::filesystem::path& dir, const std::string& host, uint16_t port,
                                   uint32_t unreachable_rounds);
// The child's environment: the engine's, less the Tailscale sign-in secrets and switches.
std::vector<std::string> environment();

// Seconds before the next start after status 4, r being the new count of unanswered rounds:
// min(2^min(max(r - 1, 0), 5), 30).
std::chrono::seconds unreachable_delay(uint32_t r);
// Seconds before the next start after an unexplained ending, f being the new failure count:
// min(2^min(f, 6), 60).
std::chrono::seconds failure_delay(uint32_t f);

// KVT_TAILSCALE_LOGIN_URL, else the https address of Tailscale's login site with its "/".
std::string login_prefix();
// A link the browser may be given: it starts with `prefix` and holds no white space (any
// Unicode white space), no control character (0 to 31, 127 to 159), no double quote, and is
// valid UTF-8.
bool link_ok(std::string_view link, std::string_view prefix);
// Starts KVT_OPENER (else xdg-open) with the link as its only argument, no shell, its streams
// on the null device; a detached thread reaps it. Whether it started. No check of the link.
bool launch_opener(const std::string& link);
// launch_opener for a link that passes link_ok with login_prefix(); false for any other.
bool open_in_browser(const std::string& link);

// One running tunnel program: the child and the write end of its input. Its output belongs to
// the reader thread.
struct Running {
  pid_t pid = -1;
  int in = -1;
};

// Writes the command and a line feed (errors ignored) and closes the input; then checks every
// 100 ms whether the program ended. True exactly when it ended with status 0 within `bound`;
// else it is killed and reaped.
bool end(Running running, std::string_view command, std::chrono::milliseconds bound);

// The waits before a restart; tests give a clock of their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<Clock> real_clock();

// What tests replace: the clock of the restarts and the launcher of checked links
// (launch_opener).
struct Seams {
  std::shared_ptr<Clock> clock;
  std::function<bool(const std::string&)> open;
};

// The files the tunnel and its daemon keep in a state folder; a folder the user named loses
// only these, and only an empty one is removed after them.
extern const std::vector<std::string_view> STATE_FILES;

class Anywhere : public std::enable_shared_from_this<Anywhere> {
 public:
  // `own_dir`: the folder is the tunnel's own (the default beside the store) and is removed
  // whole; otherwise only STATE_FILES go.
  static std::shared_ptr<Anywhere> make(std::filesystem::path state_dir, bool own_dir = true, Seams seams = {});
  // With the folder from anywhere::state_dir of the store's file (own unless KVT_TAILSCALE_DIR).
  static std::shared_ptr<Anywhere> for_store(const std::filesystem::path& store_file);

  // Starts the program unless one runs. `by_user`: a person asked (arms the links, clears the
  // counts); false for the service's own starts and restarts.
  [[nodiscard]] Result<void> start(uint16_t port, bool by_user);
  // Stops the program if one runs; the state becomes "off".
  void stop();
  // Signs the node out (starting the program for it when only its state is on disk).
  bool sign_out(uint16_t port);
  // Opens the approval link, or asks the program for a fresh sign-in link.
  bool open_current();
  // When no program runs: the state folder goes (errors ignored).
  void discard_unsigned();
  // A copy of the report; "off" when no program runs and nothing was reported.
  Report report();
  // The host of a running, ready tunnel.
  std::optional<std::string> ready_host();
  // The status object: "available", "on", "state", "url", "user", "host", "address", "message".
  json::Value json(bool on, const std::optional<std::string>& saved_user, const std::optional<std::string>& saved_host);
  void set_on_change(std::function<void()> cb);
  // Runs the callback, if any, with no lock held.
  void changed();

  const std::filesystem::path state_dir;
  const bool own_dir;

 private:
  Anywhere(std::filesystem::path dir, bool own, Seams seams)
      : state_dir(std::move(dir)), own_dir(own), clock_(std::move(seams.clock)), open_(std::move(seams.open)) {}
  // The reader thread's body for one program of one generation.
  static void read(std::shared_ptr<Anywhere> self, int out, uint64_t generation, uint16_t port);
  // The link checked, then given to the launcher.
  bool open_link(const std::string& link);
  // start, for a restart only while the generation is still `only_if`.
  Result<void> start_if(uint16_t port, bool by_user, std::optional<uint64_t> only_if);

  const std::shared_ptr<Clock> clock_;
  const std::function<bool(const std::string&)> open_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  // guarded by mu_
  Report report_;
  uint64_t generation_ = 0;
  std::optional<Running> running_;
  uint32_t failures_ = 0;
  uint32_t unreachable_rounds_ = 0;
  bool open_login_ = false;
  bool open_approve_ = false;
  bool reached_ = false;
  unsigned ending_ = 0;  // programs taken from running_ and not yet reaped

  std::mutex cb_mu_;
  std::function<void()> on_change_;  // guarded by cb_mu_
};

}  // namespace kvt::anywhere
