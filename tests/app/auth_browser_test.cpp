// The browser sign-in: the lookup, the DevToolsActivePort reading, the cookie domain rule,
// shapes and debug URLs by hand, then the real thing against headless Chromium and a local
// sign-in page, and a fake browser that never opens its port. After every run no process of
// the sign-in is left and its private profile folder is gone.
#include "app/auth_browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "account/fake_signin.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::auth {
namespace {

namespace fs = std::filesystem;
using kvt::testing::TempDir;

TEST(DomainMatches, TheDomainItselfOrADotBeforeIt) {
  struct Row {
    const char* name;
    const char* cookie;
    bool accepted;
  };
  const Row rows[] = {
      {"the domain itself", "formula1.com", true},
      {"a leading dot", ".formula1.com", true},
      {"a subdomain", "account.formula1.com", true},
      {"a longer name ending the same", "notformula1.com", false},
      {"the domain followed by more", "formula1.com.evil.net", false},
      {"empty", "", false},
      {"the bare top-level part", "com", false},
  };
  for (const auto& r : rows) EXPECT_EQ(domain_matches(r.cookie, "formula1.com"), r.accepted) << r.name;
}

TEST(ActivePort, WaitsForTheSecondLine) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<std::pair<uint16_t, std::string>> want;
  };
  const Row rows[] = {
      {"empty", "", std::nullopt},
      {"only the port", "9222", std::nullopt},
      {"the port and its line feed", "9222\n", std::nullopt},
      {"two lines", "9222\n/devtools/browser/x", std::pair<uint16_t, std::string>{9222, "/devtools/browser/x"}},
      {"CRLF and spaces", " 9222 \r\n /devtools/browser/x \r\n", std::pair<uint16_t, std::string>{9222, "/devtools/browser/x"}},
      {"a port that is no number", "92a2\n/devtools/browser/x", std::nullopt},
      {"a port out of range", "70000\n/devtools/browser/x", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(active_port(r.text), r.want) << r.name;
}

TEST(Shape, LeavesBecomeTypeTags) {
  struct Row {
    const char* name;
    const char* json;
    const char* want;
  };
  const Row rows[] = {
      {"array and nested null", R"({"a":[1,2.5],"b":{"c":null}})", R"({"a":["<int>"],"b":{"c":"<NoneType>"}})"},
      {"five arrays around a number", "[[[[[1]]]]]", R"([[[[["\u2026"]]]]])"},
      {"strings count characters", R"({"t":"eyJa.b.c","s":"h\u00e9","e":[],"f":false,"n":-3})",
       R"({"t":"<jwt len=8>","s":"<str len=2>","e":[],"f":"<bool>","n":"<int>"})"},
      {"a text with one dot is no jwt", R"("eyJa.b")", R"("<str len=6>")"},
  };
  for (const auto& r : rows) {
    auto v = json::parse(r.json);
    ASSERT_TRUE(v) << r.name;
    EXPECT_EQ(pyjson::dumps(shape(*v, 0), pyjson::COMPACT_ASCII), r.want) << r.name;
  }
}

TEST(UrlForDebug, SchemeHostAndPathOnly) {
  struct Row {
    const char* url;
    const char* want;
  };
  const Row rows[] = {
      {"https://account.formula1.com/#/en/login", "https://account.formula1.com/"},
      {"https://account.formula1.com/callback?code=SECRET&state=x", "https://account.formula1.com/callback"},
      {"https://user:pw@host.example:8443/a/b?q=1#f", "https://host.example:8443/a/b"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"about:blank?x", "about:blank"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(url_for_debug(r.url), r.want) << r.url;
}

TEST(FindBrowser, SystemFolderThenPathThenLocalBin) {
  TempDir d;
  auto make = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    kvt::testing::write_file(p, "#!/bin/sh\n");
  };
  const fs::path sys = d / "usr-bin", on_path = d / "on-path", home = d / "home";
  EXPECT_EQ(find_browser({sys}, (on_path).string(), home), std::nullopt) << "nothing anywhere";
  make(home / ".local/bin/chromium");
  EXPECT_EQ(find_browser({sys}, on_path.string(), home), home / ".local/bin/chromium");
  EXPECT_EQ(find_browser({sys}, on_path.string(), std::nullopt), std::nullopt) << "no HOME: no local bin";
  make(on_path / "google-chrome");
  EXPECT_EQ(find_browser({sys}, "/nonexistent:" + on_path.string(), home), on_path / "google-chrome");
  make(sys / "chromium-browser");
  EXPECT_EQ(find_browser({sys}, on_path.string(), home), sys / "chromium-browser");
  make(sys / "google-chrome-stable");
  EXPECT_EQ(find_browser({sys}, on_path.string(), home), sys / "google-chrome-stable") << "names in order";
}

// Processes whose command line mentions `needle`, after up to 3 s for killed ones to finish.
int processes_with(const std::string& needle) {
  int n = 0;
  for (int tries = 0; tries < 30; ++tries) {
    n = 0;
    std::string seen;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find(needle) == std::string::npos) continue;
      ++n;
      std::ifstream st(e.path() / "stat");
      std::string line;
      std::getline(st, line);
      seen += line.substr(0, 120) + "\n";
    }
    if (n == 0) return 0;
    if (tries == 29) ADD_FAILURE() << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return n;
}

// Profiles go into a private runtime folder of the test's own, so leftovers are easy to see.
class SignInRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  bool left_nothing() {
    // The browser's desktop libraries keep their own state here (dconf); only profiles count.
    bool empty = true;
    for (const auto& e : fs::directory_iterator(run.path()))
      if (e.path().filename().string().starts_with("kvt-signin-")) empty = false;
    int procs = processes_with(run.path().string());
    EXPECT_TRUE(empty) << "profile folder left behind";
    EXPECT_EQ(procs, 0) << "browser processes left running";
    return empty && procs == 0;
  }
  TempDir run;
  std::optional<std::string> saved_;
};

