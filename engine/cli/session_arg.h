// A session path as the user types it on the command line: an archive path, or the archive's
// own address of the session (or of one of its files) pasted from a browser, which never
// becomes a folder name of its own.
#pragma once

#include <string>
#include <string_view>

#include "numerics/error.h"

namespace kvt::cli {

// `given` as a session path. An address ("https://…/static/2025/meeting/session/", a file of the
// session allowed at its end, a query or fragment ignored) becomes the three folders after
// "/static/" with a trailing "/"; one that names no session, or whose folders could leave the
// data root, is "not a session's address: {quoted}". Any other text comes back as it is, for
// the subcommand's own checks of a path.
[[nodiscard]] Result<std::string> session_arg(std::string_view given);

}  // namespace kvt::cli
