// Rebuilding the derived tables of one cached session in its output directory: laps.parquet
// always, telemetry.parquet when both car feeds are cached, events.parquet when race control
// is cached outside practice, with a one-line summary. Works under the given or default data root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "numerics/error.h"

namespace kvt::session_files {

// Rebuilds the session's tables and returns e.g. "57 laps, 812 samples, feed_ok false, 93 events
// in 4.27s". The first writer's error ends it unchanged; tables already written stay. A path
// that could leave the data root fails with "not an archive path: {quoted}" before anything.
[[nodiscard]] Result<std::string> session_files(std::string_view session_path,
                                                const std::optional<std::filesystem::path>& root = std::nullopt);

// A duration of `ns` nanoseconds with two decimals in s, ms, µs or ns, whichever is the largest
// unit not above it, rounded half up on the nanosecond count ("1000.00ms" for 999996000).
std::string elapsed(int64_t ns);

}  // namespace kvt::session_files
