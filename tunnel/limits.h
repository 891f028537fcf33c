// The forwarder's connection limits: at most 64 connections open in all and 32 from one source
// address, so that one visitor on the internet cannot take every slot. The source is the client
// address Funnel gives with each connection; every connection whose source is unknown counts
// against one shared key.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "node.h"
#include "numerics/error.h"

namespace tunnel {

inline constexpr size_t MAX_OPEN = 64;
inline constexpr size_t MAX_PER_SOURCE = 32;

// The IP address of a "host:port" or "[v6]:port" client address in its usual text form (IPv4
// dotted, IPv6 without brackets, an IPv4 address in IPv6 form as plain IPv4); empty when it is
// not an address.
std::string source_of(std::string_view remote);

class Limited;

// One admitted connection. Its slot is given back by the first close; the descriptor can be
// handed to another owner (take), after which close only gives the slot back.
class Held {
 public:
  Held() = default;
  Held(Held&& o) noexcept;
  Held& operator=(Held&& o) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { close(); }

  int fd() const { return fd_; }
  const std::string& source() const { return source_; }  // empty: unknown
  const std::string& remote() const { return remote_; }
  // The descriptor, now owned by the caller.
  int take();
  // Gives the slot back once, however often it is called, and closes the descriptor if still held.
  void close();

 private:
  friend class Limited;
  Held(std::shared_ptr<struct LimitState> state, int fd, std::string source, std::string remote)
      : state_(std::move(state)), fd_(fd), source_(std::move(source)), remote_(std::move(remote)) {}
  std::shared_ptr<struct LimitState> state_;  // null once released
  int fd_ = -1;
  std::string source_;
  std::string remote_;
};

struct LimitState {
  std::mutex mu;
  // guarded by mu
  size_t all = 0;
  std::map<std::string, size_t> per;  // only sources with open connections
};

// Wraps the Funnel listener. accept may run on one thread while connections close on others.
class Limited {
 public:
  explicit Limited(Listener& ln, size_t all = MAX_OPEN, size_t per_source = MAX_PER_SOURCE)
      : ln_(ln), max_all_(all), max_per_(per_source), state_(std::make_shared<LimitState>()) {}
  // The next connection within the limits; one over them is closed at once, unanswered.
  // Fails when the wrapped listener fails.
  kvt::Result<Held> accept();
  void close() { ln_.close(); }
  size_t open() const;
  size_t open_from(const std::string& source) const;

 private:
  Listener& ln_;
  const size_t max_all_, max_per_;
  std::shared_ptr<LimitState> state_;
};

}  // namespace tunnel
