// The track pack: the nodes built on the cars' x/y positions. The track model (racing line,
// corners, bends and straights with every lap's measurements), qualifying's parts, mini-sector
// pace, Corner Signature and the time on straights, and the rows they give the session, drivers,
// mini-sector, corner, straight, driver-corner and driver-straight tables. Everything but the
// qualifying parts rests on x/y, so it is empty or null without telemetry or with a broken
// Position feed. The bodies keep no state.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed/pq.h"
#include "graph/codec.h"
#include "graph/node.h"
#include "graph/rows.h"
#include "graph/tel_value.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "numerics/py_seq.h"
#include "tables/laps.h"
#include "track/corners_laps.h"
#include "track/corners_segment.h"
#include "track/corners_signature.h"
#include "track/minisectors.h"
#include "track/straighttime.h"

namespace kvt::packs::track {

// The value of "minisectors": the profile's rows and summaries, or none.
using Ms = grid::codec::Minisectors;
// Racing number -> "tla" cell, as packs::core::tla_of gives it.
using Tlas = grid::Ordered<std::string, pq::Cell>;

// The 13 declarations in order: minisectors, track, quali_parts, corner_signature,
// straight_time, straight_time.cols, session.track, track.cols, rows.minisector, rows.corner,
// rows.straight, rows.driver_corner, rows.driver_straight.
std::vector<grid::engine::NodeDef> nodes();

// An analysis's result as an optional value: "not enough data" (a value, statistics or singular
// error) is no value; any other error passes up and fails the node.
template <class T>
Result<std::optional<T>> caught(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (py::is_value_error(r.error())) return std::optional<T>();
  return std::unexpected(std::move(r.error()));
}

// SessionInfo's "Meeting" -> "Circuit" -> "Key" (JSON null where a level is missing).
const json::Value& circuit_key(const json::Value& info);
// The key as the layout's circuit text: none for null, else its CPython str().
std::optional<std::string> key_str(const json::Value& key);
// The key as the session's "circuit_key" cell: an integer in range, an integer text, a boolean
// as 0 or 1; Null for a number with a fraction or exponent form and anything else.
pq::Cell key_cell(const json::Value& key);

// The node values as functions of their inputs, for the nodes above and for tests.
[[nodiscard]] Result<std::optional<corners::Segment>> track_of(const core::TelValue& tel, const laps::Laps& laps,
                                                               const json::Value& info);
[[nodiscard]] Result<Ms> minisectors_of(const core::TelValue& tel, const laps::Laps& laps,
                                        const std::optional<corners::Segment>& seg);
[[nodiscard]] Result<std::optional<corners::Signature>> corner_signature(const laps::Laps& laps,
                                                                         const std::optional<corners::Segment>& seg,
                                                                         const corners::Parts& parts);
straighttime::Estimate straight_time(const laps::Laps& laps, const std::optional<corners::Segment>& seg);

grid::Owned session_track(const std::optional<corners::Segment>& seg, const std::optional<corners::Signature>& sig,
                          const Ms& ms, const core::TelValue& tel, const json::Value& info);
grid::Owned track_cols(const grid::Rows& drivers, const std::optional<corners::Signature>& sig, const Ms& ms);
grid::Rows minisector_rows(const Ms& ms, const Tlas& tla);
grid::Owned straight_time_cols(const grid::Rows& drivers, const straighttime::Estimate& est);
grid::Rows corner_rows(const std::optional<corners::Segment>& seg, const std::optional<corners::Signature>& sig,
                       const laps::Laps& laps);
grid::Rows straight_rows(const std::optional<corners::Segment>& seg, const std::optional<corners::Signature>& sig);
grid::Rows driver_corner_rows(const std::optional<corners::Segment>& seg,
                              const std::optional<corners::Signature>& sig, const Tlas& tla);
grid::Rows driver_straight_rows(const std::optional<corners::Segment>& seg,
                                const std::optional<corners::Signature>& sig, const Tlas& tla);

// The "turns" cell of a layout record: Null for none, "9" for one, "11-13" for more.
pq::Cell turns_cell(const std::vector<int64_t>& turns);

}  // namespace kvt::packs::track
