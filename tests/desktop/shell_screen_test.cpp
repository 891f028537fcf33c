// Trelvane as shipped on a private display with the real engine over the web suites' data root
// (ctest's web_engine fixture), signed in with a stored token and every outside address closed:
// the replay route of the 2025 Mexico City Qualifying at 5×, started again from a chosen minute
// by the progress bar: the tower reorders, the map moves the cars, the speed steps 5, 10, 20, 1,
// 2 and 5 again, the tabs switch and the tower is resized; then the live route follows a
// recording that `kvt-engine rehearse` writes meanwhile, from "Reading the recording" through
// "Live", "Q1 over" and "Q2 over" to "Session over". Screenshots go to web-shots in the build
// folder.
#include <gtest/gtest.h>

#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

// An unsigned token that reads as an active subscription until 2100: the engine checks a
// stored token's claims, and nothing here reaches the account service.
constexpr const char* TOKEN =
    "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0."
    "eyJleHAiOjQxMDI0NDQ4MDAsIlN1YnNjcmlwdGlvblN0YXR1cyI6ImFjdGl2ZSIsIlN1YnNjcmliZWRQcm9kdWN0IjoiRjEgVFYgUHJvIn0.dGVzdA";

// The first session of the fixtures with this slug, without its final slash.
std::string fixture_path(const kvt::json::Value& ready, std::string_view slug) {
  for (const auto& s : ready.find("sessions")->as_arr())
    if (s.find("slug")->as_str() == slug) {
      std::string p = s.find("path")->as_str();
      if (!p.empty() && p.back() == '/') p.pop_back();
      return p;
    }
  return "";
}

// The states the bar has shown since `watch_states` ran, in order.
constexpr const char* WATCH_STATES =
    "window.__states = [];"
    "const seen = () => { const t = document.querySelector('.screen-state-text')?.textContent ?? null;"
    "  if (t !== null && t !== window.__states.at(-1)) window.__states.push(t); };"
    "new MutationObserver(seen).observe(document.documentElement, {subtree: true, childList: true, characterData: true});"
    "seen(); return 1";

