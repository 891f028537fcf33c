#include "displays/anywhere.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "numerics/utf8.h"

namespace kvt::anywhere {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view MISSING = "kvt-tunnel isn't installed with this Trelvane";
// A reader gives up on a line this long; the tunnel's lines are a few hundred bytes.
constexpr size_t LINE_LIMIT = 64 * 1024;
// A program that closed its output is waited for this long, then killed.
constexpr auto REAP_BOUND = 10s;
constexpr auto STEP = 200ms;

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> text_of(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_str() || v->as_str().empty()) return std::nullopt;
  return v->as_str();
}

bool unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The waits before a restart on the steady clock.
class RealClock final : public Clock {
 public:
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The fresh report of a start, a stop or a sign-out.
Report only(std::string state) {
  Report r;
  r.state = std::move(state);
  return r;
}

// The report while a restart after status 3 or 4 is pending: who and where stay.
Report reconnecting(const Report& was, std::string message) {
  Report r;
  r.state = "starting";
  r.user = was.user;
  r.host = was.host;
  r.message = std::move(message);
  return r;
}

}  // namespace

const std::vector<std::string_view> STATE_FILES{
    "tailscaled.state",   "tailscaled.sock",     "kvt-tunnel.lock",    "tunnel.log", "tunnel.log.1",
    "tailscaled.log.conf", "tailscaled.log1.txt", "tailscaled.log2.txt", "derpmap.cached.json"};

