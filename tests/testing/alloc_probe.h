// The largest single heap allocation a test program has made, so a fuzz test can show that no
// size read from damaged bytes reached the allocator. Including this header links the program
// with a replacement operator new (not under AddressSanitizer, which has its own).
#pragma once

#include <cstddef>

namespace kvt::testing {

// The largest size passed to operator new so far in this process (0 under AddressSanitizer).
std::size_t largest_allocation();
// Forgets the allocations made so far, so a test measures only what follows.
void reset_largest_allocation();

}  // namespace kvt::testing
