// The kvt-engine command line: the record a parse yields (one variant per subcommand, in the
// order of the help page) and the parser of its fixed grammar. A parse either gives the record
// or ends the run with a text and a status: help and version (0) or a usage error (2).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvt::cli {

using Path = std::filesystem::path;

struct Session {
  std::vector<std::string> paths;  // one or more
  std::optional<Path> root;
  bool operator==(const Session&) const = default;
};
struct Run {
  std::vector<std::string> paths;  // one or more
  bool save = false, no_cache = false, write = false, verbose = false;
  std::optional<Path> root;
  bool operator==(const Run&) const = default;
};
struct Ported {
  bool operator==(const Ported&) const = default;
};
struct Login {
  bool paste = false;
  uint64_t timeout = 0;
  bool debug = false;
  bool operator==(const Login&) const = default;
};
struct Status {
  bool claims = false;
  bool operator==(const Status&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Probe {
  bool operator==(const Probe&) const = default;
};
struct Sessions {
  int32_t year = 0;
  bool operator==(const Sessions&) const = default;
};
struct Feeds {
  std::string path;
  bool operator==(const Feeds&) const = default;
};
struct Fetch {
  std::string path, topic;
  bool stream = false;
  uint64_t limit = 0;
  std::optional<std::string> out;
  bool operator==(const Fetch&) const = default;
};
struct Pull {
  std::vector<std::string> paths;
  std::optional<std::string> topics;
  bool force = false;
  std::optional<Path> root;
  bool operator==(const Pull&) const = default;
};
struct Outlines {
  std::optional<Path> root;
  Path out;
  bool operator==(const Outlines&) const = default;
};
struct Cached {
  std::optional<Path> root;
  bool operator==(const Cached&) const = default;
};
struct Backfill {
  std::vector<int32_t> years;
  bool dry_run = false;
  std::optional<uint64_t> limit;
  bool force = false, practice = false, only_practice = false;
  std::optional<std::string> practice_telemetry;
  double pause = 0;
  bool offline = false;
  std::optional<Path> root;
  bool operator==(const Backfill&) const = default;
};
struct Replay {
  std::string target;
  double speed = 0;
  bool fast = false;
  std::optional<std::string> topics;
  bool grid = false;
  std::vector<std::string> only;
  bool check = false;
  std::optional<std::string> keyframes;
  bool no_check_state = false, fetch = false, verbose = false;
  std::optional<Path> root;
  bool operator==(const Replay&) const = default;
};
struct Serve {
  uint16_t port = 0;
  std::optional<Path> root, forecasts, recordings;
  bool record = false;
  bool operator==(const Serve&) const = default;
};
struct Station {
  std::optional<Path> root, recordings;
  bool publish = false;
  bool operator==(const Station&) const = default;
};
struct Recap {
  std::string path;
  std::optional<Path> root;
  bool save = false;
  bool operator==(const Recap&) const = default;
};
struct RecapLive {
  std::string path;
  std::optional<Path> recording, root;
  bool save = false;
  bool operator==(const RecapLive&) const = default;
};
struct Rehearse {
  std::string path;
  Path out;
  double speed = 0, burst = 0;
  std::optional<std::string> stale;
  double gap = 0;
  std::optional<Path> root;
  bool operator==(const Rehearse&) const = default;
};
struct Live {
  std::optional<Path> out;
  std::optional<std::string> topics;
  double idle = 0;
  bool operator==(const Live&) const = default;
};

using Cmd = std::variant<Session, Run, Ported, Login, Status, Refresh, Logout, Probe, Sessions, Feeds, Fetch, Pull,
                         Outlines, Cached, Backfill, Replay, Serve, Station, Recap, RecapLive, Rehearse, Live>;

struct Cli {
  bool token_stdin = false;
  Cmd cmd;
  bool operator==(const Cli&) const = default;
};

// The command's name as typed ("recap-live").
std::string_view name(const Cmd& cmd);

// A parse that ends the run: the text for stdout and stderr and the exit status.
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
  bool operator==(const Exit&) const = default;
};

// The default of `outlines --out`: the engine's built-in outline catalogue, from the repository root.
inline constexpr std::string_view OUTLINES_FILE = "engine/data/circuit_outlines.json";

// Parses the process arguments (args[0] is the program's path, shown in usage lines by its
// file name). Arguments are operating-system strings; text values must be UTF-8, paths need not.
std::variant<Cli, Exit> parse(std::span<const std::string> args);

}  // namespace kvt::cli
