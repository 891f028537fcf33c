// The node list: the packs in order, then the output tables node; and the process-wide registry
// the graph engine declares, made of it.
#include "packs/nodes.h"

#include <memory>
#include <mutex>
#include <string>

#include "graph/tables.h"
#include "packs/core.h"
#include "packs/energy.h"
#include "packs/pace.h"
#include "packs/racecraft.h"
#include "packs/strategy.h"
#include "packs/track.h"
#include "packs/traffic.h"

namespace kvt::packs {

std::vector<grid::engine::NodeDef> nodes() {
  std::vector<grid::engine::NodeDef> out;
  // The packs in their fixed order; each node is declared after the nodes it reads.
  for (auto&& pack : {core::nodes(), pace::nodes(), traffic::nodes(), energy::nodes(),
                      track::nodes(), racecraft::nodes(), strategy::nodes()})
    for (auto& n : pack) out.push_back(n);
  std::vector<std::string> names;
  names.reserve(out.size());
  for (const auto& n : out) names.push_back(n.name);
  out.push_back(grid::tables::node(names));
  return out;
}

}  // namespace kvt::packs

namespace kvt::grid::engine {

const Registry& registry() {
  static std::once_flag once;
  static std::unique_ptr<Registry> reg;
  // A duplicate throws out of call_once, which leaves the flag unset and no registry made.
  std::call_once(once, [] { reg = std::make_unique<Registry>(packs::nodes()); });
  return *reg;
}

}  // namespace kvt::grid::engine
