// What a session view answers instead of its result: the client's error text and its JSON-RPC
// code. The API server passes both on unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::views {

struct Refusal {
  std::string message;
  int64_t code = 0;
  bool operator==(const Refusal&) const = default;
};

inline constexpr int64_t BAD_PARAMS = -32602;
inline constexpr int64_t NOT_THERE = -32004;    // the data does not exist yet
inline constexpr int64_t DOWNLOADING = -32010;  // it is being downloaded: ask again shortly
inline constexpr int64_t FAILED = -32000;       // a table or list cannot be read

// A view's result object or its refusal.
using Answer = std::expected<json::Value, Refusal>;

inline std::unexpected<Refusal> refuse(int64_t code, std::string message) {
  return std::unexpected<Refusal>(Refusal{std::move(message), code});
}
// -32000 with the error's whole text (its causes already joined by ": ").
inline std::unexpected<Refusal> failed(const Error& e) { return refuse(FAILED, e.message()); }

}  // namespace kvt::views
