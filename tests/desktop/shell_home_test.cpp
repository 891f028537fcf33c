// Trelvane as shipped (the front end built into it) on a private display, its engine the web
// suites' fake engine run as a program (web/test/fake-engine/serve.mjs: signed in, the mid-season
// 2026 season document): the home screen comes up with the next round, the strip and the
// standings, a driver's dialog opens, and the sessions screen lists the weekends; screenshots of
// both go to web-shots in the build folder.
#include <gtest/gtest.h>

#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

TEST(ShellHome, HomeAndSessionsScreensOnTheFakeEngine) {
  const char* assets = std::getenv("KVT_TRELVANE_ASSETS");
  if (!assets || fs::path(assets).filename() != "dist") GTEST_SKIP() << "Trelvane was built with its start page (no web/dist)";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no /usr/bin/node";
  const fs::path engine = kvt::testing::source_dir() / "web" / "test" / "fake-engine" / "serve.mjs";
  const fs::path shots = fs::path(std::getenv("KVT_BUILD_DIR")) / "web-shots";
  fs::create_directories(shots);
  ::setenv("KVT_TRELVANE", std::getenv("KVT_TRELVANE_SHIPPED"), 1);
  Shell shell({"KVT_BIN=" + engine.string()});
  ASSERT_TRUE(shell.ok());
  auto js = [&](const std::string& script) { return shell.run(script); };
  ASSERT_TRUE(wait_until([&] { return js("const a = document.querySelector('.app'); return a ? a.dataset.app : null") == kvt::json::Value("in"); }, 60s))
      << text(js("return document.body.innerText"));
  ASSERT_TRUE(wait_until([&] { return js("const t = document.querySelector('.home-nr-title'); return t ? t.textContent : null") == kvt::json::Value("British GP"); }, 30s))
      << text(js("return document.body.innerText"));
  EXPECT_EQ(js("return document.querySelectorAll('.home-strip button').length").number(), 23);
  EXPECT_EQ(js("return document.querySelectorAll('.home-strip button.home-run').length").number(), 8);
  EXPECT_TRUE(wait_until([&] { return js("return document.querySelectorAll('.home-relief canvas').length").number() == 1; }, 30s));
  EXPECT_TRUE(shell.screenshot(shots / "shell-home.png"));

  js("document.querySelector('.home-standings-row').click(); return 1");
  EXPECT_TRUE(wait_until([&] { return js("return document.querySelectorAll('[role=dialog] .home-points-chart').length").number() == 1; }, 15s));
  js("document.querySelector('[role=dialog] .home-dialog-close').click(); return 1");
  EXPECT_TRUE(wait_until([&] { return js("return document.querySelectorAll('[role=dialog]').length").number() == 0; }, 15s));
  // WebKit sends no blur for a focused button taken out of the page: the close button's tip,
  // opened by its focus, must go with the dialog all the same
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(js("return document.querySelectorAll('[role=tooltip]').length").number(), 0) << text(js("return document.body.innerText"));

  js("document.querySelector('.home-navbar a[href=\"/sessions\"]').click(); return 1");
  ASSERT_TRUE(wait_until([&] { return js("return document.querySelectorAll('.home-side li').length").number() > 5; }, 30s))
      << text(js("return document.body.innerText"));
  // the weekends up to the next round by today's date: the downloaded Chinese race's among them
  EXPECT_EQ(js("return [...document.querySelectorAll('.home-side li span')].some((s) => s.textContent === 'Chinese GP')"), kvt::json::Value(true));
  EXPECT_TRUE(shell.screenshot(shots / "shell-sessions.png"));

  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
}

}  // namespace
}  // namespace trelvane::testing
