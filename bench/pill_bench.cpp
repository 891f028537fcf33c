// The pill's two recurring costs on X11, each beside a bare reference in the same run:
// - the hover timer of an open, idle pill: Trelvane's CPU with the pill open less its CPU with
//   the pill closed, beside a program whose only work is a 30 ms GLib timer doing nothing;
// - one placement (the windows of the application in use, the monitors, the pointer, the rule)
//   with 50 mapped windows, beside a plain Xlib loop making the same property and geometry reads.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>

#include "pill/placement.h"
#include "platform/x11.h"
#include "shell.h"
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using trelvane::testing::spawn_with;

// CPU time of all a process's threads so far, in seconds (the scheduler's nanosecond count;
// /proc/PID/stat's ticks are too coarse for a timer's few milliseconds).
double cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// CPU a process spends over `window`, as a share of one core.
double cpu_share(pid_t pid, std::chrono::seconds window) {
  const double c0 = cpu_seconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  return (cpu_seconds(pid) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr auto kWindow = std::chrono::seconds(10);

void BM_IdleHoverTimer(benchmark::State& state) {
  ::setenv("KVT_TRELVANE", KVT_TRELVANE, 0);
  std::vector<double> pill, bare;
  for (auto _ : state) {
    kvt::testing::TempDir log;
    trelvane::testing::Shell s({"KVT_BIN=" + std::string(KVT_SOURCE_DIR) + "/tests/desktop/fake_engine.py",
                                "FAKE_LOG=" + log.path().string()});
    if (!s.ok()) {
      state.SkipWithError("the shell did not start");
      return;
    }
    s.sh("xdotool mousemove 1800 1000");
    s.invoke("pill_next");
    s.run("window.__pill = window.open('about:blank#pill'); return true;");
    trelvane::testing::wait_until([&] { return !s.sh("xdotool search --onlyvisible --name '^Trelvane pill$' 2>/dev/null").empty(); });
    s.invoke("pill_rect", "{x: 10, y: 10, w: 100, h: 40}");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // its first placements and paints
    const double open = cpu_share(s.app_pid(), kWindow);
    s.invoke("pill_close");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double closed = cpu_share(s.app_pid(), kWindow);
    pill.push_back(std::max(0.0, open - closed));

    std::vector<std::string> env{"DISPLAY=" + s.sh("echo -n $DISPLAY")};
    pid_t timer = spawn_with({KVT_PILL_BARE}, env);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bare.push_back(cpu_share(timer, kWindow));
    ::kill(timer, SIGTERM);
    ::waitpid(timer, nullptr, 0);
    state.SetIterationTime(pill.back());
  }
  std::sort(pill.begin(), pill.end());
  std::sort(bare.begin(), bare.end());
  state.counters["pill_core_pct"] = pill[pill.size() / 2] * 100;
  state.counters["bare_timer_core_pct"] = bare[bare.size() / 2] * 100;
  state.counters["ratio"] = pill[pill.size() / 2] / std::max(bare[bare.size() / 2], 1e-9);
}
BENCHMARK(BM_IdleHoverTimer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 50 mapped normal windows of this process on a private display with a window manager, the
// first of them active; GTK opened on the same display for the platform layer.
struct Desk {
  kvt::testing::Xvfb x{"1920x1080x24"};
  pid_t wm = -1;
  Display* dpy = nullptr;
  std::vector<Window> windows;

  Desk() {
    std::vector<std::string> env{"DISPLAY=" + *x.display()};
    wm = spawn_with({"openbox"}, env);
    dpy = XOpenDisplay(x.display()->c_str());
    const Window root = DefaultRootWindow(dpy);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    for (int i = 0; i < 50; ++i) {
      Window w = XCreateSimpleWindow(dpy, root, 40 + 20 * i, 40 + 10 * i, 300, 200, 0, 0, 0);
      XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
      XMapWindow(dpy, w);
      windows.push_back(w);
    }
    XSync(dpy, False);
    // Managed (in the window manager's stacking list) and one of them active.
    trelvane::testing::wait_until([&] {
      Atom type;
      int format;
      unsigned long n = 0, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False), 0, 1024, False, XA_WINDOW,
                         &type, &format, &n, &after, &data);
      if (data) XFree(data);
      return n >= 50;
    });
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = windows.back();
    e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::setenv("DISPLAY", x.display()->c_str(), 1);
    gtk_init(nullptr, nullptr);
  }
  ~Desk() {
    XCloseDisplay(dpy);
    ::kill(wm, SIGTERM);
    ::waitpid(wm, nullptr, 0);
  }
};

Desk& desk() {
  static Desk* d = new Desk;  // GTK cannot be opened twice: one desk for the whole run
  return *d;
}

// The platform's placement: what the pill's timer does every 16th cycle, less the move.
void BM_Placement50Windows(benchmark::State& state) {
  desk();
  size_t seen = 0;
  for (auto _ : state) {
    trelvane::pill::Inputs in;
    in.settings.follow = true;
    in.monitors = trelvane::platform::monitors();
    in.app = trelvane::platform::active_app_windows();
    in.pointer = trelvane::platform::pointer();
    in.frame = trelvane::pill::Rect{616, 0, 688, 60};
    auto target = trelvane::pill::target_monitor(in);
    if (target) benchmark::DoNotOptimize(trelvane::pill::place_on((*in.monitors)[*target], *in.frame));
    seen = in.app ? in.app->size() : 0;
  }
  state.counters["windows"] = static_cast<double>(seen);
}
BENCHMARK(BM_Placement50Windows)->Unit(benchmark::kMicrosecond);

std::vector<unsigned long> read32(Display* d, Window w, Atom prop, Atom type) {
  Atom actual;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) == Success && data) {
    if (format == 32) out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    XFree(data);
  }
  return out;
}

