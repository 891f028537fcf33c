// Downloading a session's raw ".jsonStream" files for the topics the cache cannot replay yet,
// into <root>/streams/<session>/, one request at a time and a fixed delay apart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/archive.h"
#include "feed/replay_pace.h"

namespace kvt::replay {

// Called with (feed name, "missing" or the size as "1.23 MB") for each feed tried, and with
// (the name in double quotes, "skipped: unsafe topic name") for a name that cannot be a file name.
using OnFetched = std::function<void(const std::string& feed, const std::string& detail)>;

// Saves the stream of every feed of the session index that is not replayable yet (restricted
// to `topics` when given and not empty, with or without ".z"), in name order, sleeping
// `delay_s` before every request after the first saved file. Returns the saved feeds in order;
// a feed the archive lacks is reported "missing" and skipped, so is a feed whose name is not a
// safe file name; any other failure ends the call.
[[nodiscard]] Result<std::vector<std::string>> fetch_streams(const archive::Archive& archive,
                                                             std::string_view session_path,
                                                             const std::optional<Path>& root,
                                                             const std::optional<std::vector<std::string>>& topics,
                                                             const OnFetched& progress, double delay_s,
                                                             Clock& clock = system_clock());

}  // namespace kvt::replay
