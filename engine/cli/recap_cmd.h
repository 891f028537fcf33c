// The `recap` and `recap-live` subcommands: work out a session's recap from the root that holds
// its topics, or from a live recording, print its facts one per line (`recap` also its timing
// line), and only then, with --save, keep it as the session's recap file.
#pragma once

#include "cli/args.h"
#include "cli/io.h"
#include "numerics/error.h"

namespace kvt::cli {

// Fails with "no timing for {path} under {root}" when no root holds the session's timing, with
// the build's error, or with the save's error; 0 otherwise.
[[nodiscard]] Result<int> execute(const Recap& cmd, Io& io);
// The recording is --recording, else the newest one in "recordings" under the working directory
// that names the session; fails with "no recording names {path}" when there is none, with the
// instant recap's error, or with the save's error; 0 otherwise.
[[nodiscard]] Result<int> execute(const RecapLive& cmd, Io& io);

}  // namespace kvt::cli
