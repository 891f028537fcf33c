// Stand-in for the part of the server's state whose owner has not landed yet: the tunnel
// controller. It holds only what serve start-up hands it and starts no thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kvt::service {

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
