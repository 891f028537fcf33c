// The browser sign-in: starts Chrome or Chromium with a throw-away profile on the F1 sign-in
// page, watches its cookies through the DevTools protocol until the session cookie holds a
// token, and shuts the browser down and removes the profile on every way out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::devtools {
class Socket;
}

namespace kvt::auth {

using Path = std::filesystem::path;

// The sign-in settings: KVT_F1_SIGNIN_URL, else the F1 account site's login page.
std::string signin_page();
// KVT_F1_COOKIE_DOMAIN, else the F1 web site's domain "formula1.com".
std::string cookie_domain();
// The accepted session-cookie names, in order.
inline const std::vector<std::string> SESSION_COOKIES{"login-session", "loginSession"};

// The browser executable: /usr/bin/{name}, then each PATH folder, then ~/.local/bin, for the
// names chromium, google-chrome-stable, google-chrome, chromium-browser in that order.
std::optional<Path> chrome();
// The same search over given places (tests).
std::optional<Path> find_browser(const std::vector<Path>& system_dirs, std::string_view path_env,
                                 const std::optional<Path>& home);

// True when a cookie's domain is `domain` itself or ends with "." + domain.
bool domain_matches(std::string_view cookie_domain, std::string_view domain);
// The port and WebSocket path of a DevToolsActivePort text once it holds two lines.
std::optional<std::pair<uint16_t, std::string>> active_port(std::string_view text);
// The value's shape with every leaf replaced by a type tag.
json::Value shape(const json::Value& v, unsigned depth);
// A URL with only its scheme, host and path: no user, query or fragment.
std::string url_for_debug(std::string_view url);

// One sign-in's inputs.
struct SignIn {
  std::string page;
  std::vector<std::string> names = SESSION_COOKIES;
  std::string domain;
  uint64_t timeout_s = 600;
  bool debug = false;
  bool headless = false;
  std::function<bool()> cancelled = [] { return false; };
  // The browser to start; absent: chrome().
  std::optional<Path> browser;
  // Switches added before the page (tests quieten the browser's own network use with them).
  std::vector<std::string> extra_switches;
  // How long the browser may take to write DevToolsActivePort.
  std::chrono::milliseconds port_wait{30000};
  // Where the debug lines go.
  std::function<void(std::string_view)> debug_out;
};

// Runs the whole browser sign-in and returns the subscription token.
[[nodiscard]] Result<std::string> sign_in(const SignIn& s);
// The command line's form: the F1 page, names and domain, a visible window, no cancel.
[[nodiscard]] Result<std::string> sign_in_with_browser(uint64_t timeout_s, bool debug);

// The process group of a started browser: killed, reaped and waited for on destruction. The
// main process is never reaped before its group is signalled, so its number, which names the
// group, cannot pass to another process while we may still signal it.
class Child {
 public:
  // `stderr_fd`: a memory file holding the start of the browser's standard error, or -1.
  explicit Child(pid_t pid, int stderr_fd = -1) : pid_(pid), stderr_fd_(stderr_fd) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // True while the main process runs; false once it ended or its status cannot be read.
  // It stays a zombie until kill().
  bool running();
  pid_t pid() const { return pid_; }
  // How the main process ended, once running() saw it end: "exited with status N" or
  // "was killed by signal N"; empty before.
  const std::string& ended() const { return ended_; }
  // The first non-empty line the browser wrote to its standard error, or "".
  std::string first_stderr_line() const;
  // Kills the whole group, reaps the main process and waits (at most 5 s) until no member of
  // the group runs any more, so nothing writes into the profile once this returns.
  void kill();

 private:
  pid_t pid_;
  int stderr_fd_;
  bool reaped_ = false;
  std::string ended_;
};

// A private profile folder (mode 0700), removed with its contents on destruction.
class Profile {
 public:
  // mkdtemp under $XDG_RUNTIME_DIR when set, else the temporary directory.
  [[nodiscard]] static Result<std::unique_ptr<Profile>> create();
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  const Path& path() const { return path_; }

 private:
  explicit Profile(Path p) : path_(std::move(p)) {}
  Path path_;
};

// One DevTools session with one browser; owns the connection, the child and the profile.
class Browser {
 public:
  Browser(std::unique_ptr<devtools::Socket> ws, std::unique_ptr<Child> child, std::unique_ptr<Profile> profile);
  // Browser.close, up to 4 s for the exit, kill, then the profile removed.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // One request with empty params; its "result", or its "error" as "{method}: {error}".
  [[nodiscard]] Result<json::Value> call(std::string_view method);
  // The page targets, in the browser's order.
  [[nodiscard]] Result<std::vector<json::Value>> pages();
  // Every cookie of the browser, in its order.
  [[nodiscard]] Result<std::vector<json::Value>> cookies();
  Child& child() { return *child_; }

 private:
  std::unique_ptr<devtools::Socket> ws_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<Profile> profile_;
  uint64_t id_ = 0;
};

}  // namespace kvt::auth
