// The pill as the shipped front end opens it inside Trelvane: a replay of the 2025 Mexico City
// Qualifying on the web suites' fake engine run as a program. The page tells the shell the next
// pop-up is the pill and opens it at the pill's height plus the frame, trying again when an open
// gives no window; titles and styles it, reports its hit area only when the rounded box changes,
// asks a new height when the size changes (from the shell's own menu, chosen with the keyboard
// after a right click on the pill, and from another window), stores the rest chosen in that
// menu, closes it through the shell when
// the main page is hidden and opens it again when the page is shown, and docks the strip in the
// page when no window opens at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

// What the page asked of the shell and of window.open, in order and when, logged by wrapping
// both before the board screen mounts (the bridge is looked up at each call). The first
// `__refused` opens of the pill give no window, as a browser does when it refuses a pop-up.
const char* const RECORDER = R"(
  const b = window.__TRELVANE__;
  const invoke = b.invoke.bind(b);
  window.__calls = [];
  window.__refused = 2;
  b.invoke = (name, body, headers) => {
    window.__calls.push({name, body: body ?? null, at: performance.now()});
    return invoke(name, body, headers);
  };
  const open = window.open.bind(window);
  window.open = (url, name, features) => {
    const pill = String(url).endsWith('#pill');
    const refused = pill && window.__refused > 0;
    if (refused) window.__refused--;
    window.__calls.push({name: 'open', body: {url, target: name, features, refused}, at: performance.now()});
    if (refused) return null;
    const w = open(url, name, features);
    if (pill) window.__pill = w;
    return w;
  };
  return true;)";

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

// A mapped pop-up menu window of the shell (its context menu grabs the keyboard).
bool menu_shown(Shell& s) {
  return s.sh("for w in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do"
              " xwininfo -id $w | grep -q IsViewable && xprop -id $w _NET_WM_WINDOW_TYPE; done 2>/dev/null")
             .find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos;
}

