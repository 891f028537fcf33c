// The real 2025 Mexico City Qualifying, pulled once per test program from the local archive
// into a temporary data root. A test file that includes this also includes
// "archive/archive_server.h", which links the server and waits for the fixture tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_server.h"
#include "feed/archive.h"
#include "feed/cache_pull.h"
#include "testing/testing.h"

namespace kvt::testing {

inline constexpr const char* MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";

// A data root holding the session's given topics, pulled on first use and kept for the program.
inline const std::filesystem::path& mexico_root(const std::vector<std::string>& topics) {
  static std::map<std::vector<std::string>, std::unique_ptr<TempDir>> roots;
  auto& dir = roots[topics];
  if (!dir) {
    dir = std::make_unique<TempDir>();
    ArchiveServer server{{.root = std::getenv("KVT_TEST_ARCHIVE")}};
    setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
    archive::Archive archive(std::nullopt, 60);
    auto pulled = cache::pull(archive, MEXICO_Q, {.root = dir->path(), .topics = topics}, [](const cache::TopicResult&) {});
    unsetenv("KVT_FEED_URL");
    EXPECT_TRUE(pulled.has_value()) << pulled.error().message();
    if (pulled) {
      for (const cache::TopicResult& r : *pulled) EXPECT_EQ(r.status, "ok") << r.topic << ": " << r.detail.value_or("");
    }
  }
  return dir->path();
}

// A committed golden table (first line the header) as one map per row.
inline std::vector<std::map<std::string, std::string>> golden_tsv(const std::string& name) {
  std::istringstream in(read_file(source_dir() / "tests/oracles" / name));
  std::string line;
  std::vector<std::string> header;
  std::vector<std::map<std::string, std::string>> rows;
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string cell;
    while (std::getline(ss, cell, '\t')) out.push_back(cell);
    return out;
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (header.empty()) {
      header = split(line);
      continue;
    }
    auto cells = split(line);
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kvt::testing
