// The LocalAPI node against the stand-in daemon: what it asks, how it reads the answers, where
// its socket goes, how it treats outsized or malformed answers, and how it stops the daemon.
#include "tunnel/node.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own folder, with a script file that the fake daemon answers from and a log
// file that it writes its command line and requests to. Both paths reach the daemon through the
// environment, so they have to be set before a node starts it.
class NodeTest : public ::testing::Test {
 protected:
  // The folder is named after the process id, which the system hands out again later, so a
  // leftover one is removed first; an old requests.log would otherwise be counted by requests().
  // The ignore-term variable is cleared because the environment outlives a test, and one test sets
  // it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kvt-tunnel-node-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "state");
    ::setenv("KVT_FAKE_TAILSCALED_SCRIPT", (root_ / "script.json").c_str(), 1);
    ::setenv("KVT_FAKE_TAILSCALED_LOG", (root_ / "requests.log").c_str(), 1);
    ::unsetenv("KVT_FAKE_TAILSCALED_IGNORE_TERM");
    script("{}");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A test may call this again while the daemon runs: the next request is then answered from the
  // new script, with no restart.
  void script(std::string_view json) { kvt::testing::write_file(root_ / "script.json", json); }
  // Splits the log at newlines. A last piece without its newline is left out, so a line still
  // being written is not seen as a request. With no log file yet the list is empty, so a caller
  // that takes reqs[0] needs a daemon that has started.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::string text = fs::exists(root_ / "requests.log") ? kvt::testing::read_file(root_ / "requests.log") : "";
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  // The first "start " line holds the process id. atoi begins after the six characters of the
  // prefix and stops at the next space, so "start 4312 --tun=..." gives 4312.
  pid_t daemon_pid() {
    for (const auto& r : requests())
      if (r.starts_with("start ")) return std::atoi(r.c_str() + 6);
    return -1;
  }
  // An empty `daemon` means the program named by KVT_FAKE_TAILSCALED. The node keeps a bare
  // pointer to clock_ and a log callback that holds `this`, so it must be gone before the fixture;
  // the tests keep it in a local variable for that.
  std::unique_ptr<Node> make(fs::path dir, std::string daemon = "") {
    const char* fake = std::getenv("KVT_FAKE_TAILSCALED");
    return local_api_node({.dir = std::move(dir),
                           .hostname = "trelvane",
                           .daemon = daemon.empty() ? std::string(fake ? fake : "") : daemon,
                           .log = [this](std::string_view l) {
                             // The test body reads log_ under the same mutex, so a line logged
                             // from another thread can't race with it. The view is copied into a
                             // string of its own.
                             std::lock_guard lock(mu_);
                             log_.emplace_back(l);
                           },
                           .clock = clock_.get()});
  }

  fs::path root_;
  std::unique_ptr<Clock> clock_ = scaled_clock(0.2);  // limits long enough for a loaded machine
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(NodeTest, StartsTheDaemonOnceWithItsStateAndName) {
  auto node = make(root_ / "state");
  ASSERT_TRUE(node->start());
  ASSERT_TRUE(node->start());  // already started: nothing more
  auto reqs = requests();
  ASSERT_FALSE(reqs.empty());
  std::string dir = (root_ / "state").string();
  // The first line reads "start <pid> <arguments>". Searching from index 6 finds the space after
  // the pid, so for "start 4312 --tun" the comparison begins at index 10. The changing pid drops
  // out and the leading space stays.
  EXPECT_EQ(reqs[0].substr(reqs[0].find(' ', 6)), " --tun=userspace-networking --statedir=" + dir + " --state=" + dir +
                                                      "/tailscaled.state --socket=" + dir + "/tailscaled.sock");
  // A count of one after two starts shows that the second start sends no preferences again.
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(),
                       "PATCH /localapi/v0/prefs {\"Hostname\":\"trelvane\",\"HostnameSet\":true,\"WantRunning\":true,"
                       "\"WantRunningSet\":true}"),
            1);
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.starts_with("start "); }), 1);
  // Read before close(), because the check below needs the id of a process that should no longer
  // exist.
  pid_t pid = daemon_pid();
  node->close();
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still exists, so a failure here proves the reaping too.
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
  EXPECT_FALSE(fs::exists(root_ / "state" / "tailscaled.sock"));
  // The daemon's output went to the node's log.
  std::lock_guard lock(mu_);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_[0], "fake tailscaled listening on https://login.example/x and more");
}

// Start fails in two different places: a bare name is looked up on PATH and not found, while
// /bin/false does start and ends at once. The second message carries the exit status, so the node
// has to notice the exit instead of only waiting for a socket.
TEST_F(NodeTest, ADaemonThatCannotStartFails) {
  auto missing = make(root_ / "state", "kvt-no-such-tailscaled");
  auto r = missing->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kvt-no-such-tailscaled: not found on PATH");
  auto ends = make(root_ / "state", "/bin/false");
  r = ends->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tailscaled exited with status 1");
}

