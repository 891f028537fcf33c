// A display device or desktop on a real socket for the display tests: the upgrade with the
// headers a browser sends, requests answered by id, and the notifications kept in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "numerics/json.h"
#include "raw_ws.h"

namespace kvt::service::testing {

class Peer {
 public:
  // The upgrade of "/display/ws" with these headers, as a display page's browser sends it.
  static std::string display_request(const std::string& host, const std::optional<std::string>& origin,
                                     bool tunnel = false) {
    std::string req = "GET /display/ws HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) req += "Origin: " + *origin + "\r\n";
    if (tunnel) req += "X-KVT-Via: funnel\r\n";
    return req + "\r\n";
  }
  // A local display with the page's own Host and Origin.
  static std::string local_request(uint16_t port) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    return display_request(host, "http://" + host);
  }
  // A desktop's upgrade on the API server's port.
  static std::string desktop_request(const std::string& token) {
    return "GET /?token=" + token +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  Peer(uint16_t port, std::string_view request) : raw(port) {
    raw.send(request);
    head = raw.response();
  }

  bool open() const { return head.starts_with("HTTP/1.1 101"); }

  void send(std::string_view text) { EXPECT_TRUE(raw.send(frame(TEXT, text))); }
  // A request; its reply's "result", or its "error" object; null when none came.
  json::Value call(std::string_view method, std::string_view params = "{}",
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const int id = ++id_;
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}");
    for (;;) {
      auto m = raw.message(limit);
      if (!m) return json::null();
      auto v = json::parse(*m);
      if (!v) {
        ADD_FAILURE() << *m;
        return json::null();
      }
      if (const json::Value* rid = v->find("id"); rid && !rid->is_null()) {
        if (rid->is_int() && rid->as_u64() == static_cast<uint64_t>(id)) {
          const json::Value* r = v->find("result");
          return r ? *r : *v->find("error");
        }
        continue;
      }
      notes.push_back(*v);
    }
  }
  // The next notification named `method` (others on the way are kept), or none in `limit`.
  std::optional<json::Value> wait_for(std::string_view method, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (size_t i = seen_; i < notes.size(); ++i)
      if (notes[i].find("method")->as_str() == method) {
        seen_ = i + 1;
        return notes[i];
      }
    seen_ = notes.size();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto m = raw.message(std::max(left, std::chrono::milliseconds(1)));
      if (!m) return std::nullopt;
      auto v = json::parse(*m);
      if (!v || v->find("id")) continue;
      notes.push_back(*v);
      seen_ = notes.size();
      if (v->find("method")->as_str() == method) return *v;
    }
    return std::nullopt;
  }
  // Acknowledges every notification received so far.
  void ack() { send(R"({"jsonrpc":"2.0","method":"display.ack","params":{"n":)" + std::to_string(notes.size()) + "}}"); }

  RawClient raw;
  std::string head;
  std::vector<json::Value> notes;

 private:
  int id_ = 0;
  size_t seen_ = 0;
};

}  // namespace kvt::service::testing
