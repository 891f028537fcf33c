// The outside world of kvt-tunnel's tests, all on 127.0.0.x: a stand-in gateway that echoes
// what reached it (and WebSocket messages), a UDP DNS responder, a listener standing for the
// coordination server, and a TLS ingress standing for Funnel, which forwards each connection
// to the tunnel's listener behind a PROXY header carrying the client's address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tunnel::fakes {

// Sends `bytes` from `from` to 127.0.0.1:port and reads until the peer closes or `limit` passes.
std::string exchange(uint16_t port, std::string_view bytes, const std::string& from = "127.0.0.1",
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
// A connected TCP socket from `from` to 127.0.0.1:port, or -1.
int connect_from(const std::string& from, uint16_t port);
// Reads until the peer closes or `limit` passes; `closed` tells which.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr);

// Answers every request with 200 and a body of the request's method, target and header lines
// ("name: value\n" each) and then its body, and echoes WebSocket messages. Each connection on a
// thread of its own; every answer closes its connection.
class EchoGateway {
 public:
  EchoGateway();
  ~EchoGateway();
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A UDP DNS server on 127.0.0.1 answering every A and AAAA question by its mode.
class DnsResponder {
 public:
  enum class Mode { NoName, Tailnet4, Tailnet6, Public, Silent };
  // `public_v4`: the address of the Public answer.
  explicit DnsResponder(Mode mode, std::string public_v4 = "127.0.0.1");
  ~DnsResponder();
  void set(Mode m) { mode_.store(m); }
  uint16_t port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int questions() const { return questions_.load(); }

 private:
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_;
  std::string public_v4_;
  std::atomic<int> questions_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The coordination server's stand-in: online while open.
class Control {
 public:
  Control();
  ~Control();
  void close();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A test CA and a certificate for `host` signed by it, made with the openssl program in `dir`.
struct TestCa {
  std::filesystem::path ca_file, cert_file, key_file;
};
TestCa make_test_ca(const std::filesystem::path& dir, const std::string& host);

// Ends TLS for `host` on 127.0.0.1 and forwards each connection to 127.0.0.1:`to` behind a
// PROXY header with the client's address; `to` may be set later.
class Ingress {
 public:
  explicit Ingress(const TestCa& ca);
  ~Ingress();
  void forward_to(uint16_t to) { to_.store(to); }
  // Each connection's PROXY header names one of `n` made-up visitors (198.51.100.1 ...) in turn
  // instead of the real client, for loads from one address past the per-visitor limit.
  void spread_sources(int n) { spread_.store(n); }
  uint16_t port() const { return port_; }
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<uint16_t> to_{0};
  std::atomic<int> spread_{0};
  std::atomic<int> next_{0};
};

// curl from `from` to https://`host``path` through the ingress, the name pinned to 127.0.0.1 and
// trusted through the test CA, with Host `host_header` (default `host`) as for port 443: the
// status and body, or 0 and curl's error.
std::pair<long, std::string> visit(const Ingress& ingress, const TestCa& ca, const std::string& host,
                                   const std::string& from, const std::string& path,
                                   const std::string& host_header = "");

}  // namespace tunnel::fakes
