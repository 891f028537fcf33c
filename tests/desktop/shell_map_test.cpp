// Trelvane as shipped on a private display, its engine the web suites' fake engine run as a
// program playing the real-engine fixtures' capture of the 2025 Mexico City Qualifying (served
// under this season's round): the board screen replays it and its 3D track view draws through WebKitGTK's WebGL (Mesa's software renderer) with
// the cars on it; popped out, the map is the shell's "Track map" window, kept above the others
// and on every desktop by its own window calls, and drawing there too; closing that window puts
// the map back on the board. Screenshots go to web-shots in the build folder.
#include <gtest/gtest.h>

#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

// The ids of the visible windows whose title matches (xdotool's regular expression).
std::vector<std::string> windows(Shell& s, const std::string& title) {
  std::string out = s.sh("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null || true");
  std::vector<std::string> ids;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) ids.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return ids;
}

// How many of a 39 × 39 grid of the map canvas's pixels are not the black ground: the road,
// its edges, the cars and their marks.
constexpr const char* DRAWN_PIXELS =
    "const c = document.querySelector('.map-view canvas');"
    "const gl = c && c.getContext('webgl2');"
    "if (!gl) return -1;"
    "const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight, px = new Uint8Array(4);"
    "let n = 0;"
    "for (let i = 1; i < 40; i++) for (let j = 1; j < 40; j++) {"
    "  gl.readPixels(Math.floor((w * i) / 40), Math.floor((h * j) / 40), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);"
    "  if (px[0] + px[1] + px[2] > 40) n++;"
    "}"
    "return n;";

TEST(ShellMap, TrackViewDrawsAndPopsOutIntoTheTrackMapWindow) {
  const char* assets = std::getenv("KVT_TRELVANE_ASSETS");
  if (!assets || fs::path(assets).filename() != "dist") GTEST_SKIP() << "Trelvane was built with its start page (no web/dist)";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no /usr/bin/node";
  if (kvt::testing::run("command -v import").empty() || kvt::testing::run("command -v wmctrl").empty())
    GTEST_SKIP() << "no import (imagemagick) or wmctrl";
  const fs::path engine = kvt::testing::source_dir() / "web" / "test" / "fake-engine" / "serve.mjs";
  const fs::path shots = fs::path(std::getenv("KVT_BUILD_DIR")) / "web-shots";
  fs::create_directories(shots);
  ::setenv("KVT_TRELVANE", std::getenv("KVT_TRELVANE_SHIPPED"), 1);
  const fs::path capture = fs::path(std::getenv("KVT_BUILD_DIR")) / "web-fixtures" / "capture" / "mexico-2025-q.json";
  ASSERT_TRUE(fs::exists(capture)) << "no real-engine fixtures: run ctest -R web_engine_fixture";
  const std::string path = "2026/2026-11-01_Mexico_City_Grand_Prix/2026-10-31_Qualifying";
  Shell shell({"KVT_BIN=" + engine.string(), "FAKE_MEXICO_AS=" + path, "FAKE_CAPTURE=" + capture.string()});
  ASSERT_TRUE(shell.ok());
  auto js = [&](const std::string& script) { return shell.run(script); };
  ASSERT_TRUE(wait_until([&] { return js("const a = document.querySelector('.app'); return a ? a.dataset.app : null") == kvt::json::Value("in"); }, 60s))
      << text(js("return document.body.innerText"));
  // the map's window as a user left it: on top and on every desktop
  js("localStorage.setItem('trelvane.map-window', JSON.stringify({top: true, spaces: true})); return 1");
  js("history.pushState(null, '', '/replay/" + path + "'); dispatchEvent(new PopStateEvent('popstate')); return 1");

  // WebGL draws in the board's map, and the replay's cars come onto it with their labels
  ASSERT_TRUE(wait_until([&] { return js(DRAWN_PIXELS).number() > 20; }, 90s)) << text(js(DRAWN_PIXELS)) << text(js("return document.body.innerText"));
  const char* labelled = "return [...document.querySelectorAll('.map-view .map-label')].filter((l) => l.style.display !== 'none').length";
  EXPECT_TRUE(wait_until([&] { return js(labelled).number() > 0; }, 90s)) << text(js(labelled));
  EXPECT_TRUE(shell.screenshot(shots / "shell-map.png"));

  // popped out: the shell's map window, titled by its document
  js("[...document.querySelectorAll('.map-tools button')].find((b) => b.textContent === 'Pop out').click(); return 1");
  ASSERT_TRUE(wait_until([&] { return windows(shell, "^Track map$").size() == 1; }, 30s)) << text(js("return document.body.innerText"));
  const std::string map = windows(shell, "^Track map$")[0];
  EXPECT_TRUE(wait_until([&] { return js("const d = document.querySelector('.map-docked'); return d ? d.textContent : null") == kvt::json::Value("The map is in its own window"); }, 15s));
  // the stored settings applied by the window's own calls: above the others, on every desktop
  std::string state;
  EXPECT_TRUE(wait_until([&] {
    state = shell.sh("xprop -id " + map + " _NET_WM_STATE _NET_WM_DESKTOP");
    return state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           (state.find("_NET_WM_STATE_STICKY") != std::string::npos || state.find("= 4294967295") != std::string::npos);
  }, 15s)) << state;
  // the map draws in its own window: between its toolbars, the share of pixels in the road's
  // and edges' greys (the road is #232325 on the black ground), on a page that is no blank
  // white one (as the window is before the map's style reaches it)
  const fs::path popped = shots / "shell-map-window.png";
  auto share = [&](const std::string& above) {
    std::string v = shell.sh("convert " + Shell::quote(popped.string()) + " -crop 700x420+30+50 +repage -colorspace Gray -threshold " + above +
                             " -format '%[fx:mean]' info: 2>/dev/null");
    return v.empty() ? 0.0 : std::atof(v.c_str());
  };
  auto road = [&] {
    shell.sh("import -window " + map + " " + Shell::quote(popped.string()));
    const double bright = share("85%");
    return bright > 0.05 ? 0.0 : share("8%") - bright;
  };
  // (the road is revealed from the start line over its first 1.4 s)
  EXPECT_TRUE(wait_until([&] { return road() > 0.012; }, 60s)) << road();
  std::string geometry;
  EXPECT_TRUE(wait_until([&] { return (geometry = shell.sh("xdotool getwindowgeometry " + map)).find("Geometry: 760x540") != std::string::npos; }))
      << geometry;

  // closed by the window manager: the map comes back to the board within the second's check
  shell.sh("wmctrl -i -c " + map);
  EXPECT_TRUE(wait_until([&] { return windows(shell, "^Track map$").empty(); }, 15s));
  EXPECT_TRUE(wait_until([&] { return js("return document.querySelectorAll('.map-docked').length").number() == 0 && js(DRAWN_PIXELS).number() > 20; }, 30s))
      << text(js("return document.body.innerText"));

  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
}

}  // namespace
}  // namespace trelvane::testing
