// The pill's state shared between the commands and the pill's window: when the page asked for
// the next pop-up to become the pill, the hit area it reported, and the placement settings
// read from pill.json. One lock per field.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "pill/settings.h"

namespace trelvane::pill {

// The pill's hit area in the page's CSS pixels; stored as the page sends it, unchecked.
struct PillRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PillRect&) const = default;
};

struct Pill {
  std::mutex opening_mu;  // guards opening
  std::optional<std::chrono::steady_clock::time_point> opening;
  std::mutex rect_mu;  // guards rect
  std::optional<PillRect> rect;
  std::mutex settings_mu;  // guards settings
  PillSettings settings;
};

}  // namespace trelvane::pill
