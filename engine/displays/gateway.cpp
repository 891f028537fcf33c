#include "displays/gateway.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <system_error>
#include <thread>

namespace kvt::displays {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Admission::Ticket::~Ticket() {
  if (owner_) owner_->release(peer_, true);
}

void Admission::Ticket::signed_in() {
  if (owner_ && !peer_.empty()) owner_->release(peer_, false);
  peer_.clear();
}

std::unique_ptr<Admission::Ticket> Admission::admit(const std::string& peer_ip, bool loopback) {
  std::lock_guard lock(mu_);
  if (total_ >= total_cap_) return nullptr;
  if (!loopback) {
    size_t& n = peers_[peer_ip];
    if (n >= peer_cap_) return nullptr;
    ++n;
  }
  ++total_;
  return std::make_unique<Ticket>(shared_from_this(), loopback ? std::string() : peer_ip);
}

size_t Admission::open() const {
  std::lock_guard lock(mu_);
  return total_;
}

void Admission::release(const std::string& peer, bool total) {
  std::lock_guard lock(mu_);
  if (!peer.empty()) {
    auto it = peers_.find(peer);
    if (it != peers_.end() && --it->second == 0) peers_.erase(it);
  }
  if (total) --total_;
}

struct Listener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::bind(bool lan, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address(lan ? "0.0.0.0" : "127.0.0.1"), port);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

void Listener::run(const std::function<bool()>& current, const Serve& serve) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(impl_->io);
    impl_->acceptor.accept(sock, ec);
    if (ec) {
      // Out of descriptors, most likely: give the open connections a moment to finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!current()) break;
    auto peer = sock.remote_endpoint(ec);
    std::optional<std::string> peer_ip;
    bool loopback = false;
    if (!ec) {
      peer_ip = peer.address().to_string();
      loopback = peer.address().is_loopback() ||
                 (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped() &&
                  asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).is_loopback());
    }
    auto ticket = admission_->admit(peer_ip.value_or(""), loopback);
    if (!ticket) continue;  // the socket closes here
    int fd = sock.release(ec);
    if (ec) continue;
    try {
      std::thread([fd, peer_ip, serve, t = std::shared_ptr<Admission::Ticket>(std::move(ticket))] {
        serve(fd, peer_ip, *t);
        ::close(fd);
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);  // no thread for this one; the gateway goes on accepting
    }
  }
  impl_->acceptor.close();
}

uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto at = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : at.port();
}

void wake(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 300);
  }
  ::close(fd);
}

}  // namespace kvt::displays
