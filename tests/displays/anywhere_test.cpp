// The tunnel controller against kvt-fake-tunnel (KVT_FAKE_TUNNEL), a scripted program that
// speaks kvt-tunnel's line protocol and logs its argv, environment and input: report lines,
// the links it opens and when, exit statuses and back-offs on a fake clock, stopping and
// signing out with their bounds, the status object, and the state folder's removal. The link
// checks and the opener program are tested on their own.
#include "displays/anywhere.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::anywhere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvt::testing::read_file;
using kvt::testing::TempDir;
using kvt::testing::write_file;

// Ends in a slash on purpose: without it, a longer host name that merely begins with the same text
// would pass as a sign-in link.
const std::string LOGIN = "https://login.tailscale.com/";
constexpr uint16_t PORT = 7272;

// The opener program's recorder: a folder made before main, so the environment is set while
// the process has no other thread.
struct Env {
  fs::path dir;
  Env() {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kvt-anywhere-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The script appends its first argument as one line, so the file shows how often it was called
    // and with exactly what.
    write_file(dir / "opener", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
    fs::permissions(dir / "opener", fs::perms::owner_all);
    const char* fake = std::getenv("KVT_FAKE_TUNNEL");
    // Without the variable, the settings that name the tunnel programs are left as they are.
    if (fake) {
      ::setenv("KVT_TUNNEL", fake, 1);
      ::setenv("KVT_TAILSCALED", fake, 1);
    }
    ::setenv("KVT_OPENER", (dir / "opener").c_str(), 1);
    ::unsetenv("KVT_TAILSCALE_HOSTNAME");
    ::unsetenv("KVT_TAILSCALE_LOGIN_URL");
    // Secrets the child must never see, and a mark that it must.
    ::setenv("TS_AUTHKEY", "tskey-auth-secret", 1);
    ::setenv("TS_AUTH_KEY", "tskey-auth-secret", 1);
    ::setenv("TSNET_FORCE_LOGIN", "1", 1);
    ::setenv("TS_CLIENT_SECRET", "tskey-client-secret", 1);
    ::setenv("KVT_ANYWHERE_TEST_MARK", "kept", 1);
  }
  ~Env() {
    // The error-code form doesn't throw for a folder that can't be removed; an exception leaving a
    // destructor at program exit would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
// Built as a global, so the folder and the variables exist before the first test runs and go away
// after the last.
Env env;

// Waits that a restart would take, summed; `hold` keeps every sleeper waiting until released.
class FakeClock final : public Clock {
 public:
  void sleep(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    // The wait is added to the sum before the thread may block, so a test that finds a sleeper can
    // already read its delay. No real time passes unless the clock is held.
    total_ += d;
    ++sleepers_;
    cv_.notify_all();
    // Returns at once when the clock isn't held. Otherwise the controller stays inside its
    // back-off, and a test can look at what it reports in the meantime.
    cv_.wait(lock, [&] { return !hold_; });
    --sleepers_;
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    // Wakes the held sleepers, which look at the flag again; without this, a release would go
    // unnoticed.
    cv_.notify_all();
  }
  bool wait_sleeper(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    // Gives false when nobody starts to wait within the limit, so the calling test fails instead
    // of hanging.
    return cv_.wait_for(lock, limit, [&] { return sleepers_ > 0; });
  }
  std::chrono::milliseconds total() {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds total_{0};
  int sleepers_ = 0;
  bool hold_ = false;
};

// One controller on a state folder of its own, every change recorded with the clock's total.
struct Rig {
  // Declared first and so destroyed last: the controller and the scripts live in this folder.
  TempDir tmp;
  fs::path dir = tmp / "tailscale";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::condition_variable cv;
  // A complete history rather than the latest report, so a state that lasted only a moment can
  // still be found afterwards.
  std::vector<std::pair<std::chrono::milliseconds, Report>> changes;  // guarded by mu
  std::vector<std::string> opened;                                   // guarded by mu
  std::shared_ptr<Anywhere> a;

  explicit Rig(bool own = true) {
    // The folder has to exist before the first start because the tests put their scripts into it.
    fs::create_directories(dir);
    // Replaces the browser: the link is only noted down, and true tells the controller that it was
    // opened. The callbacks hold this rig's address, so a rig must stay where it was made.
    a = Anywhere::make(dir, own, {clock, [this](const std::string& link) {
                                    std::lock_guard lock(mu);
                                    opened.push_back(link);
                                    return true;
                                  }});
    a->set_on_change([this] {
      // The report is fetched before the rig's lock is taken, so the rig never holds its lock
      // while calling into the controller.
      Report r = a->report();
      std::lock_guard lock(mu);
      changes.emplace_back(clock->total(), std::move(r));
      cv.notify_all();
    });
  }
  ~Rig() {
    // Released first, since a restart still held in its back-off could keep stop from finishing.
    // Stopping here also ends the callbacks while the members they use still exist.
    clock->hold(false);
    a->stop();
  }
  void script(int run, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // Run n reads script.n. Number 0 writes the plain "script", which the tests use when one
    // script is to serve whichever run comes.
    write_file(dir / (run ? "script." + std::to_string(run) : std::string("script")), text);
  }
  // Waits (at most 20 s) until some recorded change satisfies `pred`.
  bool until(const std::function<bool(const Report&)>& pred) {
    // Looks through the whole history, so a change from before the call counts too. The predicate
    // runs with the lock held and must not call links(), count() or waits(), which take the same
    // lock; runs() only reads the log file and is fine.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] {
      for (const auto& [t, r] : changes)
        if (pred(r)) return true;
      return false;
    });
  }
  size_t count(const std::function<bool(const Report&)>& pred) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [t, r] : changes) n += pred(r);
    return n;
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mu);
    return opened;
  }
  // No log file means that no program has started yet, which reads as zero runs.
  std::string log() { return fs::exists(dir / "fake.log") ? read_file(dir / "fake.log") : ""; }
  // The log lines of run n that begin with `what` ("arg ", "env ", "stdin ").
  std::vector<std::string> of_run(int n, const std::string& what) {
    std::istringstream in(log());
    std::vector<std::string> out;
    std::string line;
    int run = 0;
    while (std::getline(in, line)) {
      // A line such as "run 2 pid 41" opens a section, and the lines after it belong to run 2
      // until the next such line. The prefix is cut off the results, so "arg --dir" comes back as
      // "--dir".
      if (line.starts_with("run ")) run = std::atoi(line.c_str() + 4);
      else if (run == n && line.starts_with(what)) out.push_back(line.substr(what.size()));
    }
    return out;
  }
  int runs() {
    std::istringstream in(log());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.starts_with("run ");
    return n;
  }
  // The pid of run n, from its first log line.
  pid_t pid_of(int n) {
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      int run = 0, pid = 0;
      // Both numbers have to be read before the line counts. The result is -1 when the run isn't
      // in the log, which callers must rule out before sending a real signal.
      if (std::sscanf(line.c_str(), "run %d pid %d", &run, &pid) == 2 && run == n) return pid;
    }
    return -1;
  }
  // Waits (at most 20 s) until the changes show `n` waits: a run is in the fake program's log
  // before its report reaches the change list.
  void until_waits(size_t n) {
    // Gives up silently after the limit; the comparison that follows in the test then shows which
    // waits are missing.
    for (int i = 0; i < 2000 && waits().size() < n; ++i) std::this_thread::sleep_for(10ms);
  }
  // The distinct clock totals seen at changes, as the waits between them.
  std::vector<int64_t> waits() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    std::chrono::milliseconds last{0};
    for (const auto& [t, r] : changes)
      if (t != last) {
        // Changes at the same total belong to one wait. Totals of 0, 2000, 2000 and 6000 ms give 2
        // and 4, in whole seconds. Two waits with no change recorded between them would appear as
        // a single sum.
        out.push_back((t - last).count() / 1000);
        last = t;
      }
    return out;
  }
};

