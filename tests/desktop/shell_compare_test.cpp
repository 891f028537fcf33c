// Trelvane as shipped over the web suites' fake engine: the telemetry screen of the 2025 Mexico
// City Qualifying (served under this season's round) compares two drivers' best laps, and the poster, 1920 px wide in 16:9 and drawn
// with the embedded font, goes through save_png and the real save dialog (typed into with
// xdotool). The written file must decode as a PNG of exactly that size: a canvas tainted by the
// font would give no bytes at all. Screenshots go to web-shots in the build folder.
#include <gtest/gtest.h>

#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

// The first visible window of the application other than the main one.
std::string other_window(Shell& shell) {
  auto ids = shell.sh("xdotool search --onlyvisible --class Trelvane");
  std::string found;
  for (size_t at = 0; at < ids.size();) {
    auto nl = ids.find('\n', at);
    std::string id = ids.substr(at, nl - at);
    if (!id.empty() && id != shell.window()) found = id;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return found;
}

TEST(ShellCompare, PosterOfTwoBestLapsSavedThroughTheDialog) {
  const char* assets = std::getenv("KVT_TRELVANE_ASSETS");
  if (!assets || fs::path(assets).filename() != "dist") GTEST_SKIP() << "Trelvane was built with its start page (no web/dist)";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no /usr/bin/node";
  if (kvt::testing::run("command -v identify").empty()) GTEST_SKIP() << "no identify (imagemagick)";
  const fs::path engine = kvt::testing::source_dir() / "web" / "test" / "fake-engine" / "serve.mjs";
  const fs::path shots = fs::path(std::getenv("KVT_BUILD_DIR")) / "web-shots";
  fs::create_directories(shots);
  ::setenv("KVT_TRELVANE", std::getenv("KVT_TRELVANE_SHIPPED"), 1);
  const std::string path = "2026/2026-11-01_Mexico_City_Grand_Prix/2026-10-31_Qualifying";
  // the real 2025 laps and traces, listed under this season's round: the app lists no other season
  Shell shell({"KVT_BIN=" + engine.string(), "FAKE_MEXICO_AS=" + path});
  ASSERT_TRUE(shell.ok());
  auto js = [&](const std::string& script) { return shell.run(script); };
  ASSERT_TRUE(wait_until([&] { return js("const a = document.querySelector('.app'); return a ? a.dataset.app : null") == kvt::json::Value("in"); }, 60s))
      << text(js("return document.body.innerText"));

  js("history.pushState(null, '', '/telemetry/" + path + "'); dispatchEvent(new PopStateEvent('popstate')); return 1");
  // without a choice or a favourite: the two fastest, NOR then LEC, once the whole lap book is in
  auto cars = [&] {
    return text(js("return [...document.querySelectorAll('.telemetry-compare-table tbody tr')].map((r) => r.getAttribute('data-car') + ' ' + r.querySelector('.telemetry-lap-picker-button').textContent)"));
  };
  ASSERT_TRUE(wait_until([&] { return cars() == "[\"4 1:15.586L21\",\"16 1:15.848L20\"]"; }, 60s)) << cars() << text(js("return document.body.innerText"));
  EXPECT_TRUE(wait_until([&] { return js("return document.querySelectorAll('.telemetry-traces-svg').length").number() > 0; }, 30s));
  EXPECT_TRUE(shell.screenshot(shots / "shell-compare.png"));

  js("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Export').click(); return 1");
  ASSERT_TRUE(wait_until([&] { return js("return document.querySelectorAll('.telemetry-export-dialog').length").number() == 1; }, 15s));
  // the shape and width picked as a user would, by their radio buttons
  js("const d = document.querySelector('.telemetry-export-dialog');"
     "const pick = (name, label) => [...d.querySelectorAll('input[name=' + name + ']')].find((i) => i.parentElement.textContent.trim() === label).click();"
     "pick('export-shape', '16:9'); return 1");
  js("const d = document.querySelector('.telemetry-export-dialog');"
     "[...d.querySelectorAll('input[name=export-width]')].find((i) => i.parentElement.textContent.trim() === '1920 px').click(); return 1");
  ASSERT_TRUE(wait_until([&] {
    return js("const d = document.querySelector('.telemetry-export-dialog');"
              "const on = (n) => { const i = [...d.querySelectorAll('input[name=' + n + ']')].find((i) => i.checked); return i ? i.parentElement.textContent.trim() : null; };"
              "return on('export-shape') + ' ' + on('export-width')") == kvt::json::Value("16:9 1920 px");
  }, 10s));
  // the embedded font is loaded before the poster is drawn with it
  EXPECT_TRUE(wait_until([&] { return js("return document.fonts.status") == kvt::json::Value("loaded"); }, 15s));
  EXPECT_TRUE(shell.screenshot(shots / "shell-export.png"));

  fs::path target = shell.home() / "poster.png";
  js("[...document.querySelectorAll('.telemetry-export-actions button')].find((b) => b.textContent === 'Save PNG…').click(); return 1");
  std::string dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = other_window(shell)).empty(); }, 30s))
      << text(js("const s = document.querySelector('.export-said'); return s ? s.textContent : null"));
  // A loaded machine may drop the first keys: type again until the dialog is gone.
  std::this_thread::sleep_for(500ms);
  auto said = [&] { return js("const s = document.querySelector('.export-said'); return s ? s.textContent : null"); };
  ASSERT_TRUE(wait_until([&] {
    if (!said().is_null()) return true;
    shell.sh("xdotool windowactivate --sync " + dialog + " key --clearmodifiers ctrl+a type --delay 10 '" + target.string() + "'");
    shell.sh("xdotool key --clearmodifiers Return");
    return wait_until([&] { return !said().is_null(); }, 3s);
  }, 40s));
  EXPECT_TRUE(said().as_str().starts_with("Saved poster.png")) << text(said());
  ASSERT_TRUE(fs::exists(target));
  // its size, the black ground in a corner and ink somewhere: a poster drawn, not a blank canvas
  EXPECT_EQ(shell.sh("identify -format '%m %w %h %[pixel:p{5,5}] %[fx:maxima>0.5]' " + Shell::quote(target.string())), "PNG 1920 1080 srgba(0,0,0,1) 1");
  EXPECT_TRUE(shell.screenshot(shots / "shell-saved.png"));

  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
}

}  // namespace
}  // namespace trelvane::testing
