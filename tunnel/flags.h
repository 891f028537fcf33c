// The command line of kvt-tunnel, read by the rules the engine's caller was written against: one
// or two dashes, a value after "=" or as the next argument (a boolean only after "="), and the
// options end at the first argument that is not one.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tunnel {

struct Options {
  std::string dir;                        // the state folder; required
  std::string hostname = "trelvane";      // the node's host name
  std::string target = "127.0.0.1:7272";  // where the public address is forwarded
  bool probe = true;                      // check the public address from the internet
};

enum class Parse { Run, Help, Bad };

struct Parsed {
  Parse outcome = Parse::Run;
  Options options;
  std::string error;  // for Bad: what was wrong, one line
};

// Reads the arguments after the program's name. Help: "-h" or "-help" (either dash count).
Parsed parse_flags(std::span<const std::string> args);

// The usage text: each option with its description and default.
std::string usage();

}  // namespace tunnel