// A DNS host name: labels of ASCII letters, digits and "-" between single dots, at most 63
// bytes a label and 253 in all. The host becomes the public address and is saved, so nothing
// else (a "/", a blank, a line break) may come in with it.
bool dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// A text shown and saved as it is: none when it holds a control character.
std::optional<std::string> plain_text(std::optional<std::string> text) {
  if (text && std::any_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return std::nullopt;
  return text;
}

std::optional<Report> parse_report(std::string_view line) {
  auto doc = json::parse(trimmed(line));
  if (!doc || !doc->is_obj()) return std::nullopt;
  auto state = text_of(*doc, "state");
  if (!state) return std::nullopt;
  Report r;
  r.state = std::move(*state);
  r.url = text_of(*doc, "url");
  r.user = plain_text(text_of(*doc, "user"));
  r.message = text_of(*doc, "message");
  if (auto host = text_of(*doc, "host")) {
    while (!host->empty() && host->back() == '.') host->pop_back();
    for (char& c : *host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Nothing but dots names no host at all; anything but a DNS name is not taken.
    if (dns_name(*host)) r.host = std::move(*host);
  }
  const json::Value* reachable = doc->find("reachable");
  r.reachable = reachable && reachable->is_bool() && reachable->as_bool();
  return r;
}

std::string hostname_of(const char* value) {
  if (!value || !*value) return "trelvane";
  for (const char* p = value; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "trelvane";
  }
  return value;
}

std::string hostname() { return hostname_of(std::getenv("KVT_TAILSCALE_HOSTNAME")); }

std::vector<std::string> arguments(const fs::path& dir, const std::string& host, uint16_t port, uint32_t rounds) {
  std::vector<std::string> a{"--dir", dir.string(), "--hostname", host, "--target", "127.0.0.1:" + std::to_string(port)};
  if (rounds > 2) a.emplace_back("--probe=false");
  return a;
}

std::vector<std::string> environment() {
  return child::environment_without({"TS_AUTHKEY", "TS_AUTH_KEY", "TSNET_FORCE_LOGIN", "TS_CLIENT_SECRET"});
}

std::chrono::seconds unreachable_delay(uint32_t r) {
  uint32_t e = std::min<uint32_t>(r > 0 ? r - 1 : 0, 5);
  return std::chrono::seconds(std::min<uint32_t>(1u << e, 30));
}

std::chrono::seconds failure_delay(uint32_t f) {
  uint32_t e = std::min<uint32_t>(f, 6);
  return std::chrono::seconds(std::min<uint32_t>(1u << e, 60));
}

std::string login_prefix() {
  const char* v = std::getenv("KVT_TAILSCALE_LOGIN_URL");
  return v && *v ? std::string(v) : std::string("https://login.tailscale.com/");
}

bool link_ok(std::string_view link, std::string_view prefix) {
  if (prefix.empty() || !link.starts_with(prefix) || !utf8::valid(link)) return false;
  for (size_t i = 0; i < link.size();) {
    uint32_t c = utf8::next(link, i);
    if (c < 32 || (c >= 127 && c <= 159) || c == '"' || unicode_space(c)) return false;
  }
  return true;
}

bool launch_opener(const std::string& link) {
  const char* named = std::getenv("KVT_OPENER");
  auto program = child::on_path(named && *named ? named : "xdg-open");
  if (!program) return false;
  auto p = child::spawn({.program = *program,
                         .args = {link},
                         .env = environment(),
                         .in = child::Stream::Null,
                         .out = child::Stream::Null,
                         .err = child::Stream::Null});
  if (!p) return false;
  std::thread([pid = p->pid] { (void)child::reap(pid); }).detach();
  return true;
}

// The program runs in a process group of its own, which its daemon shares: a kill takes both,
// so no daemon is left running without its tunnel.
namespace {
std::optional<child::Ended> kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  return child::kill_and_reap(pid);
}
}  // namespace

bool end(Running running, std::string_view command, std::chrono::milliseconds bound) {
  if (running.in >= 0) {
    std::string line(command);
    line += '\n';
    // The input is non-blocking: a program that reads nothing can't hold the caller here.
    (void)child::write_pipe(running.in, line);
    child::close_fd(running.in);
  }
  bool lost = false;
  auto ended = child::wait_for(running.pid, bound, 100ms, &lost);
  if (ended) return ended->ok();
  // A status that can't be read means the number may no longer be ours: never signal it.
  if (!lost) (void)kill_group(running.pid);
  return false;
}

bool open_in_browser(const std::string& link) { return link_ok(link, login_prefix()) && launch_opener(link); }

std::shared_ptr<Clock> real_clock() { return std::make_shared<RealClock>(); }

std::shared_ptr<Anywhere> Anywhere::make(fs::path state_dir, bool own_dir, Seams seams) {
  if (!seams.clock) seams.clock = real_clock();
  if (!seams.open) seams.open = launch_opener;
  return std::shared_ptr<Anywhere>(new Anywhere(std::move(state_dir), own_dir, std::move(seams)));
}

std::shared_ptr<Anywhere> Anywhere::for_store(const fs::path& store_file) {
  // A folder the user named may hold other things; the default one is the tunnel's alone.
  return make(anywhere::state_dir(store_file), std::getenv("KVT_TAILSCALE_DIR") == nullptr);
}

bool Anywhere::open_link(const std::string& link) { return link_ok(link, login_prefix()) && open_(link); }

Result<void> Anywhere::start(uint16_t port, bool by_user) { return start_if(port, by_user, std::nullopt); }

Result<void> Anywhere::start_if(uint16_t port, bool by_user, std::optional<uint64_t> only_if) {
  std::unique_lock lock(mu_);
  if (by_user) {
    open_login_ = open_approve_ = true;
    failures_ = unreachable_rounds_ = 0;
  }
  // One child at a time: a program taken by a stop or an ending is reaped before the next.
  if (!running_) ended_cv_.wait(lock, [&] { return ending_ == 0; });
  // A restart that a stop, a sign-out or another start overtook is void.
  if (only_if && generation_ != *only_if) return {};
  if (running_) {
    lock.unlock();
    if (by_user) (void)open_current();
    return {};
  }
  auto program = binary();
  if (!program) return fail(std::string(MISSING));
  auto p = child::spawn({.program = *program,
                         .args = arguments(state_dir, hostname(), port, unreachable_rounds_),
                         .env = environment(),
                         .in = child::Stream::Pipe,
                         .out = child::Stream::Pipe,
                         .err = child::Stream::Inherit,
                         .own_group = true});
  if (!p) return std::unexpected(p.error());
  ::fcntl(p->in, F_SETFL, ::fcntl(p->in, F_GETFL) | O_NONBLOCK);
  const uint64_t generation = ++generation_;
  running_ = Running{p->pid, p->in};
  reached_ = false;
  if (!(report_.state == "starting" && report_.message)) report_ = only("starting");
  lock.unlock();
  changed();
  try {
    std::thread(read, shared_from_this(), p->out, generation, port).detach();
  } catch (...) {
    // Without its reader the program's state could never be known.
    std::terminate();
  }
  return {};
}

void Anywhere::stop() {
  std::optional<Running> taken;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    report_ = only("off");
    taken = std::move(running_);
    running_.reset();
    if (taken) ++ending_;
  }
  if (taken) {
    (void)end(*taken, "quit", 3s);
    std::lock_guard lock(mu_);
    --ending_;
    ended_cv_.notify_all();
  }
  changed();
}

