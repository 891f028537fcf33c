// The `session` subcommand: rebuilds the tables of one or more cached sessions on worker
// threads, one line on the error stream per session as each finishes.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/io.h"
#include "numerics/error.h"

namespace kvt::cli {

struct SessionOptions {
  std::vector<std::string> paths;  // session paths, one task each
  size_t workers = 0;              // sessions at once; 0: one per hardware thread
  // Rebuilds one session's tables and returns its summary; default session_files::session_files.
  std::function<Result<std::string>(const std::string& path)> rebuild = {};
};

// Writes "{path}: {summary}" or "{path}: error {message}" to `err` (each line whole) in the order
// the sessions finish. Fails with "{failed} of {total} sessions failed" when any failed.
// `err` is borrowed for the call and written from the worker threads under one lock.
[[nodiscard]] Result<void> session(const SessionOptions& options, std::ostream& err);

// The parsed `session` subcommand: its paths through session() with the default rebuild and
// pool size; 0 when every session was rebuilt.
[[nodiscard]] Result<int> execute(const Session& cmd, Io& io);

}  // namespace kvt::cli
