// The value of the node "telemetry": the samples table (shared), whether the Position feed was
// usable and what the run reported about it. Declared here for the live graph's telemetry
// source and the core pack alike; the field order is the encoding's.
#pragma once

#include <memory>
#include <optional>
#include <tuple>

#include "graph/codec.h"
#include "tables/events.h"
#include "tables/telemetry_table.h"

namespace kvt::packs::core {

struct TelValue {
  std::optional<std::shared_ptr<const telemetry::Tel>> tel;  // none: no samples yet
  bool feed_ok = true;
  std::optional<bool> reported;
};

}  // namespace kvt::packs::core

namespace kvt::grid::codec {

template <>
struct Fields<packs::core::TelValue> {
  using T = packs::core::TelValue;
  static constexpr auto list = std::make_tuple(&T::tel, &T::feed_ok, &T::reported);
};

// The events' twelve fields in declared order.
template <>
struct Fields<events::Event> {
  using E = events::Event;
  static constexpr auto list = std::make_tuple(&E::t, &E::utc, &E::lap, &E::driver, &E::tla, &E::kind, &E::detail,
                                               &E::reason, &E::turn, &E::value, &E::value2, &E::message);
};

}  // namespace kvt::grid::codec