// The same reads straight on Xlib with the atoms looked up once: the active window and its
// process, the stacking list, and per window its process, attributes, type, state, position and
// frame; then the monitors and the pointer.
void BM_BareXlibReads(benchmark::State& state) {
  Desk& d = desk();
  Display* dpy = d.dpy;
  const Window root = DefaultRootWindow(dpy);
  const Atom active_a = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), pid_a = XInternAtom(dpy, "_NET_WM_PID", False),
             stack_a = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False),
             type_a = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), state_a = XInternAtom(dpy, "_NET_WM_STATE", False),
             ext_a = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
  size_t seen = 0;
  for (auto _ : state) {
    auto active = read32(dpy, root, active_a, XA_WINDOW);
    auto pid = read32(dpy, active.at(0), pid_a, XA_CARDINAL);
    auto stacking = read32(dpy, root, stack_a, XA_WINDOW);
    seen = 0;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      auto p = read32(dpy, *it, pid_a, XA_CARDINAL);
      if (p.empty() || p[0] != pid.at(0)) continue;
      XWindowAttributes a;
      XGetWindowAttributes(dpy, *it, &a);
      benchmark::DoNotOptimize(read32(dpy, *it, type_a, XA_ATOM));
      benchmark::DoNotOptimize(read32(dpy, *it, state_a, XA_ATOM));
      int rx, ry;
      Window child;
      XTranslateCoordinates(dpy, *it, root, 0, 0, &rx, &ry, &child);
      benchmark::DoNotOptimize(read32(dpy, *it, ext_a, XA_CARDINAL));
      ++seen;
    }
    Window r, c;
    int rx, ry, wx, wy;
    unsigned int mask;
    XQueryPointer(dpy, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
    benchmark::DoNotOptimize(gdk_display_get_n_monitors(gdk_display_get_default()));
  }
  state.counters["windows"] = static_cast<double>(seen);
}
BENCHMARK(BM_BareXlibReads)->Unit(benchmark::kMicrosecond);

}  // namespace
