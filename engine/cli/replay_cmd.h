// The `replay` subcommand as a library function: replays a cached session or a recording as
// live deltas (paced or as fast as possible), reports progress and a summary, and compares the
// final merged state with the session's keyframes. The parser fills ReplayOptions.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/io.h"
#include "feed/replay_pace.h"
#include "graph/node.h"
#include "numerics/error.h"

namespace kvt::replay_cmd {

// The parsed options of `replay`, one field per option.
struct ReplayOptions {
  std::string target;                     // archive path, or a recording ending in ".jsonl"
  double speed = 1.0;                     // --speed, 1-50 unless --fast
  bool fast = false;                      // --fast
  std::optional<std::string> topics;      // --topics, comma-separated
  bool grid = false;                      // --grid
  std::vector<std::string> only;          // --only, repeatable (with --grid)
  bool check = false;                     // --check (with --grid)
  std::optional<std::string> keyframes;   // --keyframes: the session a recording is checked against
  bool no_check_state = false;            // --no-check-state
  bool fetch = false;                     // --fetch
  bool verbose = false;                   // --verbose / -v (with --grid)
  std::optional<std::filesystem::path> root;  // --root
};

// What the subcommand takes from its surroundings.
struct Env {
  // A valid subscriber token for --fetch (the entry point asks the token store); unset: no token.
  std::function<Result<std::string>()> token;
  // The clock of the pacer and of the download pauses; borrowed.
  replay::Clock* clock = &replay::system_clock();
  // Seconds between stream downloads with --fetch.
  double fetch_delay_s = 1.0;
  // The node registry of --grid; none: the process-wide one.
  const grid::engine::Registry* registry = nullptr;
};

// Runs `replay`. Returns the exit status (0; 1 when the state check found a difference; 2 for
// a speed outside 1-50 without --fast), or the error that ends the subcommand. Tables go to
// `out`, progress and summaries to `err`.
[[nodiscard]] Result<int> run(const ReplayOptions& opts, std::ostream& out, std::ostream& err, const Env& env = {});

// Decimal digits with "," between groups of three (1234567 gives 1,234,567).
std::string thousands(uint64_t n);

// True for a target that names a recording (".jsonl") rather than an archived session; one that
// is not a file fails `run` with "no such recording: {target}".
bool is_recording(std::string_view target);

}  // namespace kvt::replay_cmd

namespace kvt::cli {

// `replay` from its parsed record: the library function above with the token store's token.
[[nodiscard]] Result<int> execute(const Replay& cmd, Io& io);

}  // namespace kvt::cli
