/*
 * Reads monitors, pointer and application windows through GDK and Xlib, and sets the pill window's
 * state. The readers return values in the placement's types: monitors in device pixels with their
 * scale, the pointer and window bounds in logical pixels. active_app_windows is the part that
 * talks to Xlib directly, through property(), and it swaps the process's X error handler while it
 * reads. prepare_panel belongs before the window is shown, whereas set_click_through has an effect
 * only once the window has its GdkWindow.
 */
#include "platform/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstring>

namespace trelvane::platform {

namespace {

// Null when GDK runs on another backend, where the X11 macros must not be applied;
// active_app_windows then returns none.
Display* x_display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(d);
}

// One property of a window as 32-bit items (longs, as Xlib returns them).
std::vector<unsigned long> property(Display* dpy, Window w, const char* name, Atom type) {
  // True means look up only: a name no client has interned gives None, and the property cannot
  // exist on the window.
  Atom prop = XInternAtom(dpy, name, True);
  std::vector<unsigned long> out;
  if (prop == None) return out;
  Atom actual;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) == Success && data) {
    // Xlib returns items of format 32 as longs, 8 bytes each on 64-bit Linux, hence the unsigned
    // long pointer and not a 32-bit one. A property of another format gives an empty list.
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + n);
    }
    XFree(data);
  }
  return out;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<std::vector<pill::Monitor>> monitors() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  std::vector<pill::Monitor> out;
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    if (!m) continue;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    // Kept at 1 or more, since points() later divides by it. A screen 1920 logical pixels wide at
    // scale 2 is stored as 3840 and comes back as 1920.
    const double s = std::max(1, gdk_monitor_get_scale_factor(m));
    pill::Monitor mon;
    // GDK may know no model; the name then stays empty and display_ids numbers the screen.
    if (const char* model = gdk_monitor_get_model(m)) mon.name = model;
    mon.geometry = {g.x * s, g.y * s, g.width * s, g.height * s};
    mon.work_area = {wa.x * s, wa.y * s, wa.width * s, wa.height * s};
    mon.scale = s;
    out.push_back(std::move(mon));
  }
  return out;
}

std::optional<pill::Point> pointer() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* dev = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!dev) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(dev, nullptr, &x, &y);
  return pill::Point{static_cast<double>(x), static_cast<double>(y)};
}

bool buttons_down() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* dev = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!dev) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_get_default_root_window(), dev, nullptr, nullptr, &mask);
  // The mask also carries Shift, Ctrl and the lock keys, so the button bits are picked out.
  return mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK);
}

PointerState pointer_state() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* dev = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!dev) return {};
  int x = 0, y = 0;
  GdkModifierType mask{};
  // The root window is in logical pixels, as gdk_device_get_position.
  gdk_window_get_device_position(gdk_get_default_root_window(), dev, &x, &y, &mask);
  return {pill::Point{static_cast<double>(x), static_cast<double>(y)},
          (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK)) != 0};
}

std::optional<std::vector<pill::AppWindow>> active_app_windows() {
  Display* dpy = x_display();
  if (!dpy) return std::nullopt;
  const Window root = DefaultRootWindow(dpy);
  auto active = property(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // Returns before the error handler is replaced, so there is nothing to restore here.
  if (active.empty() || active[0] == 0) return std::nullopt;
  // Windows may go away between the list and the reads: their errors are not fatal.
  auto* old = XSetErrorHandler(ignore_errors);
  auto pid = property(dpy, active[0], "_NET_WM_PID", XA_CARDINAL);
  auto stacking = property(dpy, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  std::optional<std::vector<pill::AppWindow>> out;
  // Without a process id on the active window its other windows cannot be told apart from the
  // rest, so the result stays none.
  if (!pid.empty() && !stacking.empty()) {
    out.emplace();
    const Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
    const Atom normal = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    const int scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
    // The stacking list runs from bottom to top, and front_centre expects the front window first,
    // hence the reverse walk.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {  // top first
      const Window w = *it;
      auto p = property(dpy, w, "_NET_WM_PID", XA_CARDINAL);
      if (p.empty() || p[0] != pid[0]) continue;
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) continue;
      auto type = property(dpy, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
      // A window that states no type counts as normal; otherwise the first type listed decides.
      if (!type.empty() && type[0] != normal) continue;
      auto state = property(dpy, w, "_NET_WM_STATE", XA_ATOM);
      if (std::find(state.begin(), state.end(), hidden) != state.end()) continue;
      int rx = 0, ry = 0;
      Window child;
      if (!XTranslateCoordinates(dpy, w, root, 0, 0, &rx, &ry, &child)) {
        // The window keeps its place in the list without bounds, which makes front_centre stop
        // there instead of choosing one behind it.
        out->push_back(pill::AppWindow{std::nullopt});
        continue;
      }
      auto ext = property(dpy, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
      double l = 0, r = 0, t = 0, b = 0;
      // Without the four extents the frame counts as 0 wide and the client area stands alone.
      if (ext.size() == 4) l = ext[0], r = ext[1], t = ext[2], b = ext[3];
      // The client origin moves out by the left and top frame widths, and the size grows by both
      // sides. With rx 110, l and r 10, a width of 800 and scale 2, x is 50 and the width 410.
      out->push_back(pill::AppWindow{pill::Rect{(rx - l) / scale, (ry - t) / scale, (a.width + l + r) / scale,
                                                (a.height + t + b) / scale}});
    }
  }
  // X errors arrive late. The sync brings in those of the requests above while they are still
  // ignored; restoring the handler first would hand them to the old one.
  XSync(dpy, False);
  XSetErrorHandler(old);
  return out;
}

void prepare_panel(GtkWindow* w) {
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
  // Without an RGBA visual the window keeps its default one and is not marked app-paintable. The
  // visual has to be set before the window is realized.
  if (GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr) {
    gtk_widget_set_visual(GTK_WIDGET(w), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(w), TRUE);
  }
}

void set_on_top(GtkWindow* w, bool on_top) { gtk_window_set_keep_above(w, on_top); }

void set_every(GtkWindow* w, bool every) {
  if (every) gtk_window_stick(w);
  else gtk_window_unstick(w);
}

void set_click_through(GtkWindow* w, bool through) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  // A window not yet realized has no GdkWindow to shape, so the call does nothing and must be
  // repeated later.
  if (!g) return;
  if (through) {
    // An empty region means no pixel takes input, while the null below removes the shape
    // altogether; the two must not be confused.
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(g, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(g, nullptr, 0, 0);
  }
}

}  // namespace trelvane::platform
