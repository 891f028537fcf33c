// The pill and the map window in Trelvane on a private display with openbox: which pop-up
// becomes which, the pill's window state and place, closing it, and the map's one window and
// title. The page plays the front end's part through the shell's commands.
#include <gtest/gtest.h>

#include "shell.h"

namespace trelvane::testing {
namespace {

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

TEST(PillShell, PillAndMapWindows) {
  Shell s;
  ASSERT_TRUE(s.ok());
  // A pop-up with the pill's fragment is the pill: above other windows, on every desktop, at
  // the top centre of the work area.
  EXPECT_EQ(kvt::pyjson::dumps(s.invoke("pill_next"), kvt::pyjson::COMPACT_UTF8), R"({"ok":true,"value":null})");
  s.run("window.__pill = window.open('about:blank#pill'); return true;");
  ASSERT_TRUE(wait_until([&] { return windows(s, "^Trelvane pill$").size() == 1; })) << "no pill window";
  const std::string pill = windows(s, "^Trelvane pill$")[0];
  std::string state;
  // On every desktop: openbox says so with the desktop 0xFFFFFFFF (others add the sticky state).
  ASSERT_TRUE(wait_until([&] {
    state = s.sh("xprop -id " + pill + " _NET_WM_STATE _NET_WM_DESKTOP");
    return state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           (state.find("_NET_WM_STATE_STICKY") != std::string::npos || state.find("= 4294967295") != std::string::npos);
  })) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  std::string geometry;
  ASSERT_TRUE(wait_until([&] {
    geometry = s.sh("xdotool getwindowgeometry " + pill);
    return geometry.find("Position: 616,0") != std::string::npos && geometry.find("Geometry: 688x60") != std::string::npos;  // (1920 - 688) / 2
  })) << geometry;

  // Sizes clamp; under a point of change nothing moves.
  EXPECT_EQ(kvt::pyjson::dumps(s.invoke("pill_size", "{w: 100.4, h: 500}"), kvt::pyjson::COMPACT_UTF8), R"({"ok":true,"value":null})");
  ASSERT_TRUE(wait_until([&] {
    geometry = s.sh("xdotool getwindowgeometry " + pill);
    return geometry.find("Geometry: 120x400") != std::string::npos && geometry.find("Position: 900,0") != std::string::npos;
  })) << geometry;
  EXPECT_EQ(s.invoke("pill_size", "{w: NaN, h: 40}").find("ok")->as_bool(), false);

  // Hover: the hit area (x 910..1010, y 10..50 on the screen) with its 2-pixel margin; a held
  // button freezes it.
  auto hover = s.run_async("const done = arguments[arguments.length - 1];"
                           "window.__TRELVANE__.listen('pill-hover', (m) => { window.__hover = (window.__hover || '') + m.payload + ';'; })"
                           ".then(() => done('ok'), (e) => done(String(e)));");
  ASSERT_EQ(hover, kvt::json::Value("ok"));
  auto seen = [&] {
    auto v = s.run("return window.__hover || ''");
    return v.is_str() ? v.as_str() : std::string();
  };
  s.sh("xdotool mousemove 1500 700");
  s.invoke("pill_rect", "{x: 10, y: 10, w: 100, h: 40}");
  // The pill starts click-through, so the pointer away from it sends nothing.
  s.sh("xdotool mousemove 1012 52");
  ASSERT_TRUE(wait_until([&] { return seen() == "true;"; })) << seen() << " 2 pixels out still counts";
  s.sh("xdotool mousemove 1013 52");
  ASSERT_TRUE(wait_until([&] { return seen() == "true;false;"; })) << seen();
  s.sh("xdotool mousemove 960 30");
  ASSERT_TRUE(wait_until([&] { return seen() == "true;false;true;"; })) << seen();
  // Clicks: over the hit area they reach the pill; 5 pixels outside it, inside the pill's window,
  // they land on the window below.
  const std::string below_log = (s.home() / "below.log").string();
  const std::string below_pid = (s.home() / "below.pid").string();
  s.sh("xev -geometry 600x300+700+0 -name below > " + below_log + " 2>&1 & echo $! > " + below_pid);
  ASSERT_TRUE(wait_until([&] { return windows(s, "^below$").size() == 1; }));
  s.sh("xdotool mousemove 1500 700");
  ASSERT_TRUE(wait_until([&] { return seen() == "true;false;true;false;"; })) << seen();
  s.sh("xdotool mousemove 960 30 sleep 0.3 click 1 sleep 0.3");
  EXPECT_EQ(kvt::testing::read_file(below_log).find("ButtonPress"), std::string::npos) << "the pill took it";
  s.sh("xdotool mousemove 960 57 sleep 0.3 click 1 sleep 0.3");
  ASSERT_TRUE(wait_until([&] { return kvt::testing::read_file(below_log).find("ButtonPress") != std::string::npos; }))
      << "the window below gets a click 5 pixels under the hit area";
  s.sh("kill $(cat " + below_pid + ")");
  s.sh("xdotool mousemove 960 30");
  ASSERT_TRUE(wait_until([&] { return seen() == "true;false;true;false;true;false;true;"; })) << seen();
  s.sh("xdotool mousedown 1 mousemove 1500 700");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen(), "true;false;true;false;true;false;true;") << "a held button changes nothing";
  s.sh("xdotool mouseup 1");
  ASSERT_TRUE(wait_until([&] { return seen() == "true;false;true;false;true;false;true;false;"; })) << seen();

  // A second pill replaces the first: one pill window.
  s.invoke("pill_next");
  s.run("window.open('about:blank'); return true;");
  ASSERT_TRUE(wait_until([&] { return windows(s, "^Trelvane pill$").size() == 1 && windows(s, "^Trelvane pill$")[0] != pill; }));

  // A pop-up of a web address opens no window at all; any other is the map window; opening it
  // twice leaves one, titled by its document.
  s.run("window.open('https://example.com/', '', 'width=760,height=540'); return true;");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(windows(s, "^Track map$").empty()) << "a web address became the map";
  s.run("window.open('about:blank', '', 'width=760,height=540'); return true;");
  ASSERT_TRUE(wait_until([&] { return windows(s, "^Track map$").size() == 1; }));
  s.run("const w = window.open('about:blank', '', 'width=760,height=540'); w.document.title = 'Map of Monza'; return true;");
  ASSERT_TRUE(wait_until([&] { return windows(s, "^Map of Monza$").size() == 1 && windows(s, "^Track map$").empty(); }));
  EXPECT_EQ(windows(s, "^Trelvane pill$").size(), 1u) << "the map is no pill";

  // pill_close closes it; so does a reload of the main page.
  s.invoke("pill_close");
  ASSERT_TRUE(wait_until([&] { return windows(s, "^Trelvane pill$").empty(); }));
  s.invoke("pill_next");
  s.run("window.open('about:blank'); return true;");
  ASSERT_TRUE(wait_until([&] { return windows(s, "^Trelvane pill$").size() == 1; }));
  s.run("location.reload(); return true;");
  ASSERT_TRUE(wait_until([&] { return windows(s, "^Trelvane pill$").empty(); }));
}

}  // namespace
}  // namespace trelvane::testing
