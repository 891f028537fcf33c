// A fake model hub for the voice-print tests: E5's archive server answering the model's path
// under /static/hub, and a 302 to it from /static/hop. KVT_MODEL_HUB_URL points at the hop (or
// at the hub itself) while the object lives.
#pragma once

#include <cstdlib>
#include <string>

#include "archive/archive_server.h"
#include "base/sha256.h"
#include "radio/net.h"
#include "testing/testing.h"

namespace kvt::testing::voice {

struct Hub {
  TempDir files;
  ArchiveServer server{{.root = files.path()}};
  std::string model;

  explicit Hub(std::string bytes, bool through_redirect = true) : model(std::move(bytes)) {
    const std::string path(kvt::voice::MODEL_PATH);
    server.set_rule("hub" + path, Rule{.status = 200, .body = model});
    server.set_rule("hop" + path, Rule{.status = 302, .body = std::nullopt, .headers = {{"Location", server.base_url() + "/static/hub" + path}}});
    ::setenv("KVT_MODEL_HUB_URL", (server.base_url() + (through_redirect ? "/static/hop" : "/static/hub")).c_str(), 1);
    ::setenv("KVT_MODEL_SHA256", kvt::sha256::hex(model).c_str(), 1);
  }
  ~Hub() {
    ::unsetenv("KVT_MODEL_HUB_URL");
    ::unsetenv("KVT_MODEL_SHA256");
  }
  // Requests for the model file itself (not the hop).
  size_t downloads() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.target.starts_with("/static/hub/");
    return n;
  }
};

}  // namespace kvt::testing::voice
