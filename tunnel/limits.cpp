/*
 * Admits connections while counting them in all and by source address. The counts sit in one
 * mutex-guarded state shared by the wrapper and its admitted connections, so a slot can be given
 * back from another thread, even after the wrapper is gone.
 */
#include "limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace tunnel {

std::string source_of(std::string_view remote) {
  std::string host;
  if (remote.starts_with('[')) {
    size_t end = remote.find(']');
    if (end == std::string_view::npos) return {};
    host = remote.substr(1, end - 1);
  } else {
    size_t colon = remote.rfind(':');
    // Without a colon, rfind gives npos and the whole text is taken as the host.
    host = remote.substr(0, colon);
  }
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return {};
  // The last 4 of the 16 bytes are the IPv4 address; using them gives one client one key in either
  // form.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return text;
}

Held::Held(Held&& o) noexcept
    : state_(std::move(o.state_)), fd_(o.fd_), source_(std::move(o.source_)), remote_(std::move(o.remote_)) {
  o.fd_ = -1;
}

Held& Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    // Gives back the slot and descriptor held so far before they are overwritten.
    close();
    state_ = std::move(o.state_);
    fd_ = o.fd_;
    o.fd_ = -1;
    source_ = std::move(o.source_);
    remote_ = std::move(o.remote_);
  }
  return *this;
}

int Held::take() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Held::close() {
  // Moving the pointer out leaves it null, so a second call skips the counts.
  if (auto s = std::move(state_)) {
    std::lock_guard lock(s->mu);
    if (s->all > 0) --s->all;
    auto it = s->per.find(source_);
    if (it != s->per.end() && --it->second == 0) s->per.erase(it);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

kvt::Result<Held> Limited::accept() {
  for (;;) {
    auto c = ln_.accept();
    if (!c) return std::unexpected(c.error());
    std::string src = source_of(c->remote);
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->per.find(src);
      size_t from = it == state_->per.end() ? 0 : it->second;
      // Tested and added under one lock, so two callers cannot both take the last slot.
      if (state_->all < max_all_ && from < max_per_) {
        ++state_->all;
        ++state_->per[src];
        return Held(state_, c->fd, std::move(src), std::move(c->remote));
      }
    }
    ::close(c->fd);
  }
}

size_t Limited::open() const {
  std::lock_guard lock(state_->mu);
  return state_->all;
}

size_t Limited::open_from(const std::string& source) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->per.find(source);
  return it == state_->per.end() ? 0 : it->second;
}

}  // namespace tunnel
