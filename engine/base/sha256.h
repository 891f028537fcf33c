// SHA-256 digests as text: what stored secrets are kept as (display tokens, link secrets) and what
// a downloaded file is checked against.
#pragma once

#include <string>
#include <string_view>

namespace kvt::sha256 {

// The SHA-256 digest of bytes as 64 lower-case hexadecimal characters.
std::string hex(std::string_view bytes);

}  // namespace kvt::sha256
