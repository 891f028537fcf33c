// The recap's sections that come from the session tables rather than the timing topics: the
// stewards' decisions from the race-control events, and the car section. Pure apart from reading
// the session's cached files; never shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/events.h"
#include "tables/laps.h"

namespace kvt::recapcar {

// {"calls": [...], "limits": {...}} of the session's events: one call per (driver, reason in lower
// case) holding its latest state in the place of its first report, a penalty never undone by a
// later incident status; track-limits offences counted per driver. Never fails: events that
// cannot be built give the empty section.
json::Value stewards(std::string_view key, const std::filesystem::path& root, const laps::Laps& laps);
// The same over events already built.
json::Value stewards_of(const events::Events& events);

// The car section of the session: an error, none when the session has no usable car data, or the
// section. This build has no car section yet, so it gives none.
[[nodiscard]] Result<std::optional<json::Value>> part(std::string_view key, const std::filesystem::path& root,
                                                      const laps::Laps& laps);

}  // namespace kvt::recapcar