TEST(ShellScreen, ReplayAndLiveBoardOnTheRealEngine) {
  const char* assets = std::getenv("KVT_TRELVANE_ASSETS");
  if (!assets || fs::path(assets).filename() != "dist") GTEST_SKIP() << "Trelvane was built with its start page (no web/dist)";
  const char* fixtures = std::getenv("KVT_WEB_FIXTURES");
  const char* engine = std::getenv("KVT_ENGINE");
  ASSERT_TRUE(fixtures && engine) << "KVT_WEB_FIXTURES and KVT_ENGINE are set by ctest";
  auto ready = kvt::json::parse(kvt::testing::read_file(fs::path(fixtures) / "ready.json"));
  ASSERT_TRUE(ready);
  const std::string root = ready->find("root")->as_str();
  const std::string path = fixture_path(*ready, "mexico-2025-q");
  ASSERT_FALSE(path.empty());
  const fs::path shots = fs::path(std::getenv("KVT_BUILD_DIR")) / "web-shots";
  fs::create_directories(shots);

  kvt::testing::TempDir state, recordings;
  fs::create_directories(state / "trelvane" / "secrets" / "kvt-telemetry");
  kvt::testing::write_file(state / "trelvane" / "secrets" / "kvt-telemetry" / "f1tv-subscription-token", TOKEN);
  const std::string closed = "http://127.0.0.1:9";
  ::setenv("KVT_TRELVANE", std::getenv("KVT_TRELVANE_SHIPPED"), 1);
  Shell shell({"KVT_BIN=" + std::string(engine), "KVT_DATA=" + root, "KVT_RECORDINGS=" + recordings.path().string(), "KVT_SECRETS=file",
               "XDG_STATE_HOME=" + state.path().string(), "KVT_FEED_URL=" + closed, "KVT_F1_ACCOUNT_URL=" + closed, "KVT_RESULTS_URL=" + closed,
               "KVT_FORECAST_URL=" + closed, "KVT_MEETINGS_URL=" + closed, "KVT_RECAPS_URL=" + closed});
  ASSERT_TRUE(shell.ok());
  auto js = [&](const std::string& script) { return shell.run(script); };
  auto body = [&] { return text(js("return document.body.innerText")); };
  auto count = [&](const std::string& selector) { return js("return document.querySelectorAll(" + Shell::quote(selector) + ").length").number(); };
  auto phase = [&] { return js("const a = document.querySelector('.app'); return a ? a.dataset.app : null"); };
  ASSERT_TRUE(wait_until([&] { return phase() == kvt::json::Value("in") || phase() == kvt::json::Value("first"); }, 90s)) << body();

  // The replay route, opened by its address: the session list shows only this season.
  shell.go("trelvane://localhost/replay/" + path);
  ASSERT_TRUE(wait_until([&] { return count(".screen-tower-row") >= 15; }, 120s)) << body();
  EXPECT_EQ(js("return document.querySelector('button.speed').textContent"), kvt::json::Value("5×"));
  // started again from minute 27 (in Q2) by the bar
  ASSERT_TRUE(wait_until([&] { return count(".screen-progress .screen-cell[data-n='27']") == 1; }, 60s)) << body();
  js("document.querySelector(\".screen-progress .screen-cell[data-n='27']\").dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0, clientX: document.querySelector(\".screen-progress .screen-cell[data-n='27']\").getBoundingClientRect().left + 1}));"
     "document.querySelector(\".screen-progress .screen-cell[data-n='27']\").dispatchEvent(new PointerEvent('pointerup', {bubbles: true, button: 0, clientX: document.querySelector(\".screen-progress .screen-cell[data-n='27']\").getBoundingClientRect().left + 1})); return 1");
  auto bar = [&] { return js("return document.querySelector('.screen-progress')?.getAttribute('aria-valuetext') ?? null"); };
  EXPECT_TRUE(wait_until([&] {
    auto t = bar();
    return t.is_str() && t.as_str().find("′ of ") != std::string::npos && std::stoi(t.as_str()) >= 27;
  }, 120s)) << text(bar());
  // the tower reorders as laps land, and the map's cars move
  auto order = [&] { return text(js("return [...document.querySelectorAll('.screen-tower-row')].map((r) => r.dataset.car).join(',')")); };
  auto placed = [&] {
    return text(js("return [...document.querySelectorAll('.screen-map .map-label')].filter((l) => l.style.display !== 'none').map((l) => l.style.transform).join(';')"));
  };
  ASSERT_TRUE(wait_until([&] { return count(".screen-map .map-label") > 5; }, 90s)) << body();
  std::string first = order(), where = placed();
  EXPECT_TRUE(wait_until([&] { return order() != first; }, 90s)) << first;
  EXPECT_TRUE(wait_until([&] { return placed() != where; }, 60s));
  EXPECT_TRUE(shell.screenshot(shots / "shell-screen-replay.png"));

  // the speed steps up and wraps; the tabs; the tower's width by its separator
  std::vector<std::string> speeds;
  for (int i = 0; i < 5; i++) {
    js("document.querySelector('button.speed').click(); return 1");
    speeds.push_back(js("return document.querySelector('button.speed').textContent").as_str());
  }
  EXPECT_EQ(speeds, (std::vector<std::string>{"10×", "20×", "1×", "2×", "5×"}));
  js("document.querySelector('[role=tab][data-tab=telemetry]').click(); return 1");
  EXPECT_TRUE(wait_until([&] { return js("return document.querySelector('[role=tab][data-tab=telemetry]').getAttribute('aria-selected')") == kvt::json::Value("true"); }, 15s));
  js("document.querySelector('[role=tab][data-tab=board]').click(); return 1");
  EXPECT_TRUE(wait_until([&] { return count(".screen-tower-sep") == 1; }, 15s));
  const double width = js("return Number(document.querySelector('.screen-tower-sep').getAttribute('aria-valuenow'))").number();
  js("const s = document.querySelector('.screen-tower-sep'); for (let i = 0; i < 2; i++) s.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowLeft', bubbles: true})); return 1");
  EXPECT_TRUE(wait_until([&] { return js("return Number(document.querySelector('.screen-tower-sep').getAttribute('aria-valuenow'))").number() == width - 40; }, 10s));
  EXPECT_TRUE(shell.screenshot(shots / "shell-screen-resized.png"));

  // The live route on a recording rehearsed meanwhile: 20 minutes at once (Q1 under way), the rest at 60×.
  const fs::path out = recordings / "rehearsal.jsonl";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KVT_DATA=" + root);
  pid_t rehearse = spawn_with({engine, "rehearse", path, "--out", out.string(), "--burst", "20", "--speed", "60"}, env);
  ASSERT_GT(rehearse, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 30s));
  shell.go("trelvane://localhost/live");
  js(WATCH_STATES);
  auto states = [&] { return js("return window.__states ?? []"); };
  auto last = [&] {
    const kvt::json::Value s = states();
    return s.is_arr() && !s.as_arr().empty() ? kvt::json::Value(s.as_arr().back()) : kvt::json::Value();
  };
  EXPECT_TRUE(wait_until([&] { return last() == kvt::json::Value("Live"); }, 60s)) << text(states());
  EXPECT_TRUE(shell.screenshot(shots / "shell-screen-live.png"));
  EXPECT_TRUE(wait_until([&] { return last() == kvt::json::Value("Session over"); }, 150s)) << text(states());
  int status = -1;
  ::waitpid(rehearse, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // each in this order, whatever lies between
  const std::vector<std::string> wanted{"Reading the recording", "Live", "Q1 over", "Live", "Q2 over", "Live", "Session over"};
  size_t at = 0;
  const kvt::json::Value seen = states();
  for (const auto& s : seen.as_arr())
    if (at < wanted.size() && s.is_str() && s.as_str() == wanted[at]) at++;
  EXPECT_EQ(at, wanted.size()) << text(seen);
  EXPECT_TRUE(shell.screenshot(shots / "shell-screen-live-over.png"));

  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
}

}  // namespace
}  // namespace trelvane::testing
