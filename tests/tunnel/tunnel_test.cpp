// kvt-tunnel as the engine runs it, against the stand-in daemon on a clock 20 times fast: the
// reports of a whole sign-in, the stdin commands, the lock, the exit statuses with the lines
// before them, the cleaned environment and the folder's mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "tunnel/program.h"

namespace {

namespace fs = std::filesystem;
using tunnel::testing::Tunnel;
using namespace std::chrono_literals;

const std::string RUNNING =
    R"({"BackendState":"Running","Self":{"DNSName":"TrelVane.tail0000.ts.net.","UserID":7},"User":{"7":{"LoginName":"ana@example.com"}}})";
const std::string WHO = R"("user":"ana@example.com","host":"trelvane.tail0000.ts.net")";

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kvt-tunnel-prog-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    state_ = root_ / "state";
    script("{}");
  }
  void TearDown() override { fs::remove_all(root_); }

  void script(std::string_view json) {
    kvt::testing::write_file(root_ / "script.tmp", json);
    fs::rename(root_ / "script.tmp", root_ / "script.json");  // the daemon never reads half a file
  }
  std::map<std::string, std::optional<std::string>> env(std::string scale = "0.05") {
    return {{"KVT_TAILSCALED", std::getenv("KVT_FAKE_TAILSCALED")},
            {"KVT_FAKE_TAILSCALED_SCRIPT", (root_ / "script.json").string()},
            {"KVT_FAKE_TAILSCALED_LOG", (root_ / "requests.log").string()},
            {"KVT_TUNNEL_TIME_SCALE", scale}};
  }
  // The probe stays off here: it would ask public DNS. funnel_test runs it against local fakes.
  std::vector<std::string> args() {
    return {"--dir", state_.string(), "--hostname", "trelvane", "--target", "127.0.0.1:9", "--probe=false"};
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    if (!fs::exists(root_ / "requests.log")) return out;
    std::string text = kvt::testing::read_file(root_ / "requests.log");
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  size_t count(std::string_view request) {
    auto r = requests();
    return std::count(r.begin(), r.end(), request);
  }
  pid_t daemon_pid() {
    for (const auto& r : requests())
      if (r.starts_with("start ")) return std::atoi(r.c_str() + 6);
    return -1;
  }
  // Waits until `ok` holds, for up to 20 s.
  template <class F>
  bool eventually(F ok) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (ok()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return ok();
  }
  std::string log() { return fs::exists(state_ / "tunnel.log") ? kvt::testing::read_file(state_ / "tunnel.log") : ""; }

  fs::path root_, state_;
};

TEST_F(TunnelTest, SignsInReportingEachStepThenLogsOut) {
  script(R"({"status":[{"BackendState":"NeedsLogin"},{"BackendState":"NeedsLogin","AuthURL":"https://login.example/a"},
             {"BackendState":"NeedsMachineAuth"},)" + RUNNING + R"(],
             "feature":[{"Complete":false,"Text":" Allow Funnel ","URL":"https://login.example/f"},{"Complete":true}]})");
  Tunnel t(args(), env());
  std::vector<std::string> want{
      R"({"state":"starting"})",
      R"({"state":"login","url":"https://login.example/a"})",
      R"({"state":"blocked","message":"An admin of this tailnet has to approve the trelvane machine in Tailscale's admin console."})",
      R"({"state":"approve","url":"https://login.example/f",)" + WHO + R"(,"message":"Allow Funnel"})",
      R"({"state":"certifying",)" + WHO + "}",
      R"({"state":"ready",)" + WHO + "}",
  };
  EXPECT_EQ(t.until(want.back()), want);
  // The status without a link asked for a login once, at once.
  EXPECT_EQ(count("POST /localapi/v0/login-interactive "), 1u);
  t.say("login\n");
  EXPECT_TRUE(eventually([&] { return count("POST /localapi/v0/login-interactive ") == 2; }));

  // A second program on the same folder gives up; the first goes on.
  {
    Tunnel second(args(), env());
    EXPECT_EQ(second.line(), R"({"state":"error","message":"another Trelvane on this computer is using its Tailscale sign-in"})");
    EXPECT_EQ(second.wait(), 2);
  }
  EXPECT_EQ(t.wait(50ms), std::nullopt);

  pid_t daemon = daemon_pid();
  t.say("logout\n");
  EXPECT_EQ(t.line(), R"({"state":"signed_out"})");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.rest_of_output(), "");
  EXPECT_EQ(count("POST /localapi/v0/logout "), 1u);
  EXPECT_NE(::kill(daemon, 0), 0);  // the daemon was stopped
  EXPECT_EQ(log().find("exiting"), std::string::npos);
  EXPECT_NE(log().find(" fake tailscaled listening on <link> and more\n"), std::string::npos);
}

