// Metric queries: one level table of a session's built analysis tables (a Parquet file in the
// "metrics" folder of its output directory) read whole and returned as JSON rows, filtered by
// driver and lap and cut to the asked columns. The level lookup and the selection are shared
// with the live run's in-memory tables. Every call reads the file afresh; nothing is kept.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "feed/pq.h"
#include "numerics/json.h"
#include "service/rpc.h"

namespace kvt::service {

// One level of detail: its name, its file in the metrics folder and its identifying columns.
struct Level {
  std::string_view name;
  std::string_view file;
  std::array<std::string_view, 2> keys;  // empty texts past the last key
};

// The nine levels, in the order the refusal lists them.
inline constexpr std::array<Level, 9> LEVELS{{
    {"session", "session.parquet", {}},
    {"driver", "drivers.parquet", {"driver"}},
    {"stint", "stints.parquet", {"driver", "stint"}},
    {"lap", "laps.parquet", {"driver", "lap"}},
    {"minisector", "minisectors.parquet", {"driver", "ms"}},
    {"corner", "corners.parquet", {"corner"}},
    {"straight", "straights.parquet", {"straight"}},
    {"driver_corner", "driver_corners.parquet", {"driver", "corner"}},
    {"driver_straight", "driver_straights.parquet", {"driver", "straight"}},
}};

// "level is one of session, driver, ..." with the nine names in order.
std::string level_list();
// The level a "level" parameter names (nullptr: absent, meaning "driver"); -32602 with
// level_list for null, a non-text or an unknown name (case matters).
std::expected<const Level*, RpcError> level_of(const json::Value* level);

// {"columns", "rows"} of the table's rows kept by `drivers` and `laps`, cut to `columns` (each
// nullptr when absent; null counts as absent); -32602 for a filter the table cannot answer.
std::expected<json::Value, RpcError> select(const pq::Table& table, const Level& level, const json::Value* columns,
                                            const json::Value* drivers, const json::Value* laps);

// One cell as JSON: null for Null and for a non-finite Float, a Dt as iso_ms text.
json::Value cell_json(const pq::Cell& cell);

// The "metrics" answer for the checked parameters: {"path", "level", "schema_version",
// "columns", "rows"}; -32004 when the level file is absent, -32000 when it cannot be read.
Reply metrics(const std::optional<std::filesystem::path>& root, const Params& params);

}  // namespace kvt::service
