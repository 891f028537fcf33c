// Where the tunnel program and its state folder are. Remote access needs "kvt-tunnel", which
// ships beside the engine but may be missing.
#pragma once

#include <filesystem>
#include <optional>

namespace kvt::anywhere {

// KVT_TUNNEL when set (only when it is a regular file, nothing else tried); else "kvt-tunnel"
// beside the running engine; else "tunnel/bin/kvt-tunnel" below the working folder. Looked up
// anew at every call.
std::optional<std::filesystem::path> binary();
// KVT_TAILSCALE_DIR when set, unchanged; else "tailscale" in the folder of the displays store's
// file ("." for a bare file name). Creates nothing.
std::filesystem::path state_dir(const std::filesystem::path& store_file);

}  // namespace kvt::anywhere