// The three answers are used up in order, one for each status() call. The user id 123456789012
// doesn't fit in 32 bits, so a narrowed number would miss its entry in "User", and the entry under
// "5" is there to catch a lookup that takes the first one.
TEST_F(NodeTest, ReadsTheStatus) {
  script(R"({"status":[{"BackendState":"Running","AuthURL":"","Self":{"DNSName":"TrelVane.tail0000.ts.net.","UserID":123456789012},
                        "User":{"5":{"LoginName":"x@y"},"123456789012":{"LoginName":"ana@example.com"}}},
                       {"BackendState":"NeedsLogin","AuthURL":"https://login.tailscale.com/a/1","Self":null},
                       {"BackendState":7,"Self":{"DNSName":["no"]},"User":[]}]})");
  auto node = make(root_ / "state");
  ASSERT_TRUE(node->start());
  auto s = node->status();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->backend_state, "Running");
  EXPECT_TRUE(s->has_self);
  EXPECT_EQ(s->dns_name, "TrelVane.tail0000.ts.net.");
  EXPECT_EQ(s->login(), "ana@example.com");
  s = node->status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backend_state, "NeedsLogin");
  EXPECT_EQ(s->auth_url, "https://login.tailscale.com/a/1");
  // "Self" is null in this answer, which counts as having no self rather than as malformed.
  EXPECT_FALSE(s->has_self);
  s = node->status();  // wrong kinds read as empty, not as a failure
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backend_state, "");
  EXPECT_EQ(s->dns_name, "");
  EXPECT_EQ(s->login(), "");
  auto reqs = requests();
  // The log puts the body after the path and a space, so the trailing space here means an empty
  // body.
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "GET /localapi/v0/status?peers=false "), 3);
}

TEST_F(NodeTest, AnswersThatAreOutsideInputAreBounded) {
  // The first 128 brackets, bytes 0 to 127, open levels 1 to 128. The bracket at byte 128 would
  // open level 129, and that is the position the error names.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string big = "{\"status\":[{\"$fill\":" + std::to_string(16 * 1024 * 1024 + 1) + "}]}";
  struct Row {
    const char* name;
    std::string script;
    std::string error;
  };
  // A number in the script is sent as a bare HTTP status, a string as the raw body and an object
  // or array as JSON. The size is refused while the answer is read, so that message names the
  // request; the others come from reading the status.
  const Row rows[] = {
      {"more than 16 MiB", big, "GET /localapi/v0/status: answer larger than 16 MiB"},
      {"nested too deep", "{\"status\":[\"" + deep + "\"]}", "status: invalid JSON at byte 128: nesting deeper than 128 levels"},
      {"not an object", R"({"status":[[1]]})", "status: not a JSON object"},
      {"an HTTP error", R"({"status":[500]})", "status: HTTP 500"},
  };
  auto node = make(root_ / "state");
  ASSERT_TRUE(node->start());
  // All rows go through one node and one daemon, so this also shows that a refused answer doesn't
  // spoil the next request.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    script(r.script);
    auto s = node->status();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), r.error);
  }
  // Exactly 16 MiB is read whole and goes on to the JSON reader.
  script("{\"status\":[{\"$fill\":" + std::to_string(16 * 1024 * 1024) + "}]}");
  // 16777216 bytes pass the size limit. The failure at byte 0 comes from the JSON reader, because
  // the filling is not JSON.
  auto s = node->status();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("status: invalid JSON at byte 0")) << s.error().message();
}

