// The backfill subcommand: the sessions of some seasons (from the archive's index, or with
// --offline from the data root), listed with --dry-run or processed one by one with a line
// per session and a summary. Returns the process's exit status, or the error the entry point
// prints.
#pragma once

#include "cli/args.h"
#include "cli/io.h"
#include "numerics/error.h"

namespace kvt::cli {

// The overall time-out of the backfill's archive requests.
inline constexpr uint64_t BACKFILL_TIMEOUT_S = 120;

// Status 1 when any session failed, else 0 (waiting sessions are no failure).
[[nodiscard]] Result<int> execute(const Backfill& cmd, Io& io);

}  // namespace kvt::cli
