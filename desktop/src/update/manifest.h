// The update list ("<endpoint>/latest.json"): the newest published version, its notes and date,
// and per platform the package's address and its Ed25519 signature (base64 of the 64 bytes).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace trelvane::update {

// This build's key in the list's "platforms".
inline constexpr std::string_view PLATFORM = "linux-x86_64";

struct Release {
  std::string version;
  std::string notes;     // empty when the list gives none
  std::string pub_date;  // as given; empty when none
  std::string url;       // https only
  std::string signature;  // the 64 raw bytes
};

// The release the list offers this platform, or a short text saying what is wrong with it: not
// JSON, no version, no package for this platform, an address that is not https, a signature that
// is not base64 of 64 bytes.
std::expected<Release, std::string> read_manifest(std::string_view text);

// True for an "https://host..." address (scheme compared without case).
bool https_url(std::string_view url);

}  // namespace trelvane::update
