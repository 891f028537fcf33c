// The live-timing host for tests: the local archive under /static/ and the SignalR hub under
// /signalrcore on one 127.0.0.1 port, as the real host serves both. The archive server takes
// every connection (TLS when asked) and passes the hub's on to a plain hub behind it.
// A test includes "archive/archive_server.h" itself too, so that it links the archive server.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/archive_server.h"
#include "hub/hub_server.h"

namespace kvt::testing {

class FeedHost {
 public:
  // The archive root defaults to KVT_TEST_ARCHIVE; the hub's own tls is ignored.
  explicit FeedHost(HubOptions hub, ArchiveServerOptions archive = {})
      : hub_(plain(std::move(hub))), archive_(fronting(std::move(archive), hub_.port())) {}

  // "http(s)://127.0.0.1:<port>": KVT_FEED_URL for the engine.
  std::string base_url() const { return archive_.base_url(); }
  std::filesystem::path ca_file() const { return archive_.ca_file(); }
  HubServer& hub() { return hub_; }
  ArchiveServer& archive() { return archive_; }

 private:
  static HubOptions plain(HubOptions o) {
    o.tls = false;
    return o;
  }
  static ArchiveServerOptions fronting(ArchiveServerOptions o, std::uint16_t port) {
    if (o.root.empty())
      if (const char* root = std::getenv("KVT_TEST_ARCHIVE")) o.root = root;
    o.hub_port = port;
    return o;
  }

  HubServer hub_;  // outlives the archive server, whose tunnels lead to it
  ArchiveServer archive_;
};

}  // namespace kvt::testing
