// The `outlines` subcommand: the circuit outline catalogue of every official circuit, from the
// cached sessions of a data root, written whole to one file.
#pragma once

#include <cstdint>

#include "cli/args.h"
#include "cli/io.h"
#include "numerics/error.h"

namespace kvt::cli {

// Writes the catalogue to cmd.out (replaced in one step, so a failed write leaves the old file)
// with the note dated by `now_s` (Unix seconds, UTC); prints "{n} circuits → {out}{note}".
[[nodiscard]] Result<int> outlines(const Outlines& cmd, Io& io, int64_t now_s);
// The parsed `outlines`, dated now.
[[nodiscard]] Result<int> execute(const Outlines& cmd, Io& io);

}  // namespace kvt::cli
