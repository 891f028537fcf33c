// A session path as the user types it on the command line: an archive path, or the archive's
// own address of the session (or of one of its files) pasted from a browser. What comes back
// is always a path relative to the data root that cannot leave it.
#pragma once

#include <string>
#include <string_view>

#include "numerics/error.h"

namespace kvt::cli {

// `given` as a session path. An address ("https://…/static/2025/meeting/session/", a file of the
// session allowed at its end, a query or fragment ignored) becomes the three folders after
// "/static/" with a trailing "/"; one that names no session is "not a session's address: {quoted}".
// Any other text comes back as it is. A result that could leave the data root is "not an
// archive path: {quoted}".
[[nodiscard]] Result<std::string> session_arg(std::string_view given);

}  // namespace kvt::cli