// Each endpoint has its own list of answers, so a 500 for one doesn't use up an answer of another.
// A 204 counts as success just as a 200 does.
TEST_F(NodeTest, FeatureCertificateAndPosts) {
  script(R"({"feature":[{"Complete":false,"Text":"ask an admin","URL":"https://login.tailscale.com/f/funnel"},500],
             "cert":[500,200],"login":[204,500],"logout":[500,204]})");
  auto node = make(root_ / "state");
  ASSERT_TRUE(node->start());
  auto f = node->feature("funnel");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->complete);
  EXPECT_EQ(f->text, "ask an admin");
  EXPECT_EQ(f->url, "https://login.tailscale.com/f/funnel");
  f = node->feature("funnel");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "query-feature: HTTP 500");
  auto c = node->cert_pair("trelvane.tail0000.ts.net", 120s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "cert: HTTP 500");
  EXPECT_TRUE(node->cert_pair("trelvane.tail0000.ts.net", 120s));
  // A name from the daemon goes into a request path only when it is a plain host name.
  c = node->cert_pair("../../logout", 120s);
  ASSERT_FALSE(c);
  // The name is refused before it becomes part of a path; joined as it stands, "../../logout"
  // would lead from the certificate endpoint to another one.
  EXPECT_EQ(c.error().message(), "not a host name: ../../logout");
  EXPECT_TRUE(node->post("/localapi/v0/login-interactive", 10s));
  auto p = node->post("/localapi/v0/login-interactive", 10s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "/localapi/v0/login-interactive: HTTP 500");
  // Logout fails first and succeeds on the second call: the node hands back the failure and leaves
  // asking again to its caller.
  EXPECT_FALSE(node->post("/localapi/v0/logout", 8s));
  EXPECT_TRUE(node->post("/localapi/v0/logout", 8s));
  auto reqs = requests();
  for (const char* want : {"POST /localapi/v0/query-feature?feature=funnel ",
                           "GET /localapi/v0/cert/trelvane.tail0000.ts.net?type=pair&min_validity=0s ",
                           "POST /localapi/v0/login-interactive ", "POST /localapi/v0/logout "})
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), want), reqs.end()) << want;
}

// The path of a Unix socket has to fit in sun_path, which is 108 bytes on Linux. A state folder of
// 120 characters or more leaves no room, so the node has to put the socket elsewhere.
TEST_F(NodeTest, ADeepStateFolderPutsTheSocketInAPrivateFolder) {
  fs::path deep = root_;
  while (deep.native().size() < 120) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  // This folder has to stay short, since the socket path is built from it, and the variable has to
  // be set before the node picks its place.
  fs::path runtime = root_ / "run";
  fs::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto node = make(deep);
  ASSERT_TRUE(node->start());
  auto reqs = requests();
  std::smatch m;
  // The socket is the last argument, so the pattern is tied to the end of the line.
  ASSERT_TRUE(std::regex_search(reqs[0], m, std::regex(" --socket=(\\S+)$")));
  fs::path sock = m[1].str();
  // The expected shape is run/kvt-tunnel-<something>/<socket>: a folder of its own directly under
  // the runtime folder.
  EXPECT_EQ(sock.parent_path().parent_path(), runtime);
  EXPECT_TRUE(sock.parent_path().filename().string().starts_with("kvt-tunnel-"));
  struct stat st{};
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0700 lets only the owner enter the folder, which keeps
  // other users away from the socket.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A status answer proves that node and daemon agree on the moved socket.
  EXPECT_TRUE(node->status());
  node->close();
  EXPECT_FALSE(fs::exists(sock.parent_path()));  // removed with the daemon
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The stand-in keeps the real daemon's checks: another Host is refused, and so is the wrong
// method of an endpoint; the node's own requests pass them.
TEST_F(NodeTest, TheStandInChecksHostAndMethodAsTheDaemonDoes) {
  auto node = make(root_ / "state");
  ASSERT_TRUE(node->start());
  ASSERT_TRUE(node->status());
  ASSERT_TRUE(node->post("/localapi/v0/logout", 5s));
  fs::path sock = root_ / "state" / "tailscaled.sock";
  auto ask = [&](const std::string& method, const std::string& path,
                 const std::string& host) -> std::pair<int, std::string> {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct starts zeroed and one byte is held back, so the path ends in a zero even when it
    // is cut.
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {0, "no connection"};
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t body = answer.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters, the least that holds a status. Anything shorter, or without
    // the blank line, comes back as status 0 with the raw text, so the failed check shows what
    // arrived.
    if (answer.size() < 12 || body == std::string::npos) return std::pair<int, std::string>{0, answer};
    // "HTTP/1.1 " takes 9 characters, so atoi starts at the status: "HTTP/1.1 403 Forbidden" gives
    // 403. The body starts after the four characters of the blank line.
    return std::pair<int, std::string>{std::atoi(answer.c_str() + 9), answer.substr(body + 4)};
  };
  struct Row {
    std::string method, path, host;
    int status;
    std::string body;  // empty: not looked at
  };
  const Row rows[] = {
      {"GET", "/localapi/v0/status", "local-tailscaled.sock", 200, ""},
      {"GET", "/localapi/v0/status", "localhost:41112", 200, ""},
      {"GET", "/localapi/v0/status", "evil.example", 403, "invalid localapi request\n"},
      {"GET", "/localapi/v0/status", "foo", 403, "invalid localapi request\n"},
      {"GET", "/localapi/v0/logout", "local-tailscaled.sock", 400, "want POST\n"},
      {"GET", "/localapi/v0/login-interactive", "local-tailscaled.sock", 400, "want POST\n"},
      {"DELETE", "/localapi/v0/prefs", "local-tailscaled.sock", 405, "unsupported method\n"},
  };
  for (const auto& r : rows) {
    auto [status, body] = ask(r.method, r.path, r.host);
    EXPECT_EQ(status, r.status) << r.method << " " << r.path << " " << r.host;
    if (!r.body.empty()) {
      EXPECT_EQ(body, r.body) << r.method << " " << r.path << " " << r.host;
    }
  }
  node->close();
}

TEST_F(NodeTest, CloseKillsADaemonThatOutlastsTenSeconds) {
  ::setenv("KVT_FAKE_TAILSCALED_IGNORE_TERM", "1", 1);
  auto node = make(root_ / "state");
  ASSERT_TRUE(node->start());
  pid_t pid = daemon_pid();
  // Taken from the real clock, because the node's own clock is scaled: its 10 s limit lasts 10 ×
  // 0.2 = 2 s here. The lower bound of 1900 ms leaves some slack.
  auto t0 = std::chrono::steady_clock::now();
  node->close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(::kill(pid, 0), 0);
  // 10 s on a clock running 5 times fast: two seconds, and not sooner.
  EXPECT_GE(took, 1900ms);
}

// Connects to the Funnel listener as the daemon would and sends `first`.
int connect_to(int port, std::string_view first) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A descriptor that is returned belongs to the caller, who closes it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (!first.empty()) (void)!::write(fd, first.data(), first.size());
  return fd;
}

