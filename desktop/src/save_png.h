// Saving an image the page drew: the suggested file name from the page's "x-file-name"
// header, and the write, which replaces the chosen file whole or leaves it as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trelvane::save_png {

inline constexpr std::string_view DEFAULT_NAME = "Trelvane.png";

// The name to suggest: DEFAULT_NAME without a header or with a byte outside visible ASCII
// (tab allowed); else the value percent-decoded (only "%" and two hex digits; "+" stays) and
// read as UTF-8 with U+FFFD for invalid sequences, with "/" and NUL removed, so the name can
// only ever name a file in the folder the dialog is in. May be empty.
std::string suggested_name(const std::optional<std::string_view>& header);

// Writes bytes to path through a temporary file renamed over it, so a failed write keeps the
// old file. Nothing on success, else "can't write " + path + ": " + the system's text.
std::optional<std::string> write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace trelvane::save_png
