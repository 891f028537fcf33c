// The pill's state shared between the commands and the pill's window: when the page asked for
// the next pop-up to become the pill, the hit area it reported, and the placement settings
// read from pill.json. One lock per field.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // 0: the window takes the pointer (over the hit area), 1: clicks go through, 2: not known.
  std::mutex hover_mu;  // guards hover
  uint8_t hover = 2;
  // Moved by every creation and close: a hover timer of another generation stops.
  std::atomic<uint64_t> generation{0};
};

}  // namespace trelvane::pill
