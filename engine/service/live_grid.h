// The engine's live analysis graph behind a live run's graph seam: one grid::live::Live per run,
// over the process registry (or a given one), its "tables" node evaluated after every tick.
#pragma once

#include "service/live_graph.h"

namespace kvt::grid::engine {
class Registry;
}

namespace kvt::service {

// The graph maker `serve` gives its live runs; `registry` null means the process registry.
MakeGraph grid_graph(const grid::engine::Registry* registry = nullptr);

}  // namespace kvt::service
