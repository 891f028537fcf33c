/*
 * Looks a window's label up among the granted ones and defines the script hashes; when a script's
 * text changes, its hash must change too.
 */
#include "config.h"

#include <algorithm>

namespace trelvane::config {

bool granted(std::string_view label) { return std::ranges::find(GRANTED_WINDOWS, label) != GRANTED_WINDOWS.end(); }

const std::array<Script, 3> SCRIPT_HASHES{{
    {"bridge.js", "'sha256-sNMBuFCqW++na7dU3S8RzqDMLej2fmjjqnrFGyYKu0g='"},
    {"events.js", "'sha256-l/hTNq1Hp73IkftAjsuK9l3DF2oO6Bz1/ig88cbgOtE='"},
    {"links.js", "'sha256-SR07jL/0WkWIDEbeUIkDqdkfqiYhKsl2tTA3E2sJC9U='"},
}};

}  // namespace trelvane::config