TEST_F(TunnelTest, ALostSignInOrANewNameEndsWithStatus3) {
  struct Row {
    const char* name;
    std::string later;
    std::string why;
  };
  const Row rows[] = {
      {"signed out", R"({"BackendState":"NeedsLogin","AuthURL":"https://login.example/b"})", "Tailscale signed this computer out"},
      {"a change of capitals alone",
       R"({"BackendState":"Running","Self":{"DNSName":"TRELVANE.tail0000.ts.net","UserID":7}})",
       ""},
      {"renamed", R"({"BackendState":"Running","Self":{"DNSName":"trelvane-1.tail0000.ts.net.","UserID":7}})", "the address changed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(state_);
    script(R"({"status":[)" + RUNNING + "]}");
    Tunnel t(args(), env());
    t.until(R"({"state":"ready",)" + WHO + "}");
    script(R"({"status":[)" + r.later + "]}");
    if (r.why.empty()) {
      // Watched every 5 s (250 ms here): a second of watching without an end.
      EXPECT_EQ(t.wait(1000ms), std::nullopt);
      t.close_input();
      EXPECT_EQ(t.wait(), 0);
      continue;
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t.wait(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(t.rest_of_output(), "");  // no report before status 3
    EXPECT_NE(log().find(" exiting: " + r.why + "\n"), std::string::npos) << log();
  }
}

TEST_F(TunnelTest, StandardInput) {
  struct Row {
    const char* name;
    std::string input;
    bool close_after;      // then end the input
    bool signed_out;       // "logout" was taken
  };
  std::string pad(65536 - 7, ' ');  // with "logout" and the line feed: 64 KiB
  const Row rows[] = {
      {"quit with blanks", " quit \n", false, false},
      {"other capitals are ignored", "QUIT\nQuit\nlogout please\n", true, false},
      {"carriage return", "logout\r\n", false, true},
      {"a line of 64 KiB", pad + "logout\n", false, true},
      {"a line of 64 KiB + 1", " " + pad + "logout\n", false, false},
      {"end of input", "", true, false},
      {"a last line without a line feed", "logout", true, true},
  };
  script(R"({"status":[{"BackendState":"NeedsLogin","AuthURL":"https://login.example/a"}]})");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(state_);
    fs::remove(root_ / "requests.log");
    Tunnel t(args(), env());
    t.until(R"({"state":"login","url":"https://login.example/a"})");
    std::thread writer([&] { t.say(r.input); });
    writer.join();
    if (r.close_after) {
      EXPECT_EQ(t.wait(300ms), std::nullopt);  // still running after the ignored lines
      t.close_input();
    }
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.rest_of_output(), r.signed_out ? "{\"state\":\"signed_out\"}\n" : "");
    EXPECT_EQ(count("POST /localapi/v0/logout "), r.signed_out ? 1u : 0u);
    EXPECT_EQ(log().find("exiting"), std::string::npos);
  }
}

TEST_F(TunnelTest, ExitStatuses) {
  fs::create_directories(root_);
  kvt::testing::write_file(root_ / "file", "x");
  fs::path slow = root_ / "slow-daemon";
  kvt::testing::write_file(slow, "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(slow, fs::perms::owner_all);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string input;
    int status;
    std::string out;
    std::string err;  // a part of standard error
  };
  auto e = env();
  auto missing = env();
  missing["KVT_TAILSCALED"] = "kvt-no-such-tailscaled";
  auto slow_env = env("0.05");
  slow_env["KVT_TAILSCALED"] = slow.string();
  const Row rows[] = {
      {"help", {"-h"}, e, "", 0, "", "Usage of kvt-tunnel:"},
      {"help, two dashes", {"--help", "--nonsense"}, e, "", 0, "", "-probe\n"},
      {"an unknown option", {"--dir", state_.string(), "--port", "1"}, e, "", 2, "",
       "flag provided but not defined: -port\nUsage of kvt-tunnel:"},
      {"a missing value", {"--dir"}, e, "", 2, "", "flag needs an argument: -dir\n"},
      {"no --dir", {"--hostname", "x"}, e, "", 1, "", "[tunnel] --dir is required\n"},
      {"--probe false ends the options before --dir", {"--probe", "false", "--dir", state_.string()}, e, "", 1, "",
       "[tunnel] --dir is required\n"},
      {"a folder that cannot be made", {"--dir", (root_ / "file" / "state").string()}, e, "", 1,
       "{\"state\":\"error\",\"message\":\"can't make " + (root_ / "file" / "state").string() + ": Not a directory\"}\n",
       "[tunnel] can't make "},
      // Final: no restart can bring a daemon, so the engine does not start the tunnel again.
      {"a daemon that is not there", args(), missing, "", 2,
       "{\"state\":\"error\",\"message\":\"can't start Tailscale: kvt-no-such-tailscaled: not "
       "found on PATH\"}\n",
       "[tunnel] can't start Tailscale: kvt-no-such-tailscaled: not found on PATH\n"},
      // The node never starts: "logout" sends nothing and still signs out.
      {"logout when the node cannot start", args(), slow_env, "logout\n", 0,
       "{\"state\":\"starting\"}\n{\"state\":\"signed_out\"}\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(state_);
    Tunnel t(r.args, r.env);
    if (!r.input.empty()) t.say(r.input);
    EXPECT_EQ(t.wait(), r.status);
    EXPECT_EQ(t.rest_of_output(), r.out);
    std::string err = t.errors();
    if (r.err.empty()) EXPECT_EQ(err, "");
    else EXPECT_NE(err.find(r.err), std::string::npos) << err;
    EXPECT_EQ(log().find("exiting"), std::string::npos);  // only statuses 3 and 4 log a reason
  }
}

// "quit" or the end of input while the daemon hangs at start-up (it never opens its socket and
// ignores SIGTERM) ends the program promptly, and the daemon with it.
TEST_F(TunnelTest, QuitDuringStartUpStopsTheDaemon) {
  fs::path hung = root_ / "hung-daemon";
  kvt::testing::write_file(hung, "#!/bin/sh\necho $$ > '" + (root_ / "daemon.pid").string() + "'\ntrap '' TERM\nexec sleep 60\n");
  fs::permissions(hung, fs::perms::owner_all);
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "end of input");
    fs::remove_all(state_);
    fs::remove(root_ / "daemon.pid");
    auto e = env("1");  // real time: the daemon would be waited for 30 s
    e["KVT_TAILSCALED"] = hung.string();
    Tunnel t(args(), e);
    EXPECT_EQ(t.line(), R"({"state":"starting"})");
    // The shell creates the file before it writes the number: wait for the whole line (an empty
    // file read as pid 0 would ask after this very process group).
    ASSERT_TRUE(eventually([&] {
      return fs::exists(root_ / "daemon.pid") && kvt::testing::read_file(root_ / "daemon.pid").ends_with('\n');
    }));
    const pid_t daemon = std::atoi(kvt::testing::read_file(root_ / "daemon.pid").c_str());
    ASSERT_GT(daemon, 0);
    if (quit) t.say("quit\n");
    else t.close_input();
    EXPECT_EQ(t.wait(1500ms), 0) << "ends at once, not after the daemon's 30 s";
    EXPECT_NE(::kill(daemon, 0), 0) << "the daemon is stopped and reaped";
  }
}

// Killed outright, as the engine kills a program that does not end, the tunnel takes its
// daemon with it.
TEST_F(TunnelTest, AKilledTunnelTakesItsDaemon) {
  script(R"({"status":[{"BackendState":"NeedsLogin","AuthURL":"https://login.example/a"}]})");
  Tunnel t(args(), env());
  t.until(R"({"state":"login","url":"https://login.example/a"})");
  const pid_t daemon = daemon_pid();
  ASSERT_GT(daemon, 0);
  t.kill();
  auto gone = [&] {
    std::ifstream in("/proc/" + std::to_string(daemon) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reparented to an init that may not reap: a zombie counts as gone.
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  EXPECT_TRUE(eventually(gone));
}

// A daemon that answers its status with garbage: an error report and a line, once, instead of
// "starting" for ever.
TEST_F(TunnelTest, AGarbledStatusIsReported) {
  script(R"({"status":["<html>not json</html>"]})");
  Tunnel t(args(), env());
  EXPECT_EQ(t.line(), R"({"state":"starting"})");
  std::string l = t.line();
  EXPECT_TRUE(l.starts_with(R"({"state":"error","message":"can't read Tailscale's status: )")) << l;
  EXPECT_EQ(t.line(500ms), "") << "told once";
  script(R"({"status":[{"BackendState":"NeedsLogin","AuthURL":"https://login.example/b"}]})");
  EXPECT_EQ(t.line(), R"({"state":"login","url":"https://login.example/b"})");
  t.say("quit\n");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_NE(t.errors().find("[tunnel] can't read Tailscale's status: "), std::string::npos);
}

TEST_F(TunnelTest, CleansTheDaemonsEnvironmentAndKeepsTheFolderPrivate) {
  fs::create_directories(state_);
  fs::permissions(state_, fs::perms::all);  // 0777 before the start
  auto e = env();
  for (const char* k : {"TS_AUTHKEY", "TS_AUTH_KEY", "TSNET_FORCE_LOGIN", "TS_CLIENT_SECRET"}) e[k] = "leak";
  e["TS_NO_LOGS_NO_SUPPORT"] = "0";
  script(R"({"status":[{"BackendState":"NeedsLogin","AuthURL":"https://login.example/a"}]})");
  Tunnel t(args(), e);
  t.until(R"({"state":"login","url":"https://login.example/a"})");
  std::string environ_text = kvt::testing::read_file("/proc/" + std::to_string(daemon_pid()) + "/environ");
  std::vector<std::string> vars;
  for (size_t at = 0, z; (z = environ_text.find('\0', at)) != std::string::npos; at = z + 1)
    vars.push_back(environ_text.substr(at, z - at));
  for (const auto& v : vars) EXPECT_FALSE(v.starts_with("TS_") && v != "TS_NO_LOGS_NO_SUPPORT=1") << v;
  EXPECT_NE(std::find(vars.begin(), vars.end(), "TS_NO_LOGS_NO_SUPPORT=1"), vars.end());
  struct stat st{};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  t.close_input();
  EXPECT_EQ(t.wait(), 0);
  // Folders it makes, parents included, are private from the start.
  fs::path nested = root_ / "new" / "deeper";
  Tunnel n({"--dir", nested.string()}, env());
  n.until(R"({"state":"login","url":"https://login.example/a"})");
  for (const fs::path& p : {root_ / "new", nested}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  n.close_input();
  EXPECT_EQ(n.wait(), 0);
}

// A tunnel that is still closing its node holds the lock for a while: the next one waits up to
// 10 s for it (1 s here) before it gives up with status 2.
TEST_F(TunnelTest, WaitsForALockThatIsLetGoSoon) {
  script(R"({"status":[{"BackendState":"NeedsLogin","AuthURL":"https://login.example/a"}]})");
  for (bool soon : {true, false}) {
    SCOPED_TRACE(soon ? "let go after 3 s" : "held past 10 s");
    fs::remove_all(state_);
    fs::create_directories(state_);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      int fd = ::open((state_ / "kvt-tunnel.lock").c_str(), O_RDWR | O_CREAT, 0600);
      ::flock(fd, LOCK_EX);
      (void)!::write(ready[1], "x", 1);
      char c;
      (void)!::read(go[0], &c, 1);  // holds the lock until told
      ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    auto t0 = std::chrono::steady_clock::now();
    Tunnel t(args(), env("0.1"));
    if (soon) {
      std::this_thread::sleep_for(300ms);  // 3 s on the tunnel's clock
      (void)!::write(go[1], "x", 1);
      EXPECT_EQ(t.line(), R"({"state":"starting"})");
      t.close_input();
      EXPECT_EQ(t.wait(), 0);
    } else {
      EXPECT_EQ(t.line(), R"({"state":"error","message":"another Trelvane on this computer is using its Tailscale sign-in"})");
      EXPECT_EQ(t.wait(), 2);
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 950ms);  // it tried for the whole 10 s
      (void)!::write(go[1], "x", 1);
    }
    ::waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
}

// With the parent gone, a report that cannot be written ends the program in order, daemon
// stopped, rather than killing it with SIGPIPE.
TEST_F(TunnelTest, AClosedOutputEndsInOrder) {
  script(R"({"status":[{"BackendState":"NeedsLogin","AuthURL":"https://login.example/a"}]})");
  Tunnel t(args(), env());
  t.until(R"({"state":"login","url":"https://login.example/a"})");
  pid_t daemon = daemon_pid();
  t.close_output();
  script(R"({"status":[{"BackendState":"NeedsLogin","AuthURL":"https://login.example/b"}]})");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_NE(::kill(daemon, 0), 0);
}

}  // namespace
