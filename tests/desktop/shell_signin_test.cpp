// Trelvane as shipped (the front end built into it) on a private display with the real engine:
// the browser sign-in that the engine drives in its own Chromium, on the local sign-in page with
// the fake account API checking the token, brings the minimised main window back once the page
// hears that the account is signed in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "account/fake_account.h"
#include "account/fake_signin.h"
#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

TEST(ShellSignin, BrowserSignInBringsTheWindowBack) {
  const char* assets = std::getenv("KVT_TRELVANE_ASSETS");
  if (!assets || fs::path(assets).filename() != "dist") GTEST_SKIP() << "Trelvane was built with its start page (no web/dist)";
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium (scripts/setup installs it)";
  kvt::testing::TestKey key;
  kvt::testing::FakeAccount account;
  account.set_jwks(R"({"keys":[)" + key.jwk(R"("k1")") + "]}");
  const std::string token = key.sign(R"({"alg":"RS256","typ":"JWT","kid":"k1"})", R"({"exp":4102444800,"SubscriptionStatus":"active"})");
  kvt::testing::FakeSignin page;
  page.set_cookie(kvt::testing::percent(R"({"data":{"subscriptionToken":")" + token + R"("}})"));
  kvt::testing::TempDir state;
  // The shipped program in place of the tests' start-page build.
  ::setenv("KVT_TRELVANE", std::getenv("KVT_TRELVANE_SHIPPED"), 1);
  Shell shell({"KVT_F1_ACCOUNT_URL=" + account.base_url(), "KVT_CA_FILE=" + account.ca_file().string(), "KVT_SECRETS=file",
               "XDG_STATE_HOME=" + state.path().string(), "KVT_F1_SIGNIN_URL=" + page.url("/#/en/login"),
               "KVT_F1_COOKIE_DOMAIN=127.0.0.1"});
  ASSERT_TRUE(shell.ok());
  auto phase = [&] { return shell.run("const a = document.querySelector('.app'); return a ? a.dataset.app : null"); };
  ASSERT_TRUE(wait_until([&] { return phase() == kvt::json::Value("onboard"); }, 60s)) << text(shell.run("return document.body.innerText"));

  shell.run("document.querySelector('[data-signin=\"welcome\"] button.app-primary').click(); return 1");
  ASSERT_TRUE(wait_until([&] { return shell.run("return document.querySelector('[data-signin]').dataset.signin") == kvt::json::Value("waiting"); }, 15s));
  auto wm_state = [&] { return shell.sh("xprop -id " + shell.window() + " WM_STATE"); };
  shell.sh("xdotool windowminimize --sync " + shell.window());
  EXPECT_NE(wm_state().find("Iconic"), std::string::npos);
  // The engine's Chromium opens the sign-in page, takes its cookie and the account API verifies
  // the token; the page hears "signed_in", asks the shell for focus and moves on.
  EXPECT_TRUE(wait_until([&] { return phase() != kvt::json::Value("onboard"); }, 90s)) << text(shell.run("return document.body.innerText"));
  EXPECT_GT(page.requests(), 0);
  EXPECT_TRUE(wait_until([&] { return wm_state().find("Normal") != std::string::npos; }, 15s)) << wm_state();

  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
}

}  // namespace
}  // namespace trelvane::testing
