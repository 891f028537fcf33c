// The display gateway's listening socket: binding, the accept loop that stops when its
// generation is over, and the caps that keep a flood of idle connections from one peer (or in
// all) from taking a thread each without end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "numerics/error.h"

namespace kvt::displays {

inline constexpr size_t MAX_CONNECTIONS = 256;
inline constexpr size_t MAX_PER_PEER = 32;
// How long a connection's thread, its connection ended, waits for the next one.
inline constexpr std::chrono::seconds THREAD_LINGER{1};

// Open connections, in all and per LAN peer; loopback peers (the tunnel limits itself) count
// only in the total.
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  Admission(size_t total = MAX_CONNECTIONS, size_t per_peer = MAX_PER_PEER) : total_cap_(total), peer_cap_(per_peer) {}

  // Held while a connection is open; gives its places back when dropped.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Admission> owner, std::string peer) : owner_(std::move(owner)), peer_(std::move(peer)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();
    // A signed-in connection no longer counts against its peer.
    void signed_in();

   private:
    std::shared_ptr<Admission> owner_;
    std::string peer_;  // empty: not counted per peer
  };

  // A ticket when the connection fits under both caps, else none.
  std::unique_ptr<Ticket> admit(const std::string& peer_ip, bool loopback);
  size_t open() const;

 private:
  void release(const std::string& peer, bool total);
  const size_t total_cap_, peer_cap_;
  mutable std::mutex mu_;
  size_t total_ = 0;                                // guarded by mu_
  std::unordered_map<std::string, size_t> peers_;  // guarded by mu_
};

// What runs on each admitted connection's own thread: the socket (closed after it returns),
// the peer's address and the connection's ticket.
using Serve = std::function<void(int fd, const std::optional<std::string>& peer, Admission::Ticket& ticket)>;

class Listener {
 public:
  // Binds "0.0.0.0" (lan) or "127.0.0.1" at port; the system's error text on failure.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> bind(bool lan, uint16_t port);
  ~Listener();
  // Accepts until a connection arrives while current() is false, then closes the listener.
  // Over a cap, or when no thread can be started, that one connection is closed. Each
  // connection runs on a thread of its own, which waits THREAD_LINGER for the next one after.
  // Every descriptor is close-on-exec.
  void run(const std::function<bool()>& current, const Serve& serve);
  // The bound port (the system's pick for port 0) and the connections open now.
  uint16_t port() const;
  size_t open() const { return admission_->open(); }

 private:
  class Workers;
  explicit Listener(int fd);
  int fd_;  // the listening socket; -1 once run() has closed it
  std::shared_ptr<Workers> workers_;
  std::shared_ptr<Admission> admission_ = std::make_shared<Admission>();
};

// Connects once to 127.0.0.1:port (300 ms at most) and closes: wakes a waiting accept loop.
void wake(uint16_t port);

}  // namespace kvt::displays
