// A scripted stand-in for the separate F1 viewer's local GraphQL endpoint: plain HTTP on
// 127.0.0.1, every POST answered by the script with the request body in hand, one connection at
// a time on the server's own thread, with a log of the bodies it was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvt::testing {

// How one request is answered.
struct ViewerReply {
  int status = 200;
  std::string body;
  // Waits this long after reading the request before answering.
  std::chrono::milliseconds delay{0};
};

// Gets the request body (the JSON with "query"); called on the server's thread.
using ViewerScript = std::function<ViewerReply(const std::string& body)>;

// The port the viewer always listens on.
inline constexpr uint16_t VIEWER_PORT = 10101;

class ViewerServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: one the system picks); throws std::runtime_error when it
  // cannot bind.
  ViewerServer(ViewerScript script, uint16_t port = 0);
  // Stops listening and joins the thread.
  ~ViewerServer();
  ViewerServer(const ViewerServer&) = delete;
  ViewerServer& operator=(const ViewerServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>/api/graphql".
  std::string endpoint() const;
  // Replaces the script; later requests get the new one.
  void script(ViewerScript script);
  // The bodies of every request read so far, in arrival order.
  std::vector<std::string> bodies() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvt::testing
