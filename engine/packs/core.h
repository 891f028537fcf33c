// The core pack: the session's sources (information, race distance, race flag, lap facts,
// telemetry, race-control events) and the four base row sets that open the session, drivers,
// stints and laps tables. Every other pack reads these nodes. The bodies keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/pq.h"
#include "graph/ctx.h"
#include "graph/node.h"
#include "graph/rows.h"
#include "graph/tel_value.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/laps.h"

namespace kvt::packs::core {

// The ten declarations in order: info, total_laps, is_race, laps, telemetry, events,
// rows.driver, rows.stint, rows.lap, rows.session.
std::vector<grid::engine::NodeDef> nodes();

// Driver -> that driver's laps (pointers into `laps`, which must outlive the map), drivers in
// ascending text order ("10" before "2"), each driver's laps by lap number; equal (driver, lap)
// facts keep their input order.
using ByDriver = grid::Ordered<std::string, std::vector<const laps::Lap*>>;
ByDriver by_driver(const laps::Laps& laps);

// Each "rows.driver" row's driver (the empty text when its cell is not text) -> a copy of its
// "tla" cell, in row order; fails when "rows.driver" has no value.
[[nodiscard]] Result<grid::Ordered<std::string, pq::Cell>> tla_of(const grid::engine::Ctx& ctx);

// The table `name` of the session's output folder: none when the file is not there (or its
// status cannot be read); the reader's error, naming the file, when it exists and cannot be read.
[[nodiscard]] Result<std::optional<pq::Table>> cached_table(const grid::engine::Ctx& ctx, std::string_view name);

// The node values as functions of their inputs, for the nodes above and for tests.
// The information value of a SessionInfo keyframe (none: no keyframe).
json::Value info_of(const std::optional<json::Value>& keyframe);
// The race distance of a LapCount keyframe: "TotalLaps" when it is a JSON integer in range.
std::optional<int64_t> total_laps_of(const std::optional<json::Value>& keyframe);
// Whether the session is a race: info's "Type" is "Race", or it has none and the path says so.
bool is_race_of(const json::Value& info, std::string_view path);
// The session start in UTC epoch ms from info's "StartDate" and "GmtOffset"; none without a
// non-empty StartDate text, or when the offset's shift does not fit (a hostile offset must not
// wrap into some other instant); fails with the date reader's error.
[[nodiscard]] Result<std::optional<int64_t>> start_utc_of(const json::Value& info);
// One row per driver; "position" is the driver's entry of the classification (laps::classification).
grid::Rows driver_rows(const laps::Laps& laps, const json::Value& classification);
// The classification of a cached session from its final TimingData (keyframe, else the stream).
[[nodiscard]] Result<json::Value> classification_of(std::string_view path, const std::optional<cache::Path>& root);
grid::Rows stint_rows(const laps::Laps& laps);
grid::Rows lap_rows(const laps::Laps& laps);
[[nodiscard]] Result<grid::Rows> session_rows(std::string_view path, const laps::Laps& laps, const json::Value& info);

}  // namespace kvt::packs::core
