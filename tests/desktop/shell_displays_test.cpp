// Trelvane as shipped on a private display, its engine the web suites' fake engine run as a
// program: the Displays dialog turns displays on, is set to this Wi-Fi, and shows the pairing code and its QR picture,
// which zbarimg reads off the shell's own screenshot (web-shots/shell-displays.png in the build
// folder) as the gateway's address with "#pair=" and the code.
#include <gtest/gtest.h>

#include <regex>

#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

TEST(ShellDisplays, TurnsDisplaysOnAndShowsTheCodeAndItsPicture) {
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
  auto body = [&] { return text(js("return document.body.innerText")); };
  ASSERT_TRUE(wait_until([&] { return js("const a = document.querySelector('.app'); return a ? a.dataset.app : null") == kvt::json::Value("in"); }, 60s)) << body();

  js("document.querySelector('button[title^=\"Displays:\"]').click(); return 1");
  ASSERT_TRUE(wait_until([&] { return js("return [...document.querySelectorAll('.dx-off button')].some((b) => b.textContent.trim() === 'Turn on')") == kvt::json::Value(true); }, 15s)) << body();
  js("[...document.querySelectorAll('.dx-off button')].find((b) => b.textContent.trim() === 'Turn on').click(); return 1");
  // remote access is offered but has no address: the picture is for this Wi-Fi
  ASSERT_TRUE(wait_until([&] { return js("return [...document.querySelectorAll('.dx-where label')].some((l) => l.textContent === 'This Wi-Fi')") == kvt::json::Value(true); }, 15s)) << body();
  js("[...document.querySelectorAll('.dx-where label')].find((l) => l.textContent === 'This Wi-Fi').querySelector('input').click(); return 1");
  ASSERT_TRUE(wait_until([&] { return js("return document.querySelectorAll('.display-dx-qr svg path').length").number() == 1; }, 15s)) << body();
  std::string code = js("return document.querySelector('.display-dx-code').textContent.trim()").as_str();
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z0-9]{8}"))) << code;
  EXPECT_EQ(js("return document.querySelector('.dx-address').textContent"), kvt::json::Value("http://127.0.0.1:7272/display"));

  const fs::path shot = shots / "shell-displays.png";
  ASSERT_TRUE(shell.screenshot(shot));
  std::string read = shell.sh("zbarimg --raw -q " + Shell::quote(shot.string()));
  EXPECT_EQ(read, "http://127.0.0.1:7272/display#pair=" + code + "\n");

  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
}

}  // namespace
}  // namespace trelvane::testing
