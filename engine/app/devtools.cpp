// The DevTools WebSocket client over Beast. Each step runs the io_context up to its deadline;
// at the deadline the socket is closed, which ends the pending operation.
#include "app/devtools.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace kvt::devtools {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

// The text is "what: reason", so an error shows which step of the connection it came from.
Error net_error(std::string_view what, const beast::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

// Runs one asynchronous step to completion or the deadline.
template <class Start>
beast::error_code step(net::io_context& ioc, Ws& ws, Clock::time_point deadline, Start start) {
  // The completion handler writes to these locals by reference, so a pending operation has to
  // finish before this frame is left.
  bool done = false;
  beast::error_code result;
  start([&](beast::error_code ec, auto&&...) {
    done = true;
    result = ec;
  });
  // A run that used up its work leaves the context stopped, and a stopped context returns at once
  // without running a handler.
  ioc.restart();
  while (!done && Clock::now() < deadline)
    if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
  if (!done) {
    beast::error_code ec;
    // Closing the socket aborts the pending operation; the short run below delivers its handler.
    // The caller gets timed_out, not the abort code the close produces.
    beast::get_lowest_layer(ws).socket().close(ec);
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(200));
    return net::error::timed_out;
  }
  return result;
}

class BeastSocket final : public Socket {
 public:
  BeastSocket(std::unique_ptr<net::io_context> ioc, std::unique_ptr<Ws> ws) : ioc_(std::move(ioc)), ws_(std::move(ws)) {}
  ~BeastSocket() override {
    // Closing cancels what is still pending, and poll runs the handlers that are ready without
    // blocking.
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
    ioc_->restart();
    ioc_->poll();
  }

  Result<void> send(std::string_view text, Clock::time_point deadline) override {
    if (broken_) return fail("DevTools connection is broken");
    ws_->text(true);
    auto ec = step(*ioc_, *ws_, deadline, [&](auto h) { ws_->async_write(net::buffer(text.data(), text.size()), h); });
    if (ec) {
      // A failed or timed-out write may leave half a frame on the wire, so later calls are refused
      // instead of continuing the stream.
      broken_ = true;
      return std::unexpected(net_error("DevTools write", ec));
    }
    return {};
  }

  Result<Message> read(Clock::time_point deadline) override {
    if (broken_) return fail("DevTools connection is broken");
    // async_read appends to the buffer; without this the previous message would precede the new
    // one.
    buffer_.clear();
    auto ec = step(*ioc_, *ws_, deadline, [&](auto h) { ws_->async_read(buffer_, h); });
    // A close frame from the peer is a normal end, while a dropped connection takes the error
    // branch below.
    if (ec == websocket::error::closed) return Message{Message::Kind::Close, {}};
    if (ec) {
      broken_ = true;
      return std::unexpected(net_error("DevTools read", ec));
    }
    // A binary message comes back as Kind::Other with no text.
    if (!ws_->got_text()) return Message{};
    auto data = buffer_.cdata();
    return Message{Message::Kind::Text, std::string(static_cast<const char*>(data.data()), data.size())};
  }

 private:
  // Declared before ws_ so that it is destroyed after it: the stream needs its context until the
  // end.
  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<Ws> ws_;
  beast::flat_buffer buffer_;
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<Socket>> Socket::connect(uint16_t port, std::string_view path, Clock::time_point deadline) {
  auto ioc = std::make_unique<net::io_context>();
  auto ws = std::make_unique<Ws>(*ioc);
  tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), port);
  // Connecting and the handshake share one deadline, so together they can't exceed it.
  auto ec = step(*ioc, *ws, deadline, [&](auto h) { beast::get_lowest_layer(*ws).async_connect(at, h); });
  if (ec) return std::unexpected(net_error("connecting to the browser's DevTools", ec));
  // 64u << 20 is 67108864 bytes; a larger message fails the read and marks the connection broken.
  ws->read_message_max(64u << 20);
  // Each message goes out as a single frame.
  ws->auto_fragment(false);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string target(path);
  ec = step(*ioc, *ws, deadline, [&](auto h) { ws->async_handshake(host, target, h); });
  if (ec) return std::unexpected(net_error("DevTools WebSocket handshake", ec));
  return std::unique_ptr<Socket>(std::make_unique<BeastSocket>(std::move(ioc), std::move(ws)));
}

}  // namespace kvt::devtools
