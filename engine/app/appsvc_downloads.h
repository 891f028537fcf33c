// The download queue's state and its status JSON, and two small helpers of the application
// service: the disk use of a folder tree and the UTC text of an epoch time. The state is a
// plain value; the App guards it with its downloads mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/appsvc_backfill.h"
#include "numerics/json.h"

namespace kvt::appsvc {

// The session the worker is processing.
struct Active {
  Todo todo;
  std::string stage = "pull";  // "pull" while topics are fetched, then "metrics"
  uint64_t topics = 0;
  uint64_t of = 0;
  int64_t bytes = 0;
};

// The download queue. A new one is empty, with nothing active and both counts 0.
struct Downloads {
  std::deque<Todo> queue;                                  // front first
  std::optional<Active> active;
  std::vector<std::pair<std::string, std::string>> failed;  // (path, error), in failing order
  std::vector<Todo> waiting;                                // archives not complete yet
  std::optional<std::string> error;                         // why the worker paused itself
  std::optional<std::string> first;                         // the session last put in front
  std::optional<int32_t> year;                              // the season being worked on
  uint64_t total = 0;                                       // queued since last empty and idle
  uint64_t done = 0;                                        // processed without error since then
  bool paused = false;

  // The status JSON: year, total, done, queued, paused, queue, first, error, failed, waiting,
  // active, every path without its trailing "/".
  json::Value json() const;
};

// The text as a whole number: an optional sign, then at most 18 ASCII digits, nothing else.
std::optional<int64_t> whole_number(std::string_view text);
// The first four characters of a session path read as a whole number (the year).
std::optional<int32_t> year_of(std::string_view path);
// The path without its trailing "/" characters.
std::string trim_slashes(std::string_view path);

// Bytes of a file (a link's own size) or of every file below a folder, links not followed;
// anything unreadable counts 0.
uint64_t du(const std::filesystem::path& path);

// "YYYY-MM-DDTHH:MM:SSZ" of epoch seconds truncated toward zero; null when absent, not finite
// or outside the years 0001 to 9999.
json::Value iso(std::optional<double> seconds);

}  // namespace kvt::appsvc