TEST_F(SignInRun, ABrowserThatNeverOpensItsPortIsKilledWithItsHelpersAndItsPrivateProfileRemoved) {
  TempDir d;
  struct Row {
    const char* name;
    std::string tail;  // the end of the fake browser's script, after it noted its profile
    std::string want;
  };
  const std::string waiting = "Chrome didn't open its DevTools port within 1.5 s.";
  // A helper in the browser's group that keeps making the profile again, as Chromium's do while
  // they shut down; it outlives the main process, so only a signal to the group ends it.
  const std::string helper = "(while :; do mkdir -p \"$dir\"; sleep 0.02; done) &\nsleep 0.2\n";
  const Row rows[] = {
      {"no port file", "exec sleep 600\n", waiting},
      {"only the first line", "printf 9222 > \"$dir/DevToolsActivePort\"\nexec sleep 600\n", waiting},
      {"a helper that outlives the port wait", helper + "wait\n", waiting},
      {"exits at once, leaving a helper",
       helper + "echo >&2\necho '[1:1:ERROR:ozone_platform_x11.cc] Missing X server or $DISPLAY' >&2\necho second >&2\nexit 3\n",
       "Chrome stopped after ~ s without opening its DevTools port: the browser exited with status 3: "
       "[1:1:ERROR:ozone_platform_x11.cc] Missing X server or $DISPLAY"},
      {"killed by a signal, silent", "kill -9 $$\n",
       "Chrome stopped after ~ s without opening its DevTools port: the browser was killed by signal 9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path fake = d / "chromium";
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --user-data-dir=*) dir=\"${a#--user-data-dir=}\";; esac; done\n"
                         "stat -c %a \"$dir\" > '" + (d / "mode").string() + "'\n"
                         "echo \"$dir\" > '" + (d / "dir").string() + "'\n"
                         "echo $$ > '" + (d / "pid").string() + "'\n" + r.tail;
    kvt::testing::write_file(fake, script);
    fs::permissions(fake, fs::perms::owner_all);
    SignIn s;
    s.page = "http://127.0.0.1:1/";
    s.domain = "formula1.com";
    s.browser = fake;
    s.port_wait = std::chrono::milliseconds(1500);
    auto got = sign_in(s);
    ASSERT_FALSE(got);
    // "~" stands for the time the browser really ran: tenths of a second, well below the wait.
    std::string message = got.error().message();
    if (size_t at = r.want.find('~'); at != std::string::npos) {
      const size_t end = message.find(" s ", at);
      ASSERT_NE(end, std::string::npos) << message;
      const std::string waited = message.substr(at, end - at);
      EXPECT_TRUE(waited.size() >= 3 && waited[waited.size() - 2] == '.') << message;
      EXPECT_LT(std::stod(waited), 1.2) << message;
      message.replace(at, end - at, "~");
    }
    EXPECT_EQ(message, r.want);
    EXPECT_EQ(kvt::testing::read_file(d / "mode"), "700\n");
    const std::string dir = kvt::testing::read_file(d / "dir");
    EXPECT_EQ(fs::path(dir.substr(0, dir.size() - 1)).parent_path(), run.path()) << "made in $XDG_RUNTIME_DIR";
    const pid_t pid = std::stoi(kvt::testing::read_file(d / "pid"));
    EXPECT_NE(::kill(pid, 0), 0) << "the fake browser still runs";
    // A surviving helper would make the profile again within 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left_nothing();
  }
}

