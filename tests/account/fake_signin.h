// A local stand-in for the F1 sign-in page: plain HTTP on 127.0.0.1 that answers every request
// with a small page and, when told, sets the session cookie. Header-only, one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kvt::testing {

class FakeSignin {
 public:
  FakeSignin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSignin() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeSignin(const FakeSignin&) = delete;
  FakeSignin& operator=(const FakeSignin&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The login-session value every answer sets (already in cookie form); empty: no cookie.
  void set_cookie(std::string value) {
    std::lock_guard lock(mu_);
    cookie_ = std::move(value);
  }
  // The page's body (HTML).
  void set_body(std::string html) {
    std::lock_guard lock(mu_);
    body_ = std::move(html);
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string cookie, body;
      {
        std::lock_guard lock(mu_);
        cookie = cookie_;
        body = body_;
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nCache-Control: no-store\r\n";
      if (!cookie.empty()) out += "Set-Cookie: login-session=" + cookie + "; Path=/\r\n";
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      size_t at = 0;
      while (at < out.size()) {
        ssize_t n = ::write(c, out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string cookie_;
  std::string body_ = "<html><body>sign in</body></html>";
  std::thread thread_;
};

// The percent-encoded form of a text, every byte outside letters and digits as %XX.
inline std::string percent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) out.push_back(static_cast<char>(c));
    else out += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  return out;
}

}  // namespace kvt::testing
