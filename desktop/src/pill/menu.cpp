/*
 * Builds the pill's context menu as a tree of items and turns a chosen item's id back into a
 * settings change or an app event. The two halves share the id strings: build_menu writes an id
 * such as "pill:size:s", and menu_action matches its prefix and reads what follows, so an id
 * changed in one must change in the other. menu_action edits the settings it is given in place;
 * saving and applying them is left to the caller that gets SaveApply.
 */
#include "pill/menu.h"

#include <algorithm>

namespace trelvane::pill {

namespace {

MenuItem check(std::string id, std::string text, bool ticked) {
  return MenuItem{MenuItem::Kind::Check, std::move(id), std::move(text), ticked, true, {}};
}
MenuItem separator() { return MenuItem{MenuItem::Kind::Separator, "", "", false, true, {}}; }
MenuItem submenu(std::string text, std::vector<MenuItem> items) {
  return MenuItem{MenuItem::Kind::Submenu, "", std::move(text), false, true, std::move(items)};
}

// A scale of 0 or below counts as 1, which avoids a division by zero. 2880 device pixels at scale
// 1.5 give "1920".
std::string points_text(double device, double scale) {
  const double p = round_half_away(device / (scale > 0 ? scale : 1));
  // The clamp keeps a huge value within what long long can hold before the cast.
  return std::to_string(static_cast<long long>(std::clamp(p, -1e15, 1e15)));
}

}  // namespace

std::vector<MenuItem> build_menu(const PillSettings& s, const std::vector<Monitor>& monitors,
                                 const std::optional<std::string>& size_arg, const std::optional<std::string>& rest) {
  const std::string size = size_arg.value_or("m");
  const bool facts = rest == "facts";

  // A pinned display outranks follow, as in target_monitor: with one set, neither of these two is
  // ticked, even if follow is true.
  std::vector<MenuItem> display{check("pill:stay", "The screen it's on", !s.display && !s.follow),
                                check("pill:follow", "Follow the screen in use", s.follow && !s.display), separator()};
  const auto ids = display_ids(monitors);
  for (size_t i = 0; i < monitors.size(); ++i)
    display.push_back(check("pill:screen:" + ids[i],
                            ids[i] + "  (" + points_text(monitors[i].geometry.w, monitors[i].scale) + "\u00d7" +
                                points_text(monitors[i].geometry.h, monitors[i].scale) + ")",
                            s.display == ids[i]));
  // A pin to a screen that is not connected still shows, ticked but disabled. Its id matches no
  // branch of menu_action, so it could change nothing.
  if (s.display && std::ranges::find(ids, *s.display) == ids.end()) {
    MenuItem gone = check("pill:gone", *s.display + "  (not connected)", true);
    gone.enabled = false;
    display.push_back(std::move(gone));
  }

  std::vector<MenuItem> menu;
  // The id names the state to switch to, not the present one: ticked "facts" carries "hide".
  menu.push_back(check(facts ? "pill:rest:hide" : "pill:rest:facts", "Facts between news", facts));
  menu.push_back(submenu("Size", {check("pill:size:s", "Small", size == "s"), check("pill:size:m", "Medium", size == "m"),
                                  check("pill:size:l", "Large", size == "l")}));
  menu.push_back(separator());
  menu.push_back(submenu("Display", std::move(display)));
  menu.push_back(submenu("Desktop", {check("pill:desk:every", "Every desktop", s.every),
                                     check("pill:desk:here", "Only this desktop", !s.every)}));
  menu.push_back(check("pill:top", "Always on top", s.on_top));
  menu.push_back(separator());
  menu.push_back(MenuItem{MenuItem::Kind::Plain, "pill:off", "Turn off the pill", false, true, {}});
  return menu;
}

Size clamp_size(double w, double h) {
  // Both limits are whole numbers, so rounding after the clamp cannot leave the range: 119.6
  // becomes 120, 400.4 becomes 400.
  return Size{static_cast<int>(round_half_away(std::clamp(w, 120.0, 4000.0))),
              static_cast<int>(round_half_away(std::clamp(h, 24.0, 400.0)))};
}

// 300.5 against 300 needs no resize, 301 does. Written as a negation, so a NaN size counts as
// needing one.
bool resize_needed(double cw, double ch, Size s) { return !(std::abs(cw - s.w) < 1 && std::abs(ch - s.h) < 1); }

MenuAction menu_action(std::string_view id, PillSettings& s) {
  using K = MenuAction::Kind;
  // Ids without the pill's prefix are emitted unchanged as the event's own name.
  if (!id.starts_with("pill:")) return {K::Emit, std::string(id), std::nullopt};
  if (id.starts_with("pill:size:")) return {K::Emit, "pill-size", std::string(id.substr(10))};
  if (id.starts_with("pill:rest:")) return {K::Emit, "pill-rest", std::string(id.substr(10))};
  // The 12 is the length of "pill:screen:". What follows must stay exactly the display_ids string,
  // since target_monitor compares it whole.
  if (id.starts_with("pill:screen:")) {
    s.display = std::string(id.substr(12));
    s.follow = false;
    return {K::SaveApply, "", std::nullopt};
  }
  // Both choices drop the pin, which would otherwise keep outranking them.
  if (id == "pill:stay" || id == "pill:follow") {
    s.display.reset();
    s.follow = id == "pill:follow";
    return {K::SaveApply, "", std::nullopt};
  }
  if (id.starts_with("pill:desk:")) {
    s.every = id == "pill:desk:every";
    return {K::SaveApply, "", std::nullopt};
  }
  if (id == "pill:top") {
    s.on_top = !s.on_top;
    return {K::SaveApply, "", std::nullopt};
  }
  if (id == "pill:off") return {K::Off, "pill-off", std::nullopt};
  return {};
}

}  // namespace trelvane::pill
