// A WebSocket client on a plain socket, for tests that must send what a proper client never
// would: unmasked frames, absurd lengths, broken UTF-8, fragments and floods of pings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvt::service::testing {

enum Op : uint8_t { CONT = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };

// One frame as a client sends it: masked unless told otherwise; `length` overrides the header.
inline std::string frame(uint8_t op, std::string_view payload, bool fin = true, bool masked = true,
                         std::optional<uint64_t> length = {}) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | op);
  uint64_t n = length.value_or(payload.size());
  uint8_t m = masked ? 0x80 : 0;
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

struct Frame {
  uint8_t op = 0;
  bool fin = true;
  std::string payload;
};

class RawClient {
 public:
  explicit RawClient(uint16_t port) : RawClient() { connect(port); }
  // A socket not connected yet: it holds its descriptor from now on.
  RawClient() { fd_ = ::socket(AF_INET, SOCK_STREAM, 0); }
  bool connect(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // True when the server has closed the connection (end of stream, nothing left unread).
  bool peer_closed() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Sends everything; false when the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The HTTP response head (and body, by Content-Length) to an upgrade of `target`.
  std::string upgrade(std::string_view target, std::string_view extra_headers = "") {
    send("GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra_headers) + "\r\n");
    return response();
  }

  // Reads an HTTP response: the head up to the blank line, then Content-Length bytes.
  std::string response() {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      auto b = read(1);
      if (!b) return head;
      head += *b;
    }
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    if (at != std::string::npos) {
      size_t len = std::stoul(head.substr(at + 16));
      if (auto body = read(len)) head += *body;
    }
    return head;
  }

  // Exactly n bytes, or none on close or time-out.
  std::optional<std::string> read(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      if (!buffered_.empty()) {
        size_t take = std::min(n - out.size(), buffered_.size());
        out.append(buffered_, 0, take);
        buffered_.erase(0, take);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // One server frame (unmasked), or none on close or time-out.
  std::optional<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto h = read(2, limit);
    if (!h) return std::nullopt;
    Frame f;
    f.fin = (*h)[0] & 0x80;
    f.op = (*h)[0] & 0x0F;
    uint64_t n = (*h)[1] & 0x7F;
    if (n >= 126) {
      auto ext = read(n == 126 ? 2 : 8, limit);
      if (!ext) return std::nullopt;
      n = 0;
      for (unsigned char c : *ext) n = (n << 8) | c;
    }
    auto body = read(n, limit);
    if (!body) return std::nullopt;
    f.payload = std::move(*body);
    return f;
  }

  // The next text or binary message's payload, skipping control frames; none at the end.
  std::optional<std::string> message(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (;;) {
      auto f = next(limit);
      if (!f) return std::nullopt;
      if (f->op == TEXT || f->op == BINARY) return f->payload;
      if (f->op == CLOSE) return std::nullopt;
    }
  }

  // True when the server ends the connection (a close frame or end of stream) within `limit`.
  bool ends(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!f) return !timed_out();
      if (f->op == CLOSE) return true;
    }
    return false;
  }

 private:
  bool timed_out() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

}  // namespace kvt::service::testing
