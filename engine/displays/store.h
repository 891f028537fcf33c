// What the engine remembers about paired display devices and remote access: the record in
// "displays.json" (read once when the service starts, rewritten whole after each change) and
// the random secrets handed to devices, of which only SHA-256 digests are kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::displays {

// n bytes from the system's cryptographic random source in URL-safe base64 without padding
// (ceil(4n/3) characters); fails with the random source's own description of the failure.
[[nodiscard]] Result<std::string> random_b64(size_t n);
// Wall-clock milliseconds since the Unix epoch.
int64_t now_ms();
// The text "own": what a device shows by default.
json::Value own();

// One paired display.
struct Device {
  std::string id;
  std::string name;
  std::string token_sha256;
  std::vector<std::string> tokens;  // digests of further device tokens, oldest first, at most 8
  std::vector<std::string> links;   // digests of link secrets, oldest first, at most 4
  int64_t paired_ms = 0;
  int64_t seen_ms = 0;
  json::Value shows = displays::own();
  json::Value own;  // null, or {name, board, opts} with an object "board"
  uint8_t per = 0;  // layout density 0..4, 0 by size
  json::Value screen;

  // A further device token in plain text; its digest joins `tokens`. Unchanged on failure.
  [[nodiscard]] Result<std::string> another_token();
  // A link secret in plain text; its digest joins `links`. Unchanged on failure.
  [[nodiscard]] Result<std::string> new_link();
  // Whether `token` is this device's pairing token or one of its further tokens. Every digest
  // is compared in full, so the time taken does not tell which one (or whether one) matched.
  bool holds(std::string_view token) const;
};

// The content of displays.json.
struct Saved {
  bool enabled = false;
  std::vector<Device> devices;
  bool anywhere = false;
  std::optional<std::string> tailscale_user;
  std::optional<std::string> tailscale_host;
};

// The record in its file's text: two-space indentation, keys in field order, no final newline.
std::string to_text(const Saved& saved);
// The record in a file's text; fails on a repeated key, a missing required key, a value of
// the wrong type or range, or anything after the object. No normalisation.
[[nodiscard]] Result<Saved> from_text(std::string_view text);

class Store {
 public:
  // KVT_DISPLAYS when set, else "displays.json" in the working folder. Never fails: a file
  // that is missing or unreadable gives the defaults.
  static Store load();
  static Store load(const std::filesystem::path& path);

  // Writes the record over its file through "<stem>.json.tmp" beside it. A file that was there
  // but unreadable at load is first moved aside, so its pairings are not lost. A failure is
  // returned and written to stderr once per kind; the record in memory stays as it is.
  Result<void> save();
  // The first device whose id is `id` byte for byte.
  Device* find(std::string_view id);
  const Device* find(std::string_view id) const;

  std::filesystem::path path;
  Saved saved;

 private:
  bool keep_aside_ = false;           // the file at `path` did not read: move it before the first save
  std::set<std::string> told_;        // save failures already written to stderr
};

}  // namespace kvt::displays
