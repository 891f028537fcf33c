// The node list: the packs in order, then the output tables node.
#include "packs/nodes.h"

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
