// The column catalogue: every column of the nine output tables, in table order, with its type,
// unit, status and the node that fills it; the nine levels with their row nodes, keys, sorts and
// files; and the evidence ledger that marks validated columns, read for the catalogue's JSON.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::grid::catalog {

// One column of one output table; the catalogue order is the table's column order.
struct ColumnDecl {
  std::string_view name;
  std::string_view level;   // one of the nine level names
  std::string_view dtype;   // "int", "float", "str", "bool" or "datetime"
  std::string_view unit;    // empty when the column has none
  std::string_view status;  // "key", "fact", "provisional" or "planned"
  std::string_view story;   // the work item that introduced the column
  std::string_view desc;    // one line of English
  std::string_view node;    // the node that fills the column
};

// One output table: where its rows come from, what keys a row, how rows sort, where it goes.
struct Level {
  std::string_view name;
  std::string_view row_node;
  std::vector<std::string_view> keys;
  std::vector<std::pair<std::string_view, bool>> sort;  // column, descending
  std::string_view file;
};

// The 371 entries in catalogue order.
std::span<const ColumnDecl> columns();
// The nine levels in level order: session, driver, stint, lap, minisector, corner, straight,
// driver_corner, driver_straight.
std::span<const Level> levels();
// The level of that name, or null.
const Level* level(std::string_view name);

}  // namespace kvt::grid::catalog

namespace kvt::grid::tables {

using catalog::ColumnDecl;

// The catalogue entries of one level in catalogue order; empty for an unknown level.
std::vector<const ColumnDecl*> columns_of(std::string_view level);

// The evidence folder: KVT_EVIDENCE when set, else the one shipped beside the program
// (share/kvt/evidence next to or above the executable's folder).
std::filesystem::path evidence_dir();
// "ledger.json" of the evidence folder parsed, or the read or parse error.
[[nodiscard]] Result<json::Value> ledger();
// The catalogue as compact JSON, "provisional" entries listed under their level in `validated`
// (the ledger's "validated" object, or null) written as "validated". Never fails.
std::string catalog_json(const json::Value& validated);

}  // namespace kvt::grid::tables