auto state_is(const std::string& s) {
  // The text is captured by value, because the returned predicate outlives the argument.
  return [s](const Report& r) { return r.state == s; };
}

// The script command for a complete report line, in contrast to "print", which a test below uses
// for a last line without its line feed.
std::string say(const std::string& json) { return "say " + json; }

std::string dumps(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

// Waits up to 20 s for a file to hold at least `lines` lines.
std::vector<std::string> wait_lines(const fs::path& p, size_t lines) {
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) {
    // The file is read from the start on each round, so a line caught half written is replaced by
    // its full text next time. When time runs out, what was found is returned and the caller's
    // comparison fails.
    out.clear();
    std::ifstream in(p);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    if (out.size() >= lines) break;
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

TEST(ParseReport, KeepsWhatTheLineSaysAndSkipsTheRest) {
  struct Row {
    const char* name;
    std::string line;
    // Empty when the line is to be skipped altogether; otherwise the report expected from it, with
    // the fields not named left absent.
    std::optional<Report> want;
  };
  // A missing, empty or non-text state discards the line, while a bad value in another field loses
  // only that field. A host is put in lower case and loses its closing dots before it is judged,
  // so "..." ends up absent, and a label may have 63 characters but not 64.
  const Row rows[] = {
      {"state only", R"({"state":"starting"})", Report{"starting"}},
      {"blanks around", "  {\"state\":\"ready\"}\r", Report{"ready"}},
      {"every key",
       R"({"state":"ready","url":"u","user":"ana@example.com","host":"TrelVane.Tail0000.ts.net..","message":"m","reachable":true})",
       Report{"ready", "u", "ana@example.com", "trelvane.tail0000.ts.net", "m", true}},
      {"empty texts are absent", R"({"state":"login","url":"","user":"","host":"","message":""})", Report{"login"}},
      {"a host of dots is absent", R"({"state":"ready","host":"..."})", Report{"ready"}},
      // The host becomes the public address and is saved: only a DNS name is taken.
      {"a host that climbs", R"({"state":"ready","host":"a/../../b","user":"u"})", Report{"ready", {}, "u"}},
      {"a host with a line break", R"({"state":"ready","host":"a.ts.net\r\nX: 1"})", Report{"ready"}},
      {"a host with a blank", R"({"state":"ready","host":"a b.ts.net"})", Report{"ready"}},
      {"an empty label", R"({"state":"ready","host":"a..ts.net"})", Report{"ready"}},
      {"a label of 64", std::string(R"({"state":"ready","host":")") + std::string(64, 'a') + R"(.ts.net"})", Report{"ready"}},
      {"a label of 63", std::string(R"({"state":"ready","host":")") + std::string(63, 'a') + R"(.ts.net"})",
       Report{"ready", {}, {}, std::string(63, 'a') + ".ts.net"}},
      {"a user with a line break", R"({"state":"ready","user":"ana\nX","host":"h.ts.net"})",
       Report{"ready", {}, {}, "h.ts.net"}},
      {"reachable only when JSON true", R"({"state":"ready","reachable":"true"})", Report{"ready"}},
      {"texts of other types are absent", R"({"state":"login","url":5,"user":null})", Report{"login"}},
      {"no state", R"({"url":"x"})", std::nullopt},
      {"an empty state", R"({"state":""})", std::nullopt},
      {"a state that is no text", R"({"state":3})", std::nullopt},
      {"an array", R"(["state"])", std::nullopt},
      {"not JSON", "[tunnel] starting", std::nullopt},
      {"an empty line", "", std::nullopt},
      {"something after the object", R"({"state":"ready"} x)", std::nullopt},
  };
  // Whole reports are compared, so a field that should have been dropped but was kept fails the
  // row as well.
  for (const auto& r : rows) EXPECT_EQ(parse_report(r.line), r.want) << r.name;
}

TEST(CommandLine, HostNameProbeAndDelays) {
  struct Name {
    const char* value;
    const char* want;
  };
  // A null value stands for an unset variable. An unsuitable name isn't repaired but replaced as a
  // whole: "pit wall" becomes "trelvane" and not "pitwall". Letters, digits and hyphens are kept,
  // with their case.
  const Name names[] = {{nullptr, "trelvane"},       {"", "trelvane"},          {"pit-wall-2", "pit-wall-2"},
                        {"PitWall", "PitWall"},      {"pit wall", "trelvane"},  {"pit.wall", "trelvane"},
                        {"pit_wall", "trelvane"},    {" ", "trelvane"},         {"caf\xc3\xa9", "trelvane"}};
  for (const auto& n : names) EXPECT_EQ(hostname_of(n.value), n.want) << (n.value ? n.value : "(unset)");

  const std::vector<std::string> base{"--dir", "/s/ts", "--hostname", "h", "--target", "127.0.0.1:7272"};
  // The last argument counts the rounds in a row without an answer. Up to two leave the probe on,
  // which is the program's default, so no flag is passed.
  for (uint32_t r : {0u, 1u, 2u}) EXPECT_EQ(arguments("/s/ts", "h", 7272, r), base) << r;
  // From the third unanswered round on the probe is switched off, and larger counts change nothing
  // more.
  for (uint32_t r : {3u, 4u, 100u}) {
    auto want = base;
    want.push_back("--probe=false");
    EXPECT_EQ(arguments("/s/ts", "h", 7272, r), want) << r;
  }

  // r = 0 and 1 give 1 s, then 2, 4, 8, 16, and 30 from r = 6.
  const int64_t unreachable[] = {1, 1, 2, 4, 8, 16, 30, 30, 30};
  for (uint32_t r = 0; r < std::size(unreachable); ++r) EXPECT_EQ(unreachable_delay(r).count(), unreachable[r]) << r;
  // The largest count must still give the cap; doubling carried out that many times would
  // overflow.
  EXPECT_EQ(unreachable_delay(UINT32_MAX).count(), 30);
  // f = 1.. gives 2, 4, 8, 16, 32, then 60.
  const int64_t failures[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (uint32_t f = 0; f < std::size(failures); ++f) EXPECT_EQ(failure_delay(f).count(), failures[f]) << f;
  EXPECT_EQ(failure_delay(UINT32_MAX).count(), 60);
}

TEST(Links, OnlyTailscaleLoginLinksWithoutSpacesControlsOrQuotes) {
  EXPECT_EQ(LOGIN.size(), 28u);
  // The built-in prefix applies because the variable that could replace it was cleared before the
  // tests began.
  EXPECT_EQ(login_prefix(), LOGIN);
  struct Row {
    const char* name;
    std::string link;
    bool ok;
  };
  // Escapes are split from the "1" that follows, as in "\xa0" "1", because a hex escape would
  // otherwise swallow the digit. The row with a NUL gives its length of 3, or the text would end
  // at the first character.
  const Row rows[] = {
      {"a sign-in link", LOGIN + "a/1f2e3d", true},
      {"the prefix alone", LOGIN, true},
      {"no closing slash", "https://login.tailscale.com", false},
      {"another host behind the prefix's name", "https://login.tailscale.com.evil.net/a/1", false},
      {"plain http", "http://login.tailscale.com/a/1", false},
      {"a user part", "https://x@login.tailscale.com/a/1", false},
      {"a space", LOGIN + "a/1 --new-window", false},
      {"a tab", LOGIN + "a\t1", false},
      {"a line feed", LOGIN + "a\n1", false},
      {"no-break space U+00A0", LOGIN + "a\xc2\xa0" "1", false},
      {"em space U+2003", LOGIN + "a\xe2\x80\x83" "1", false},
      {"ideographic space U+3000", LOGIN + "a\xe3\x80\x80" "1", false},
      {"line separator U+2028", LOGIN + "a\xe2\x80\xa8" "1", false},
      {"NUL", LOGIN + std::string("a\0" "1", 3), false},
      {"control 31", LOGIN + "a\x1f" "1", false},
      {"DEL 127", LOGIN + "a\x7f" "1", false},
      {"C1 control U+0080", LOGIN + "a\xc2\x80" "1", false},
      {"C1 control U+009F", LOGIN + "a\xc2\x9f" "1", false},
      {"U+00A1 is neither", LOGIN + "a\xc2\xa1" "1", true},
      {"a double quote", LOGIN + "a\"1", false},
      {"a single quote and shell signs are only text", LOGIN + "a'$(x);|&", true},
      {"not UTF-8", LOGIN + "a\xff" "1", false},
  };
  // The prefix is passed in, so these rows test the rule itself, independent of the environment.
  for (const auto& r : rows) EXPECT_EQ(link_ok(r.link, LOGIN), r.ok) << r.name;
  EXPECT_FALSE(link_ok(LOGIN + "a", "")) << "an empty prefix lets nothing through";
  EXPECT_TRUE(link_ok("https://example.test/a", "https://example.test/")) << "the prefix is a setting";
}

TEST(Links, TheOpenerGetsTheLinkAsItsOnlyArgumentWithoutAShell) {
  // Written by the recorder script. Only this test reads it, since the controller tests note their
  // links in memory.
  const fs::path opened = env.dir / "opened";
  const fs::path planted = env.dir / "planted";
  // Refused for its prefix, and the next one for its space and double quotes. Neither may start
  // the program.
  EXPECT_FALSE(open_in_browser("https://example.test/a"));
  EXPECT_FALSE(open_in_browser(LOGIN + "a \"b\""));
  // The quote and the semicolon would break out of a quoted shell command and create the planted
  // file. $IFS stands in for the blank, because a real space would already fail the link check.
  const std::string link = LOGIN + "a/x';touch$IFS'" + planted.string() + "';'";
  ASSERT_TRUE(open_in_browser(link));
  // Exactly one line: the link arrived unchanged as a single argument, and the two refused ones
  // left no trace.
  EXPECT_EQ(wait_lines(opened, 1), std::vector<std::string>{link});
  EXPECT_FALSE(fs::exists(planted));
}

TEST(Controller, SignInToReadyOpensEachAskedForLinkOnce) {
  Rig rig;
  // Each link is reported twice to show that repeating it doesn't open it again. At "wait login"
  // the program stops until that word arrives on its input, which open_current sends.
  rig.script(1, {say(R"({"state":"starting"})"), say(R"({"state":"login","url":")" + LOGIN + R"(a/1"})"),
                 say(R"({"state":"login","url":")" + LOGIN + R"(a/1"})"), "wait login",
                 say(R"({"state":"login","url":")" + LOGIN + R"(a/2"})"),
                 say(R"({"state":"login","url":")" + LOGIN + R"(a/2"})"),
                 say(R"({"state":"certifying","user":"ana@example.com","host":"TrelVane.tail0000.ts.net."})"),
                 say(R"({"state":"ready","user":"ana@example.com","host":"trelvane.tail0000.ts.net"})"), "wait quit",
                 "exit 0"});
  EXPECT_EQ(rig.a->report().state, "off");
  ASSERT_TRUE(rig.a->start(PORT, true));
  auto login1 = [](const Report& r) { return r.state == "login" && r.url == LOGIN + "a/1"; };
  {
    std::unique_lock lock(rig.mu);
    // Waits for both reports of the first link; after only one, it would be too early to say that
    // the repeat opened nothing. The loop is written out because count() would take the lock held
    // here.
    ASSERT_TRUE(rig.cv.wait_for(lock, 20s, [&] {
      size_t n = 0;
      for (const auto& [t, r] : rig.changes) n += login1(r);
      return n >= 2;
    }));
  }
  EXPECT_EQ(rig.links(), std::vector<std::string>{LOGIN + "a/1"});
  // In "login" the program is asked for a fresh link, which is opened when it comes.
  EXPECT_TRUE(rig.a->open_current());
  // By the time "ready" arrives both reports of the second link have been handled, so the list of
  // opened links is final.
  ASSERT_TRUE(rig.until(state_is("ready")));
  EXPECT_EQ(rig.links(), (std::vector<std::string>{LOGIN + "a/1", LOGIN + "a/2"}));
  EXPECT_EQ(rig.of_run(1, "stdin "), std::vector<std::string>{"login"});
  EXPECT_EQ(rig.a->ready_host(), "trelvane.tail0000.ts.net");
  // The program's own user and host win over the saved ones passed in, and the address is built
  // from the host.
  EXPECT_EQ(dumps(rig.a->json(true, "old@example.com", "old.ts.net")),
            R"({"available":true,"on":true,"state":"ready","url":null,"user":"ana@example.com",)"
            R"("host":"trelvane.tail0000.ts.net","address":"https://trelvane.tail0000.ts.net/display","message":null})");

  // The host name is the default because its variable was cleared at start-up.
  EXPECT_EQ(rig.of_run(1, "arg "), (std::vector<std::string>{"--dir", rig.dir.string(), "--hostname", "trelvane",
                                                             "--target", "127.0.0.1:7272"}));
  // The environment of the running program, as the system shows it.
  std::ifstream in("/proc/" + std::to_string(rig.pid_of(1)) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::set<std::string> child_env;
  std::string item;
  // Entries in environ are separated by NUL bytes. At each one the collected text goes into the
  // set, and the exchange leaves the buffer empty for the next.
  for (char c : ss.str()) {
    if (c == '\0') child_env.insert(std::exchange(item, std::string()));
    else item += c;
  }
  // Shows that the environment was passed on and could be read. Without this, an empty result
  // would let the checks for the secrets pass for no reason.
  EXPECT_TRUE(child_env.contains("KVT_ANYWHERE_TEST_MARK=kept"));
  for (const auto& e : child_env) {
    std::string name = e.substr(0, e.find('='));
    EXPECT_TRUE(name != "TS_AUTHKEY" && name != "TS_AUTH_KEY" && name != "TSNET_FORCE_LOGIN" && name != "TS_CLIENT_SECRET")
        << e;
    // Looks at the values too, so a key handed on under some other variable name would be noticed.
    EXPECT_EQ(e.find("tskey-"), std::string::npos) << e;
  }

  rig.a->stop();
  // Stopping asks the program to quit through its input instead of killing it at once, and this
  // program obeys.
  EXPECT_EQ(rig.of_run(1, "stdin "), (std::vector<std::string>{"login", "quit"}));
  EXPECT_EQ(rig.a->ready_host(), std::nullopt);
  // After the stop the program's own report is gone, so user and host come from the saved values
  // and there is no address.
  EXPECT_EQ(dumps(rig.a->json(false, "old@example.com", "old.ts.net")),
            R"({"available":true,"on":false,"state":"off","url":null,"user":"old@example.com",)"
            R"("host":"old.ts.net","address":null,"message":null})");
  EXPECT_EQ(rig.runs(), 1);
}

TEST(Controller, RestartsArmNothingAndTheUserAsksAgain) {
  Rig rig;
  // The first run ends with status 3 right after its link, so the second run is a restart by the
  // controller and not something the user asked for.
  rig.script(1, {say(R"({"state":"login","url":")" + LOGIN + R"(a/1"})"), "exit 3"});
  rig.script(2, {say(R"({"state":"login","url":")" + LOGIN + R"(a/2"})"), "wait login",
                 say(R"({"state":"login","url":")" + LOGIN + R"(a/3"})"), "wait quit"});
  ASSERT_TRUE(rig.a->start(PORT, true));
  // The restarted program's link is reported, so an interface can show it, and yet no browser
  // opens by itself.
  ASSERT_TRUE(rig.until([](const Report& r) { return r.url == LOGIN + "a/2"; }));
  EXPECT_EQ(rig.links(), std::vector<std::string>{LOGIN + "a/1"}) << "a restarted program's link waits for the user";
  // The user turns remote access on again while the program runs: the links are armed and
  // the program is asked for a fresh one.
  ASSERT_TRUE(rig.a->start(PORT, true));
  ASSERT_TRUE(rig.until([](const Report& r) { return r.url == LOGIN + "a/3"; }));
  EXPECT_EQ(rig.links(), (std::vector<std::string>{LOGIN + "a/1", LOGIN + "a/3"}));
  // The second start found the program running and used it: run 1, its restart, and no third.
  EXPECT_EQ(rig.runs(), 2);
}

TEST(Controller, ApprovalLinkOpenedOnceAndAgainOnRequest) {
  Rig rig;
  const std::string approve =
      R"({"state":"approve","url":")" + LOGIN + R"(f/funnel","user":"ana@example.com","host":"trelvane.ts.net","message":"Allow Funnel"})";
  // The same approval is reported twice, and the program then stays until it is told to quit.
  rig.script(1, {say(approve), say(approve), "wait quit"});
  ASSERT_TRUE(rig.a->start(PORT, true));
  {
    std::unique_lock lock(rig.mu);
    // Two approval lines can't make three changes on their own; the count includes the one that
    // comes with starting. After it, both reports have been handled.
    ASSERT_TRUE(rig.cv.wait_for(lock, 20s, [&] { return rig.changes.size() >= 3; }));
  }
  EXPECT_EQ(rig.links(), std::vector<std::string>{LOGIN + "f/funnel"});
  // The host is known already, but the address stays null: it is given out only once the state is
  // "ready".
  EXPECT_EQ(dumps(rig.a->json(true, std::nullopt, std::nullopt)),
            R"({"available":true,"on":true,"state":"approve","url":")" + LOGIN +
                R"(f/funnel","user":"ana@example.com","host":"trelvane.ts.net","address":null,"message":"Allow Funnel"})");
  EXPECT_TRUE(rig.a->open_current());
  // For an approval the known link is opened again at once. Sign-in is different: there the
  // program is first asked for a fresh link.
  EXPECT_EQ(rig.links().size(), 2u);
}

TEST(Controller, ALinkThatFailsTheChecksNeverReachesTheOpener) {
  Rig rig;
  // A foreign host, then a blank with a flag behind it, then a good link. Each "wait login" holds
  // the next report back until the test asks, so every step can be checked by itself.
  rig.script(1, {say(R"({"state":"login","url":"https://login.tailscale.com.evil.test/a/1"})"), "wait login",
                 say(R"({"state":"login","url":")" + LOGIN + R"(a/2 --flag"})"), "wait login",
                 say(R"({"state":"login","url":")" + LOGIN + R"(a/3"})"), "wait quit"});
  ASSERT_TRUE(rig.a->start(PORT, true));
  // The refused link still appears in the report. Only the step to the browser is barred.
  ASSERT_TRUE(rig.until([](const Report& r) { return r.url && r.url->ends_with("a/1"); }));
  EXPECT_TRUE(rig.links().empty());
  // True means here that the program was asked for another link, not that one was opened.
  EXPECT_TRUE(rig.a->open_current());
  ASSERT_TRUE(rig.until([](const Report& r) { return r.url && r.url->ends_with("--flag"); }));
  EXPECT_TRUE(rig.links().empty());
  EXPECT_TRUE(rig.a->open_current());
  ASSERT_TRUE(rig.until([](const Report& r) { return r.url && r.url->ends_with("a/3"); }));
  // The third link arrives while the user's request still stands, so it opens without another
  // call. Neither earlier one ever reached the opener.
  EXPECT_EQ(rig.links(), std::vector<std::string>{LOGIN + "a/3"});
}

TEST(Controller, OpenCurrentOutsideLoginAndApproveOpensNothing) {
  Rig rig;
  EXPECT_FALSE(rig.a->open_current()) << "no program";
  // A program is running but its state has no link to act on, so the answer is false, just as it
  // is without a program.
  rig.script(1, {say(R"({"state":"certifying","user":"u","host":"h"})"), "wait quit"});
  ASSERT_TRUE(rig.a->start(PORT, false));
  ASSERT_TRUE(rig.until(state_is("certifying")));
  EXPECT_FALSE(rig.a->open_current());
  EXPECT_TRUE(rig.links().empty());
}

// How each ending is shown and whether (and when) the program starts again.
TEST(Controller, ExitStatusesAndTheirRestarts) {
  const std::string READY = say(R"({"state":"ready","user":"ana@example.com","host":"trelvane.ts.net"})");
  struct Row {
    const char* name;
    std::vector<std::string> run1;
    Report want;
    // Empty when the ending is final; otherwise the seconds of the first back-off.
    std::optional<int64_t> restart_s;
  };
  // Status 0 and 2 are final. Status 3 and 4 are lost connections and restart after 1 s, keeping
  // the known user and host. Other endings, a signal included, count as failures and restart after
  // 2 s. A message the program gave with its error is kept over the general one.
  const Row rows[] = {
      {"status 0", {READY, "exit 0"}, Report{"off"}, std::nullopt},
      {"status 0 after signing out", {say(R"({"state":"signed_out"})"), "exit 0"}, Report{"signed_out"}, std::nullopt},
      {"status 2 keeps the program's message",
       {say(R"({"state":"error","message":"another Trelvane on this computer is using its Tailscale sign-in"})"), "exit 2"},
       Report{"error", {}, {}, {}, "another Trelvane on this computer is using its Tailscale sign-in"},
       std::nullopt},
      {"status 3 reconnects with who and where",
       {READY, "exit 3"},
       Report{"starting", {}, "ana@example.com", "trelvane.ts.net", "Reconnecting"},
       1},
      {"a last line without its line feed",
       {"print " + std::string(R"({"state":"ready","user":"ana@example.com","host":"trelvane.ts.net"})"), "exit 3"},
       Report{"starting", {}, "ana@example.com", "trelvane.ts.net", "Reconnecting"},
       1},
      {"status 4 after an answer",
       {say(R"({"state":"ready","user":"ana@example.com","host":"trelvane.ts.net","reachable":true})"), "exit 4"},
       Report{"starting", {}, "ana@example.com", "trelvane.ts.net", "Reconnecting: the public address stopped answering"},
       1},
      {"status 1",
       {READY, "exit 1"},
       Report{"error", {}, "ana@example.com", "trelvane.ts.net", "Tailscale stopped: trying again"},
       2},
      {"a signal", {"signal 9"}, Report{"error", {}, {}, {}, "Tailscale stopped: trying again"}, 2},
      {"an error keeps its own message",
       {say(R"({"state":"error","message":"can't make /x: Permission denied"})"), "exit 1"},
       Report{"error", {}, {}, {}, "can't make /x: Permission denied"},
       2},
  };
  for (const auto& r : rows) {
    Rig rig;
    rig.script(1, r.run1);
    // Present in the final cases too, so a restart made by mistake would run and be counted.
    rig.script(2, {say(R"({"state":"starting"})"), "wait quit"});
    // Holds the back-off open. Otherwise the second run could replace the report before the test
    // has read it.
    rig.clock->hold(true);
    ASSERT_TRUE(rig.a->start(PORT, false)) << r.name;
    if (r.restart_s) {
      ASSERT_TRUE(rig.clock->wait_sleeper()) << r.name;
      EXPECT_EQ(rig.a->report(), r.want) << r.name;
      // A program that has ended no longer serves its address, even though the report still names
      // the host.
      EXPECT_EQ(rig.a->ready_host(), std::nullopt) << r.name;
      rig.clock->hold(false);
      // The predicate ignores the report and reads the log. It is looked at again with each
      // change, and the second run's own report brings one.
      ASSERT_TRUE(rig.until([&](const Report&) { return rig.runs() == 2; })) << r.name;
      // The missing message sets the new program's "starting" apart from the "starting" shown
      // while reconnecting.
      ASSERT_TRUE(rig.until([](const Report& x) { return x.state == "starting" && !x.message; })) << r.name;
      EXPECT_EQ(rig.clock->total().count(), *r.restart_s * 1000) << r.name;
    } else {
      // Searches the history and then compares the current report, so an ending that was shown and
      // afterwards replaced fails.
      ASSERT_TRUE(rig.until([&](const Report& x) { return x == r.want; })) << r.name;
      EXPECT_EQ(rig.a->report(), r.want) << r.name;
      // The ending was decided before it was told: no restart can follow now.
      EXPECT_EQ(rig.clock->total().count(), 0) << r.name;
      EXPECT_EQ(rig.runs(), 1) << r.name;
    }
  }
}

TEST(Controller, BackOffsCountUnexplainedEndingsUntilReady) {
  Rig rig;
  const std::string READY = say(R"({"state":"ready","user":"u","host":"h"})");
  // Seven failures in a row, enough to reach the cap and stay on it for one more.
  for (int run = 1; run <= 7; ++run) rig.script(run, {"exit 1"});
  // Reaching "ready" clears the count, so the failure after it is the first again.
  rig.script(8, {READY, "exit 1"});
  rig.script(9, {"exit 1"});
  rig.script(10, {say(R"({"state":"starting"})"), "wait quit"});
  ASSERT_TRUE(rig.a->start(PORT, false));
  ASSERT_TRUE(rig.until([&](const Report&) { return rig.runs() == 10; }));
  ASSERT_TRUE(rig.until([](const Report& r) { return r.state == "starting" && !r.message; }));
  rig.until_waits(9);
  // Runs 1 to 7 give 2, 4, 8, 16, 32, 60 and 60. Run 8 was ready before it failed and gives 2, and
  // run 9 gives 4. Ten runs have nine waits between them.
  EXPECT_EQ(rig.waits(), (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 2, 4}));
}

TEST(Controller, UnansweredRoundsSwitchTheProbeOffUntilAnAnswer) {
  Rig rig;
  for (int run = 1; run <= 3; ++run) rig.script(run, {"exit 4"});
  // Run 4 starts with the probe off after three unanswered rounds, but reports that it was
  // reached. That sets the count back to zero although the run also ends with status 4.
  rig.script(4, {say(R"({"state":"ready","host":"h","reachable":true})"), "exit 4"});
  for (int run = 5; run <= 11; ++run) rig.script(run, {"exit 4"});
  rig.script(12, {say(R"({"state":"starting"})"), "wait quit"});
  ASSERT_TRUE(rig.a->start(PORT, false));
  ASSERT_TRUE(rig.until([&](const Report&) { return rig.runs() == 12; }));
  auto probe_off = [&](int run) {
    // Read from the arguments the program logged, so the test sees what was really passed on the
    // command line.
    auto args = rig.of_run(run, "arg ");
    return std::find(args.begin(), args.end(), "--probe=false") != args.end();
  };
  for (int run = 1; run <= 3; ++run) EXPECT_FALSE(probe_off(run)) << run;
  EXPECT_TRUE(probe_off(4));
  // The count is 0, 1 and 2 when these runs start, which is below the limit of three. Run 7 ends
  // as the third unanswered one, so run 8 is the next without the probe.
  for (int run = 5; run <= 7; ++run) EXPECT_FALSE(probe_off(run)) << run;
  for (int run = 8; run <= 12; ++run) EXPECT_TRUE(probe_off(run)) << run;
  rig.until_waits(11);
  // r = 1, 2, 3; the answer sets it to 0 (1 s); then r = 1 .. 7.
  EXPECT_EQ(rig.waits(), (std::vector<int64_t>{1, 2, 4, 1, 1, 2, 4, 8, 16, 30, 30}));
  // A start by the user clears the count.
  rig.a->stop();
  // Run numbers go on across a stop because the log stays in the same folder, so the next program
  // is number 13.
  rig.script(13, {say(R"({"state":"starting"})"), "wait quit"});
  ASSERT_TRUE(rig.a->start(PORT, true));
  ASSERT_TRUE(rig.until([&](const Report&) { return rig.runs() == 13; }));
  // The count stood at seven before the stop. Had it been kept, this run would have been started
  // with the probe off.
  EXPECT_FALSE(probe_off(13));
}

TEST(Controller, AReaderWaitsForALingeringProgramWithoutTheLock) {
  Rig rig;
  // The output is closed while the process lives on, so the end of the output and the end of the
  // program come far apart.
  rig.script(1, {say(R"({"state":"ready","user":"u","host":"h"})"), "close-stdout", "sleep 60000"});
  ASSERT_TRUE(rig.a->start(PORT, false));
  ASSERT_TRUE(rig.until(state_is("ready")));
  // Waits for the program's own note in the log; measuring earlier could miss the situation meant
  // here.
  for (int i = 0; i < 2000 && rig.log().find("closed stdout") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  // The reader sees the end of the output and waits for the program; everything else answers
  // at once meanwhile.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    auto begin = std::chrono::steady_clock::now();
    (void)rig.a->report();
    (void)rig.a->ready_host();
    (void)rig.a->json(true, std::nullopt, std::nullopt);
    // Each of the three calls needs the controller's lock only for a moment. If the reader kept it
    // while waiting for the program, they would block as long as the program sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms) << i;
  }
  // A stop meanwhile is not undone by the program's late ending.
  rig.a->stop();
  EXPECT_EQ(rig.a->report().state, "off");
  pid_t pid = rig.pid_of(1);
  // Must hold before the signal is sent: pid_of gives -1 for an unknown run, and kill with -1
  // signals every process this user may reach.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // The next start waits until the old program is reaped: one child at a time.
  rig.script(2, {say(R"({"state":"starting"})"), "wait quit"});
  ASSERT_TRUE(rig.a->start(PORT, false));
  ASSERT_TRUE(rig.until([&](const Report&) { return rig.runs() == 2; }));
  EXPECT_EQ(rig.log().find("overlap"), std::string::npos);
  // Any restart after an ending would have waited on the clock first, so a total of zero shows
  // that the second run came only from the start above.
  EXPECT_EQ(rig.clock->total().count(), 0) << "the stopped generation never restarted";
}

TEST(Controller, QuitAndLogoutAreBoundedThenKilled) {
  Rig rig;
  // Serves both runs of this test. The program never looks at its input, so neither quit nor
  // logout can end it.
  rig.script(0, {"sleep 60000"});
  ASSERT_TRUE(rig.a->start(PORT, false));
  auto begin = std::chrono::steady_clock::now();
  rig.a->stop();
  auto took = std::chrono::steady_clock::now() - begin;
  // The program gets three seconds to leave by itself before it is killed. The upper bound leaves
  // room for a loaded machine.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 9s);
  // Signal 0 still succeeds for a zombie, so a failure shows that the process was also waited for.
  EXPECT_NE(::kill(rig.pid_of(1), 0), 0) << "killed and reaped";
  EXPECT_EQ(rig.a->report().state, "off");

  ASSERT_TRUE(rig.a->start(PORT, false));
  begin = std::chrono::steady_clock::now();
  // False because the program was killed without ever reporting that it had signed out. Logging
  // out gets a longer limit than quitting, at least ten seconds.
  EXPECT_FALSE(rig.a->sign_out(PORT));
  took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 19s);
  EXPECT_NE(::kill(rig.pid_of(2), 0), 0);
}

// A program killed because it did not end takes its daemon with it: both are in the program's
// own process group.
TEST(Controller, AKilledProgramLeavesNoDaemon) {
  Rig rig;
  // The program first starts a second process and logs its pid, then sleeps without reading its
  // input, so only a kill can end it.
  rig.script(0, {"daemon", "sleep 60000"});
  ASSERT_TRUE(rig.a->start(PORT, false));
  pid_t daemon = -1;
  for (int i = 0; i < 2000 && daemon < 0; ++i) {
    // The whole log is read again on each round. The number stays -1 until a line of the right
    // form gives one.
    std::istringstream in(rig.log());
    std::string line;
    while (std::getline(in, line)) std::sscanf(line.c_str(), "daemon %d", &daemon);
    if (daemon < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(daemon, 0);
  rig.a->stop();
  auto gone = [&] {
    std::ifstream in("/proc/" + std::to_string(daemon) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searches from the end because the name in parentheses may hold a parenthesis itself; the
    // state letter follows after one blank.
    size_t close = stat.rfind(')');
    // Reparented to an init that may not reap: a zombie counts as gone.
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  bool ended = false;
  // The result is stored inside the condition, so it is still known after the loop whether the
  // daemon ended or the time ran out.
  for (int i = 0; i < 2000 && !(ended = gone()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended) << "the daemon " << daemon << " outlived its tunnel";
}

TEST(Controller, SignOutWithAProgramWithOnlyNodeStateAndWithNeither) {
  // Signing out succeeds only when the program says so: it waits for the word, reports
  // "signed_out" and ends with 0.
  const std::vector<std::string> logs_out{"wait logout", say(R"({"state":"signed_out"})"), "exit 0"};
  {
    Rig rig;
    rig.script(0, logs_out);
    ASSERT_TRUE(rig.a->start(PORT, false));
    EXPECT_TRUE(rig.a->sign_out(PORT));
    EXPECT_EQ(rig.of_run(1, "stdin "), std::vector<std::string>{"logout"});
    // The controller goes back to "off" after a sign-out it asked for, rather than staying on the
    // program's last word, "signed_out".
    EXPECT_EQ(rig.a->report().state, "off");
    EXPECT_EQ(rig.runs(), 1);
  }
  {
    Rig rig;
    rig.script(0, logs_out);
    // The state file alone marks a node that may still be signed in. Its content doesn't matter to
    // the fake program.
    write_file(rig.dir / "tailscaled.state", "{}");
    EXPECT_TRUE(rig.a->sign_out(PORT)) << "the program is started to sign the node out";
    EXPECT_EQ(rig.runs(), 1);
    EXPECT_EQ(rig.of_run(1, "stdin "), std::vector<std::string>{"logout"});
    EXPECT_EQ(rig.a->report().state, "off");
    EXPECT_EQ(rig.a->ready_host(), std::nullopt);
  }
  {
    Rig rig;
    rig.script(0, {"wait logout", "exit 1"});
    write_file(rig.dir / "tailscaled.state", "{}");
    // The status 1 that would normally lead to a restart is final here, as the single run below
    // shows.
    EXPECT_FALSE(rig.a->sign_out(PORT)) << "a program that ends without signing out";
    EXPECT_EQ(rig.runs(), 1);
  }
  {
    Rig rig;
    EXPECT_TRUE(rig.a->sign_out(PORT));
    EXPECT_EQ(rig.runs(), 0) << "nothing to sign out: no program started";
    EXPECT_EQ(rig.a->report().state, "off");
  }
}

TEST(Controller, StatusBeforeAnyStartFallsBackToTheSavedFields) {
  Rig rig;
  // "on" is passed in by the caller and is independent of the state: remote access can be wanted
  // while no program runs.
  EXPECT_EQ(dumps(rig.a->json(true, "ana@example.com", "trelvane.ts.net")),
            R"({"available":true,"on":true,"state":"off","url":null,"user":"ana@example.com",)"
            R"("host":"trelvane.ts.net","address":null,"message":null})");
  // Without saved values the keys are still there, as null, so the object has the same shape in
  // every state.
  EXPECT_EQ(dumps(rig.a->json(false, std::nullopt, std::nullopt)),
            R"({"available":true,"on":false,"state":"off","url":null,"user":null,"host":null,"address":null,"message":null})");
  EXPECT_EQ(rig.a->ready_host(), std::nullopt);
}

TEST(Controller, DiscardingAnUnsignedFolder) {
  // Written out by hand, so a name dropped from the controller's own list would be noticed here.
  const std::vector<std::string> own_files{"tailscaled.state", "kvt-tunnel.lock", "tunnel.log", "tunnel.log.1"};
  {
    // The default folder is the tunnel's own: removed whole.
    Rig rig(true);
    for (const auto& f : own_files) write_file(rig.dir / f, "x");
    // Not one of the tunnel's files, yet it goes too, because the folder as a whole belongs to the
    // tunnel.
    write_file(rig.dir / "other.txt", "x");
    rig.a->discard_unsigned();
    EXPECT_FALSE(fs::exists(rig.dir));
  }
  {
    // A folder the user named keeps what isn't the tunnel's, and so stays.
    Rig rig(false);
    for (const auto& f : own_files) write_file(rig.dir / f, "x");
    write_file(rig.dir / "notes.txt", "mine");
    fs::create_directories(rig.dir / "photos");
    rig.a->discard_unsigned();
    EXPECT_EQ(read_file(rig.dir / "notes.txt"), "mine");
    // Folders that aren't the tunnel's are kept like files, even when empty.
    EXPECT_TRUE(fs::exists(rig.dir / "photos"));
    for (const auto& f : own_files) EXPECT_FALSE(fs::exists(rig.dir / f)) << f;
  }
  {
    // Only the tunnel's files: the emptied folder goes too.
    Rig rig(false);
    // Uses the controller's own list instead of the one above, so every name on it is present and
    // has to be removed before the folder can go.
    for (std::string_view f : STATE_FILES) write_file(rig.dir / f, "x");
    rig.a->discard_unsigned();
    EXPECT_FALSE(fs::exists(rig.dir));
  }
  {
    // Not while a program runs.
    Rig rig(true);
    rig.script(0, {"wait quit"});
    ASSERT_TRUE(rig.a->start(PORT, false));
    rig.a->discard_unsigned();
    // The script stands for the folder's content: a running program still uses these files, so the
    // call must leave them all alone.
    EXPECT_TRUE(fs::exists(rig.dir / "script"));
  }
}

}  // namespace
}  // namespace kvt::anywhere
