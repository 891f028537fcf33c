// A local stand-in for the Open-Meteo forecast API on 127.0.0.1: "/v1/forecast" with exactly
// the query a test expects is answered with a canned body; any other target gets a 400 and is
// kept as a mismatch. Every request is logged. As the service documents, it serves only days
// from 92 days before today to 16 days after it: a start_date or end_date outside that window is
// answered 400 with {"error":true,"reason":"Parameter 'start_date' is out of allowed range from
// {first} to {last}"}, whatever the query a test expects.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_server.h"

namespace kvt::testing {

class ForecastServer {
 public:
  ForecastServer();

  // The origin to give KVT_FORECAST_URL ("/v1/forecast" follows it).
  std::string origin() const { return server_.base_url(); }

  // The exact query text (after "?") the next requests must carry.
  void expect_query(std::string query);
  // The stand-in's today, in days since 1970-01-01 (by default the present UTC day).
  void set_today(int64_t days);
  // What a matching request gets (by default 200 with canned()).
  void answer_with(int status, std::string body);
  // An answer shaped as the API's: "current" with all eleven members and "hourly" with three
  // hours of all eight arrays, every value distinct.
  static std::string canned();

  std::vector<std::string> targets() const;
  std::vector<std::string> mismatches() const;
  void clear_requests();
  const ArchiveServer& server() const { return server_; }

 private:
  std::optional<Rule> answer(std::string_view target);

  mutable std::mutex mu_;
  std::string query_;
  std::optional<int64_t> today_;
  int status_ = 200;
  std::string body_ = canned();
  std::vector<std::string> mismatches_;
  ArchiveServer server_;  // last: it calls answer() until destroyed
};

}  // namespace kvt::testing
