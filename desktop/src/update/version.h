// Application versions as the update list gives them: dotted decimal parts ("1.4.1"), compared
// part by part as numbers, so "1.10.0" is above "1.9.3" and "1.4" equals "1.4.0".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace trelvane::update {

// The parts of a version text, or none when it is not one or more dot-separated runs of digits
// (each below 2^32; no sign, no space, no suffix such as "-beta").
std::optional<std::vector<uint32_t>> parse_version(std::string_view text);

// True when `candidate` is a version strictly above `running`; false when either is not one.
bool newer(std::string_view candidate, std::string_view running);

}  // namespace trelvane::update
