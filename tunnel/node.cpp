/*
 * Runs the tailscaled daemon as a child process and talks HTTP to it over its Unix socket, turning
 * the JSON answers into plain structs. Starting forks the daemon, polls the socket until it
 * answers, then sets the host name; later questions share one curl helper that needs only the
 * socket path. Funnel traffic comes back through a loopback listener whose port is written into
 * the daemon's serve configuration. One mutex puts starts and closes in sequence, and a second
 * guards the daemon's pid and paths, so requests from other threads can run in between.
 */
#include "node.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "numerics/json.h"
#include "numerics/pyjson.h"

namespace tunnel {

namespace fs = std::filesystem;

std::string Status::login() const {
  // The ids compare as text: user_id was turned from a JSON number into a string, while the ids in
  // logins are JSON object keys. UserID 12345 becomes "12345" and matches the key "12345".
  for (const auto& [id, name] : logins)
    if (id == user_id) return name;
  return {};
}

kvt::Result<fs::path> socket_path(const fs::path& dir, fs::path& made) {
  // The file name and its slash take 16 characters, so a folder path of up to 91 characters
  // without a trailing slash stays here (91 + 16 = 107, which is below 108).
  fs::path inside = dir / "tailscaled.sock";
  // sun_path holds 108 bytes with the terminating zero.
  if (inside.native().size() < sizeof(sockaddr_un{}.sun_path)) return inside;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // A variable that is set but empty counts as unset. With an error code, temp_directory_path
  // gives an empty path instead of throwing, and the next line covers that.
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path(ec);
  if (base.empty()) base = "/tmp";
  std::string tmpl = (base / "kvt-tunnel-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself and creates the folder for this user alone, so tmpl
  // holds the real name afterwards. With the base /run/user/1000 the socket path comes to 14 + 18
  // + 16 = 48 characters.
  if (!::mkdtemp(tmpl.data())) return kvt::fail("can't make a folder for the LocalAPI socket in " + base.string() + ": " + std::strerror(errno));
  made = tmpl;
  fs::path sock = made / "tailscaled.sock";
  if (sock.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    // The new folder is of no use here, so it goes, and made is cleared so that it never names a
    // folder that was given up.
    fs::remove(made, ec);
    made.clear();
    return kvt::fail("no folder short enough for the LocalAPI socket: " + sock.string());
  }
  return sock;
}

namespace {

constexpr size_t BODY_LIMIT = 16 * 1024 * 1024;  // a LocalAPI answer is outside input

struct Answer {
  long code = 0;
  std::string body;
};

struct Sink {
  std::string body;
  bool too_big = false;
};

// The curl write callback. Returning fewer bytes than it was given makes curl abort the transfer
// with a write error; too_big lets request tell this case from other failures.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t bytes = size * n;
  if (sink->body.size() + bytes > BODY_LIMIT) {
    sink->too_big = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// A LocalAPI error's text: the body when it is short plain text, else only the status.
std::string http_error(std::string_view what, const Answer& a) {
  std::string text = std::string(what) + ": HTTP " + std::to_string(a.code);
  std::string_view body = a.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == '\r')) body.remove_suffix(1);
  // A body over 300 bytes or with an inner line break is left out, which keeps error messages to
  // one line. The loop above has already dropped the final line end.
  if (!body.empty() && body.size() <= 300 && body.find('\n') == std::string_view::npos) text += ": " + std::string(body);
  return text;
}

// A missing key gives the shared JSON null, so callers can chain lookups and type checks without
// testing pointers. The result refers into v or to that null, so v must outlive it.
const kvt::json::Value& member(const kvt::json::Value& v, std::string_view key) {
  const kvt::json::Value* m = v.find(key);
  return m ? *m : kvt::json::null();
}

std::string text_of(const kvt::json::Value& v) { return v.is_str() ? v.as_str() : std::string(); }

// An id the daemon writes as a number or as text, as text.
std::string id_of(const kvt::json::Value& v) {
  if (v.is_str()) return v.as_str();
  if (v.type() == kvt::json::Type::U64) return std::to_string(v.as_u64());
  if (v.type() == kvt::json::Type::I64) return std::to_string(v.as_i64());
  return {};
}

// Host names go into a request path: nothing but the characters of a DNS name.
bool plain_host(std::string_view host) {
  // 253 is the longest a DNS name can be in text form. Since "/", "?", "&" and "%" are refused
  // below, a name that passes can't add a path segment or a query parameter to the request.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  return true;
}

// Reads a PROXY protocol v1 header off a new connection when one starts it. Gives the client's
// address, empty when there is none, or an error for a header that is cut short or malformed.
kvt::Result<std::string> proxy_header(int fd, Duration limit) {
  constexpr std::string_view SIG = "PROXY ";
  constexpr size_t MAX = 107;  // the longest v1 header, CR LF included
  char buf[MAX];
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Peeking leaves the bytes in the socket, so a connection without a header reaches its
    // receiver with its first bytes intact.
    ssize_t n = ::recv(fd, buf, MAX, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kvt::fail(std::string("reading the connection: ") + std::strerror(errno));
    std::string_view seen(buf, static_cast<size_t>(n));
    // Only as many bytes as have arrived are compared. "PRO" matches so far and the loop goes on
    // waiting, while "GET /" differs at once and counts as no header. Zero bytes match trivially,
    // which is why the closed connection is tested after this.
    size_t common = std::min(seen.size(), SIG.size());
    if (seen.substr(0, common) != SIG.substr(0, common)) return std::string();  // not a header
    if (n == 0) return kvt::fail("the connection closed before its first bytes");
    size_t crlf = seen.find("\r\n");
    if (crlf != std::string_view::npos) {
      std::string line(seen.substr(0, crlf));
      ::recv(fd, buf, crlf + 2, 0);  // the peeked bytes are there; take the header off
      // "PROXY TCP4 <src> <dst> <sport> <dport>", or "PROXY UNKNOWN ..."
      std::vector<std::string> f;
      size_t at = 0;
      // Splits on single spaces and keeps empty fields: a doubled space in a TCP4 line gives seven
      // fields instead of six, and the line is refused. The <= lets a trailing space yield a last
      // empty field; at then becomes size + 1 and ends the loop.
      while (at <= line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        f.emplace_back(line.substr(at, sp - at));
        at = sp + 1;
      }
      // UNKNOWN is valid but carries no usable address, so the caller falls back to the socket's
      // own peer. The header has already been taken off the stream.
      if (f.size() >= 2 && f[1] == "UNKNOWN") return std::string();
      if (f.size() != 6 || (f[1] != "TCP4" && f[1] != "TCP6")) return kvt::fail("malformed PROXY header");
      unsigned char addr[16];
      if (::inet_pton(f[1] == "TCP4" ? AF_INET : AF_INET6, f[2].c_str(), addr) != 1)
        return kvt::fail("malformed PROXY header");
      char* end = nullptr;
      long port = std::strtol(f[4].c_str(), &end, 10);
      // strtol stops at the end of an empty string without complaint, hence the separate empty
      // test. A number too large for long comes back as LONG_MAX and fails the range test.
      if (f[4].empty() || *end || port < 0 || port > 65535) return kvt::fail("malformed PROXY header");
      return f[1] == "TCP4" ? f[2] + ":" + f[4] : "[" + f[2] + "]:" + f[4];
    }
    if (seen.size() >= MAX) return kvt::fail("malformed PROXY header");
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return kvt::fail("timed out reading the PROXY header");
    pollfd p{fd, POLLIN, 0};
    // The cast rounds down, so one is added: with 0.4 ms left, poll waits 1 ms rather than 0.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    // Wait for more than what is already there: a short sleep keeps the peek from spinning.
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return kvt::fail(std::string("poll: ") + std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Gives the same form as proxy_header, "host:port" or "[host]:port", so a Conn's remote looks
// alike whichever of the two it came from.
std::string peer_of(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

class LoopbackListener final : public Listener {
 public:
  LoopbackListener(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
  ~LoopbackListener() override { close(); }

  kvt::Result<Conn> accept() override {
    for (;;) {
      int lfd = fd_.load();
      if (lfd < 0) return kvt::fail("the Funnel listener is closed");
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        // An interrupted call and a client that left before being accepted are both passing
        // events, so the loop tries again; other errors go to the caller.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return kvt::fail(std::string("accept: ") + std::strerror(errno));
      }
      auto client = proxy_header(c, clock_.real(std::chrono::seconds(5)));
      if (!client) {
        ::close(c);  // one bad connection does not end the listener
        continue;
      }
      return Conn{c, client->empty() ? peer_of(ss) : *client};
    }
  }

  void close() override {
    // The exchange lets one caller alone get the descriptor, so a repeated close, the destructor's
    // included, does nothing. The shutdown comes first because on Linux it wakes a thread blocked
    // in accept4, which a plain close doesn't do.
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  std::atomic<int> fd_;
  Clock& clock_;
};

class LocalApiNode final : public Node {
 public:
  explicit LocalApiNode(NodeOptions o) : opt_(std::move(o)), clock_(opt_.clock ? *opt_.clock : program_clock()) {
    static std::once_flag curl_once;
    // curl's global set-up belongs to the process, not to a node, so it runs once however many
    // nodes are made, and before any of them makes a request.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~LocalApiNode() override { close(); }

  kvt::Result<void> start() override {
    // Read before taking the lock, so a close that comes while this call waits for start_mu_ also
    // changes the count and makes the start give up.
    const uint64_t closes = closes_.load();
    std::lock_guard lock(start_mu_);
    if (started_) return {};
    auto spawned = spawn();
    if (!spawned) return spawned;
    // The daemon answers once its socket is up; until then every request fails. Each ask is
    // short, so that a close while the daemon hangs at start-up is seen within a second.
    TimePoint deadline = clock_.now() + std::chrono::seconds(30);
    // Nothing here sets this flag, so the sleeps below run their length; a close is noticed by
    // comparing closes_ on each round.
    Flag never;
    for (;;) {
      if (closes_.load() != closes) {
        stop_daemon();
        return kvt::fail("stopped while Tailscale was starting");
      }
      auto a = request("GET", "/localapi/v0/prefs", "", std::chrono::milliseconds(500));
      if (a && a->code == 200) break;
      // A daemon that dies early ends the wait now instead of after 30 s. If execv fails, for
      // instance, the child leaves with 127 and the error reads "tailscaled exited with status
      // 127". The reap has cleared pid_, so stop_daemon only joins the reader and removes files.
      if (auto ended = reap(false); !ended.empty()) {
        stop_daemon();
        return kvt::fail("tailscaled " + ended);
      }
      if (clock_.now() >= deadline) {
        stop_daemon();
        return kvt::fail("tailscaled didn't answer on " + socket_.string());
      }
      clock_.sleep(never, std::chrono::milliseconds(100));
    }
    // The machine's name must be in the preferences before the first login names it.
    kvt::json::Object prefs{{"Hostname", opt_.hostname}, {"HostnameSet", true},
                            {"WantRunning", true}, {"WantRunningSet", true}};
    auto a = request("PATCH", "/localapi/v0/prefs",
                     kvt::pyjson::dumps(kvt::json::Value(std::move(prefs)), kvt::pyjson::COMPACT_UTF8),
                     std::chrono::seconds(10));
    if (!a || a->code != 200) {
      stop_daemon();
      return kvt::fail(a ? http_error("setting the host name", *a) : a.error().context("setting the host name").message());
    }
    // Set only after the preferences are accepted, so the failures above stop the daemon with the
    // short grace period.
    started_ = true;
    return {};
  }

  bool started() override {
    std::lock_guard lock(start_mu_);
    return started_;
  }

  void close() override {
    closes_.fetch_add(1);  // a start still waiting for the daemon gives up
    std::lock_guard lock(start_mu_);
    // Must run before started_ is cleared: stop_daemon reads it to choose between 10 s and 500 ms
    // of grace.
    stop_daemon();
    started_ = false;
  }

  kvt::Result<Status> status() override {
    auto v = get_json("/localapi/v0/status?peers=false", "status");
    if (!v) return std::unexpected(v.error());
    Status s;
    // Fields that are missing or not text become empty strings, so an incomplete status still
    // gives a result rather than an error.
    s.backend_state = text_of(member(*v, "BackendState"));
    s.auth_url = text_of(member(*v, "AuthURL"));
    const auto& self = member(*v, "Self");
    if (self.is_obj()) {
      s.has_self = true;
      s.dns_name = text_of(member(self, "DNSName"));
      s.user_id = id_of(member(self, "UserID"));
    }
    const auto& users = member(*v, "User");
    if (users.is_obj())
      for (const auto& [id, profile] : users.as_obj()) s.logins.emplace_back(id, text_of(member(profile, "LoginName")));
    return s;
  }

  kvt::Result<Feature> feature(std::string_view name) override {
    if (!plain_host(name)) return kvt::fail("not a feature name: " + std::string(name));
    auto a = request("POST", "/localapi/v0/query-feature?feature=" + std::string(name), "", std::chrono::seconds(30));
    if (!a) return std::unexpected(a.error());
    if (a->code != 200) return kvt::fail(http_error("query-feature", *a));
    auto v = kvt::json::parse(a->body);
    if (!v) return std::unexpected(v.error().context("query-feature"));
    return Feature{member(*v, "Complete").is_bool() && member(*v, "Complete").as_bool(), text_of(member(*v, "Text")),
                   text_of(member(*v, "URL"))};
  }

  kvt::Result<void> cert_pair(const std::string& host, Duration limit) override {
    if (!plain_host(host)) return kvt::fail("not a host name: " + host);
    auto a = request("GET", "/localapi/v0/cert/" + host + "?type=pair&min_validity=0s", "", limit);
    if (!a) return std::unexpected(a.error());
    // Only the status counts. The pair in the body is dropped, because the daemon keeps the
    // certificate and ends TLS itself.
    if (a->code != 200) return kvt::fail(http_error("cert", *a));
    return {};
  }

  kvt::Result<void> post(std::string_view path, Duration limit) override {
    auto a = request("POST", std::string(path), "", limit);
    if (!a) return std::unexpected(a.error());
    if (a->code != 204) return kvt::fail(http_error(path, *a));
    return {};
  }

  kvt::Result<std::unique_ptr<Listener>> listen_funnel(const std::string& host) override {
    if (!plain_host(host)) return kvt::fail("not a host name: " + host);
    uint16_t bound = 0;
    // The listener has to exist first, since its port goes into the configuration: port 40123
    // gives a TCPForward ending in ":40123". If the request fails, leaving the method destroys the
    // listener and closes its socket.
    auto ln = proxy_listener(clock_, bound);
    if (!ln) return std::unexpected(ln.error());
    // TCP 443 with TLS ended by the daemon, forwarded to the listener, Funnel on for host:443,
    // and the internet client's address in a PROXY header on each forwarded connection.
    kvt::json::Object port{{"TCPForward", "127.0.0.1:" + std::to_string(bound)},
                           {"TerminateTLS", host},
                           {"ProxyProtocol", 1}};
    kvt::json::Object tcp{{"443", kvt::json::Value(std::move(port))}};
    kvt::json::Object funnel{{host + ":443", true}};
    kvt::json::Object config{{"TCP", kvt::json::Value(std::move(tcp))},
                             {"AllowFunnel", kvt::json::Value(std::move(funnel))}};
    auto r = request("POST", "/localapi/v0/serve-config",
                     kvt::pyjson::dumps(kvt::json::Value(std::move(config)), kvt::pyjson::COMPACT_UTF8),
                     std::chrono::seconds(30));
    if (!r) return std::unexpected(r.error().context("serve-config"));
    if (r->code != 200) return kvt::fail(http_error("serve-config", *r));
    return std::move(*ln);
  }

 private:
  kvt::Result<kvt::json::Value> get_json(const std::string& path, std::string_view what) {
    auto a = request("GET", path, "", std::chrono::seconds(30));
    if (!a) return std::unexpected(a.error());
    if (a->code != 200) return kvt::fail(http_error(what, *a));
    auto v = kvt::json::parse(a->body);
    if (!v) return std::unexpected(v.error().context(what));
    if (!v->is_obj()) return kvt::fail(std::string(what) + ": not a JSON object");
    return v;
  }

  kvt::Result<Answer> request(const std::string& method, const std::string& path, const std::string& body,
                              Duration limit) {
    fs::path sock;
    {
      // The path is copied and the lock released, so a slow transfer doesn't hold up others.
      // start_mu_ isn't taken here, because start calls this while holding it.
      std::lock_guard lock(daemon_mu_);
      sock = socket_;
    }
    if (sock.empty()) return kvt::fail("Tailscale isn't started");
    CURL* c = curl_easy_init();
    if (!c) return kvt::fail("curl_easy_init failed");
    Sink sink;
    // The host part only fills the URL and the Host header; the connection itself goes to the Unix
    // socket set below.
    std::string url = "http://local-tailscaled.sock" + path;
    curl_slist* headers = curl_slist_append(nullptr, "Sec-Tailscale: localapi");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // At least 1, because curl takes a timeout of 0 as no timeout at all.
    long ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.real(limit)).count()));
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    // Keeps curl from using signals for its timeouts, which would be unsound in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (method != "GET") {
      // curl keeps this pointer without copying, so body must live until curl_easy_perform
      // returns. It is set for empty bodies too, so that curl has a body of length 0 to send.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(c);
    Answer a;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    std::string where = method + " " + path.substr(0, path.find('?'));
    // Tested before rc, since an oversized answer also shows up there as a general write error.
    if (sink.too_big) return kvt::fail(where + ": answer larger than 16 MiB");
    if (rc != CURLE_OK) return kvt::fail(where + ": " + curl_easy_strerror(rc));
    a.body = std::move(sink.body);
    return a;
  }

  // Starts the daemon with its output going to the log; with start_mu_ held.
  kvt::Result<void> spawn() {
    std::string program = find_program(opt_.daemon);
    if (program.empty()) return kvt::fail(opt_.daemon + ": not found on PATH");
    fs::path made;
    auto sock = socket_path(opt_.dir, made);
    if (!sock) return std::unexpected(sock.error());
    std::error_code ec;
    fs::remove(*sock, ec);  // a socket left by a daemon that was killed
    // Built before the fork, because allocating memory in the child of a threaded process can
    // deadlock. argv points into these strings, so args must stay unchanged until execv.
    std::vector<std::string> args{program, "--tun=userspace-networking", "--statedir=" + opt_.dir.string(),
                                  "--state=" + (opt_.dir / "tailscaled.state").string(),
                                  "--socket=" + sock->string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of other programs. dup2 clears the flag on its
    // copies, so the daemon keeps just descriptors 1 and 2.
    if (::pipe2(out, O_CLOEXEC) != 0) return kvt::fail(std::string("pipe: ") + std::strerror(errno));
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before the fork so the child can compare: if the parent dies before prctl takes
    // effect, no signal would come, but getppid has changed and the child exits.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      int err = errno;
      ::close(out[0]);
      ::close(out[1]);
      if (devnull >= 0) ::close(devnull);
      return kvt::fail(std::string("fork: ") + std::strerror(err));
    }
    if (pid == 0) {
      // Only async-signal-safe calls here. The tunnel ignores SIGPIPE; the daemon must not inherit that.
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      // The daemon goes when the tunnel goes, however it ends (a kill included). The signal
      // follows the forking thread, which is the tunnel's run or main thread: both last to exit.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, the reader thread gets end of file once the last process
    // holding the pipe has gone; otherwise stop_daemon's join would never return.
    if (devnull >= 0) ::close(devnull);
    std::lock_guard lock(daemon_mu_);
    pid_ = pid;
    socket_ = *sock;
    private_dir_ = made;
    int rfd = out[0];
    auto log = opt_.log;
    // The thread works on its own copies of the descriptor and the log function and closes the
    // descriptor itself. The previous reader must have been joined by now, as assigning to a
    // joinable thread ends the program.
    output_ = std::thread([rfd, log] {
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(rfd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // Logs each complete line and keeps the rest for the next read: "ab\ncd" logs "ab" and
        // leaves "cd" pending.
        while ((nl = pending.find('\n')) != std::string::npos) {
          if (log) log(std::string_view(pending).substr(0, nl));
          pending.erase(0, nl + 1);
        }
        if (pending.size() > 64 * 1024) {  // a line without end is logged in pieces
          if (log) log(pending);
          pending.clear();
        }
      }
      if (!pending.empty() && log) log(pending);
      ::close(rfd);
    });
    return {};
  }

  // When the daemon has ended: how ("exited with status N"), else empty. Waits when `block`.
  std::string reap(bool block) {
    std::lock_guard lock(daemon_mu_);
    if (pid_ <= 0) return "is not running";
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == 0) return {};
    // Once waitpid has collected the child, the system may give its number to another process, so
    // it is forgotten at once.
    pid_ = -1;
    if (r < 0) return "is gone";
    if (WIFEXITED(st)) return "exited with status " + std::to_string(WEXITSTATUS(st));
    return "ended by signal " + std::to_string(WTERMSIG(st));
  }

  // SIGTERM, then SIGKILL when the daemon is still there after 10 s (half a second while it
  // never answered: it holds nothing yet); with start_mu_ held.
  void stop_daemon() {
    pid_t pid;
    {
      std::lock_guard lock(daemon_mu_);
      // Copied so that daemon_mu_ is free during the wait below. The number stays valid for kill
      // because reap is called only under start_mu_, which this caller holds.
      pid = pid_;
    }
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      TimePoint deadline = clock_.now() + (started_ ? Duration(std::chrono::seconds(10)) : Duration(std::chrono::milliseconds(500)));
      Flag never;
      while (reap(false).empty()) {
        if (clock_.now() >= deadline) {
          ::kill(pid, SIGKILL);
          reap(true);
          break;
        }
        clock_.sleep(never, std::chrono::milliseconds(20));
      }
    }
    // Joined after the daemon has ended, so its last output is logged, and also when it had
    // already been reaped, so that a later spawn can assign a new thread.
    if (output_.joinable()) output_.join();
    std::lock_guard lock(daemon_mu_);
    std::error_code ec;
    if (!socket_.empty()) fs::remove(socket_, ec);  // a daemon ended by a signal leaves it behind
    if (!private_dir_.empty()) fs::remove_all(private_dir_, ec);
    private_dir_.clear();
    // An empty path is how request knows that no daemon is running.
    socket_.clear();
  }

  const NodeOptions opt_;
  // Declared after opt_ because members are initialised in this order and the constructor picks
  // the clock out of opt_.
  Clock& clock_;
  std::mutex start_mu_;  // start and close, one at a time
  std::atomic<uint64_t> closes_{0};  // raised by every close, before it waits for start_mu_
  bool started_ = false;  // guarded by start_mu_
  std::thread output_;    // guarded by start_mu_
  // When both locks are needed, start_mu_ is taken first and this one second; the opposite order
  // could deadlock.
  std::mutex daemon_mu_;
  // guarded by daemon_mu_
  pid_t pid_ = -1;
  fs::path socket_;
  fs::path private_dir_;
};

}  // namespace

kvt::Result<std::unique_ptr<Listener>> proxy_listener(Clock& clock, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kvt::fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks a free one; it is read back through
  // port() once the listener owns the descriptor.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return kvt::fail(std::string("listening on loopback: ") + std::strerror(err));
  }
  auto ln = std::make_unique<LoopbackListener>(fd, clock);
  port = static_cast<uint16_t>(ln->port());
  return std::unique_ptr<Listener>(std::move(ln));
}

std::string find_program(const std::string& name) {
  // Returned without a check, so a path that doesn't exist shows up later as the child's exit
  // status 127.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    // An empty PATH entry means the current folder: ":/usr/bin" tries "./tailscaled", then
    // "/usr/bin/tailscaled". The fallback list is used only when PATH is unset, not when it is
    // empty.
    std::string candidate = (d.empty() ? std::string(".") : std::string(d)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

std::unique_ptr<Node> local_api_node(NodeOptions options) { return std::make_unique<LocalApiNode>(std::move(options)); }

}  // namespace tunnel
