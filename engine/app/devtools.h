// A plain WebSocket client for a browser's DevTools endpoint on the loopback address: text
// messages out, messages in, every step bounded by a deadline so a hung browser cannot hold
// the caller for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "numerics/error.h"

namespace kvt::devtools {

using Clock = std::chrono::steady_clock;

// One message read from the endpoint.
struct Message {
  enum class Kind { Text, Close, Other } kind = Kind::Other;
  std::string text;  // the payload of a text message
};

class Socket {
 public:
  // Connects to ws://127.0.0.1:{port}{path}; the whole handshake ends by the deadline.
  [[nodiscard]] static Result<std::unique_ptr<Socket>> connect(uint16_t port, std::string_view path,
                                                              Clock::time_point deadline);
  virtual ~Socket() = default;
  // Sends one text message.
  [[nodiscard]] virtual Result<void> send(std::string_view text, Clock::time_point deadline) = 0;
  // The next message; a closed connection is a Close message, a missed deadline an error.
  [[nodiscard]] virtual Result<Message> read(Clock::time_point deadline) = 0;
};

}  // namespace kvt::devtools
