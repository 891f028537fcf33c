// The `recap` subcommand: works out a session's recap from the root that holds its topics,
// prints its facts one per line and its timing line, and only then, with --save, keeps it as the
// session's recap file.
#pragma once

#include "cli/args.h"
#include "cli/io.h"
#include "numerics/error.h"

namespace kvt::cli {

// Fails with "no timing for {path} under {root}" when no root holds the session's timing, with
// the build's error, or with the save's error; 0 otherwise.
[[nodiscard]] Result<int> execute(const Recap& cmd, Io& io);

}  // namespace kvt::cli
