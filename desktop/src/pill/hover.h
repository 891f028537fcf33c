// Whether the pointer is over the pill's hit area: the rule the hover timer applies every
// cycle, apart from the toolkit.
#pragma once

#include <optional>

#include "pill.h"
#include "pill/placement.h"

namespace trelvane::pill {

// The margin, in points, around the hit area that still counts as over it.
inline constexpr double HOVER_MARGIN = 2;

// True when the hit area counts (set, finite, with a width and height above 0) and the pointer
// (points) lies within it, margin and edges included, relative to the pill's frame (points).
bool pointer_over(const std::optional<PillRect>& rect, Point pointer, const Rect& frame);

}  // namespace trelvane::pill
