// Stand-ins for the parts of the server's state whose owners have not landed yet: the
// team-radio transcriber and the tunnel controller. Each holds only what
// serve start-up hands it; none starts a thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kvt::service {

// Stand-in for the team-radio transcriber: only its data root.
struct TranscriberStandIn {
  std::optional<std::filesystem::path> root;
};

// Stand-in for the remote-access tunnel controller: its state folder and change callback.
class AnywhereStandIn {
 public:
  explicit AnywhereStandIn(std::filesystem::path state_dir) : state_dir(std::move(state_dir)) {}
  const std::filesystem::path state_dir;
  void set_on_change(std::function<void()> cb) { on_change_ = std::move(cb); }

 private:
  std::function<void()> on_change_;
};

}  // namespace kvt::service
