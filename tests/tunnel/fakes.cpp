#include "tunnel/fakes.h"

#include <utility>  // before Asio: its awaitable uses std::exchange

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tunnel::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at an ephemeral port.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0)
    throw std::runtime_error(std::string("fake listener: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string text(beast::string_view s) { return std::string(s.data(), s.size()); }

void echo_one(int fd, std::atomic<int>& requests) {
  try {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.assign(tcp::v4(), fd);
    sock.set_option(tcp::no_delay(true));  // its answers and echoes go out at once, as a gateway's should
    beast::flat_buffer buf;
    http::request_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    p.header_limit(64 * 1024);
    http::read(sock, buf, p);
    auto req = p.release();
    ++requests;
    if (beast::websocket::is_upgrade(req)) {
      beast::websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(req);
      for (;;) {
        beast::flat_buffer msg;
        ws.read(msg);
        ws.text(ws.got_text());
        ws.write(msg.data());
      }
    }
    std::string body = text(req.method_string()) + " " + text(req.target()) + "\n";
    for (const auto& f : req) body += text(f.name_string()) + ": " + text(f.value()) + "\n";
    body += "\n" + req.body();
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = body;
    res.prepare_payload();
    http::write(sock, res);
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
  } catch (const std::exception&) {
  }
}

}  // namespace

int connect_from(const std::string& from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char b[8192];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(b, static_cast<size_t>(n));
  }
}

std::string exchange(uint16_t port, std::string_view bytes, const std::string& from, std::chrono::milliseconds limit) {
  int fd = connect_from(from, port);
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out = read_until_closed(fd, limit);
  ::close(fd);
  return out;
}

EchoGateway::EchoGateway() {
  fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

EchoGateway::~EchoGateway() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

void EchoGateway::run() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread(echo_one, c, std::ref(requests_)).detach();
  }
}

