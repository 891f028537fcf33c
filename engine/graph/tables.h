// The output tables: the node "tables" merges the row nodes and their contributors into one
// column table per level in catalogue order; save writes the nine Parquet files and the
// metrics file; and the JSON forms of cells and values those files and the API share.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/pq.h"
#include "graph/catalog.h"
#include "graph/ctx.h"
#include "graph/node.h"
#include "graph/rows.h"
#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::grid::tables {

// The tables value: level name -> table, the nine levels in level order.
using Tables = Ordered<std::string, pq::Table>;

// The inputs of the node "tables" among the declared names: the row nodes, then every other
// catalogue node, in that order.
std::vector<std::string> inputs(const std::vector<std::string>& declared);
// The declaration of the node "tables" over the nodes declared before it (all inputs optional).
engine::NodeDef node(const std::vector<std::string>& declared);
// One level's rows as the table gets them (their non-null catalogue cells, in catalogue order):
// the row node's rows with the contributors' cells merged in, sorted by the level's sort columns.
Rows level_rows(const engine::Ctx& ctx, std::string_view level);
// The tables value of the context's row nodes and contributors. Never fails; a cell of a kind
// its column cannot take throws Panic with the column's mismatch text.
Tables assemble(const engine::Ctx& ctx);
// Writes the nine tables and "metrics.json" into a fresh folder beside the session's output
// folder "metrics" and swaps it in whole at the end, so a failure or a kill at any point leaves
// the previous set as it was; the folder, or the first error (a value lacking a level fails
// before any file is written).
[[nodiscard]] Result<std::filesystem::path> save(std::string_view path, const std::optional<std::filesystem::path>& root,
                                                 const Tables& tables);
// Why a run's tables must not replace saved ones: "{row node} failed: {its error}" for the
// first failed row node in level order, or none when every row node succeeded. errors maps
// node names to their error texts (engine::Run::errors).
std::optional<std::string> unsaveable(const std::map<std::string, std::string>& errors);
// The metrics file's text for these tables and that ledger, stamped with `generated_at`.
std::string metrics_text(const Tables& tables, const json::Value& ledger, std::string_view generated_at);

// The JSON object of one table row: every column in order, name then cell.
std::string js_row(const pq::Table& table, std::size_t row);
// A JSON string literal: \" \\ \b \t \n \f \r, other controls as \u00xx, all else as is.
std::string js_str(std::string_view text);
// "NaN", "Infinity", "-Infinity", else the shortest round-trip repr (1.0, 1e+16).
std::string js_float(double v);
// The compact JSON text of a value (no spaces, keys in the object's order).
std::string js_value(const json::Value& v);
// The UTC instant as yyyy-mm-ddThh:mm:ssZ, with .ffffff before the Z when the millisecond is not 0.
std::string iso_ms(std::int64_t ms);
// The cell order of the output tables' sorts.
std::strong_ordering cmp_cells(const pq::Cell& a, const pq::Cell& b);

// The key element a row cell gives: Int, Bool and whole Float as Int (Float outside the i64
// range, inf and NaN as Null), Str as Str, Null and Dt as Null.
K key_of(const pq::Cell& cell);

}  // namespace kvt::grid::tables
