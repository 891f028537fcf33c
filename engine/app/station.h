// The station: the application service without the API server, recording every live session,
// letting the recap worker make each recap, logging what happens with the local time, and with
// --publish putting every recap that becomes ready into the public object store.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/appsvc.h"
#include "numerics/error.h"

namespace kvt::station {

using Path = std::filesystem::path;

// One line on stderr: the local time as YYYY-MM-DD HH:MM:SS, a space, the message.
void log(std::string_view message);

// The `station` subcommand; returns only with an error (no stored token, a recordings folder it
// cannot create). `base` carries the App's clock, sleeper and doubles; its root and recordings
// are set here, and its sleeper also spaces the upload retries.
[[nodiscard]] Result<void> run(std::optional<Path> root, std::optional<Path> recordings, bool publish,
                               appsvc::Options base = {});

}  // namespace kvt::station
