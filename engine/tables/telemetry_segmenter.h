// The segmentation of a growing sample buffer, kept from one call to the next: each car's
// cleaned rows (the steps before the lap bounds) are extended with the rows appended since,
// redoing only the tail that new rows can change, and the lap bounds, the lap of each row and the
// verdict are then made over the whole as `segments` makes them. Every frame is the same table
// and report as `Samples::frame` of the same buffer, bit for bit. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "tables/telemetry_segments.h"
#include "tables/telemetry_table.h"

namespace kvt::telemetry {

class Segmenter {
 public:
  // Samples::frame of `samples`, which is the buffer of the earlier calls grown since (a
  // buffer with fewer rows than the last call saw is taken as another one and started afresh).
  // Fails as frame does: "no CarData yet" without a base.
  [[nodiscard]] Result<std::pair<Tel, Report>> frame(const Samples& samples, const laps::Laps& laps,
                                                     std::optional<int64_t> base = std::nullopt);

 private:
  // One car: its kept car-data rows with their cleaned columns, and its fixes.
  struct Track {
    std::vector<size_t> rows;  // the buffer's car-data rows kept, by time
    Car car;                   // the cleaned rows (driver and integer channels left empty)
    std::vector<TelChannels> channels;
    std::vector<bool> spike;
    Fixes fixes;  // this car's fixes only, stale ones dropped
    std::optional<int64_t> last_visited_u;
    double last_x = 0.0;
    double last_y = 0.0;
    uint64_t visited = 0;
    uint64_t no_position = 0;
    Report counts;  // the glitch and spike counts of its rows
  };

  void extend(const Samples& s);
  // Reads the car's rows and fixes again from the whole buffer: a row or fix arrived out of
  // time order or repeated a time.
  void redo_rows(const Samples& s, uint32_t who, Track& t) const;
  void redo_fixes(const Samples& s, uint32_t who, Track& t) const;

  std::vector<Track> tracks_;  // by the buffer's place of the racing number
  Car whole_;                  // every car's rows, by racing number, as the last frame made them
  size_t car_seen_ = 0;
  size_t pos_seen_ = 0;
};

}  // namespace kvt::telemetry
