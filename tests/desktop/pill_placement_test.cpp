// Where the pill goes: display ids, the nearest monitor, the front window's centre, the target
// screen's rules, and the top-centre place, at scale 1 and 2 (device pixels over points).
#include "pill/placement.h"

#include <gtest/gtest.h>

namespace trelvane::pill {
namespace {

// A monitor given in points and its scale: geometry and work area in device pixels.
Monitor mon(std::optional<std::string> name, Rect pts, double scale = 1, double panel = 0) {
  Rect g{pts.x * scale, pts.y * scale, pts.w * scale, pts.h * scale};
  Rect wa{g.x, g.y + panel * scale, g.w, g.h - panel * scale};
  return Monitor{std::move(name), g, wa, scale};
}

TEST(PillPlacement, DisplayIds) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    std::vector<Monitor> ms{mon("N", {0, 0, 1512, 982}, scale), mon("N", {1512, -1080, 1920, 1080}, scale), mon("", {-800, 0, 800, 600}, scale),
                            mon(std::nullopt, {0, 982, 100, 100}, scale), mon("\u2003\u00a0\t", {5, 5, 5, 5}, scale),
                            mon(" DP-1 ", {9, 9, 9, 9}, scale)};
    EXPECT_EQ(display_ids(ms), (std::vector<std::string>{"N at 0, 0", "N at 1512, -1080", "Display 3", "Display 4", "Display 5", " DP-1 "}));
  }
  // Positions round half away from zero.
  std::vector<Monitor> half{mon("A", {-0.5, 2.5, 10, 10}), mon("A", {0.4, -2.5, 10, 10})};
  EXPECT_EQ(display_ids(half), (std::vector<std::string>{"A at -1, 3", "A at 0, -3"}));
  // The same name made unique by a number stays unique: "Display 2" named so and the unnamed second.
  std::vector<Monitor> clash{mon("Display 2", {0, 0, 10, 10}), mon(std::nullopt, {10, 0, 10, 10})};
  EXPECT_EQ(display_ids(clash), (std::vector<std::string>{"Display 2 at 0, 0", "Display 2 at 10, 0"}));
}

TEST(PillPlacement, NearestMonitorAndFrontWindow) {
  std::vector<Monitor> ms{mon("L", {0, 0, 1000, 800}), mon("R", {1200, 0, 1000, 800}, 2)};
  EXPECT_EQ(nearest_monitor(ms, {500, 400}), 0u);
  EXPECT_EQ(nearest_monitor(ms, {1000, 800}), 0u) << "on the edge";
  EXPECT_EQ(nearest_monitor(ms, {1150, 10}), 1u) << "in the gap, nearer the right";
  EXPECT_EQ(nearest_monitor(ms, {1100, 10}), 0u) << "a tie: the first";
  EXPECT_FALSE(nearest_monitor({}, {0, 0}));

  EXPECT_FALSE(front_centre({}));
  EXPECT_EQ(front_centre({AppWindow{Rect{0, 0, 49, 400}}, AppWindow{Rect{100, 100, 50, 50}}})->x, 125);
  EXPECT_FALSE(front_centre({AppWindow{Rect{0, 0, 10, 10}}, AppWindow{std::nullopt}, AppWindow{Rect{0, 0, 500, 500}}}))
      << "unreadable bounds end the walk";
}

TEST(PillPlacement, TargetScreen) {
  const std::vector<Monitor> ms{mon("L", {0, 0, 1000, 800}), mon("R", {1200, 0, 1000, 800}, 2)};
  const Rect on_left{156, 0, 688, 60};
  const std::vector<AppWindow> on_right{AppWindow{Rect{1300, 100, 600, 400}}};
  const std::vector<AppWindow> palette{AppWindow{Rect{1300, 100, 40, 300}}};
  const std::vector<AppWindow> in_gap{AppWindow{Rect{900, 100, 400, 400}}};  // centre 1100: no monitor holds it
  struct Case {
    std::string name;
    Inputs in;
    std::optional<size_t> want;
  };
  const std::vector<Case> cases{
      {"no monitor list", Inputs{std::nullopt, {}, true, on_left, on_right, Point{10, 10}}, std::nullopt},
      {"forced: the window in use", Inputs{ms, {}, true, on_left, on_right, Point{10, 10}}, 1},
      {"not forced, not following: where it is", Inputs{ms, {}, false, on_left, on_right, Point{1500, 10}}, 0},
      {"following", Inputs{ms, {std::nullopt, true}, false, on_left, on_right, Point{10, 10}}, 1},
      {"a palette is passed over: the pointer decides", Inputs{ms, {std::nullopt, true}, false, on_left, palette, Point{10, 10}}, 0},
      {"a centre in the gap: nearest the pointer", Inputs{ms, {std::nullopt, true}, false, on_left, in_gap, Point{1900, 10}}, 1},
      {"no application in use: the pointer", Inputs{ms, {std::nullopt, true}, false, on_left, std::nullopt, Point{1900, 10}}, 1},
      {"nothing at all", Inputs{ms, {std::nullopt, true}, false, on_left, std::nullopt, std::nullopt}, std::nullopt},
      {"no frame of its own counts as forced", Inputs{ms, {}, false, std::nullopt, on_right, std::nullopt}, 1},
      {"pinned beats following", Inputs{ms, {"L", true}, false, on_left, on_right, Point{1900, 10}}, 0},
      {"a pinned screen that is gone falls through", Inputs{ms, {"Gone", true}, false, on_left, on_right, Point{10, 10}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(target_monitor(c.in), c.want) << c.name;
}

TEST(PillPlacement, TopCentreOfTheWorkArea) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    const Monitor m = mon("R", {1000, 0, 1400, 900}, scale, 27);
    Placement p = place_on(m, Rect{0, 0, 688, 60});
    EXPECT_EQ(p.at.x, 1000 + 356);
    EXPECT_EQ(p.at.y, 27);
    EXPECT_TRUE(p.move);
    EXPECT_FALSE(place_on(m, Rect{1356, 27, 688, 60}).move) << "already there";
    EXPECT_TRUE(place_on(m, Rect{1356, 27.25, 688, 60}).move) << "a fraction off its place moves";
    p = place_on(m, Rect{5, 5, 2000, 60});
    EXPECT_EQ(p.at.x, 1000) << "wider than the work area: flush left";
  }
  // x = 700.5 is half a point from its place 700, and moved there.
  const Monitor right = mon("R", {0, 0, 2088, 1000});
  EXPECT_EQ(place_on(right, Rect{700.5, 0, 688, 60}).at.x, 700);
  EXPECT_TRUE(place_on(right, Rect{700.5, 0, 688, 60}).move);
  // A work area whose centre falls on half a point rounds away from zero.
  EXPECT_EQ(place_on(mon("O", {0, 0, 701, 500}), Rect{0, 0, 700, 60}).at.x, 1);
  EXPECT_EQ(place_on(mon("O", {-1401, 0, 700, 500}), Rect{0, 0, 699, 60}).at.x, -1401);
}

}  // namespace
}  // namespace trelvane::pill
