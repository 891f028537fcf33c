// Deep equality of JSON values as a reader in another language sees them, beside the value's own
// operator== (which compares members in order): numbers by value and kind, so 1 and 1.0 differ;
// objects by their members regardless of order. Iterative, so any depth is safe.
#pragma once

#include "numerics/json.h"

namespace kvt::json {

// True when a and b hold the same kinds and values, object members matched by name.
bool deep_equal(const Value& a, const Value& b);

}  // namespace kvt::json
