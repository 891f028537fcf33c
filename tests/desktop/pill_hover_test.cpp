// The hover rule: the 2-point margin exactly, areas that catch nothing, and the pill's own place.
#include "pill/hover.h"

#include <gtest/gtest.h>

#include <limits>

namespace trelvane::pill {
namespace {

// The margin widens the rectangle on each side and leaves the corners square: (1302, 38) counts
// although it lies about 2.8 points from the corner.
TEST(PillHover, MarginAndAreasThatCatchNothing) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const Rect frame{1000, 30, 688, 60};
  const PillRect area{100, 10, 200, 40};  // the screen's x 1100..1300, y 40..80
  struct Case {
    std::string name;
    std::optional<PillRect> rect;
    Point p;
    bool over;
  };
  // The rows with useless areas place the pointer where a plain comparison could say yes. At zero
  // width the margin alone would reach x 1100, and an infinite width would take in x 5000, so such
  // areas have to be ruled out before the margin is applied.
  const std::vector<Case> cases{
      {"inside", area, {1200, 60}, true},
      {"2 points left", area, {1098, 60}, true},
      {"2.01 points left", area, {1097.99, 60}, false},
      {"2 points below", area, {1200, 82}, true},
      {"2.01 points below", area, {1200, 82.01}, false},
      {"a corner 2, 2 out", area, {1302, 38}, true},
      {"no area yet", std::nullopt, {1200, 60}, false},
      {"zero width", PillRect{100, 10, 0, 40}, {1100, 60}, false},
      {"negative height", PillRect{100, 10, 200, -4}, {1200, 60}, false},
      {"infinite width", PillRect{100, 10, inf, 40}, {5000, 60}, false},
      {"infinite origin", PillRect{-inf, 10, inf, 40}, {1200, 60}, false},
      {"NaN", PillRect{nan, 10, 200, 40}, {1200, 60}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(pointer_over(c.rect, c.p, frame), c.over) << c.name;
}

}  // namespace
}  // namespace trelvane::pill
