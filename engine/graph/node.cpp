// Declaration builders, the registry and the dependency order (the process-wide registry is the
// packs': packs/nodes.cpp).
#include "graph/node.h"

#include <unordered_map>

#include "numerics/quote.h"

namespace kvt::grid::engine {

// An optional input is also a plain input, so order() still places it before this node. A name
// already declared as an input is not added twice; it just becomes optional.
NodeDef& NodeDef::optional(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    bool present = false;
    for (const auto& i : inputs) present = present || i == n;
    if (!present) inputs.push_back(n);
    optional_inputs.push_back(n);
  }
  return *this;
}

NodeDef& NodeDef::use(const std::vector<std::string_view>& modules) {
  // Only the address of the module text is kept, so that text must outlive the declaration.
  for (auto m : modules) uses.push_back(&code::text(m));
  // The code hash covers uses: a fresh memo for the changed declaration.
  memo_ = std::make_shared<Memo>();
  return *this;
}

NodeDef& NodeDef::cadence(Live l) {
  live = l;
  return *this;
}

NodeDef& NodeDef::fingerprint_by(Fingerprint f) {
  fingerprint = std::move(f);
  return *this;
}

bool NodeDef::is_optional(std::string_view input) const {
  for (const auto& o : optional_inputs)
    if (o == input) return true;
  return false;
}

Registry::Registry(std::vector<NodeDef> nodes) : nodes_(std::move(nodes)) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // emplace refuses a name already present, so a duplicate stops construction instead of hiding
    // one of the declarations.
    if (!by_name_.emplace(nodes_[i].name, i).second)
      throw Panic("node " + kvt::quote::quoted(nodes_[i].name) + " declared twice");
  }
}

// Gives null for an unknown name, else a pointer into nodes_, which must not outlive the registry.
const NodeDef* Registry::get(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &nodes_[it->second];
}

// Depth-first walk that emits a node after its inputs: if a needs b and b needs c, target a yields
// c, b, a. Repeated targets and shared inputs appear once.
Result<std::vector<std::string>> Registry::order(const std::vector<std::string>& targets) const {
  enum class Mark { InProgress, Done };
  std::unordered_map<std::string, Mark> marks;
  std::vector<std::string> out;
  // Explicit stack of (name, next input index) so a deep chain cannot overflow the call stack.
  std::vector<std::pair<const NodeDef*, std::size_t>> stack;
  auto enter = [&](const std::string& name) -> Result<void> {
    const NodeDef* def = get(name);
    if (!def) return fail("unknown node " + kvt::quote::quoted(name));
    auto it = marks.find(name);
    // A Done node is already in the output and needs nothing; one still in progress is on the
    // stack, so reaching it again closes a cycle.
    if (it != marks.end()) {
      if (it->second == Mark::Done) return {};
      return fail("cycle through " + kvt::quote::quoted(name));
    }
    marks.emplace(name, Mark::InProgress);
    stack.emplace_back(def, 0);
    return {};
  };
  for (const auto& t : targets) {
    if (auto e = enter(t); !e) return std::unexpected(e.error());
    while (!stack.empty()) {
      auto& [def, next] = stack.back();
      if (next < def->inputs.size()) {
        // The index advances before enter, whose push may reallocate the stack and invalidate def
        // and next. The continue then fetches the top afresh.
        const std::string& input = def->inputs[next++];
        if (auto e = enter(input); !e) return std::unexpected(e.error());
        continue;
      }
      marks[def->name] = Mark::Done;
      out.push_back(def->name);
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace kvt::grid::engine
