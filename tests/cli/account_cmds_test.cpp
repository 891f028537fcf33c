// `status`, `refresh` and `logout` as a user meets them, through the real program with the
// token on --token-stdin or in a file store, against the fake account API.
#include "cli/account_cmds.h"

#include <gtest/gtest.h>

#include "account/fake_account.h"
#include "app/account_fixture.h"
#include "account/fake_signin.h"
#include "cli/cli_run.h"
#include "testing/testing.h"
#include "testing/xvfb.h"

namespace kvt::cli {
namespace {

using testing::Outcome;
using testing::run_binary;

// Points the real program at the fixture's fake server and at a secrets folder inside the test's
// own directory, so a run needs neither the real service nor a login keyring.
class Cmds : public kvt::testing::Account {
 protected:
  // The state folder is the same on every call within a test, so a token stored by one run is
  // found by the next. The zone is set explicitly because expiry times are printed in local time.
  std::vector<std::string> env(std::string tz = "UTC") const {
    return {"KVT_F1_ACCOUNT_URL=" + server.base_url(), "KVT_CA_FILE=" + server.ca_file().string(),
            "KVT_F1_APIKEY=0123456789abcdefABCDEF0123456789", "KVT_F1_SYSTEM_ID=00000000-1111-2222-3333-444444444444",
            "TZ=" + tz, "KVT_SECRETS=file", "XDG_STATE_HOME=" + (dir / "state").string()};
  }
};

// Feeds tokens on standard input and checks the report and exit status. An expired token is still
// reported on standard output with nothing on standard error; only the status 1 marks it.
TEST_F(Cmds, Status) {
  // 1767225599 is 2025-12-31 23:59:59 UTC, 2026-01-01 05:29:59 in Kolkata (+05:30).
  std::string session = key.sign(R"({"alg":"RS256"})", R"({"exp":1767225599})");
  // One second back is enough for the token to have expired before the program starts, and it
  // tests the edge closely.
  long long past = static_cast<long long>(kvt::testing::now_s()) - 1;
  // The session is itself a signed token placed inside the outer one, and its own exp gives the
  // date on the session line.
  std::string expired = token("{\"exp\":" + std::to_string(past) + ",\"SessionId\":\"" + session + "\"}");
  std::string no_exp = token(R"({"SubscriptionStatus":"active","SubscribedProduct":"F1 TV Pro","name":"é"})");
  // The claim is spelled "subscriptionStatus" here and "SubscriptionStatus" above; both must be
  // shown as subscription=active.
  std::string fixed = token(R"({"exp":1767225599,"subscriptionStatus":"active"})");
  struct Row {
    const char* name;
    std::string token;
    std::vector<std::string> words;
    const char* tz;
    int code;
    // Only the two ends are compared because the expiry minute of the first row changes with each
    // run. An empty prefix or suffix matches anything, so a row can check one end alone.
    std::string out_prefix;  // the whole of stdout starts with this
    std::string out_suffix;  // and ends with this
  } rows[] = {
      {"one second past: EXPIRED, session line and claims, then status 1", expired, {"status", "--claims"}, "UTC", 1,
       tokenstore::redact(expired) + ": token EXPIRED, expires ",
       ", subscription=None, product=None\nF1 account session (used for auto-renewal) expires 2025-12-31 23:59\n{\n"
       "  \"exp\": " + std::to_string(past) + ",\n  \"SessionId\": \"" + session + "\"\n}\n"},
      {"no exp: valid, unknown, no session", no_exp, {"status"}, "UTC", 0,
       tokenstore::redact(no_exp) +
           ": token valid, expires unknown, subscription=active, product=F1 TV Pro\n"
           "No embedded F1 session; auto-renewal unavailable.\n",
       ""},
      {"claims escape non-ASCII", no_exp, {"status", "--claims"}, "UTC", 0, "",
       "  \"name\": \"\\u00e9\"\n}\n"},
      {"local time in the machine's zone", fixed, {"status"}, "Asia/Kolkata", 1,
       tokenstore::redact(fixed) + ": token EXPIRED, expires 2026-01-01 05:29, subscription=active, product=None\n"
       "No embedded F1 session; auto-renewal unavailable.\n",
       ""},
  };
  for (const Row& r : rows) {
    std::vector<std::string> words = {"--token-stdin"};
    words.insert(words.end(), r.words.begin(), r.words.end());
    // The newline ends the token as a shell's echo would, and must not become part of it.
    Outcome o = run_binary(words, r.token + "\n", env(r.tz));
    EXPECT_EQ(o.code, r.code) << r.name << ": " << o.err;
    EXPECT_EQ(o.err, "") << r.name;
    EXPECT_TRUE(o.out.starts_with(r.out_prefix)) << r.name << ":\n" << o.out;
    EXPECT_TRUE(o.out.ends_with(r.out_suffix)) << r.name << ":\n" << o.out;
  }
}

// Each run is a new process given its token on standard input, so the second outcome depends only
// on the 403 and not on the renewal before it.
TEST_F(Cmds, RefreshWithAGivenToken) {
  std::string fresh = renewable(30 * 86400);
  server.set_renewal({.status = 200, .body = renewal_body(fresh)});
  Outcome o = run_binary({"--token-stdin", "refresh"}, renewable(3600) + "\n", env());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Renewed: token valid, expires ")) << o.out;
  // A JSON header starting with {" is "eyJ" in base64url, so finding none shows that no token, old
  // or new, was printed.
  EXPECT_EQ(o.out.find("eyJ"), std::string::npos);
  server.set_renewal({.status = 403});
  o = run_binary({"--token-stdin", "refresh"}, renewable(3600) + "\n", env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: F1 refused renewal (403); the session was revoked. Run `kvt-engine login`.\n");
}

// Covers an empty file store, an unreachable keyring and an unknown store name. Logging out with
// nothing stored is a success with status 0, while status and refresh fail with 1.
TEST_F(Cmds, StoreErrors) {
  std::string folder = (dir / "state" / "trelvane" / "secrets").string();
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> env;
    int code;
    std::string out;
    // Only a prefix, because the bus error goes on with a reason that is not fixed here. An empty
    // prefix accepts any text, so the plain logout row checks standard output and the status only.
    std::string err_prefix;
  } rows[] = {
      {"status, nothing stored", {"status"}, env(), 1, "",
       "error: No F1 TV token in the secrets folder " + folder + ". Run `kvt-engine login` first.\n"},
      {"refresh, nothing stored", {"refresh"}, env(), 1, "",
       "error: No F1 TV token in the secrets folder " + folder + ". Run `kvt-engine login` first.\n"},
      {"logout, nothing stored", {"logout"}, env(), 0, "No token stored.\n", ""},
      {"no session bus", {"status"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}, 1, "",
       "error: no login keyring (Secret Service) is running: "},
      {"no session bus on logout", {"logout"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}, 1, "",
       "error: no login keyring (Secret Service) is running: "},
      {"an unknown store", {"status"}, {"KVT_SECRETS=vault"}, 1, "",
       "error: KVT_SECRETS must be \"keyring\" or \"file\", not \"vault\"\n"},
  };
  for (const Row& r : rows) {
    Outcome o = run_binary(r.words, "", r.env);
    EXPECT_EQ(o.code, r.code) << r.name;
    EXPECT_EQ(o.out, r.out) << r.name;
    EXPECT_TRUE(o.err.starts_with(r.err_prefix)) << r.name << ": " << o.err;
  }
}

// The browser path end to end: a visible Chromium window on a private X display opens the local
// sign-in page, whose session cookie carries the token; `status` then finds it stored.
TEST_F(Cmds, LoginThroughTheBrowser) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium (scripts/setup installs it)";
  kvt::testing::Xvfb x;
  ASSERT_TRUE(x.display()) << "Xvfb did not start";
  kvt::testing::FakeSignin page;
  // Serves as the browser run's XDG_RUNTIME_DIR, kept apart from the state folder so that the last
  // check can look for leftover profiles there.
  kvt::testing::TempDir run;
  // 4102444800 is 2100-01-01 00:00 UTC, the date expected in the saved line below, as env() sets
  // TZ to UTC by default.
  std::string good = token(R"({"exp":4102444800,"subscriptionStatus":"active"})");
  auto browser_env = [&](const std::string& url) {
    auto e = env();
    e.push_back("DISPLAY=" + *x.display());
    e.push_back("KVT_F1_SIGNIN_URL=" + url);
    e.push_back("KVT_F1_COOKIE_DOMAIN=127.0.0.1");
    e.push_back("XDG_RUNTIME_DIR=" + run.path().string());
    return e;
  };
  const std::string opening = "Opening F1's sign-in page in Chrome. Sign in there; this window closes once it's done.\n";