DnsResponder::DnsResponder(Mode mode, std::string public_v4) : mode_(mode), public_v4_(std::move(public_v4)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("fake DNS: bind");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

DnsResponder::~DnsResponder() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void DnsResponder::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12) continue;
    ++questions_;
    Mode mode = mode_.load();
    if (mode == Mode::Silent) continue;
    // The question: labels up to the zero byte, then type and class.
    size_t at = 12;
    while (at < size_t(n) && q[at] != 0) at += q[at] + 1;
    if (at + 5 > size_t(n)) continue;
    uint16_t type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
    size_t question_end = at + 5;
    std::string r(reinterpret_cast<char*>(q), question_end);
    r[2] = static_cast<char>(0x81 | (q[2] & 0x01));  // an answer; recursion desired as asked
    r[3] = static_cast<char>(mode == Mode::NoName ? 0x83 : 0x80);
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;  // no answers, authorities or additionals yet
    std::string rdata;
    unsigned char addr[16];
    if (type == 1 && (mode == Mode::Tailnet4 || mode == Mode::Public)) {
      ::inet_pton(AF_INET, mode == Mode::Public ? public_v4_.c_str() : "100.64.1.2", addr);
      rdata.assign(reinterpret_cast<char*>(addr), 4);
    } else if (type == 28 && mode == Mode::Tailnet6) {
      ::inet_pton(AF_INET6, "fd7a:115c:a1e0::1", addr);
      rdata.assign(reinterpret_cast<char*>(addr), 16);
    }
    if (!rdata.empty()) {
      r[7] = 1;
      const char rr[] = {'\xc0', '\x0c', 0, static_cast<char>(type), 0, 1, 0, 0, 0, 60, 0, static_cast<char>(rdata.size())};
      r.append(rr, sizeof rr);
      r += rdata;
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

Control::Control() { fd_ = listen_loopback(port_); }
Control::~Control() { close(); }
void Control::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TestCa make_test_ca(const std::filesystem::path& dir, const std::string& host) {
  std::filesystem::create_directories(dir);
  TestCa ca{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  std::string d = dir.string();
  std::string ext = d + "/ext.cnf";
  if (FILE* f = std::fopen(ext.c_str(), "w")) {
    std::fprintf(f, "subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", host.c_str());
    std::fclose(f);
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::vector<std::string> steps{
      "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj '/CN=kvt tunnel test CA'"
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req" + ec + " -keyout " + d + "/key.pem -out " + d + "/cert.csr -subj '/CN=" + host + "'",
      "openssl x509 -req -in " + d + "/cert.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " + d +
          "/cert.pem -days 2 -extfile " + ext,
  };
  for (const auto& s : steps)
    if (std::system((s + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("test CA: " + s);
  return ca;
}

struct Ingress::Impl {
  asio::io_context ioc{1};
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
};

namespace {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

struct Link {
  Link(tcp::socket s, asio::ssl::context& ctx, asio::any_io_executor ex) : tls(std::move(s), ctx), up(ex) {}
  asio::ssl::stream<tcp::socket> tls;
  tcp::socket up;
  void close() {
    beast::error_code ec;
    tls.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    tls.next_layer().close(ec);
    up.close(ec);
  }
};

awaitable<void> tls_to_up(std::shared_ptr<Link> l) {
  char b[16384];
  for (;;) {
    beast::error_code ec;
    size_t n = co_await l->tls.async_read_some(asio::buffer(b), redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(l->up, asio::buffer(b, n), redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  l->close();
}

awaitable<void> up_to_tls(std::shared_ptr<Link> l) {
  char b[16384];
  for (;;) {
    beast::error_code ec;
    size_t n = co_await l->up.async_read_some(asio::buffer(b), redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(l->tls, asio::buffer(b, n), redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  l->close();
}

awaitable<void> ingress_conn(std::shared_ptr<Link> l, uint16_t to, std::string source) {
  beast::error_code ec;
  co_await l->tls.async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, ec));
  if (ec || to == 0) co_return l->close();
  auto peer = l->tls.next_layer().remote_endpoint(ec);
  co_await l->up.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), to), redirect_error(use_awaitable, ec));
  if (ec) co_return l->close();
  if (source.empty()) source = peer.address().to_string();
  std::string header = "PROXY TCP4 " + source + " 127.0.0.1 " + std::to_string(peer.port()) + " 443\r\n";
  co_await asio::async_write(l->up, asio::buffer(header), redirect_error(use_awaitable, ec));
  if (ec) co_return l->close();
  asio::co_spawn(l->up.get_executor(), up_to_tls(l), asio::detached);
  co_await tls_to_up(l);
}

}  // namespace

Ingress::Ingress(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.use_certificate_chain_file(ca.cert_file.string());
  impl_->ctx.use_private_key_file(ca.key_file.string(), asio::ssl::context::pem);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(
      impl_->ioc,
      [this]() -> awaitable<void> {
        for (;;) {
          beast::error_code ec;
          tcp::socket s = co_await impl_->acceptor.async_accept(redirect_error(use_awaitable, ec));
          if (ec) co_return;
          auto link = std::make_shared<Link>(std::move(s), impl_->ctx, impl_->ioc.get_executor());
          int spread = spread_.load();
          std::string source = spread > 0 ? "198.51.100." + std::to_string(next_++ % spread + 1) : "";
          asio::co_spawn(impl_->ioc, ingress_conn(link, to_.load(), source), asio::detached);
        }
      },
      asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void Ingress::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

Ingress::~Ingress() { stop(); }

namespace {

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::pair<long, std::string> visit(const Ingress& ingress, const TestCa& ca, const std::string& host,
                                   const std::string& from, const std::string& path, const std::string& host_header) {
  CURL* c = curl_easy_init();
  std::string port = std::to_string(ingress.port());
  std::string url = "https://" + host + ":" + port + path;
  curl_slist* resolve = curl_slist_append(nullptr, (host + ":" + port + ":127.0.0.1").c_str());
  curl_slist* headers = curl_slist_append(nullptr, ("Host: " + (host_header.empty() ? host : host_header)).c_str());
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_INTERFACE, from.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return {0, curl_easy_strerror(rc)};
  return {code, body};
}

}  // namespace tunnel::fakes
