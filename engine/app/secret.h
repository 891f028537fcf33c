// Where the engine keeps its secrets (the subscriber token, later the speech-to-text key): the
// Secret Service login keyring by default, or, only when KVT_SECRETS=file asks for it, a file
// readable by the user alone. Neither ever falls back to the other.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "numerics/error.h"

namespace kvt::secret {

// One item is named by its service and account; a save replaces the item in one step.
class Store {
 public:
  virtual ~Store() = default;
  // The item's secret, or none when there is no such item.
  [[nodiscard]] virtual Result<std::optional<std::string>> load(std::string_view service,
                                                                std::string_view account) = 0;
  // Creates or replaces the item; a failed save leaves the old secret in place.
  [[nodiscard]] virtual Result<void> save(std::string_view service, std::string_view account, std::string_view label,
                                          std::string_view secret) = 0;
  // Removes the item; true when one existed.
  [[nodiscard]] virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
  // How messages name this store ("the login keyring").
  virtual std::string where() const = 0;
};

// The Secret Service (libsecret) in the default collection. A load while no keyring runs (no
// session bus, no service) fails with kind TokenNotSignedIn: nothing stored can be read.
std::unique_ptr<Store> keyring();
// Files under `folder` (one per service and account), 0600 in 0700 folders, replaced
// atomically; each save warns on `warn` that only file permissions protect the secret.
std::unique_ptr<Store> files(std::filesystem::path folder, std::function<void(std::string_view)> warn);
// The store the settings choose: files under $XDG_STATE_HOME/trelvane/secrets (default
// ~/.local/state) with KVT_SECRETS=file, the keyring when it is unset or "keyring"; any other
// value is an error. Warnings of the file store go to stderr.
[[nodiscard]] Result<std::unique_ptr<Store>> from_settings();

}  // namespace kvt::secret
