// Test helper: the pulled 2025 Mexico City Qualifying's lap facts and its corner and straight
// layout with every measurement, as the signature and the time on straights read them.
#pragma once

#include "feed/pulled_session.h"
#include "numerics/error.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/corners_segment.h"

namespace kvt::testing {

struct MexicoLayout {
  laps::Laps laps;
  corners::Segment seg;
};

inline Result<MexicoLayout> mexico_layout() {
  auto& pulled = PulledSession::get();
  auto lf = laps::build(MEXICO_Q, pulled.root.path());
  if (!lf) return std::unexpected(lf.error());
  auto built = telemetry::build(MEXICO_Q, pulled.root.path(), *lf);
  if (!built) return std::unexpected(built.error());
  auto seg = corners::segment(built->first, *lf, "65");
  if (!seg) return std::unexpected(seg.error());
  return MexicoLayout{std::move(*lf), std::move(*seg)};
}

}  // namespace kvt::testing
