// `station`: record, recap and publish unattended (see app/station.h and docs/station.md).
#pragma once

#include "cli/args.h"
#include "cli/io.h"
#include "numerics/error.h"

namespace kvt::cli {

// Runs until the process is ended; returns only with the station's error.
[[nodiscard]] Result<int> execute(const Station& cmd, Io& io);

}  // namespace kvt::cli
