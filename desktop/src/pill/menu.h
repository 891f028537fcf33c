// The pill's context menu as a model (built afresh from the settings and what the page keeps),
// the size command's clamps, and what a chosen menu id does: a plain part the toolkit layer
// turns into a GtkMenu and into window changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pill/placement.h"
#include "pill/settings.h"

namespace trelvane::pill {

struct MenuItem {
  enum class Kind { Check, Plain, Separator, Submenu };
  Kind kind = Kind::Plain;
  std::string id;  // empty for separators and submenus
  std::string text;
  bool ticked = false;
  bool enabled = true;
  std::vector<MenuItem> children;  // a submenu's items
};

// The menu for these settings and screens; `size` is the page's "s", "m" or "l" (none: "m"),
// `rest` its "facts" or "hide".
std::vector<MenuItem> build_menu(const PillSettings& settings, const std::vector<Monitor>& monitors,
                                 const std::optional<std::string>& size, const std::optional<std::string>& rest);

// The pill's size in points for the page's request: w into 120..4000, h into 24..400, each
// rounded half away from zero. The caller refuses a value that is not finite.
struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
Size clamp_size(double w, double h);
// Whether the window must be resized: one side differs by a point or more.
bool resize_needed(double current_w, double current_h, Size wanted);

// What a chosen menu id asks for.
struct MenuAction {
  enum class Kind { Nothing, Emit, SaveApply, Off };
  Kind kind = Kind::Nothing;
  std::string event;        // Emit: the app event's name
  std::optional<std::string> payload;  // Emit: a JSON string payload; none: null
};
// Applies the id to the settings (for SaveApply) and says what else to do.
MenuAction menu_action(std::string_view id, PillSettings& settings);

}  // namespace trelvane::pill
