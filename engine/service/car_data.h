// The most frequent events of a live run: each CarData message becomes one "car_data" event
// with every car's five driving channels, each Position message one "positions" event with
// every car's coordinates in metres. Malformed parts are skipped (a car with a channel or
// coordinate that is not a finite number too); nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "numerics/json.h"
#include "service/run_seam.h"

namespace kvt::service {

// The "car_data" params {path, run, t, samples} of a decoded CarData message; none without a sample.
std::optional<json::Value> car_data_params(const RunInfo& run, const json::Value& data, int64_t t);
// The "positions" params of a decoded Position message; none without a sample.
std::optional<json::Value> positions_params(const RunInfo& run, const json::Value& data, int64_t t);

// An event's params as the bus sends them: the text pyjson::dumps gives the params above
// (WIRE), and the stamp of the last sample as written there (the ring's time).
struct ParamsText {
  std::string text;
  std::string last_stamp;
};

// car_data_params written straight to text, with no value tree in between; none without a sample.
std::optional<ParamsText> car_data_text(const RunInfo& run, const json::Value& data, int64_t t);
// positions_params written straight to text; none without a sample.
std::optional<ParamsText> positions_text(const RunInfo& run, const json::Value& data, int64_t t);

// Emits "car_data" once for the message, or nothing.
void car_data(const Emit& emit, const RunInfo& run, const json::Value& data, int64_t t);
// Emits "positions" once for the message, or nothing.
void positions(const Emit& emit, const RunInfo& run, const json::Value& data, int64_t t);

}  // namespace kvt::service
