// The display gateway's HTTP side: its settings, reading a connection's request head without
// consuming it (the same bytes may go on to a WebSocket handshake), the Host checks, and the
// few routes and the static file server that hand the display web app to devices. One request
// per connection; every answer closes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt::displays {

// The command that builds the display pages in the development tree, named by the 503 answer.
inline constexpr std::string_view BUILD_COMMAND = "bash scripts/build";
inline constexpr uint16_t DEFAULT_PORT = 7272;
inline constexpr size_t HEAD_LIMIT = 16384;

// KVT_DISPLAY_PORT (trimmed, decimal, 1..65535), else 7272; fixed at first use.
uint16_t port();
// KVT_DISPLAYS_LAN "true", "on" or "1" serve the local network; anything else leaves the
// default, which is the local network exactly when no tunnel program is found. Fixed at first use.
bool lan();
// The rules of port() and lan() on a given value, for the settings' first reading.
uint16_t port_from(const char* value);
bool lan_from(const char* value, bool tunnel_found);

struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  size_t length = 0;                                         // through the blank line

  // The first header named `name` (ASCII case ignored).
  const std::string* header(std::string_view name) const;
};

// The head in `bytes` when they hold its blank line: invalid UTF-8 replaced, the request line
// split at single spaces. None without a blank line or without a target.
std::optional<Head> parse_head(std::string_view bytes);
// Peeks at the connection until its head is complete: every 5 ms, up to 16 KiB, up to 5 s.
// None when the peer closes, errs, sends more than 16 KiB of head or takes longer.
std::optional<Head> peek_head(int fd);

// A tunnel request: from a loopback peer with the first X-KVT-Via header exactly "funnel".
bool is_public(const Head& head, const std::optional<std::string>& peer_ip);
// A local request's Host: an address literal, "localhost" or a ".local" name, with `port`.
bool host_ok(std::string_view host, uint16_t port);
bool host_ok(std::string_view host);
// A tunnel request's Host: the public host, optionally with ":443" and trailing dots.
bool public_host_ok(std::string_view host);
std::optional<std::string> public_host();
void set_public_host(std::optional<std::string> host);

// The content type for a file, by its extension.
std::string_view kind_of(const std::filesystem::path& file);
// KVT_DISPLAY_ROOT unchanged; else "app/dist" with an index.html; else "display" or
// "../Resources/display" beside the engine holding one; searched anew at every call.
std::optional<std::filesystem::path> page_root();

// One answer: the head (status, type, length, the fixed safety lines, `extra` lines), then
// the body unless `head_only`. Write errors are ignored.
void respond(int fd, std::string_view status, std::string_view type, const std::vector<std::string>& extra,
             std::string_view body, bool head_only);

// What the where.json route tells: the local name, or none (asked only when it is told).
using LocalName = std::function<std::optional<std::string>()>;

// Consumes the peeked head, answers the request and closes nothing (the caller owns fd).
// `local` gives the local name for where.json; `lan_on` is the LAN flag.
void serve_http(int fd, const Head& head, const std::optional<std::filesystem::path>& root, bool public_request,
                bool lan_on, uint16_t display_port, const LocalName& local);

// The path of a target: up to "?" or "#", percent-decoded, invalid UTF-8 replaced.
std::string target_path(std::string_view target);
// The link of a target's query: the first "link=" piece, 16 to 64 URL-safe characters.
std::optional<std::string> target_link(std::string_view target);

}  // namespace kvt::displays
