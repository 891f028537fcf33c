// The laps the corner signature trusts (clean, towed, clear-air corner passes) and what the
// qualifying model needs per lap: the session's qualifying parts, hours, tyre state and team-mates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "feed/cache.h"
#include "numerics/error.h"
#include "tables/laps.h"
#include "track/corners_segment.h"

namespace kvt::corners {

inline constexpr double TOW_S = 2.0;     // a straight pass closer than this behind a car is towed
inline constexpr int64_t USED_AGE = 2;   // a tyre older than this many laps counts as used

// (stream ms, part) at every change of qualifying part, in stream order.
using Parts = std::vector<std::pair<int64_t, int64_t>>;
// One optional part per lap fact, in lap fact order.
using LapParts = std::vector<std::optional<int64_t>>;

struct LapInfo {
  std::optional<double> hours;  // since the session's earliest lap start
  std::optional<double> used;   // 1.0 used tyres, 0.0 fresh
  std::optional<int64_t> part;
  bool operator==(const LapInfo&) const = default;
};
using Info = std::map<std::pair<std::string, int64_t>, LapInfo>;

// The (driver, lap) of every clean lap fact.
LapSet clean_set(const laps::Laps& laps);
// (driver, lap, straight) of every pass with a car closer than TOW_S ahead; absent without passes.
std::optional<std::vector<std::tuple<std::string, int64_t, int64_t>>> towed(const std::optional<std::vector<SMeas>>& smeas);
// The (driver, lap) pairs of towed; absent without passes.
std::optional<LapSet> towed_laps(const std::optional<std::vector<SMeas>>& smeas);
// The corner passes the signature uses, in their order; the towing source never changes it.
std::vector<CMeas> corner_laps(const std::vector<CMeas>& cmeas, const laps::Laps& laps, std::optional<bool> quali,
                               const std::optional<std::vector<SMeas>>& smeas);
// The changes of qualifying part from the cached TimingData; empty when it is not cached.
[[nodiscard]] Result<Parts> session_parts(std::string_view session_path,
                                          const std::optional<cache::Path>& root = std::nullopt);
// Each lap fact's part; absent without parts.
std::optional<LapParts> parts_of(const laps::Laps& laps, const Parts& parts);
// Per driver the highest part among its laps with a part.
std::map<std::string, int64_t> reach(const laps::Laps& laps, const std::optional<LapParts>& lap_parts);
// Session hours, tyre state and part per (driver, lap) of the laps with a lap time.
Info lap_info(const laps::Laps& laps, const std::optional<LapParts>& lap_parts);
// Each driver of a two-driver team mapped to the other, by the team it was seen with last.
std::map<std::string, std::string> mates_of(const laps::Laps& laps);

}  // namespace kvt::corners
