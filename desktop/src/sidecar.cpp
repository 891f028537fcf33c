#include "sidecar.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "numerics/utf8.h"

extern char** environ;

namespace trelvane::sidecar {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !kvt::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// A sleep of the whole duration: a signal that cuts it short does not shorten it.
void sleep_for(std::chrono::milliseconds d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

enum class Exit { Running, Ended, Unknown };

// Asks without blocking whether this pid has ended; records its status when it has.
Exit poll_exit(Child& child) {
  if (child.exit_status) return Exit::Ended;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(child.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return Exit::Running;
  if (got < 0) return Exit::Unknown;
  child.exit_status = status;
  return Exit::Ended;
}

// The first line of the engine's stdout, "\n" included, or the reader's error text.
std::expected<std::string, std::string> first_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    if (nl) {
      line.append(buf, static_cast<size_t>(nl - buf + 1));
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  if (!kvt::utf8::valid(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return line;
}

struct Spawned {
  pid_t pid;
  Fd stdin_w;
  Fd stdout_r;
};

// Starts the launch with new pipes for stdin and stdout and the inherited stderr. Every end is
// close-on-exec, so no other child of this process (a browser the opener started) can hold
// the engine's stdin open; the child's own copies are made by dup2, which clears the flag.
std::expected<Spawned, int> spawn(const Launch& launch) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd out_r(out[0]), out_w(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
  // The toolkit may ignore SIGPIPE or block signals on this thread; the engine starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up on the search path; anything with a "/" is taken as it is.
  bool bare = launch.program.find('/') == std::string::npos;
  int rc = bare ? ::posix_spawnp(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return Spawned{pid, std::move(in_w), std::move(out_r)};
}

}  // namespace

std::expected<Launch, std::string> plan(const Places& places) {
  if (!places.app_data) return std::unexpected(places.app_data.error());
  const std::filesystem::path& app = *places.app_data;
  std::filesystem::path data = env_text("KVT_DATA").value_or((app / "data").string());
  std::filesystem::path recordings = env_text("KVT_RECORDINGS").value_or((app / "recordings").string());
  for (const auto& dir : {app, data, recordings}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
  }

  Launch launch;
  if (auto bin = env_text("KVT_BIN")) {
    launch.program = *bin;
  } else if (places.program_dir && !places.program_dir->empty()) {
    launch.program = (*places.program_dir / "kvt-engine").string();
  } else {
    launch.program = "kvt-engine";
  }
  launch.args = {"serve", "--root", data.string(), "--recordings", recordings.string(), "--record"};
  for (char** e = environ; e && *e; ++e) launch.env.emplace_back(*e);
  if (!std::getenv("KVT_DISPLAY_ROOT") && places.resource_dir) {
    std::filesystem::path display = *places.resource_dir / "display";
    std::error_code ec;
    if (std::filesystem::is_regular_file(display / "index.html", ec)) launch.env.push_back("KVT_DISPLAY_ROOT=" + display.string());
  }
  launch.cwd = app;
  return launch;
}

void Sidecar::set_failed(std::string text) {
  {
    std::lock_guard lock(status_mu_);
    status_.state = State::Failed;
    status_.ready = nullptr;
    status_.failure = std::move(text);
  }
  ready_changed_.notify_all();
}

void Sidecar::stop(Child& child, Fd stdin_w) {
  stdin_w.reset();
  if (child.pid > 0 && !child.exit_status) {
    auto begun = std::chrono::steady_clock::now();
    for (;;) {
      Exit e = poll_exit(child);
      if (e == Exit::Ended) break;
      if (e == Exit::Running && std::chrono::steady_clock::now() - begun < timing_.stop_grace) {
        sleep_for(timing_.stop_poll);
        continue;
      }
      ::kill(child.pid, SIGKILL);
      break;
    }
  }
  child.stdin_w.reset();
  child.stdout_r.reset();
}

bool Sidecar::start(const Hooks& hooks) {
  auto launch = plan(hooks.resolve());
  if (!launch) {
    set_failed(launch.error());
    return false;
  }
  auto spawned = spawn(*launch);
  if (!spawned) {
    set_failed("can't start the service: " + std::string(std::strerror(spawned.error())));
    return false;
  }
  Child child{spawned->pid, std::nullopt, Fd(), std::move(spawned->stdout_r)};
  Fd stdin_w = std::move(spawned->stdin_w);

  auto line = first_line(child.stdout_r.get());
  child.stdout_r.reset();
  std::optional<kvt::json::Value> ready;
  std::string failure;
  if (!line) {
    failure = line.error();
  } else if (auto v = kvt::json::parse(*line)) {
    ready = std::move(*v);
  } else {
    failure = "the service didn't start";
  }
  if (!ready) {
    // An engine that wrote nonsense may still hold its port and the data root's locks: stop it
    // the way the exit does before anyone is told, so nothing outlives the failure.
    stop(child, std::move(stdin_w));
    set_failed(std::move(failure));
    return false;
  }

  {
    std::lock_guard lock(stdin_mu_);
    engine_stdin_ = std::move(stdin_w);
  }
  {
    std::lock_guard lock(child_mu_);
    child_ = std::move(child);
  }
  {
    std::lock_guard lock(status_mu_);
    status_.state = State::Ready;
    status_.ready = std::move(*ready);
    status_.failure.clear();
  }
  ready_changed_.notify_all();
  return true;
}

void Sidecar::supervise(const Hooks& hooks) {
  for (;;) {
    if (!start(hooks)) return;
    for (;;) {
      sleep_for(timing_.poll);
      std::lock_guard lock(child_mu_);
      if (!child_) return;  // stop_engine took it: this is the exit, not a crash
      if (poll_exit(*child_) == Exit::Running) continue;
      break;
    }
    std::lock_guard lock(restarted_mu_);
    if (restarted_) {
      set_failed("the service stopped");
      return;
    }
    restarted_ = true;
    {
      std::lock_guard status_lock(status_mu_);
      status_.state = State::Pending;
      status_.ready = nullptr;
    }
    if (hooks.restarting) hooks.restarting();
  }
}

Status Sidecar::wait_ready() {
  std::unique_lock lock(status_mu_);
  ready_changed_.wait(lock, [&] { return status_.state != State::Pending; });
  return status_;
}

Status Sidecar::status() {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Sidecar::stop_engine() {
  std::optional<Child> child;
  Fd stdin_w;
  {
    std::lock_guard lock(child_mu_);
    child.swap(child_);
  }
  {
    std::lock_guard lock(stdin_mu_);
    stdin_w = std::move(engine_stdin_);
  }
  if (child) {
    stop(*child, std::move(stdin_w));
  }
}

}  // namespace trelvane::sidecar
