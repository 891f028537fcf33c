// The `session` subcommand: rebuilds the tables of one or more cached sessions on worker
// threads, one line on the error stream per session as each finishes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/io.h"
#include "feed/cache.h"
#include "numerics/error.h"

namespace kvt::cli {

struct SessionOptions {
  std::vector<std::string> paths;   // session paths, one task each
  std::optional<cache::Path> root;  // none: the data root
  size_t workers = 0;               // sessions at once; 0: one per hardware thread
  // Rebuilds one session's tables and returns its summary; default session_files::session_files
  // under `root`, followed by feed_notes.
  std::function<Result<std::string>(const std::string& path)> rebuild = {};
};

// What the session's summary leaves unsaid about its feed: "; missing: {topics}" for the topics
// the tables read (TimingData, TimingAppData, DriverList, SessionInfo, RaceControlMessages,
// CarData.z, Position.z) that are not cached, and any other the archive listed but did not have,
// then "; skipped messages: {topic} {count}, …" for the topics whose pull left messages out.
// Empty when there is nothing to say or no manifest to read.
std::string feed_notes(std::string_view path, const std::optional<cache::Path>& root);

// Writes "{path}: {summary}" or "{path}: error {message}" to `err` (each line whole) in the order
// the sessions finish. Fails with "{failed} of {total} sessions failed" when any failed.
// `err` is borrowed for the call and written from the worker threads under one lock.
[[nodiscard]] Result<void> session(const SessionOptions& options, std::ostream& err);

// The parsed `session` subcommand: its paths (archive addresses taken as the path after
// "/static/") through session() under --root with the default rebuild and pool size; 0 when
// every session was rebuilt.
[[nodiscard]] Result<int> execute(const Session& cmd, Io& io);

}  // namespace kvt::cli
