// The console block of one live tick: a fixed-width line with the lap or "close", the session
// clock, the node counts, the tick's time and its three slowest nodes, then the errors and,
// when verbose, the changed nodes.
#pragma once

#include <iosfwd>
#include <string>

#include "graph/live.h"

namespace kvt::grid::live {

// The block's text, line breaks included.
std::string tick_block(const Tick& tick, bool verbose);
// Prints the block on out (the standard output by default).
void show_tick(const Tick& tick, bool verbose);
void show_tick(const Tick& tick, bool verbose, std::ostream& out);

}  // namespace kvt::grid::live
