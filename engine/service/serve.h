// serve mode: the engine as the desktop application's local service. Makes the client token,
// listens on 127.0.0.1, builds the shared server state, prints the one ready line on `out` and
// waits for `in` to end; then stops every live run and returns. Nothing else goes to `out`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <functional>
#include <optional>
#include <thread>

namespace kvt::service {

struct ServeOptions {
  uint16_t port = 0;                                 // 0: the system picks a free port
  std::optional<std::filesystem::path> root;         // data root; absent: each owner's default
  std::optional<std::filesystem::path> forecasts;    // absent: "forecasts"
  std::optional<std::filesystem::path> recordings;   // absent: KVT_RECORDINGS, else "recordings"
  bool record = false;                               // record live sessions while serving
  bool stdin_is_terminal = false;                    // then `in` is never read: run until killed
  // The display gateway's retry wait while its port is taken.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Runs serve mode; 0 once `in` has ended and the runs were stopped. A failure before the
// ready line (no random source, the port taken, stdout not writable) is written to `err` as
// "error: {message}" and gives 1. KVT_SERVICE_TOKEN is read once and removed from the
// environment, so no child process inherits it.
int serve(const ServeOptions& options, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kvt::service
