// The one node list the analysis graph's process-wide registry is built from: the packs' nodes
// in a fixed order (core, pace, traffic, energy, track, racecraft, strategy), each pack's in its
// own order, then "tables" over the names declared before it. Built once per process, on the
// registry's first use.
#pragma once

#include <vector>

#include "graph/node.h"

namespace kvt::packs {

// Every declaration, "tables" last; names are unique across the packs.
std::vector<grid::engine::NodeDef> nodes();

}  // namespace kvt::packs
