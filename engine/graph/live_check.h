// The live graph against the batch engine: the batch run over a clean, private copy of an
// archived session (links to its cached files in a fresh temporary folder), and the node by
// node comparison of a closed Live with that run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/live.h"
#include "graph/run.h"
#include "numerics/error.h"

namespace kvt::grid::live {

// The verdict for one node: "equal", "differs" or "error", with why when not equal.
struct NodeCheck {
  std::optional<std::string> detail;
  std::string node;
  std::string verdict;
  bool operator==(const NodeCheck&) const = default;
};

// The batch run of the targets (none: {"tables"}) over the cached session, computed from its
// topic tables in a private folder that is removed before returning; derived tables land there.
[[nodiscard]] Result<engine::Run> archive_run(std::string_view path, const std::optional<Path>& root = std::nullopt,
                                              const std::optional<std::vector<std::string>>& targets = std::nullopt,
                                              const engine::Registry* registry = nullptr);

// One verdict per node of the Live's order, in that order; never fails.
std::vector<NodeCheck> check(const Live& live, const engine::Run& run);

// None, or Some("text") with \" \\ and control characters escaped.
std::string quoted_error(const std::optional<std::string>& e);

}  // namespace kvt::grid::live
