// The application's built-in configuration: identity, the main window's declaration, which of
// the shell's built-in page commands the pages of which windows may call, and the hashes of
// the three scripts put into every page. Fixed when the program is built.
#pragma once

#include <array>
#include <string_view>

namespace trelvane::config {

inline constexpr std::string_view PRODUCT = "Trelvane";
inline constexpr std::string_view VERSION = "1.4.0";
inline constexpr std::string_view IDENTIFIER = "com.velmarin.trelvane";
inline constexpr std::string_view DESCRIPTION = "Trelvane: live timing and telemetry from the F1 feed";
inline constexpr std::string_view ABOUT_COMMENTS = "Live timing and telemetry from the F1 feed. Personal use under F1 TV's terms.";

#ifndef TRELVANE_UPDATE_ENDPOINT
#define TRELVANE_UPDATE_ENDPOINT ""
#endif
#ifndef TRELVANE_UPDATE_KEY
#define TRELVANE_UPDATE_KEY ""
#endif
// The self-updater's source: an https base address holding "latest.json", and the maker's
// Ed25519 public key (base64 of its DER form) every package must verify against. Each maker
// builds with their own (CMake's TRELVANE_UPDATE_ENDPOINT and TRELVANE_UPDATE_KEY); without
// them the application has no update source.
inline constexpr std::string_view UPDATE_ENDPOINT = TRELVANE_UPDATE_ENDPOINT;
inline constexpr std::string_view UPDATE_KEY = TRELVANE_UPDATE_KEY;

struct WindowDecl {
  std::string_view label;
  std::string_view page;  // the embedded page it opens
  std::string_view title;
  int width, height;          // logical pixels
  int min_width, min_height;  // it cannot be made smaller; no upper limit
};

inline constexpr WindowDecl MAIN_WINDOW{"main", "/index.html", PRODUCT, 1440, 900, 960, 600};

// The windows whose pages (the application's own content only) hold the built-in grants.
inline constexpr std::array<std::string_view, 2> GRANTED_WINDOWS{"main", "map"};

// True when a page in the window labelled `label` may call the shell's built-in commands.
bool granted(std::string_view label);

// The injected scripts, in the order every page gets them, and their SHA-256 in base64
// (each in a policy's quoted sha256 source form).
struct Script {
  std::string_view name;
  std::string_view hash;
};
extern const std::array<Script, 3> SCRIPT_HASHES;

}  // namespace trelvane::config
