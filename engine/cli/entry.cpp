// The entry and the dispatch table. A subcommand is an `execute` overload on its record;
// one whose subsystem is not part of this build parses fully and then reports so.
#include "cli/entry.h"

#include <iostream>
#include <type_traits>
#include <vector>

#include "cli/account_cmds.h"
#include "cli/analysis_cmds.h"
#include "cli/archive_cmds.h"
#include "cli/backfill_cmd.h"
#include "cli/cache_cmds.h"
#include "cli/outlines_cmd.h"
#include "cli/recording_cmds.h"
#include "cli/replay_cmd.h"
#include "cli/serve_cmd.h"
#include "cli/recap_cmd.h"
#include "cli/session_cmd.h"
#include "cli/station_cmd.h"
#include "cli/token.h"
#include "numerics/utf8.h"

namespace kvt::cli {

namespace {

template <class T>
concept Available = requires(const T& cmd, Io& io) { execute(cmd, io); };

// Step 4 of the start: one line from stdin, trimmed, into the given-token slot.
Result<void> take_token(Io& io) {
  std::string line;
  if (!std::getline(io.in, line) && io.in.bad()) return fail("--token-stdin: reading stdin failed");
  if (!utf8::valid(line)) return fail("--token-stdin: the token is not UTF-8 text");
  std::string_view token = utf8::strip(line);
  if (token.empty()) return fail("--token-stdin: nothing on stdin", Error::Kind::TokenNotSignedIn);
  give_token(std::string(token));
  return {};
}

}  // namespace

Result<int> dispatch(const Cli& cli, Io& io) {
  return std::visit(
      [&](const auto& cmd) -> Result<int> {
        if constexpr (Available<std::decay_t<decltype(cmd)>>)
          return execute(cmd, io);
        else
          return fail(std::string(name(cli.cmd)) + " is not available yet");
      },
      cli.cmd);
}

int main(std::span<const std::string> args, Io io) {
  auto parsed = parse(args);
  if (const Exit* exit = std::get_if<Exit>(&parsed)) {
    io.out << exit->out << std::flush;
    io.err << exit->err << std::flush;
    // Help or the version that did not reach stdout is no success either.
    if (!exit->out.empty() && io.out.fail() && exit->code == 0) {
      put_line(io.err, "error: writing stdout failed");
      return 1;
    }
    return exit->code;
  }
  const Cli& cli = std::get<Cli>(parsed);
  Result<int> outcome = [&]() -> Result<int> {
    if (cli.token_stdin)
      if (auto taken = take_token(io); !taken) return std::unexpected(taken.error());
    return dispatch(cli, io);
  }();
  if (!outcome) {
    put_line(io.err, "error: " + outcome.error().message());
    return 1;
  }
  // A listing that did not reach stdout (a full disk, a closed pipe) is no success.
  io.out.flush();
  if (io.out.fail()) {
    put_line(io.err, "error: writing stdout failed");
    return 1;
  }
  return *outcome;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return main(std::span<const std::string>(args), Io{std::cin, std::cout, std::cerr});
}

}  // namespace kvt::cli
