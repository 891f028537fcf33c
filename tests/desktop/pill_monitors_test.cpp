// The pill across two monitors (Xvnc, one RandR output each) and at scale 2: which screen it goes
// to as the window in use moves, a palette window skipped for the pointer, a pinned screen that
// wins and one that goes away, and its context menu on screen, chosen with the keyboard.
#include <gtest/gtest.h>

#include "shell.h"

namespace trelvane::testing {
namespace {

// Two screens side by side: "VNC-0" 1920x1080 at 0,0 and "VNC-1" 1512x982 at 1920,0.
const Shell::Screens kTwo{{0, 0, 1920, 1080}, {1920, 0, 1512, 982}};

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string pill_window(Shell& s) {
  return first_line(s.sh("xdotool search --onlyvisible --name '^Trelvane pill$' 2>/dev/null || true"));
}

// Opens the pill as the front end does and waits for its window; its id.
std::string open_pill(Shell& s) {
  s.invoke("pill_next");
  s.run("window.__pill = window.open('about:blank#pill'); return true;");
  std::string id;
  wait_until([&] { return !(id = pill_window(s)).empty(); });
  return id;
}

// Waits until the pill's window is at this position (device pixels); false with the last seen.
bool pill_at(Shell& s, const std::string& id, int x, int y, std::string& seen, std::chrono::milliseconds limit = 5s) {
  const std::string want = "Position: " + std::to_string(x) + "," + std::to_string(y) + " ";
  return wait_until([&] { return (seen = s.sh("xdotool getwindowgeometry " + id)).find(want) != std::string::npos; },
                    limit);
}

// A window of another application: an xev window whose _NET_WM_PID names its process (xev sets
// none itself), activated; its id.
std::string other_app(Shell& s, const std::string& name, const std::string& geometry) {
  s.sh("xev -geometry " + geometry + " -name " + name + " > /dev/null 2>&1 & echo $! > " + (s.home() / (name + ".pid")).string());
  std::string id;
  wait_until([&] { return !(id = first_line(s.sh("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null || true"))).empty(); });
  if (id.empty()) return id;
  const std::string pid = first_line(kvt::testing::read_file(s.home() / (name + ".pid")));
  s.sh("xprop -id " + id + " -f _NET_WM_PID 32c -set _NET_WM_PID " + pid);
  return id;
}

void activate(Shell& s, const std::string& id) { s.sh("wmctrl -i -a " + id); }

void write_settings(Shell& s, const std::string& json) {
  fs::create_directories(s.home() / "config" / "com.velmarin.trelvane");
  kvt::testing::write_file(s.home() / "config" / "com.velmarin.trelvane" / "pill.json", json);
}
std::string settings(Shell& s) { return kvt::testing::read_file(s.home() / "config" / "com.velmarin.trelvane" / "pill.json"); }

// The app events of these names the page has heard, as "name=payload;" in order.
void listen(Shell& s, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    auto r = s.run_async("const done = arguments[arguments.length - 1];"
                         "window.__TRELVANE__.listen(" + Shell::quote(n) + ", (m) => {"
                         " window.__heard = (window.__heard || '') + " + Shell::quote(n) + " + '=' + JSON.stringify(m.payload) + ';'; })"
                         ".then(() => done('ok'), (e) => done(String(e)));");
    ASSERT_EQ(r, kvt::json::Value("ok")) << n;
  }
}
std::string heard(Shell& s) {
  auto v = s.run("return window.__heard || ''");
  return v.is_str() ? v.as_str() : std::string();
}

TEST(PillMonitors, FollowsTheWindowInUseAndSkipsPalettes) {
  Shell s({}, kTwo);
  ASSERT_TRUE(s.ok());
  write_settings(s, R"({"follow":true})");
  // The window in use is another application's, on the second screen.
  const std::string right = other_app(s, "right", "600x400+2300+300");
  ASSERT_FALSE(right.empty());
  activate(s, right);
  const std::string pill = open_pill(s);
  ASSERT_FALSE(pill.empty()) << "no pill window";
  std::string seen;
  // Top centre of the second screen's work area: 1920 + (1512 - 688) / 2.
  ASSERT_TRUE(pill_at(s, pill, 2332, 0, seen)) << seen;

  // The window in use moves to the first screen, and the pill follows it within a second (the
  // bound is looser for slow machines; the placement runs every 16th 30 ms cycle).
  const std::string left = other_app(s, "left", "600x400+200+300");
  ASSERT_FALSE(left.empty());
  activate(s, left);
  auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(pill_at(s, pill, 616, 0, seen)) << seen;
  EXPECT_LT(std::chrono::steady_clock::now() - moved, 3s);

  // A palette under 50 x 50 points is skipped, so the pointer's screen decides.
  // (xev asks for at least 78 x 78: its size hints are cleared first.)
  const std::string palette = other_app(s, "palette", "40x40+300+300");
  ASSERT_FALSE(palette.empty());
  s.sh("xprop -id " + palette + " -f WM_NORMAL_HINTS 32i -set WM_NORMAL_HINTS 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0;"
       " xdotool windowsize " + palette + " 40 40");
  ASSERT_TRUE(wait_until([&] { return s.sh("xwininfo -id " + palette).find("Width: 40\n") != std::string::npos; }))
      << s.sh("xwininfo -id " + palette);
  s.sh("xdotool mousemove 2600 700");
  activate(s, palette);
  ASSERT_TRUE(pill_at(s, pill, 2332, 0, seen)) << seen;
  s.sh("xdotool mousemove 700 700");
  ASSERT_TRUE(pill_at(s, pill, 616, 0, seen)) << seen;
  s.sh("kill $(cat " + (s.home() / "right.pid").string() + " " + (s.home() / "left.pid").string() + " " +
       (s.home() / "palette.pid").string() + ")");
}

TEST(PillMonitors, APinnedScreenWinsAndOneThatGoesAwayIsKept) {
  Shell s({}, kTwo);
  ASSERT_TRUE(s.ok());
  write_settings(s, R"({"display":"VNC-1","follow":true})");
  const std::string left = other_app(s, "left", "600x400+200+300");
  ASSERT_FALSE(left.empty());
  activate(s, left);
  const std::string pill = open_pill(s);
  ASSERT_FALSE(pill.empty()) << "no pill window";
  std::string seen;
  ASSERT_TRUE(pill_at(s, pill, 2332, 0, seen)) << seen << " (pinned to the second screen)";

  // The pinned screen is unplugged: the pill falls through to following, and the settings keep
  // the pin for when it returns.
  ASSERT_EQ(s.layout({{0, 0, 1920, 1080}}), "");
  ASSERT_TRUE(pill_at(s, pill, 616, 0, seen)) << seen;
  EXPECT_NE(settings(s).find(R"("display":"VNC-1")"), std::string::npos) << settings(s);
  ASSERT_EQ(s.layout(kTwo), "");
  ASSERT_TRUE(pill_at(s, pill, 2332, 0, seen)) << seen << " (the pin holds again)";
  s.sh("kill $(cat " + (s.home() / "left.pid").string() + ")");
}

TEST(PillMonitors, TheMenuOnScreen) {
  Shell s({}, kTwo);
  ASSERT_TRUE(s.ok());
  const std::string pill = open_pill(s);
  ASSERT_FALSE(pill.empty()) << "no pill window";
  std::string seen;
  ASSERT_TRUE(pill_at(s, pill, 616, 0, seen)) << seen;
  listen(s, {"pill-size", "pill-off"});
  // The pointer is over the pill when the page asks for its menu (a right click there).
  s.sh("xdotool mousemove 960 30");
  auto popup = [&] {
    auto a = s.invoke("pill_menu", "{size: 'm', rest: 'hide'}");
    return kvt::pyjson::dumps(a, kvt::pyjson::COMPACT_UTF8);
  };
  // A mapped pop-up menu window of the shell; the menu grabs the keyboard.
  auto menu_shown = [&] {
    return s.sh("for w in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do"
                " xwininfo -id $w | grep -q IsViewable && xprop -id $w _NET_WM_WINDOW_TYPE; done 2>/dev/null")
               .find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos;
  };
  // Items, separators skipped: Facts between news, Size >, Display >, Desktop >, Always on
  // top, Turn off the pill.
  ASSERT_EQ(popup(), R"({"ok":true,"value":null})");
  ASSERT_TRUE(wait_until([&] { return menu_shown(); })) << "no menu on screen";
  s.sh("import -window root " + Shell::quote((fs::path(std::getenv("KVT_BUILD_DIR") ? std::getenv("KVT_BUILD_DIR") : ".") / "pill-menu.png").string()) +
       " 2>/dev/null || true");
  // Size > Large.
  s.sh("xdotool key --delay 120 Down Down Right Down Down Return");
  ASSERT_TRUE(wait_until([&] { return heard(s) == R"(pill-size="l";)"; })) << heard(s);
  ASSERT_TRUE(wait_until([&] { return !menu_shown(); }));

  // Display > VNC-1 pins it there and moves it.
  ASSERT_EQ(popup(), R"({"ok":true,"value":null})");
  ASSERT_TRUE(wait_until([&] { return menu_shown(); }));
  s.sh("xdotool key --delay 120 Down Down Down Right Down Down Down Return");
  ASSERT_TRUE(pill_at(s, pill, 2332, 0, seen)) << seen;
  EXPECT_EQ(settings(s), R"({"display":"VNC-1","every":true,"follow":false,"on_top":true})");

  // Always on top, off: the window leaves the above layer.
  ASSERT_EQ(popup(), R"({"ok":true,"value":null})");
  ASSERT_TRUE(wait_until([&] { return menu_shown(); }));
  s.sh("xdotool key --delay 120 Up Up Return");
  std::string state;
  ASSERT_TRUE(wait_until([&] { return (state = s.sh("xprop -id " + pill + " _NET_WM_STATE")).find("_NET_WM_STATE_ABOVE") == std::string::npos; }))
      << state;
  EXPECT_EQ(settings(s), R"({"display":"VNC-1","every":true,"follow":false,"on_top":false})");

  // Turn off the pill: it closes and says so once.
  ASSERT_EQ(popup(), R"({"ok":true,"value":null})");
  ASSERT_TRUE(wait_until([&] { return menu_shown(); }));
  s.sh("xdotool key --delay 120 Up Return");
  ASSERT_TRUE(wait_until([&] { return pill_window(s).empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard(s), R"(pill-size="l";pill-off=null;)");
}

TEST(PillMonitors, ScaleTwo) {
  // Every size and place in device pixels is twice the page's points.
  Shell s({"GDK_SCALE=2"}, kTwo);
  ASSERT_TRUE(s.ok());
  const std::string pill = open_pill(s);
  ASSERT_FALSE(pill.empty()) << "no pill window";
  std::string seen;
  // The first screen is 960 points wide: (960 - 688) / 2 = 136 points, 272 pixels.
  ASSERT_TRUE(pill_at(s, pill, 272, 0, seen)) << seen;
  EXPECT_NE(seen.find("Geometry: 1376x120"), std::string::npos) << seen;

  listen(s, {"pill-hover"});
  s.invoke("pill_rect", "{x: 10, y: 10, w: 100, h: 40}");
  // The hit area spans points 146..246 across; its 2-point margin ends at 248 points, pixel 497.
  s.sh("xdotool mousemove 496 100");
  ASSERT_TRUE(wait_until([&] { return heard(s) == "pill-hover=true;"; })) << heard(s);
  s.sh("xdotool mousemove 500 100");
  ASSERT_TRUE(wait_until([&] { return heard(s) == "pill-hover=true;pill-hover=false;"; })) << heard(s);

  // Sizes are points too: 300 x 50 is 600 x 100 pixels, still centred.
  s.invoke("pill_size", "{w: 300, h: 50}");
  ASSERT_TRUE(pill_at(s, pill, 660, 0, seen)) << seen;  // (960 - 300) / 2 = 330 points
  EXPECT_NE(seen.find("Geometry: 600x100"), std::string::npos) << seen;
}

}  // namespace
}  // namespace trelvane::testing