  // --debug shows where the page is, never its query nor a cookie's value.
  page.set_cookie(kvt::testing::percent(R"({"data":{"note":"SECRETVALUE"}})"));
  // The cookie holds no subscriptionToken, so this login can only run into its timeout; 4 seconds
  // keep that wait short.
  Outcome o = run_binary({"login", "--debug", "--timeout", "4"}, "", browser_env(page.url("/login?code=SECRETQUERY")));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, opening);
  EXPECT_NE(o.err.find("[debug] url=" + page.url("/login") + "\n"), std::string::npos) << o.err;
  // The cookie's value and the query both contain "SECRET", so one search covers both.
  EXPECT_EQ(o.err.find("SECRET"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("error: Timed out after 4s. "), std::string::npos) << o.err;

  // The same cookie now carries the token under data.subscriptionToken, which is what ends the
  // wait.
  page.set_cookie(kvt::testing::percent(R"({"data":{"subscriptionToken":")" + good + R"("}})"));
  o = run_binary({"login", "--timeout", "60"}, "", browser_env(page.url("/#/en/login")));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(opening + "Saved to ")) << o.out;
  EXPECT_TRUE(o.out.ends_with("(service 'kvt-telemetry'): token valid, expires 2100-01-01 00:00, subscription=active, product=None\n")) << o.out;
  // No browser settings and no --token-stdin this time, so the token can only come from the store
  // that login wrote.
  o = run_binary({"status"}, "", env());
  EXPECT_TRUE(o.out.starts_with(tokenstore::redact(good) + ": token valid")) << o.out << o.err;
  // A profile folder left behind could keep the signed-in session, so none may remain after either
  // the timeout or the success.
  for (const auto& e : std::filesystem::directory_iterator(run.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("kvt-signin-")) << "profile left: " << e.path();
}

// Calls the formatting functions directly, for expiry values that have no calendar text.
TEST_F(Cmds, InfoLine) {
  tokenstore::TokenInfo info{.exp = 0.0, .subscription = "active", .product = std::nullopt};
  // exp 0 lies in the past (expired) but has no calendar text.
  EXPECT_EQ(info_line(info), "token EXPIRED, expires unknown, subscription=active, product=None");
  // 1e300 seconds is far beyond any calendar date, so it must give "unknown", just as a missing
  // time does.
  EXPECT_EQ(local_minute(1e300), "unknown");
  EXPECT_EQ(local_minute(std::nullopt), "unknown");
}

}  // namespace
}  // namespace kvt::cli
