// A local stand-in for the Ergast-compatible results API on 127.0.0.1: it holds whole tables
// (the real answers in fastf1-test-data/jolpica, and whatever a test puts) and pages them
// again by the request's limit and offset, counting rows as the API does (result rows of a
// race table, standings rows, else races), with `total` as text. Every request is logged.
// As the service documents, it allows a burst of 4 requests a second: a request with 4 answered
// in the second before it gets 429 with "Retry-After: 1" (and does not count).
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_server.h"
#include "numerics/json.h"

namespace kvt::testing {

class ResultsServer {
 public:
  // Loads every table under `ergast_f1` (a folder laid out as the API's paths: "2024.json",
  // "2026/2/results.json"; a page shorter than its total, such as "results.json@limit-30",
  // keeps that total). Adds the circuit histories "circuits/{id}/results/1" (winners) and
  // "circuits/{id}/fastest/1/results" (fastest laps) gathered from the real single-round
  // results in season and round order, and synthetic standings "2025/driverstandings" (130
  // rows) and "2025/constructorstandings" (101 rows). Throws when a file cannot be read.
  explicit ResultsServer(const std::filesystem::path& ergast_f1);
  // The folder of the real answers: $KVT_DATA_DIR/fastf1-test-data/jolpica/ergast/f1.
  static std::filesystem::path real_answers();

  // The origin to give KVT_RESULTS_URL ("/ergast/f1" follows it).
  std::string origin() const { return server_.base_url(); }

  // A table's whole MRData (or nothing). `put` replaces it; its rows are paged again.
  std::optional<json::Value> table(const std::string& path) const;
  void put(const std::string& path, json::Value mrdata);
  // What every page of a table says as `total` from now on: a value, or none for no member.
  void set_total(const std::string& path, std::optional<json::Value> total);
  // Answers every request of a table with this status and body instead.
  void set_raw(const std::string& path, int status, std::string body);

  // The time the burst limit is measured on: by default the system clock; a test whose reader
  // runs on a fake clock passes that clock here.
  void set_clock(std::function<std::chrono::system_clock::time_point()> now);
  // The requests answered 429 so far.
  int refused() const;

  // When on, every answer's MRData ends with "served": the request's number (from 1), so
  // that two answers of one table differ.
  void stamp_answers(bool on);

  // The requests' targets ("/ergast/f1/2026/results.json?limit=100&offset=0"), in order.
  std::vector<std::string> targets() const;
  void clear_requests() { server_.clear_requests(); }
  const ArchiveServer& server() const { return server_; }

 private:
  std::optional<Rule> answer(std::string_view target) const;

  struct Table {
    json::Value mrdata;
    std::optional<json::Value> total_override;  // a table read from a first page keeps its total
    bool total_set = false;
    std::optional<std::pair<int, std::string>> raw;
  };
  mutable std::mutex mu_;
  std::function<std::chrono::system_clock::time_point()> now_ = [] { return std::chrono::system_clock::now(); };
  mutable std::deque<std::chrono::system_clock::time_point> answered_;  // within the last second
  mutable int refused_ = 0;
  bool stamp_ = false;
  mutable uint64_t served_ = 0;
  std::map<std::string, Table> tables_;
  ArchiveServer server_;  // last: it calls answer() until destroyed
};

// A synthetic standings table of one list with `rows` rows: kind "driverstandings" or
// "constructorstandings"; positions 1..rows, points falling.
json::Value synthetic_standings(int season, const std::string& kind, int rows);

// The joined real table of the page-boundary case: the results of 2026 round 2 (22 rows) and
// of 2025 rounds 1, 4, 12 and 16 (20 rows each), 102 rows in that order, so that paged at 100
// the last race's rows straddle the boundary.
json::Value straddling_results(const ResultsServer& s);

}  // namespace kvt::testing
