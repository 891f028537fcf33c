// The board screen's start inside the shell: from the engine's ready line to the first drawn row
// of the timing tower, Trelvane opened on the replay route of the 2025 Mexico City Qualifying
// with the real engine over the web suites' data root (ctest -R web_engine_fixture makes it);
// beside a bare WebKitGTK window's first paint of the same page from disk, alternating in the
// same run. A wrapper holds the engine's ready line until the page is on the route, then writes
// it and the time; the page stamps its first tower row. Both are wall-clock times on this machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

#include "shell.h"
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
using trelvane::testing::running;
using trelvane::testing::spawn_with;
using trelvane::testing::wait_until;
namespace fs = std::filesystem;

constexpr const char* TOKEN =
    "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0."
    "eyJleHAiOjQxMDI0NDQ4MDAsIlN1YnNjcmlwdGlvblN0YXR1cyI6ImFjdGl2ZSIsIlN1YnNjcmliZWRQcm9kdWN0IjoiRjEgVFYgUHJvIn0.dGVzdA";

// The engine as the shell starts it, its ready line held until $HOLD exists.
constexpr const char* WRAPPER = R"(#!/bin/bash
"$KVT_REAL_ENGINE" "$@" | { IFS= read -r line; while [ ! -e "$HOLD" ]; do sleep 0.002; done; date +%s.%N > "$STAMP"; printf '%s\n' "$line"; exec cat; }
)";

// True when the screen's centre holds a bright pixel: the page's text has been painted.
bool painted(Display* d) {
  int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
  XImage* img = XGetImage(d, DefaultRootWindow(d), w / 2 - 300, h / 2 - 150, 600, 300, AllPlanes, ZPixmap);
  if (!img) return false;
  bool found = false;
  for (int y = 0; y < img->height && !found; y += 2)
    for (int x = 0; x < img->width && !found; x += 2) {
      unsigned long p = XGetPixel(img, x, y);
      found = ((p >> 16) & 0xff) > 0x60 || ((p >> 8) & 0xff) > 0x60 || (p & 0xff) > 0x60;
    }
  XDestroyImage(img);
  return found;
}

// Seconds from the bare window's start to its first painted frame; the window is closed.
double bare_first_paint(Display* d, const std::vector<std::string>& env) {
  auto t0 = Clock::now();
  pid_t pid = spawn_with({KVT_BARE, std::string(KVT_TRELVANE_ASSETS) + "/index.html"}, env);
  while (!painted(d) && Clock::now() - t0 < std::chrono::seconds(30)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  while (painted(d)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return s;
}

std::string mexico(const fs::path& fixtures) {
  auto ready = kvt::json::parse(kvt::testing::read_file(fixtures / "ready.json"));
  for (const auto& s : ready->find("sessions")->as_arr())
    if (s.find("slug")->as_str() == "mexico-2025-q") {
      std::string p = s.find("path")->as_str();
      if (!p.empty() && p.back() == '/') p.pop_back();
      return p;
    }
  return "";
}

// Seconds from the ready line to the first tower row of the replay route; NaN when none came.
double ready_to_tower(const fs::path& root, const std::string& path) {
  kvt::testing::TempDir dir, state, recordings;
  const fs::path wrapper = dir / "engine.sh", hold = dir / "hold", stamp = dir / "stamp";
  kvt::testing::write_file(wrapper, WRAPPER);
  ::chmod(wrapper.c_str(), 0755);
  fs::create_directories(state / "trelvane" / "secrets" / "kvt-telemetry");
  kvt::testing::write_file(state / "trelvane" / "secrets" / "kvt-telemetry" / "f1tv-subscription-token", TOKEN);
  const std::string closed = "http://127.0.0.1:9";
  trelvane::testing::Shell shell({"KVT_BIN=" + wrapper.string(), "KVT_REAL_ENGINE=" KVT_ENGINE, "HOLD=" + hold.string(), "STAMP=" + stamp.string(),
                                  "KVT_DATA=" + root.string(), "KVT_RECORDINGS=" + recordings.path().string(), "KVT_SECRETS=file",
                                  "XDG_STATE_HOME=" + state.path().string(), "KVT_FEED_URL=" + closed, "KVT_F1_ACCOUNT_URL=" + closed,
                                  "KVT_RESULTS_URL=" + closed, "KVT_FORECAST_URL=" + closed, "KVT_MEETINGS_URL=" + closed});
  if (!shell.ok()) return NAN;
  shell.go("trelvane://localhost/replay/" + path);
  shell.run("window.__row = null; const stampRow = () => { if (window.__row === null && document.querySelector('.screen-tower-row')) window.__row = performance.timeOrigin + performance.now(); };"
            "new MutationObserver(stampRow).observe(document.documentElement, {subtree: true, childList: true}); return 1");
  kvt::testing::write_file(hold, "");
  bool drawn = wait_until([&] { return !shell.run("return window.__row").is_null(); }, std::chrono::seconds(120));
  double row_ms = drawn ? shell.run("return window.__row").number() : NAN;
  double line_s = fs::exists(stamp) ? std::stod(kvt::testing::read_file(stamp)) : NAN;
  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  wait_until([&] { return !running(shell.app_pid()); });
  return row_ms / 1e3 - line_s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ReadyLineToFirstTowerRow(benchmark::State& state) {
  const fs::path fixtures = KVT_WEB_FIXTURES;
  if (!fs::exists(fixtures / "ready.json")) {
    state.SkipWithError("no web fixtures: run ctest -R web_engine_fixture");
    return;
  }
  const std::string root = kvt::json::parse(kvt::testing::read_file(fixtures / "ready.json"))->find("root")->as_str();
  const std::string path = mexico(fixtures);
  ::setenv("KVT_TRELVANE", KVT_TRELVANE, 1);
  kvt::testing::Xvfb x("1920x1080x24");
  kvt::testing::TempDir home;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 8) != "DISPLAY=") env.emplace_back(*e);
  env.push_back("DISPLAY=" + *x.display());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  pid_t wm = spawn_with({"openbox"}, env);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Display* d = XOpenDisplay(x.display()->c_str());
  std::vector<double> screen, bare;
  for (auto _ : state) {
    double a = ready_to_tower(root, path);
    double b = bare_first_paint(d, env);
    if (std::isnan(a)) {
      state.SkipWithError("no tower row within 120 s");
      break;
    }
    screen.push_back(a);
    bare.push_back(b);
    state.SetIterationTime(a);
  }
  XCloseDisplay(d);
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  if (screen.empty()) return;
  state.counters["tower_ms"] = median(screen) * 1e3;
  state.counters["bare_paint_ms"] = median(bare) * 1e3;
  state.counters["ratio"] = median(screen) / median(bare);
}
BENCHMARK(BM_ReadyLineToFirstTowerRow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