TEST(Profile, PrivateAndUniqueInTheTemporaryFolderWithoutXdgRuntimeDir) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("XDG_RUNTIME_DIR");
  auto a = Profile::create();
  auto b = Profile::create();
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->path(), (*b)->path());
  EXPECT_EQ((*a)->path().parent_path(), fs::temp_directory_path());
  struct stat st;
  ASSERT_EQ(::stat((*a)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path p = (*a)->path();
  fs::create_directories(p / "Default");
  kvt::testing::write_file(p / "Default/Cookies", "secret");
  a->reset();
  EXPECT_FALSE(fs::exists(p));
}

// Headless Chromium against the local page. The switches keep the browser off the network.
class Chromium : public SignInRun {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium (scripts/setup installs it)";
    SignInRun::SetUp();
  }
  SignIn signin(uint64_t timeout_s) const {
    SignIn s;
    s.page = page.url("/#/en/login");
    s.domain = "127.0.0.1";
    s.timeout_s = timeout_s;
    s.headless = true;
    s.browser = "/usr/bin/chromium";
    s.extra_switches = {"--disable-background-networking", "--disable-component-update", "--disable-sync"};
    return s;
  }
  kvt::testing::FakeSignin page;
};

const std::string TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJleHAiOjF9.c2ln";

TEST_F(Chromium, TheSessionCookiesTokenEndsTheSignIn) {
  page.set_cookie(kvt::testing::percent(R"({"data":{"subscriptionToken":")" + TOKEN + R"("}})"));
  auto got = sign_in(signin(60));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, TOKEN);
  EXPECT_GE(page.requests(), 1);
  left_nothing();
}

TEST_F(Chromium, OutcomesThatEndWithoutAToken) {
  const std::string HINT = " Try `kvt-engine login --debug`, or `kvt-engine login --paste`.";
  struct Row {
    const char* name;
    std::string cookie;
    std::string body;
    uint64_t timeout_s;
    std::string domain;
    bool cancel;
    std::string want;
  };
  const std::string with_token = kvt::testing::percent(R"({"data":{"subscriptionToken":")" + TOKEN + R"("}})");
  const Row rows[] = {
      {"a 0 s time-out", with_token, "", 0, "127.0.0.1", false, "Timed out after 0s. No session cookie appeared." + HINT},
      {"cancelled", with_token, "", 60, "127.0.0.1", true, "Sign-in cancelled."},
      {"a cookie without the token", kvt::testing::percent(R"({"data":{"other":1}})"), "", 10, "127.0.0.1", false,
       "Timed out after 10s. session cookie has no subscriptionToken. Is the F1 TV subscription active on this account?" + HINT},
      // "127.0.0.1" ends with "27.0.0.1" but is no subdomain of it.
      {"a cookie of a look-alike domain", with_token, "", 10, "27.0.0.1", false,
       "Timed out after 10s. No session cookie appeared." + HINT},
      {"the window closed", "", "<html><body><script>window.close()</script></body></html>", 60, "127.0.0.1", false,
       "Browser window was closed before sign-in completed."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    page.set_cookie(r.cookie);
    page.set_body(r.body.empty() ? "<html><body>sign in</body></html>" : r.body);
    SignIn s = signin(r.timeout_s);
    s.domain = r.domain;
    if (r.cancel) s.cancelled = [] { return true; };
    auto got = sign_in(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
    EXPECT_EQ(got.error().kind(), Error::Kind::SignIn);
    if (r.timeout_s > 0 && !r.cancel) { EXPECT_GE(page.requests(), 1) << "the page was loaded"; }
    left_nothing();
  }
}

TEST_F(Chromium, DebugLinesHoldNoCookieValueNorQuery) {
  page.set_cookie(kvt::testing::percent(R"({"data":{"other":"SECRETVALUE"}})"));
  // The second snapshot (after 5 s) sees the page loaded and the unusable cookie remembered.
  SignIn s = signin(12);
  s.page = page.url("/login?code=SECRETQUERY#frag");
  s.debug = true;
  std::string lines;
  s.debug_out = [&](std::string_view l) { lines += l; };
  auto got = sign_in(s);
  ASSERT_FALSE(got);
  EXPECT_NE(lines.find("[debug] url=" + page.url("/login") + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[debug] formula1 cookies: 127.0.0.1:login-session\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"([debug]   login-session: {"data": {"other": "<str len=11>"}})"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[debug] session cookie found but not usable yet: session cookie has no subscriptionToken."),
            std::string::npos) << lines;
  EXPECT_EQ(lines.find("SECRET"), std::string::npos) << lines;
  left_nothing();
}

}  // namespace
}  // namespace kvt::auth
