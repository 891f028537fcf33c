// The pill's context menu model, the size clamps and what each menu id does.
#include "pill/menu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trelvane::pill {
namespace {

// The menu as lines: "id|text|ticked|enabled", submenus indented, separators "-".
void lines(const std::vector<MenuItem>& items, std::vector<std::string>& out, const std::string& indent = "") {
  // Submenus are walked in place, two spaces deeper each time, so the order of the lines is the
  // order on screen.
  for (const MenuItem& i : items) {
    if (i.kind == MenuItem::Kind::Separator) out.push_back(indent + "-");
    else if (i.kind == MenuItem::Kind::Submenu) {
      out.push_back(indent + i.text + ":");
      lines(i.children, out, indent + "  ");
    } else {
      // A tick adds "x" after the second bar, and "|off" follows only for a disabled item. An
      // ordinary item therefore ends in a bare bar.
      out.push_back(indent + i.id + "|" + i.text + (i.ticked ? "|x" : "|") + (i.enabled ? "" : "|off"));
    }
  }
}
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  lines(items, out);
  return out;
}
// The ticked ids of the menu.
std::vector<std::string> ticked(const std::vector<MenuItem>& items) {
  // An item comes before its children, so the ids are listed from top to bottom and the expected
  // lists must keep that order.
  std::vector<std::string> out;
  for (const MenuItem& i : items) {
    if (i.ticked) out.push_back(i.id);
    auto more = ticked(i.children);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// The first screen has scale 2, so its 3024 by 1964 pixels are shown in the menu as 1512×982. The
// second has scale 1 and keeps its numbers.
const std::vector<Monitor> SCREENS{Monitor{"DP-1", {0, 0, 3024, 1964}, {0, 50, 3024, 1914}, 2},
                                   Monitor{"HDMI-1", {1512, 0, 1920, 1080}, {1512, 0, 1920, 1080}, 1}};

TEST(PillMenu, TheWholeMenu) {
  // With no size and no rest known, Medium is ticked and the rest item offers facts.
  EXPECT_EQ(lines(build_menu(PillSettings{}, SCREENS, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"pill:rest:facts|Facts between news|", "Size:", "  pill:size:s|Small|", "  pill:size:m|Medium|x",
                                      "  pill:size:l|Large|", "-", "Display:", "  pill:stay|The screen it's on|x",
                                      "  pill:follow|Follow the screen in use|", "  -",
                                      "  pill:screen:DP-1|DP-1  (1512\u00d7982)|", "  pill:screen:HDMI-1|HDMI-1  (1920\u00d71080)|",
                                      "Desktop:", "  pill:desk:every|Every desktop|x", "  pill:desk:here|Only this desktop|",
                                      "pill:top|Always on top|x", "-", "pill:off|Turn off the pill|"}));
}

TEST(PillMenu, Ticks) {
  struct Case {
    std::string name;
    PillSettings s;
    // These two are handed to build_menu beside the settings and are not part of PillSettings.
    std::optional<std::string> size, rest;
    std::vector<std::string> want;
  };
  // The settings are filled in the order screen, follow, every desktop, on top. A named screen
  // wins over follow, and one that isn't connected moves the tick to pill:gone. The rest item's id
  // names the state a click leads to: while facts are shown it is ticked and reads pill:rest:hide.
  // "Facts" with a capital doesn't count as shown.
  const std::vector<Case> cases{
      {"small, facts", {}, "s", "facts", {"pill:rest:hide", "pill:size:s", "pill:stay", "pill:desk:every", "pill:top"}},
      {"a size other than s, m, l ticks none", {}, "xl", "hide", {"pill:stay", "pill:desk:every", "pill:top"}},
      {"rest of another text", {std::nullopt, false, false, false}, "l", "Facts", {"pill:size:l", "pill:stay", "pill:desk:here"}},
      {"following", {std::nullopt, true}, "m", std::nullopt, {"pill:size:m", "pill:follow", "pill:desk:every", "pill:top"}},
      {"a screen", {"HDMI-1"}, "m", std::nullopt, {"pill:size:m", "pill:screen:HDMI-1", "pill:desk:every", "pill:top"}},
      {"a screen and follow (by hand)", {"HDMI-1", true}, "m", std::nullopt,
       {"pill:size:m", "pill:screen:HDMI-1", "pill:desk:every", "pill:top"}},
      {"a screen not connected", {"Gone"}, "m", std::nullopt, {"pill:size:m", "pill:gone", "pill:desk:every", "pill:top"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ticked(build_menu(c.s, SCREENS, c.size, c.rest)), c.want) << c.name;
  auto gone = lines(build_menu(PillSettings{"Gone"}, SCREENS, std::nullopt, std::nullopt));
  EXPECT_EQ(gone[12], "  pill:gone|Gone  (not connected)|x|off") << "after the connected screens";
  // Two screens of one name: ids with positions, so their menu ids differ.
  std::vector<Monitor> twins{Monitor{"N", {0, 0, 100, 100}, {0, 0, 100, 100}, 1}, Monitor{"N", {3024, -2160, 200, 100}, {}, 2}};
  // Positions and sizes in these names are divided by the scale: at scale 2, 3024 and -2160 become
  // 1512 and -1080, and 200 by 100 becomes 100×50.
  auto t = lines(build_menu(PillSettings{}, twins, std::nullopt, std::nullopt));
  EXPECT_EQ(t[10], "  pill:screen:N at 0, 0|N at 0, 0  (100\u00d7100)|");
  EXPECT_EQ(t[11], "  pill:screen:N at 1512, -1080|N at 1512, -1080  (100\u00d750)|");
}

TEST(PillMenu, SizeClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  // Width is held to 120 to 4000 and height to 24 to 400, with halves rounded up: 200.5 gives 201
  // and 30.49 gives 30. Negative infinity is clamped here, though the pill_size command refuses
  // it.
  EXPECT_EQ(clamp_size(100.4, 500), (Size{120, 400}));
  EXPECT_EQ(clamp_size(200.5, 30.49), (Size{201, 30}));
  EXPECT_EQ(clamp_size(1e308, 1e308), (Size{4000, 400}));
  EXPECT_EQ(clamp_size(-inf, -1e308), (Size{120, 24}));
  // A resize needs a difference of at least one point on either side: 0.9 on both is ignored,
  // exactly 1 on one is enough.
  EXPECT_FALSE(resize_needed(688, 60, Size{688, 60}));
  EXPECT_FALSE(resize_needed(688.9, 59.1, Size{688, 60})) << "under a point on both sides";
  EXPECT_TRUE(resize_needed(687, 60, Size{688, 60}));
  EXPECT_TRUE(resize_needed(688, 61, Size{688, 60}));
}

TEST(PillMenu, WhatAnIdDoes) {
  using K = MenuAction::Kind;
  // menu_action changes these settings in place, so the checks below build on each other and their
  // order matters.
  PillSettings s;
  auto act = [&](std::string_view id) { return menu_action(id, s); };
  auto a = act("settings");
  EXPECT_EQ(a.kind, K::Emit);
  EXPECT_EQ(a.event, "settings");
  EXPECT_FALSE(a.payload);
  EXPECT_EQ(act("updates").event, "updates");
  a = act("pill:size:s");
  EXPECT_EQ(a.event, "pill-size");
  EXPECT_EQ(a.payload, "s");
  EXPECT_EQ(act("pill:size:anything").payload, "anything") << "not checked";
  a = act("pill:rest:hide");
  EXPECT_EQ(a.event, "pill-rest");
  EXPECT_EQ(a.payload, "hide");
  EXPECT_EQ(s, PillSettings{}) << "emits change nothing";

  EXPECT_EQ(act("pill:follow").kind, K::SaveApply);
  EXPECT_EQ(s, (PillSettings{std::nullopt, true, true, true}));
  // All that follows "pill:screen:" is the screen's name, spaces and comma included. Choosing a
  // screen also turns follow off.
  act("pill:screen:N at 1512, -1080");
  EXPECT_EQ(s, (PillSettings{"N at 1512, -1080", false, true, true}));
  // Staying clears both the named screen and follow, which brings back the defaults.
  act("pill:stay");
  EXPECT_EQ(s, PillSettings{});
  act("pill:desk:here");
  EXPECT_FALSE(s.every);
  act("pill:desk:every");
  EXPECT_TRUE(s.every);
  act("pill:top");
  act("pill:top");
  EXPECT_TRUE(s.on_top) << "twice returns to the first state";
  EXPECT_EQ(act("pill:off").kind, K::Off);
  EXPECT_EQ(act("pill:gone").kind, K::Nothing);
  EXPECT_EQ(act("pill:other").kind, K::Nothing);
  // Off and the unknown ids have left the settings alone, and each earlier change has been undone.
  EXPECT_EQ(s, PillSettings{});
}

}  // namespace
}  // namespace trelvane::pill
