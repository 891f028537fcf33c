// The checks of what a display (or the desktop, for a display) may set on a device: a setup, a
// "shows" text, a layout density and a screen size. Each says whether a JSON value is
// acceptable and, where the stored form differs, gives that form.
#pragma once

#include <cstdint>
#include <optional>

#include "numerics/json.h"

namespace kvt::displays {

inline constexpr double SCREEN_MIN_PX = 100;
inline constexpr double SCREEN_MAX_PX = 10000;

// null (the default pages), or an object whose "board" member is an object.
bool setup_ok(const json::Value& setup);
// Exactly the text "mirror" or "own".
bool shows_ok(const json::Value& shows);
// A whole number written without a fraction or exponent, 0 to 4.
std::optional<uint8_t> per_of(const json::Value& per);
// A number from 100 to 10000 px (checked before rounding), rounded half away from zero.
std::optional<int64_t> screen_px(const json::Value& size);

}  // namespace kvt::displays
