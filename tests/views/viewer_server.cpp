// The scripted viewer: a blocking acceptor on one thread; each connection is read and answered
// there, request by request, until the client closes it. Stopping connects once to wake accept.
#include "views/viewer_server.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kvt::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct ViewerServer::Impl {
  // Declared before the acceptor, which is built from it: members are initialized in the order of
  // declaration.
  net::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  ViewerScript script;              // guarded by mu
  std::vector<std::string> bodies;  // guarded by mu
  std::thread thread;

  void serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives as long as the connection, because a read may take in bytes of the next request, which
    // the next round must still find.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      stream.expires_after(std::chrono::seconds(10));
      http::read(stream, buffer, req, ec);
      if (ec) return;
      ViewerScript s;
      {
        // The body is logged before the answer goes out, so a client that has its answer finds its
        // request in bodies(). The script is copied and then runs without the lock, so it may
        // itself call script() or bodies().
        std::lock_guard lock(mu);
        bodies.push_back(req.body());
        s = script;
      }
      ViewerReply r = s ? s(req.body()) : ViewerReply{404, "no script"};
      if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(r.body);
      res.prepare_payload();
      stream.expires_after(std::chrono::seconds(10));
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void run() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Checked again after accept, so that the connection made by the destructor is dropped and
      // not served.
      if (ec || stopping) continue;
      serve(std::move(socket));
    }
  }
};

ViewerServer::ViewerServer(ViewerScript script, uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. The throw
  // comes before the thread exists, leaving nothing to join.
  beast::error_code ec;
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("viewer server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  // Read back from the socket because port 0 lets the system choose.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, when the script and the listening socket are in place.
  impl_->thread = std::thread([this] { impl_->run(); });
}

ViewerServer::~ViewerServer() {
  // Set before the connection below, or the loop would serve that connection and go back to
  // waiting. The join returns only once a connection being served has ended, and the acceptor is
  // closed after it because the thread uses it until then.
  impl_->stopping = true;
  // Wakes the blocking accept; the connection is dropped at once.
  beast::error_code ec;
  tcp::socket poke(impl_->io);
  poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), impl_->port), ec);
  impl_->thread.join();
  impl_->acceptor.close(ec);
}

uint16_t ViewerServer::port() const { return impl_->port; }

std::string ViewerServer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/api/graphql";
}

void ViewerServer::script(ViewerScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<std::string> ViewerServer::bodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies;
}

}  // namespace kvt::testing
