/*
 * Chooses the screen for the pill and computes its position at the top centre there.
 * target_monitor tries the pinned id, then the window in use and the pointer, then the pill's own
 * frame, and gives an index into the monitor list; place_on turns the chosen monitor into a
 * position. Monitor rectangles go through points() before they meet the frame, pointer or window
 * bounds, which are in points already. The display_ids strings serve both as menu entries and as
 * saved pins, so a change in their form makes stored pins stop matching.
 */
#include "pill/placement.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "numerics/utf8.h"

namespace trelvane::pill {

double round_half_away(double x) { return std::round(x); }

Rect points(const Rect& d, double scale) {
  const double s = scale > 0 ? scale : 1;
  return Rect{d.x / s, d.y / s, d.w / s, d.h / s};
}

namespace {

// Unicode White_Space code points.
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True for a text of white space only (or none); text that is not UTF-8 is not blank.
bool blank(const std::string& s) {
  // The decoding below reads continuation bytes without checking them, so it relies on this test.
  if (!kvt::utf8::valid(s)) return false;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The shift leaves the lead byte's payload bits: for E3 80 80, n is 3, the mask 0x0F, and the
    // result U+3000.
    char32_t c = n == 1 ? b : (b & (0x7F >> n));
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!white(c)) return false;
    i += n;
  }
  return true;
}

std::string whole(double x) {
  const double r = round_half_away(x);
  return std::to_string(static_cast<long long>(std::clamp(r, -1e15, 1e15)));
}

}  // namespace

std::vector<std::string> display_ids(const std::vector<Monitor>& monitors) {
  std::vector<std::string> ids;
  std::map<std::string, int> count;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& name = monitors[i].name;
    ids.push_back(name && !blank(*name) ? *name : "Display " + std::to_string(i + 1));
    ++count[ids.back()];
  }
  // A second pass, because the counts are complete only after the first. Two screens named "A"
  // become "A at 0, 0" and "A at 1920, 0"; a screen really named "Display 2" clashes with an
  // unnamed second one in the same way.
  for (size_t i = 0; i < ids.size(); ++i)
    if (count[ids[i]] > 1) {
      const Rect p = points(monitors[i].geometry, monitors[i].scale);
      ids[i] += " at " + whole(p.x) + ", " + whole(p.y);
    }
  return ids;
}

std::optional<size_t> nearest_monitor(const std::vector<Monitor>& monitors, Point p) {
  std::optional<size_t> best;
  double best_d = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Rect r = points(monitors[i].geometry, monitors[i].scale);
    // 0 while p.x is within the screen's width, else the gap to the nearer side: x = 2000 against
    // a screen from 0 to 1920 gives 80.
    const double dx = std::max({r.x - p.x, p.x - (r.x + r.w), 0.0});
    const double dy = std::max({r.y - p.y, p.y - (r.y + r.h), 0.0});
    const double d = std::sqrt(dx * dx + dy * dy);
    if (!best || d < best_d) best = i, best_d = d;
  }
  return best;
}

std::optional<Point> front_centre(const std::vector<AppWindow>& windows) {
  for (const AppWindow& w : windows) {
    // Unreadable bounds end the search, since a window further back must not pass for the front
    // one.
    if (!w.bounds) return std::nullopt;
    const Rect& b = *w.bounds;
    if (b.w < 50 || b.h < 50) continue;  // a tool palette, not the window in use
    return Point{b.x + b.w * 0.5, b.y + b.h * 0.5};
  }
  return std::nullopt;
}

std::optional<size_t> target_monitor(const Inputs& in) {
  if (!in.monitors) return std::nullopt;
  const auto& ms = *in.monitors;
  if (in.settings.display) {
    // A pinned screen that is gone is passed over, and stays in the settings.
    const auto ids = display_ids(ms);
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == *in.settings.display) return i;
  }
  if (in.force || in.settings.follow || !in.frame) {
    if (in.app)
      if (auto c = front_centre(*in.app))
        for (size_t i = 0; i < ms.size(); ++i) {
          const Rect r = points(ms[i].geometry, ms[i].scale);
          // The right and bottom edges are excluded, so a centre at x = 1920 between two screens
          // belongs to the right one alone. A centre on no screen falls through to the pointer.
          if (r.x <= c->x && c->x < r.x + r.w && r.y <= c->y && c->y < r.y + r.h) return i;
        }
    if (in.pointer) return nearest_monitor(ms, *in.pointer);
    return std::nullopt;
  }
  return nearest_monitor(ms, Point{in.frame->x + in.frame->w * 0.5, in.frame->y + in.frame->h * 0.5});
}

Placement place_on(const Monitor& target, const Rect& frame) {
  const Rect wa = points(target.work_area, target.scale);
  Placement p;
  // A 300 point pill on a 1920 point work area starts at 810; one wider than the area starts at
  // its left edge.
  p.at.x = round_half_away(wa.x + std::max(wa.w - frame.w, 0.0) * 0.5);
  p.at.y = round_half_away(wa.y);
  p.move = std::abs(frame.x - p.at.x) >= 1 || std::abs(frame.y - p.at.y) >= 1 || frame.x != std::trunc(frame.x) ||
           frame.y != std::trunc(frame.y);
  return p;
}

}  // namespace trelvane::pill
