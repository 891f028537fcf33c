// kvt-tunnel: gives the engine's display gateway a public HTTPS address through Tailscale
// Funnel. Commands come as lines on standard input, state reports go out as JSON lines on
// standard output, and the exit status tells the engine whether and when to start it again.
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "flags.h"
#include "forward.h"
#include "health.h"
#include "lock_unix.h"
#include "log.h"
#include "node.h"
#include "report.h"
#include "run.h"

namespace {

using namespace std::chrono_literals;
using namespace tunnel;

constexpr std::string_view LOCK_MESSAGE = "another Trelvane on this computer is using its Tailscale sign-in";
constexpr size_t LINE_LIMIT = 64 * 1024;  // a command line with its line feed

// What the main loop waits on: the next command line (handed over one at a time), the end of
// input, the run's one error, and a failed report write.
class Inbox {
 public:
  // Blocks until the main loop has room for the line.
  void offer(std::string line) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !line_; });
    line_ = std::move(line);
    cv_.notify_all();
  }
  void end_of_input() { set([&] { input_ended_ = true; }); }
  void run_ended(Failure f) { set([&] { run_ = std::move(f); }); }
  void output_failed() { set([&] { output_failed_ = true; }); }

  struct Event {
    std::optional<std::string> line;
    std::optional<Failure> run;
    bool end = false;  // input ended or output failed
  };
  Event next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return line_ || input_ended_ || run_ || output_failed_; });
    Event e;
    if (line_) {
      e.line = std::move(line_);
      line_.reset();
      cv_.notify_all();
    } else if (run_) {
      e.run = std::move(run_);
      run_.reset();
    } else {
      e.end = true;
    }
    return e;
  }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // guarded by mu_
  std::optional<std::string> line_;
  bool input_ended_ = false;
  std::optional<Failure> run_;
  bool output_failed_ = false;
};

std::string trim(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads standard input line by line; a line longer than the limit ends the input.
void read_input(Inbox& inbox) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    bool too_long = false;
    while ((nl = pending.find('\n')) != std::string::npos) {
      if (nl + 1 > LINE_LIMIT) {
        too_long = true;
        break;
      }
      inbox.offer(trim(std::string_view(pending).substr(0, nl)));
      pending.erase(0, nl + 1);
    }
    if (too_long || pending.size() >= LINE_LIMIT) {
      inbox.end_of_input();
      return;
    }
  }
  if (!pending.empty()) inbox.offer(trim(pending));
  inbox.end_of_input();
}

// Makes the folder and its missing parents with mode 0700; the error's text on failure.
std::optional<std::string> make_private_dir(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string prefix = dir.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::string(std::strerror(ENOTDIR));
  return std::nullopt;
}

