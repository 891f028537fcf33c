// Trelvane's cold start to the page's first paint beside a bare WebKitGTK window loading the
// same page from disk, alternating in the same run on one private display (the first frame
// whose centre shows the page's text, read from the X server); and how long service_ready
// takes to answer the page once the engine's ready line is written (a fake engine stamps it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "shell.h"
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
using trelvane::testing::running;
using trelvane::testing::spawn_with;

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

// Seconds from the start of the program to its first painted frame; the program is stopped.
double first_paint(Display* d, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto t0 = Clock::now();
  pid_t pid = spawn_with(argv, env);
  while (!painted(d) && Clock::now() - t0 < std::chrono::seconds(30)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The next run starts on a black screen.
  while (painted(d)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ColdStartToFirstPaint(benchmark::State& state) {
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
  std::vector<double> shell, bare;
  std::string page = std::string(KVT_TRELVANE_ASSETS) + "/index.html";
  for (auto _ : state) {
    double a = first_paint(d, {KVT_TRELVANE}, env);
    double b = first_paint(d, {KVT_BARE, page}, env);
    shell.push_back(a);
    bare.push_back(b);
    state.SetIterationTime(a);
  }
  XCloseDisplay(d);
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  state.counters["trelvane_ms"] = median(shell) * 1e3;
  state.counters["bare_ms"] = median(bare) * 1e3;
  state.counters["ratio"] = median(shell) / median(bare);
}
BENCHMARK(BM_ColdStartToFirstPaint)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// The page stamps the moment service_ready resolves; the fake engine the moment before its
// ready line is written. Both are wall-clock times on this machine.
void BM_ServiceReadyAfterTheReadyLine(benchmark::State& state) {
  std::vector<double> lags;
  ::setenv("KVT_TRELVANE", KVT_TRELVANE, 0);
  for (auto _ : state) {
    kvt::testing::TempDir log;
    trelvane::testing::Shell shell({"KVT_BIN=" + std::string(KVT_SOURCE_DIR) + "/tests/desktop/fake_engine.py",
                                    "FAKE_LOG=" + log.path().string(), "FAKE_CASE=slow", "FAKE_DELAY=2"});
    shell.run("window.__t = null; window.__TRELVANE__.invoke('service_ready')"
              ".then(() => window.__t = performance.timeOrigin + performance.now()); return 1");
    trelvane::testing::wait_until([&] { return !shell.run("return window.__t").is_null(); }, std::chrono::seconds(20));
    double page_ms = shell.run("return window.__t").number();
    double line_ms = std::stod(kvt::testing::read_file(log / "ready-1")) * 1e3;
    lags.push_back(page_ms - line_ms);
    state.SetIterationTime((page_ms - line_ms) / 1e3);
    shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
    trelvane::testing::wait_until([&] { return !running(shell.app_pid()); });
  }
  state.counters["lag_median_ms"] = median(lags);
  state.counters["lag_max_ms"] = *std::max_element(lags.begin(), lags.end());
}
BENCHMARK(BM_ServiceReadyAfterTheReadyLine)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