TEST_F(NodeTest, TheFunnelListenerReadsTheClientsAddress) {
  auto node = make(root_ / "state");
  ASSERT_TRUE(node->start());
  auto ln = node->listen_funnel("trelvane.tail0000.ts.net");
  ASSERT_TRUE(ln) << ln.error().message();
  auto reqs = requests();
  std::smatch m;
  // Setting the serve config is the last request listen_funnel makes, so it is the last line of
  // the log.
  std::string config = reqs.back();
  // The listener's port differs from run to run, so it is taken from the config the node sent,
  // which is also where the daemon would learn it.
  ASSERT_TRUE(std::regex_search(config, m, std::regex("\"TCPForward\":\"127\\.0\\.0\\.1:(\\d+)\"")));
  int port = std::stoi(m[1].str());
  EXPECT_EQ(config, "POST /localapi/v0/serve-config {\"TCP\":{\"443\":{\"TCPForward\":\"127.0.0.1:" + m[1].str() +
                        "\",\"TerminateTLS\":\"trelvane.tail0000.ts.net\",\"ProxyProtocol\":1}},"
                        "\"AllowFunnel\":{\"trelvane.tail0000.ts.net:443\":true}}");
  struct Row {
    const char* name;
    std::string first;
    std::string remote;  // empty: the loopback peer
  };
  // The source address and port of the header become the remote; an IPv6 address gets brackets, so
  // that its colons stay apart from the one before the port. With no header, or with UNKNOWN, the
  // TCP peer is used instead.
  const Row rows[] = {
      {"IPv4 header", "PROXY TCP4 203.0.113.7 100.64.0.1 51234 443\r\nGET / HTTP/1.1\r\n", "203.0.113.7:51234"},
      {"IPv6 header", "PROXY TCP6 2001:db8::1 fd7a:115c:a1e0::1 40000 443\r\nGET / HTTP/1.1\r\n", "[2001:db8::1]:40000"},
      {"no header", "GET / HTTP/1.1\r\n", ""},
      {"UNKNOWN", "PROXY UNKNOWN\r\nGET / HTTP/1.1\r\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A malformed header first: that connection is dropped and the next one is taken.
    int bad = connect_to(port, "PROXY TCP4 not-an-address 1.2.3.4 1 2\r\n");
    // This connection queues behind the malformed one, so a single accept() has to pass over the
    // first to return it.
    int fd = connect_to(port, r.first);
    ASSERT_GE(fd, 0);
    auto c = (*ln)->accept();
    ASSERT_TRUE(c) << c.error().message();
    // The peer's port is picked by the system, so only the address is compared.
    if (r.remote.empty()) EXPECT_TRUE(c->remote.starts_with("127.0.0.1:")) << c->remote;
    else EXPECT_EQ(c->remote, r.remote);
    char buf[64] = {};
    // "GET / HTTP/1.1" is exactly 14 bytes. A leftover line end of the header, or a lost first
    // byte of the request, would shift the text and fail the comparison.
    ssize_t n = ::read(c->fd, buf, 14);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "GET / HTTP/1.1");  // the header is taken off, nothing more
    ::close(c->fd);
    ::close(fd);
    ::close(bad);
  }
  (*ln)->close();
  // Once closed, accept() returns a failure instead of waiting for a connection.
  EXPECT_FALSE((*ln)->accept());
}

}  // namespace
}  // namespace tunnel