// The run token: 16 bytes from the system's random source as 32 lower-case hexadecimal digits.
// Only this run's alive path answers it, which is how the probe knows it reached this program.
std::string run_token() {
  unsigned char bytes[16];
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      warn(std::string("no random bytes for the run token: ") + std::strerror(errno));
      std::_Exit(1);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// Signs the node out; a node that cannot start has nothing to sign out.
void logout(Node& node) {
  if (!node.start()) return;
  if (auto r = node.post("/localapi/v0/logout", 8s); !r) warn("logout: " + r.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Parsed parsed = parse_flags(args);
  if (parsed.outcome == Parse::Help) {
    write_all(2, usage());
    return 0;
  }
  if (parsed.outcome == Parse::Bad) {
    write_all(2, parsed.error + "\n" + usage());
    return 2;
  }
  const Options& opt = parsed.options;
  // With the parent gone a report write fails instead of killing the program, so the daemon is
  // still stopped on the way out.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string token = run_token();
  Inbox inbox;
  Reporter reporter([](std::string_view line) { return write_all(1, line); }, [&inbox] { inbox.output_failed(); });
  if (opt.dir.empty()) {
    warn("--dir is required");
    std::_Exit(1);
  }
  for (const char* name : {"TS_AUTHKEY", "TS_AUTH_KEY", "TSNET_FORCE_LOGIN", "TS_CLIENT_SECRET"}) ::unsetenv(name);
  ::setenv("TS_NO_LOGS_NO_SUPPORT", "1", 1);

  if (auto err = make_private_dir(opt.dir)) {
    std::string text = "can't make " + opt.dir + ": " + *err;
    reporter.send({.state = "error", .message = text});
    warn(text);
    std::_Exit(1);
  }
  ::chmod(opt.dir.c_str(), 0700);

  Clock& clock = program_clock();
  auto lock = lock_dir(opt.dir, clock, 10s);
  if (!lock) {
    reporter.send({.state = "error", .message = std::string(LOCK_MESSAGE)});
    std::_Exit(2);
  }
  std::optional<DirLock> held(std::move(*lock));
  FileLog log(clock);
  log.open(std::filesystem::path(opt.dir) / "tunnel.log");
  Flag cancel;
  const char* daemon_env = std::getenv("KVT_TAILSCALED");
  const std::string daemon = daemon_env && *daemon_env ? daemon_env : "tailscaled";
  // Without a daemon no restart can help: status 2, so the engine does not start this again.
  if (find_program(daemon).empty()) {
    std::string text = "can't start Tailscale: " + daemon + ": not found on PATH";
    reporter.send({.state = "error", .message = text});
    warn(text);
    log.close();
    std::_Exit(2);
  }
  auto node = local_api_node({.dir = opt.dir,
                              .hostname = opt.hostname,
                              .daemon = daemon,
                              .log = [&log](std::string_view line) { log.write(line); },
                              .clock = &clock});

  std::thread(read_input, std::ref(inbox)).detach();
  std::thread([&] {
    Context c{cancel, clock, *node, reporter, [](std::string_view line) { warn(line); }};
    c.serve = [&](Listener& ln, const SignedIn& who) {
      return serve(ln, {.target = opt.target, .host = who.host, .token = token, .clock = &clock});
    };
    if (opt.probe)
      c.probe = [&](const SignedIn& who, std::function<void()> on_reachable) {
        auto settings = probe_settings(who.host, token, clock, cancel);
        if (!settings) return Failure{Failure::Kind::Other, settings.error().message()};
        auto checker = internet_checker(std::move(*settings), clock);
        return probe({cancel, clock, *checker, [&log](std::string_view line) { log.write(line); }, std::move(on_reachable)});
      };
    inbox.run_ended(run(c));
  }).detach();

  auto orderly = [&] {
    reporter.close();
    node->close();
    cancel.set();
    log.close();
    held.reset();
    std::_Exit(0);
  };
  auto shut = [&](const Failure& f, int status) {
    reporter.close();
    log.write("exiting: " + f.text);
    auto closed = std::make_shared<Flag>();
    std::thread([closed, &node] {
      node->close();
      closed->set();
    }).detach();
    Flag never;
    (void)clock.wait(never, *closed, 3s);
    log.close();
    std::_Exit(status);
  };

  for (;;) {
    Inbox::Event e = inbox.next();
    if (e.end) orderly();
    if (e.line) {
      if (*e.line == "quit") orderly();
      if (*e.line == "logout") {
        logout(*node);
        reporter.send({.state = "signed_out"});
        orderly();
      }
      if (*e.line == "login" && node->start()) {
        std::thread([&node] {
          if (auto r = node->post("/localapi/v0/login-interactive", 10s); !r) warn("login: " + r.error().message());
        }).detach();
      }
      continue;
    }
    const Failure& f = *e.run;
    switch (f.kind) {
      case Failure::Kind::Stopped: shut(f, 4); break;
      case Failure::Kind::Restart: shut(f, 3); break;
      case Failure::Kind::Cancelled: orderly(); break;
      case Failure::Kind::Other:
        reporter.send({.state = "error", .message = f.text});
        warn(f.text);
        std::_Exit(1);
    }
  }
}
