// The analysis subcommands `run` and `ported`: evaluate the analysis graph of cached sessions
// (and save their output tables), and list the output columns whose node is registered.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/io.h"
#include "graph/node.h"
#include "numerics/error.h"

namespace kvt::cli {

struct AnalysisRun {
  std::vector<std::string> paths;
  bool save = false, cache = true, write = false, verbose = false;
  std::optional<std::filesystem::path> root;          // none: the data root
  const grid::engine::Registry* registry = nullptr;   // none: the process-wide registry
  // Asked first for each path; its error is the path's result, and nothing is run or written.
  std::function<Result<void>(const std::string& path)> admit;
};

// What `run` asks of a path before its graph runs: one that could leave the data root is
// "not an archive path: {quoted}", one with no cached topic table "{path} is not cached. Run
// `kvt-engine pull {path}`.".
[[nodiscard]] Result<void> runnable(const std::string& path, const std::optional<std::filesystem::path>& root);

// A duration in the largest of s, ms, µs, ns that keeps its whole part above zero, two decimals.
std::string elapsed_text(double seconds);

// Runs every path's graph on the worker pool; the -v node lines as each path finishes, then
// "{path}: {result}" or "{path}: error {text}" in path order. With save, a session's tables
// replace the saved set only when every row node succeeded. True when every path ran without
// an error, node errors included.
bool run_sessions(const AnalysisRun& options, std::ostream& err);
// "{file}:{column}" for every catalogue column whose node the registry holds, tables in order.
void ported(const grid::engine::Registry& registry, std::ostream& out);

// The parsed `run`: status 1 when any path had an error (a failed node, an uncached or escaping
// path, a refused or failed save), after every path's line; else 0.
[[nodiscard]] Result<int> execute(const Run& cmd, Io& io);
// The parsed `ported` over the process-wide registry.
[[nodiscard]] Result<int> execute(const Ported& cmd, Io& io);

}  // namespace kvt::cli