bool Anywhere::sign_out(uint16_t port) {
  auto take = [&] {
    std::lock_guard lock(mu_);
    ++generation_;
    std::optional<Running> t = std::move(running_);
    running_.reset();
    if (t) ++ending_;
    return t;
  };
  auto finish = [&](Running r) {
    bool ok = end(r, "logout", 10s);
    std::lock_guard lock(mu_);
    --ending_;
    ended_cv_.notify_all();
    return ok;
  };
  bool signed_out = true;
  if (auto t = take()) {
    signed_out = finish(*t);
  } else {
    std::error_code ec;
    if (fs::exists(state_dir / "tailscaled.state", ec)) {
      // The node's keys are on disk: only a running node can tell its tailnet it leaves.
      if (start(port, false)) {
        if (auto again = take()) signed_out = finish(*again);
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    report_ = only("off");
  }
  changed();
  return signed_out;
}

bool Anywhere::open_current() {
  std::unique_lock lock(mu_);
  if (report_.state == "approve" && report_.url) {
    std::string link = *report_.url;
    lock.unlock();
    return open_link(link);
  }
  if (report_.state != "login") return false;
  open_login_ = true;
  if (!running_ || running_->in < 0) return false;
  // A fresh interactive login: the link the program reports next is opened by its reader.
  return child::write_pipe(running_->in, "login\n");
}

void Anywhere::discard_unsigned() {
  std::lock_guard lock(mu_);
  if (running_ || ending_ > 0) return;
  std::error_code ec;
  if (own_dir) {
    fs::remove_all(state_dir, ec);
    return;
  }
  for (std::string_view name : STATE_FILES) fs::remove(state_dir / name, ec);
  fs::remove(state_dir, ec);  // only when nothing else is left in it
}

Report Anywhere::report() {
  std::lock_guard lock(mu_);
  Report r = report_;
  if (!running_ && r.state.empty()) r.state = "off";
  return r;
}

std::optional<std::string> Anywhere::ready_host() {
  std::lock_guard lock(mu_);
  if (running_ && report_.state == "ready") return report_.host;
  return std::nullopt;
}

json::Value Anywhere::json(bool on, const std::optional<std::string>& saved_user,
                           const std::optional<std::string>& saved_host) {
  Report r = report();
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::null(); };
  std::optional<std::string> user = r.user ? r.user : saved_user;
  std::optional<std::string> host = r.host ? r.host : saved_host;
  bool linked = r.state == "login" || r.state == "approve";
  json::Object o;
  const auto why = unavailable(state_dir);
  o.push_back("available", !why.has_value());
  o.push_back("on", on);
  o.push_back("state", r.state);
  o.push_back("url", linked ? text_or_null(r.url) : json::null());
  o.push_back("user", text_or_null(user));
  o.push_back("host", text_or_null(host));
  o.push_back("address", r.state == "ready" && host ? json::Value("https://" + *host + "/display") : json::null());
  // Unavailable remote access says why, unless the tunnel's own report says more.
  o.push_back("message", r.message ? json::Value(*r.message) : why ? json::Value(*why) : json::null());
  return json::Value(std::move(o));
}

void Anywhere::set_on_change(std::function<void()> cb) {
  std::lock_guard lock(cb_mu_);
  on_change_ = std::move(cb);
}

void Anywhere::changed() {
  std::function<void()> cb;
  {
    std::lock_guard lock(cb_mu_);
    cb = on_change_;
  }
  if (cb) cb();
}

void Anywhere::read(std::shared_ptr<Anywhere> self, int out, uint64_t generation, uint16_t port) {
  std::string pending;
  bool skipping = false;  // inside a line longer than the limit
  char buf[8192];
  // One line: false once this reader's generation has passed.
  auto take_line = [&](std::string_view line) {
    auto r = parse_report(line);
    if (!r) return true;
    std::optional<std::string> to_open;
    {
      std::lock_guard lock(self->mu_);
      if (self->generation_ != generation) return false;
      if (r->state == "login" && r->url && r->url != self->report_.url && self->open_login_) {
        self->open_login_ = false;
        to_open = r->url;
      } else if (r->state == "approve" && r->url && r->url != self->report_.url && self->open_approve_) {
        self->open_approve_ = false;
        to_open = r->url;
      }
      if (r->state == "ready") self->failures_ = 0;
      if (r->reachable) {
        self->reached_ = true;
        self->unreachable_rounds_ = 0;
      }
      self->report_ = std::move(*r);
    }
    if (to_open) (void)self->open_link(*to_open);
    self->changed();
    return true;
  };
  for (;;) {
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t at = 0, nl;
    while ((nl = pending.find('\n', at)) != std::string::npos) {
      std::string_view line(pending.data() + at, nl - at);
      at = nl + 1;
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!take_line(line)) {
        ::close(out);
        return;
      }
    }
    pending.erase(0, at);
    if (pending.size() > LINE_LIMIT) {
      pending.clear();
      skipping = true;
    }
  }
  // A last line without its line feed still counts.
  if (!skipping && !pending.empty() && !take_line(pending)) {
    ::close(out);
    return;
  }
  ::close(out);

  Running program;
  {
    std::lock_guard lock(self->mu_);
    if (self->generation_ != generation || !self->running_) return;
    program = *self->running_;
    self->running_.reset();
    ++self->ending_;
  }
  // Waited for without the lock: a program that closed its output but lingers must not hold
  // up the status, the display sockets or the other remote-access calls.
  child::close_fd(program.in);
  bool lost = false;
  std::optional<child::Ended> ended = child::wait_for(program.pid, REAP_BOUND, 100ms, &lost);
  if (!ended && !lost) ended = kill_group(program.pid);

  std::optional<std::chrono::milliseconds> delay;
  {
    std::lock_guard lock(self->mu_);
    --self->ending_;
    self->ended_cv_.notify_all();
    if (self->generation_ != generation) return;
    Report& rep = self->report_;
    int status = ended && ended->exited ? ended->code : -1;
    if (status == 0) {
      if (rep.state != "signed_out") rep = only("off");
    } else if (status == 2) {
      rep.state = "error";
    } else if (status == 3) {
      rep = reconnecting(rep, "Reconnecting");
      delay = 1s;
    } else if (status == 4) {
      self->unreachable_rounds_ = self->reached_ ? 0 : self->unreachable_rounds_ + 1;
      rep = reconnecting(rep, "Reconnecting: the public address stopped answering");
      delay = unreachable_delay(self->unreachable_rounds_);
    } else {
      ++self->failures_;
      if (rep.state != "error") {
        rep.state = "error";
        rep.message = "Tailscale stopped: trying again";
      }
      delay = failure_delay(self->failures_);
    }
  }
  self->changed();
  if (!delay) return;
  for (std::chrono::milliseconds waited{0}; waited < *delay;) {
    auto step = std::min<std::chrono::milliseconds>(STEP, *delay - waited);
    self->clock_->sleep(step);
    waited += step;
    std::lock_guard lock(self->mu_);
    if (self->generation_ != generation) return;
  }
  (void)self->start_if(port, false, generation);
}

}  // namespace kvt::anywhere
