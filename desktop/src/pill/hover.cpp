#include "pill/hover.h"

#include <cmath>

namespace trelvane::pill {

bool pointer_over(const std::optional<PillRect>& rect, Point pointer, const Rect& frame) {
  if (!rect) return false;
  const PillRect& r = *rect;
  // The page's rectangle is stored unchecked; one that is not finite catches nothing, so the
  // pill stays click-through rather than catching the whole screen.
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h)) return false;
  if (!(r.w > 0) || !(r.h > 0)) return false;
  const double rx = pointer.x - frame.x, ry = pointer.y - frame.y;
  return r.x - HOVER_MARGIN <= rx && rx <= r.x + r.w + HOVER_MARGIN && r.y - HOVER_MARGIN <= ry &&
         ry <= r.y + r.h + HOVER_MARGIN;
}

}  // namespace trelvane::pill
