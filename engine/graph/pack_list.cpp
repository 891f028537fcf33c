// The node list of the process-wide registry. The insight packs bring their declarations here as
// they land; the output tables node comes last, over the names declared before it (until the
// packs land it is the only node, with no inputs).
#include "graph/node.h"
#include "graph/tables.h"

namespace kvt::grid::engine {

std::vector<NodeDef> pack_nodes() {
  std::vector<NodeDef> nodes;
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n.name);
  nodes.push_back(tables::node(names));
  return nodes;
}

}  // namespace kvt::grid::engine
