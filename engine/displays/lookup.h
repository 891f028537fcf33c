// Where the tunnel program and its state folder are. Remote access needs "kvt-tunnel", which
// ships beside the engine but may be missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvt::anywhere {

// KVT_TUNNEL when set (only when it is a regular file, nothing else tried); else "kvt-tunnel"
// beside the running engine; else "tunnel/bin/kvt-tunnel" below the working folder. Looked up
// anew at every call.
std::optional<std::filesystem::path> binary();
// The Tailscale daemon the tunnel starts: KVT_TAILSCALED when set and not empty (a regular
// file), else "tailscaled" in a folder of PATH (a regular file with an execute bit); none when
// neither is there, as on a system without Tailscale.
std::optional<std::filesystem::path> daemon();
// True when a daemon's LocalAPI socket in the state folder accepts a connection.
bool local_api_answers(const std::filesystem::path& state_dir);

inline constexpr std::string_view NO_DAEMON = "tailscaled isn't installed: remote access needs the Tailscale daemon on PATH";
// Why remote access cannot run, or none when it can: the tunnel program is there and a daemon
// is found or its LocalAPI answers in `state_dir`.
std::optional<std::string> unavailable(const std::filesystem::path& state_dir);

// KVT_TAILSCALE_DIR when set, unchanged; else "tailscale" in the folder of the displays store's
// file ("." for a bare file name). Creates nothing.
std::filesystem::path state_dir(const std::filesystem::path& store_file);

}  // namespace kvt::anywhere
