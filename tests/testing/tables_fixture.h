// Test helper: the values of every catalogue node for a synthetic race, as the node "tables"
// reads them: a row node per level (rows in reverse key order, so the sort has work to do) and
// an owned set per contributor, every catalogue column filled with a cell of its type (one in
// seven left out, so nulls appear).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph/catalog.h"
#include "graph/ctx.h"
#include "graph/rows.h"
#include "testing/synthetic_race.h"

namespace kvt::testing {

// A deterministic cell of the column's type for row r, column j; none for every seventh.
inline std::optional<pq::Cell> filler(std::string_view dtype, std::size_t r, std::size_t j) {
  if ((r * 13 + j) % 7 == 3) return std::nullopt;
  if (dtype == "float") return pq::Cell(static_cast<double>(r * 31 + j) * 0.125 - 7.3);
  if (dtype == "int") return pq::Cell(static_cast<std::int64_t>((r * 7 + j) % 100));
  if (dtype == "str") return pq::Cell(fmt::format("v{}_{}\u00e9", r, j));
  if (dtype == "bool") return pq::Cell((r + j) % 2 == 0);
  return pq::Cell(pq::Cell::Dt{1761400000000 + static_cast<std::int64_t>(r) * 1000});
}

// The key columns' cells of each row of a level, in key order.
inline std::vector<std::vector<std::pair<std::string, pq::Cell>>> level_keys(const RaceTruth& race,
                                                                              std::string_view level) {
  std::vector<std::vector<std::pair<std::string, pq::Cell>>> out;
  auto per_driver = [&](const char* name, int n, int first) {
    for (const auto& d : race.drivers)
      for (int i = 0; i < n; ++i) out.push_back({{"driver", pq::Cell(d)}, {name, pq::Cell(i + first)}});
  };
  if (level == "session") out.push_back({});
  else if (level == "driver")
    for (const auto& d : race.drivers) out.push_back({{"driver", pq::Cell(d)}});
  else if (level == "stint")
    for (const auto& s : race.stints) out.push_back({{"driver", pq::Cell(s.driver)}, {"stint", pq::Cell(s.stint)}});
  else if (level == "lap")
    for (const auto& l : race.timeline) out.push_back({{"driver", pq::Cell(l.driver)}, {"lap", pq::Cell(l.lap)}});
  else if (level == "minisector") per_driver("ms", 25, 0);
  else if (level == "corner")
    for (int c = 1; c <= 17; ++c) out.push_back({{"corner", pq::Cell(c)}});
  else if (level == "straight")
    for (int s = 1; s <= 7; ++s) out.push_back({{"straight", pq::Cell(s)}});
  else if (level == "driver_corner") per_driver("corner", 17, 1);
  else if (level == "driver_straight") per_driver("straight", 7, 1);
  return out;
}

// Every catalogue node's value for the race (row nodes as Rows, the others as Owned).
inline grid::engine::Values catalogue_values(const RaceTruth& race) {
  using namespace grid;
  engine::Values values;
  for (const auto& level : catalog::levels()) {
    auto keys = level_keys(race, level.name);
    auto cols = tables::columns_of(level.name);
    Rows rows;
    std::vector<std::pair<std::string_view, Owned>> owned;
    for (std::size_t r = keys.size(); r-- > 0;) {
      Row base;
      Key key;
      for (const auto& [name, cell] : keys[r]) {
        base.set(name, cell);
        key.push_back(cell.kind() == pq::Cell::Kind::Str ? K::of(std::get<std::string>(cell.value()))
                                                         : K::of(std::get<std::int64_t>(cell.value())));
      }
      std::vector<std::pair<std::string_view, Row>> parts;  // this row's cells per contributor
      for (std::size_t j = 0; j < cols.size(); ++j) {
        const auto& c = *cols[j];
        if (base.get(std::string(c.name))) continue;
        auto cell = filler(c.dtype, r, j);
        if (!cell) continue;
        if (c.node == level.row_node) {
          base.set(std::string(c.name), *cell);
          continue;
        }
        auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& o) { return o.first == c.node; });
        if (it == parts.end()) it = parts.insert(parts.end(), {c.node, Row{}});
        it->second.set(std::string(c.name), *cell);
      }
      for (auto& [node, row] : parts) {
        auto it = std::find_if(owned.begin(), owned.end(), [&](const auto& o) { return o.first == node; });
        if (it == owned.end()) it = owned.insert(owned.end(), {node, Owned{}});
        it->second.append(key, std::move(row));
      }
      rows.push_back(std::move(base));
    }
    values[std::string(level.row_node)] = engine::Value::of(std::move(rows));
    for (auto& [node, o] : owned) values[std::string(node)] = engine::Value::of(std::move(o));
  }
  return values;
}

}  // namespace kvt::testing
