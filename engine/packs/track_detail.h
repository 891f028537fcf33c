// The track pack's helpers shared by its two source files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "feed/pq.h"
#include "graph/rows.h"
#include "graph/tel_value.h"
#include "packs/track.h"
#include "track/corners_segment.h"

namespace kvt::packs::track::detail {

// The telemetry value's table when it holds at least one sample, else null.
const telemetry::Tel* tel_of(const core::TelValue& v);
// The track model's straight passes (the towing source); none without a model.
std::optional<std::vector<corners::SMeas>> tows(const std::optional<corners::Segment>& seg);
// A Float cell rounded to k decimals, or Null.
pq::Cell rounded(std::optional<double> v, int k);
// A driver row's "driver" text; the empty text when the cell is not text.
std::string driver_of(const grid::Row& row);
// The driver's "tla" cell; Null when the driver has no driver row.
pq::Cell tla_cell(const Tlas& tla, const std::string& driver);

}  // namespace kvt::packs::track::detail
