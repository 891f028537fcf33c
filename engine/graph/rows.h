// The row types under the names the graph's nodes and packs use (grid::Row, grid::Owned, ...):
// the same types as rows:: in tables/rows.h, which the analyses below the graph return.
#pragma once

#include "tables/rows.h"

namespace kvt::grid {

using rows::K;
using rows::Key;
using rows::Ordered;
using rows::Owned;
using rows::Row;
using rows::Rows;
using rows::session_owned;

}  // namespace kvt::grid
