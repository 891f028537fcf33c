// The live-timing host for demos: the local archive and the SignalR hub on one port, the hub
// playing a real capture or an archive session (with its car data) at N times real time.
// Prints its base URL as one line (for KVT_FEED_URL), then serves until stdin closes.
//
//   kvt-hub-server (--capture FILE | --session PATH) [--speed N] [--per-message N]
//                  [--root DIR] [--tls] [--ca-out FILE]
//
// --capture takes a `<ns>:<topic>:<json>` capture (one connection per `init` line);
// --session an archive session path under DIR (default $KVT_TEST_ARCHIVE). --speed defaults to
// 1 (real time); 0 plays as fast as the socket allows. Any bearer token is served.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "archive/archive_server.h"
#include "hub/feed_host.h"
#include "hub/hub_server.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "kvt-hub-server: " << why << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string capture, session, ca_out;
  double speed = 1;
  int per_message = 1;
  kvt::testing::ArchiveServerOptions archive;
  if (const char* root = std::getenv("KVT_TEST_ARCHIVE")) archive.root = root;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--capture") capture = value();
    else if (a == "--session") session = value();
    else if (a == "--speed") speed = std::stod(value());
    else if (a == "--per-message") per_message = std::stoi(value());
    else if (a == "--root") archive.root = value();
    else if (a == "--tls") archive.tls = true;
    else if (a == "--ca-out") ca_out = value();
    else usage("unknown argument " + a);
  }
  if (capture.empty() == session.empty()) usage("give one of --capture FILE or --session PATH");
  if (!(speed >= 0)) usage("--speed must be 0 or more");
  if (per_message < 1) usage("--per-message must be 1 or more");

  std::vector<kvt::testing::HubScript> scripts;
  if (!capture.empty()) {
    scripts = kvt::testing::capture_scripts(capture, per_message);
  } else {
    const fs::path dir = archive.root / session;
    std::vector<std::string> feeds;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".jsonStream")) feeds.push_back(name.substr(0, name.size() - 11));
    }
    std::sort(feeds.begin(), feeds.end());
    scripts = {kvt::testing::session_script(dir, {"SessionInfo", "DriverList"}, feeds, per_message)};
  }
  kvt::testing::FeedHost host(kvt::testing::HubOptions{.scripts = scripts, .speed = speed}, archive);
  if (!ca_out.empty()) std::filesystem::copy_file(host.ca_file(), ca_out, std::filesystem::copy_options::overwrite_existing);
  std::cout << host.base_url() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
