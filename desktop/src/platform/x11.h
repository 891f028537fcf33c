// The pill's platform layer on X11 (GDK's X11 backend; Wayland desktops through XWayland):
// monitors, the pointer and its buttons, the windows of the application in use (EWMH), and the
// panel's window state. GDK works in logical pixels: a monitor's device pixels here are its
// logical ones times its scale, so the placement's "device px / scale" gives logical pixels,
// which are the window positions GDK takes. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <vector>

#include "pill/placement.h"

namespace trelvane::platform {

// The connected monitors, in GDK's order; none without a display.
std::optional<std::vector<pill::Monitor>> monitors();
// The pointer of the default seat, in logical pixels (points); none when it cannot be read.
std::optional<pill::Point> pointer();
// Whether a mouse button is held (the default seat's modifier mask).
bool buttons_down();
// Both in one query of the X server, for the hover timer's every cycle.
struct PointerState {
  std::optional<pill::Point> at;
  bool buttons = false;
};
PointerState pointer_state();
// The mapped, not hidden, normal windows of the application owning the active window, front to
// back, frame included; none without a window manager that says which window is active.
std::optional<std::vector<pill::AppWindow>> active_app_windows();

// Before the window is shown: a utility panel that takes no focus, off the taskbar and pager,
// undecorated, with an RGBA visual when the screen has one.
void prepare_panel(GtkWindow* window);
// Keep-above for on_top (the level 25/0 of other systems), sticky for every (337/324). A
// "full-screen auxiliary" state has no X11 counterpart.
void set_on_top(GtkWindow* window, bool on_top);
void set_every(GtkWindow* window, bool every);
// Click-through: an empty input shape lets every click reach the window below; none restores it.
void set_click_through(GtkWindow* window, bool through);

}  // namespace trelvane::platform
