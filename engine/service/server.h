// The API server's WebSocket side: the loopback listener, its accept thread with the token check
// of each request head, and one thread per admitted connection (the request loop, the queued
// notifications, the clean-up). Every use
// of the WebSocket library stays in server.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "numerics/error.h"
#include "service/service.h"

namespace kvt::service {

// The listening socket on 127.0.0.1 and, once started, the thread that accepts from it.
// Not shared between threads; the accept thread and the connections share only the Service.
class Listener {
 public:
  // Binds 127.0.0.1 on `port` (0 lets the system choose); fails with the system's error.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> bind(uint16_t port);
  // Stops accepting and joins the accept thread; open connections run on.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually bound.
  uint16_t port() const;
  // Starts the accept thread: each accepted socket waits there until its request head has
  // come; a head that carries `token` gets a connection thread that serves the client until it
  // goes, any other head a 401 answer. Call once.
  void start(std::shared_ptr<Service> service, std::string token);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One display socket on a gateway connection whose request head was only peeked (`fd` stays
// the caller's to close): the opening handshake with its Host and Origin check, the first
// message's sign-in, then the display's loop until it ends. `is_public`: through the tunnel.
void serve_display(const std::shared_ptr<Service>& service, int fd, bool is_public, displays::Admission::Ticket& ticket);

// The token a handshake presents: the first "&"-piece of the target's query that starts with
// "token=", percent-decoded; empty when there is none.
std::string presented_token(std::string_view target);
// Equal texts, compared over the whole length without stopping at the first difference.
bool same_token(std::string_view a, std::string_view b);

}  // namespace kvt::service
