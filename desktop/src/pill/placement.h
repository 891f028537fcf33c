// Where the pill goes: the screen it is pinned to, else the screen of the window in use (or of
// the pointer), else the one it is on; always at the top centre of that screen's work area. The
// names by which screens are listed and pinned. Plain functions over what the platform layer
// reads, so every rule is tested without a display. Monitors are in device pixels, each with its
// own scale; points are device pixels divided by that scale.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pill/settings.h"

namespace trelvane::pill {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
struct Point {
  double x = 0, y = 0;
};

struct Monitor {
  std::optional<std::string> name;  // the model the platform reports
  Rect geometry;                    // the whole screen, device pixels
  Rect work_area;                   // without panels and docks, device pixels
  double scale = 1;                 // device pixels per point
};

// A window of the application in use, front to back, as the platform lists it: its bounds in
// points when they could be read.
struct AppWindow {
  std::optional<Rect> bounds;
};

// The monitor's rectangle in points.
Rect points(const Rect& device, double scale);

// One id per monitor, in order: its name unless that is empty or white space only, else
// "Display n" (1-based); an id shared by several monitors gets " at x, y" (points) on each.
std::vector<std::string> display_ids(const std::vector<Monitor>& monitors);

// The index of the monitor nearest to the point (0 inside or on the edge; the first wins a
// tie), none for no monitors.
std::optional<size_t> nearest_monitor(const std::vector<Monitor>& monitors, Point p);

// The centre of the front window of the application in use: the first with bounds of at least
// 50 x 50 points; none when a window's bounds cannot be read before one is found.
std::optional<Point> front_centre(const std::vector<AppWindow>& windows);

// What the placement knows at one moment.
struct Inputs {
  std::optional<std::vector<Monitor>> monitors;  // none: the list could not be read
  PillSettings settings;
  bool force = false;
  std::optional<Rect> frame;                  // the pill's content rectangle, points
  std::optional<std::vector<AppWindow>> app;  // the windows of the application in use
  std::optional<Point> pointer;               // points
};

// The index of the target monitor, or none.
std::optional<size_t> target_monitor(const Inputs& in);

// Where the pill's top-left corner goes on the target (points), and whether it must move from
// `frame`: by a point or more, or off a fractional position.
struct Placement {
  Point at;
  bool move = false;
};
Placement place_on(const Monitor& target, const Rect& frame);

// Half away from zero, as every rounding of the pill's sizes and places.
double round_half_away(double x);

}  // namespace trelvane::pill
