// The update list ("<endpoint>/latest.json"): the newest published version, its notes and date,
// and per platform the package's address, its SHA-256 and an Ed25519 signature (base64 of the
// 64 bytes) over the release's statement: the version, the platform and the package's digest.
// So the list can't offer another version, or another package, than the maker signed.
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
  std::string sha256;    // the package's digest: 64 lower-case hex digits
  std::string signature;  // the 64 raw bytes, over statement(version, PLATFORM, sha256)
};

// The text a release's signature covers, one "name value" line each:
//   "trelvane update\nversion 1.4.1\nplatform linux-x86_64\nsha256 <64 hex digits>\n"
std::string statement(std::string_view version, std::string_view platform, std::string_view sha256);

// The release the list offers this platform, or a short text saying what is wrong with it: not
// JSON, no version, no package for this platform, an address that is not https, a digest that
// is not 64 hex digits, a signature that is not base64 of 64 bytes. The signature is not checked
// here: verify_release does.
std::expected<Release, std::string> read_manifest(std::string_view text);

// Checks the release's signature over its statement with the Ed25519 public key given as DER
// (SubjectPublicKeyInfo); a short text when the key is not one or the signature does not match.
std::expected<void, std::string> verify_release(const Release& release, std::string_view public_key_der);

// True for an "https://host..." address (scheme compared without case).
bool https_url(std::string_view url);

}  // namespace trelvane::update
