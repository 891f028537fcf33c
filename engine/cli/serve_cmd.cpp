#include "cli/serve_cmd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "service/serve.h"

namespace kvt::cli {

Result<int> execute(const Serve& cmd, Io& io) {
  service::ServeOptions opts;
  opts.port = cmd.port;
  opts.root = cmd.root;
  opts.forecasts = cmd.forecasts;
  opts.recordings = cmd.recordings;
  opts.record = cmd.record;
  // A terminal never ends stdin by itself: then the service runs until it is killed.
  opts.stdin_is_terminal = &io.in == &std::cin && isatty(STDIN_FILENO);
  int code = service::serve(opts, io.in, io.out, io.err);
  if (&io.in == &std::cin) {
    // The application service's threads run until the process ends and may be inside the
    // archive client or the file system right now; the normal exit would destroy the library
    // state they use under them. End without it once everything written is out.
    io.out.flush();
    io.err.flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace kvt::cli
