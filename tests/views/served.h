// `kvt-engine serve` with one WebSocket client through the front door, for the session views'
// tests of the whole engine: `call` sends one request and waits for its reply.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "numerics/json.h"
#include "service/engine_process.h"
#include "service/raw_ws.h"

namespace kvt::testing {

// One engine with a client; `call` gives the reply's "result" or "error" object.
struct Served {
  std::unique_ptr<service::testing::Engine> engine;
  service::testing::RawClient client;
  int id = 0;
  explicit Served(service::testing::EngineOptions o)
      : engine(std::make_unique<service::testing::Engine>(std::move(o))) {
    EXPECT_TRUE(client.connect(engine->port()));
    EXPECT_TRUE(client.upgrade("/?token=" + engine->token()).starts_with("HTTP/1.1 101"));
  }
  json::Value call(const std::string& method, const std::string& params) {
    ++id;
    client.send(service::testing::frame(service::testing::TEXT, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                                                    R"(,"method":")" + method + R"(","params":)" +
                                                                    params + "}"));
    for (;;) {
      auto m = client.message(std::chrono::seconds(60));
      if (!m) return json::Value();
      auto v = json::parse(*m);
      if (!v) return json::Value();
      const json::Value* got = v->find("id");
      if (!got || !got->is_int() || got->number() != id) continue;
      if (const json::Value* r = v->find("result")) return *r;
      if (const json::Value* e = v->find("error")) return *e;
      return json::Value();
    }
  }
};

}  // namespace kvt::testing