TEST(PillWindow, OpenedTitledReportedAndClosedByTheShippedPage) {
  const char* assets = std::getenv("KVT_TRELVANE_ASSETS");
  if (!assets || fs::path(assets).filename() != "dist") GTEST_SKIP() << "Trelvane was built with its start page (no web/dist)";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no /usr/bin/node";
  const fs::path engine = kvt::testing::source_dir() / "web" / "test" / "fake-engine" / "serve.mjs";
  ::setenv("KVT_TRELVANE", std::getenv("KVT_TRELVANE_SHIPPED"), 1);
  Shell shell({"KVT_BIN=" + engine.string()});
  ASSERT_TRUE(shell.ok());
  auto js = [&](const std::string& script) { return shell.run(script); };
  ASSERT_TRUE(wait_until([&] { return js("const a = document.querySelector('.app'); return a ? a.dataset.app : null") == kvt::json::Value("in"); }, 60s))
      << text(js("return document.body.innerText"));
  ASSERT_EQ(js(RECORDER), kvt::json::Value(true));
  // the pill shown at rest, so it has a box to report from the start
  js("localStorage.setItem('trelvane.pill.rest', 'chip'); localStorage.removeItem('trelvane.pill.size');"
     "window.dispatchEvent(new StorageEvent('storage', {key: 'trelvane.pill.rest', newValue: 'chip'}));"
     "window.dispatchEvent(new StorageEvent('storage', {key: 'trelvane.pill.size', newValue: null})); return 1");
  js("history.pushState(null, '', '/replay/2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying');"
     "window.dispatchEvent(new PopStateEvent('popstate')); return 1");

  auto calls = [&](const std::string& name) {
    auto v = js("return window.__calls.filter((c) => c.name === " + Shell::quote(name) + ").map((c) => c.body)");
    return v.is_arr() ? v.as_arr() : kvt::json::Array{};
  };
  auto names = [&] { return text(js("return window.__calls.map((c) => c.name).filter((n) => n.startsWith('pill') || n === 'open')")); };
  auto pill_windows = [&] {
    std::string out = shell.sh("xdotool search --onlyvisible --name '^Trelvane pill$' 2>/dev/null || true");
    return out.substr(0, out.find('\n'));
  };
  ASSERT_TRUE(wait_until([&] { return !pill_windows().empty(); }, 30s)) << names() << text(js("return document.body.innerText"));
  const std::string pill = pill_windows();

  // three attempts, each pill_next then an open of the pill's address and name at 688 × (32 +
  // 28): two refused, the third a window; the second 250 ms after the first failed, the third
  // 500 ms after the second
  auto opens = calls("open");
  ASSERT_EQ(opens.size(), 3u) << names();
  for (const auto& o : opens) {
    EXPECT_EQ(*o.find("url"), kvt::json::Value("about:blank#pill"));
    EXPECT_EQ(*o.find("target"), kvt::json::Value("trelvane-pill"));
    EXPECT_EQ(*o.find("features"), kvt::json::Value("popup,width=688,height=60"));
  }
  EXPECT_EQ(text(js("return window.__calls.filter((c) => c.name === 'pill_next' || c.name === 'open').map((c) => c.name + (c.body && c.body.refused ? '!' : ''))")),
            R"(["pill_next","open!","pill_next","open!","pill_next","open"])") << names();
  auto after = [&](int n) {
    return js("const c = window.__calls.filter((c) => c.name === 'pill_next' || c.name === 'open');"
              "return c[" + std::to_string(2 * n) + "].at - c[" + std::to_string(2 * n - 1) + "].at").number();
  };
  EXPECT_GE(after(1), 250 - 1) << names();
  EXPECT_GE(after(2), 500 - 1) << names();
  // the document: its title, the page's style sheets and root attributes, the pill drawn in it
  EXPECT_EQ(js("return window.__pill.document.title"), kvt::json::Value("Trelvane pill"));
  EXPECT_EQ(js("const d = window.__pill.document; return d.styleSheets.length > 0 && d.styleSheets.length === document.styleSheets.length"),
            kvt::json::Value(true)) << text(js("return [window.__pill.document.styleSheets.length, document.styleSheets.length]"));
  EXPECT_EQ(js("return window.__pill.document.documentElement.classList.contains('pill-window-root')"), kvt::json::Value(true));
  EXPECT_EQ(js("const d = window.__pill.document.documentElement; return [...document.documentElement.attributes]"
               ".filter((a) => a.name !== 'class').every((a) => d.getAttribute(a.name) === a.value)"),
            kvt::json::Value(true));
  ASSERT_TRUE(wait_until([&] { return js("return window.__pill.document.querySelectorAll('.pill').length").number() == 1; }, 15s));

  // the hit area: sent once the pill has a box, then again only when that box changes (the
  // page looks every 150 ms); consecutive reports always differ
  ASSERT_TRUE(wait_until([&] { return !calls("pill_rect").empty(); }, 15s)) << names();
  auto distinct = [&] {
    return js("const r = window.__calls.filter((c) => c.name === 'pill_rect').map((c) => JSON.stringify(c.body));"
              "return r.every((x, i) => i === 0 || x !== r[i - 1])") == kvt::json::Value(true);
  };
  EXPECT_TRUE(distinct()) << text(kvt::json::Value(calls("pill_rect")));
  for (const auto& r : calls("pill_rect"))
    for (const char* k : {"x", "y", "w", "h"}) EXPECT_EQ(r.find(k)->number(), std::round(r.find(k)->number())) << text(r);
  // no report without a change: over two seconds, no more reports than the changes of the
  // rounded box a sampler in the page sees every 20 ms, and the last report is the box shown
  js("window.__changes = 0; let last = null; window.__sampler = setInterval(() => {"
     "  const bs = [...window.__pill.document.querySelectorAll('.pill, .pill-menu')].map((e) => e.getBoundingClientRect()).filter((b) => b.width > 0 && b.height > 0);"
     "  if (!bs.length) return;"
     "  const x = Math.round(Math.min(...bs.map((b) => b.left))), y = Math.round(Math.min(...bs.map((b) => b.top)));"
     "  const k = [x, y, Math.round(Math.max(...bs.map((b) => b.right))) - x, Math.round(Math.max(...bs.map((b) => b.bottom))) - y].join();"
     "  if (k !== last) { if (last !== null) window.__changes++; last = k; window.__box = k; }"
     "}, 20); return 1");
  shell.sh("xdotool mousemove 10 1000");
  std::this_thread::sleep_for(300ms);
  const double reports0 = calls("pill_rect").size(), changes0 = js("return window.__changes").number();
  std::this_thread::sleep_for(2000ms);
  const double reports = calls("pill_rect").size() - reports0, changes = js("return window.__changes").number() - changes0;
  EXPECT_LE(reports, changes + 1) << text(kvt::json::Value(calls("pill_rect")));
  EXPECT_TRUE(wait_until([&] {
    return js("const r = window.__calls.filter((c) => c.name === 'pill_rect').pop().body; return [r.x, r.y, r.w, r.h].join() === window.__box") ==
           kvt::json::Value(true);
  })) << text(js("return window.__box")) << text(kvt::json::Value(calls("pill_rect")));

  // A right click on the pill opens the shell's menu with the page's size and rest; Size >
  // Large there arrives as "pill-size" and the window asks 40 + 28 instead of 32 + 28, then
  // reports the taller box.
  listen(shell, {"pill-size", "pill-rest", "pill-hover"});
  const size_t before = calls("pill_rect").size();
  {
    // the window's place on screen ("Position: X,Y (screen: 0)") and the pill's box in it, once
    // two reads in a row agree: the window may still be moving to its place
    std::string g, seen;
    kvt::json::Value box;
    ASSERT_TRUE(wait_until([&] {
      const std::string before = seen;
      g = shell.sh("xdotool getwindowgeometry " + pill);
      box = js("const r = window.__pill.document.querySelector('.pill').getBoundingClientRect();"
               "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]");
      seen = g + text(box);
      return g.find("Position: ") != std::string::npos && box.is_arr() && seen == before;
    })) << g << text(box);
    const auto p = g.find("Position: ");
    const int wx = std::atoi(g.c_str() + p + 10);
    const int wy = std::atoi(g.c_str() + g.find(',', p) + 1);
    const int x = wx + static_cast<int>(box.as_arr()[0].number()), y = wy + static_cast<int>(box.as_arr()[1].number());
    shell.sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    // the shell lets the pointer through to the page once it is over the hit area
    ASSERT_TRUE(wait_until([&] { return heard(shell).find("pill-hover=true;") != std::string::npos; })) << heard(shell) << " at " << x << "," << y;
    shell.sh("xdotool click 3");
  }
  ASSERT_TRUE(wait_until([&] { return !calls("pill_menu").empty(); })) << names();
  EXPECT_EQ(text(kvt::json::Value(calls("pill_menu").back())), R"({"size":"m","rest":"facts"})");
  ASSERT_TRUE(wait_until([&] { return menu_shown(shell); })) << "no menu on screen";
  // Items, separators skipped: Facts between news, Size >, Display >, Desktop >, Always on top,
  // Turn off the pill; Size's are Small, Medium, Large.
  shell.sh("xdotool key --delay 120 Down Down Right Down Down Return");
  ASSERT_TRUE(wait_until([&] { return heard(shell).find("pill-size=\"l\";") != std::string::npos; })) << heard(shell);
  ASSERT_TRUE(wait_until([&] {
    auto s = calls("pill_size");
    return !s.empty() && s.back().find("h")->number() == 68;
  })) << text(kvt::json::Value(calls("pill_size")));
  EXPECT_EQ(js("return localStorage.getItem('trelvane.pill.size')"), kvt::json::Value("l"));
  // as wide as the pill's length in the window, 660, plus the frame
  EXPECT_EQ(calls("pill_size").back().find("w")->number(), 688) << text(kvt::json::Value(calls("pill_size")));
  std::string geometry;
  EXPECT_TRUE(wait_until([&] {
    geometry = shell.sh("xdotool getwindowgeometry " + pill);
    return geometry.find("x68\n") != std::string::npos;
  })) << geometry;
  ASSERT_TRUE(wait_until([&] { return calls("pill_rect").size() > before; })) << "no report of the new box";
  EXPECT_TRUE(distinct()) << text(kvt::json::Value(calls("pill_rect")));
  // Facts between news, unticked there, arrives as "pill-rest" and is stored
  shell.sh("xdotool click 3");
  ASSERT_TRUE(wait_until([&] { return calls("pill_menu").size() == 2; })) << names();
  EXPECT_EQ(text(kvt::json::Value(calls("pill_menu").back())), R"({"size":"l","rest":"facts"})");
  ASSERT_TRUE(wait_until([&] { return menu_shown(shell); })) << "no menu on screen";
  shell.sh("xdotool key --delay 120 Down Return");
  ASSERT_TRUE(wait_until([&] { return heard(shell).find("pill-rest=\"hide\";") != std::string::npos; })) << heard(shell);
  EXPECT_TRUE(wait_until([&] { return js("return localStorage.getItem('trelvane.pill.rest')") == kvt::json::Value("hide"); }));
  shell.sh("xdotool mousemove 10 1000");

  // the small size (another window writing it) asks 26 + 28 in the same window
  js("localStorage.setItem('trelvane.pill.size', 's');"
     "window.dispatchEvent(new StorageEvent('storage', {key: 'trelvane.pill.size', newValue: 's'})); return 1");
  ASSERT_TRUE(wait_until([&] {
    auto s = calls("pill_size");
    return !s.empty() && s.back().find("h")->number() == 54;
  })) << text(kvt::json::Value(calls("pill_size")));
  EXPECT_EQ(calls("open").size(), 3u) << "a size change reuses the window";

  // the main window minimised hides the page: the pill goes through pill_close
  EXPECT_TRUE(calls("pill_close").empty());
  shell.sh("xdotool windowminimize --sync " + shell.window());
  ASSERT_TRUE(wait_until([&] { return js("return document.visibilityState") == kvt::json::Value("hidden"); }, 15s))
      << "the page stays visible when its window is minimised";
  EXPECT_TRUE(wait_until([&] { return calls("pill_close").size() == 1; })) << names();
  EXPECT_TRUE(wait_until([&] { return pill_windows().empty(); })) << "the pill window stays";

  // back on screen, the pill opens its window again and draws in it
  shell.sh("xdotool windowactivate --sync " + shell.window());
  ASSERT_TRUE(wait_until([&] { return js("return document.visibilityState") == kvt::json::Value("visible"); }, 15s));
  EXPECT_TRUE(wait_until([&] { return !pill_windows().empty(); }, 15s)) << names();
  EXPECT_EQ(calls("open").size(), 4u) << names();
  EXPECT_TRUE(wait_until([&] { return js("return window.__pill.document.querySelectorAll('.pill').length").number() == 1; }, 15s));

  // With every open refused: turned off and on again, the pill tries four times and then docks
  // the strip in the page's bar; no pill window appears.
  js("window.__refused = 99; window.__calls = [];"
     "localStorage.setItem('trelvane.pill.on', '0');"
     "window.dispatchEvent(new StorageEvent('storage', {key: 'trelvane.pill.on', newValue: '0'})); return 1");
  ASSERT_TRUE(wait_until([&] { return js("return document.querySelectorAll('.pill').length").number() == 0; })) << names();
  // turned off, the window it opened again goes through the shell
  ASSERT_TRUE(wait_until([&] { return calls("pill_close").size() == 1; })) << names();
  js("localStorage.removeItem('trelvane.pill.on');"
     "window.dispatchEvent(new StorageEvent('storage', {key: 'trelvane.pill.on', newValue: null})); return 1");
  ASSERT_TRUE(wait_until([&] { return js("return document.querySelectorAll('.app-screen-bar .pill-dock .pill').length").number() == 1; }, 15s))
      << names();
  EXPECT_EQ(text(js("return window.__calls.filter((c) => c.name === 'pill_next' || c.name === 'open').map((c) => c.name + (c.body && c.body.refused ? '!' : ''))")),
            R"(["pill_next","open!","pill_next","open!","pill_next","open!","pill_next","open!"])") << names();
  EXPECT_TRUE(pill_windows().empty());

  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
}

}  // namespace
}  // namespace trelvane::testing
