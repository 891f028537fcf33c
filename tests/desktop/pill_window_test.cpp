// The pill as the shipped front end opens it inside Trelvane: a replay of the 2025 Mexico City
// Qualifying on the web suites' fake engine run as a program. The page tells the shell the next
// pop-up is the pill, opens it at the pill's height plus the frame, titles and styles it, reports
// its hit area only when the rounded box changes, asks a new height when the size setting
// changes, and closes it through the shell when the main page is hidden.
#include <gtest/gtest.h>

#include <cmath>

#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

// What the page asked of the shell and of window.open, in order, logged by wrapping both before
// the board screen mounts (the bridge is looked up at each call).
const char* const RECORDER = R"(
  const b = window.__TRELVANE__;
  const invoke = b.invoke.bind(b);
  window.__calls = [];
  b.invoke = (name, body, headers) => {
    window.__calls.push({name, body: body ?? null});
    return invoke(name, body, headers);
  };
  const open = window.open.bind(window);
  window.open = (url, name, features) => {
    window.__calls.push({name: 'open', body: {url, target: name, features}});
    const w = open(url, name, features);
    if (String(url).endsWith('#pill')) window.__pill = w;
    return w;
  };
  return true;)";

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

  // pill_next first, then one open of the pill's address and name at 688 × (32 + 28)
  auto opens = calls("open");
  ASSERT_EQ(opens.size(), 1u) << names();
  EXPECT_EQ(*opens[0].find("url"), kvt::json::Value("about:blank#pill"));
  EXPECT_EQ(*opens[0].find("target"), kvt::json::Value("trelvane-pill"));
  EXPECT_EQ(*opens[0].find("features"), kvt::json::Value("popup,width=688,height=60"));
  EXPECT_EQ(js("return window.__calls.findIndex((c) => c.name === 'pill_next') < window.__calls.findIndex((c) => c.name === 'open')"),
            kvt::json::Value(true)) << names();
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

  // the large size (another window writing it) asks 40 + 28 and reports the taller box
  const size_t before = calls("pill_rect").size();
  js("localStorage.setItem('trelvane.pill.size', 'l');"
     "window.dispatchEvent(new StorageEvent('storage', {key: 'trelvane.pill.size', newValue: 'l'})); return 1");
  ASSERT_TRUE(wait_until([&] {
    auto s = calls("pill_size");
    return !s.empty() && s.back().find("h")->number() == 68;
  })) << text(kvt::json::Value(calls("pill_size")));
  std::string geometry;
  EXPECT_TRUE(wait_until([&] {
    geometry = shell.sh("xdotool getwindowgeometry " + pill);
    return geometry.find("x68\n") != std::string::npos;
  })) << geometry;
  ASSERT_TRUE(wait_until([&] { return calls("pill_rect").size() > before; })) << "no report of the new box";
  EXPECT_TRUE(distinct()) << text(kvt::json::Value(calls("pill_rect")));
  EXPECT_EQ(calls("open").size(), 1u) << "a size change reuses the window";

  // the main window minimised hides the page: the pill goes through pill_close
  EXPECT_TRUE(calls("pill_close").empty());
  shell.sh("xdotool windowminimize --sync " + shell.window());
  ASSERT_TRUE(wait_until([&] { return js("return document.visibilityState") == kvt::json::Value("hidden"); }, 15s))
      << "the page stays visible when its window is minimised";
  EXPECT_TRUE(wait_until([&] { return calls("pill_close").size() == 1; })) << names();
  EXPECT_TRUE(wait_until([&] { return pill_windows().empty(); })) << "the pill window stays";

  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
}

}  // namespace
}  // namespace trelvane::testing
