// The reader on damaged files: seeded byte flips, overwrites and truncations of the engine's own
// files and of DuckDB's (tests/oracles/pq_duckdb, every codec and page version). Each read must
// end in a table or an error: no crash, no hang, no allocation far beyond the file. The same
// cases run again under AddressSanitizer and UBSan as pq_fuzz_sanitized (tests/CMakeLists.txt).
// Set KVT_FUZZ_ITERATIONS for a longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "feed/pq.h"
#include "feed/pq_fixtures.h"
#include "testing/alloc_probe.h"
#include "testing/testing.h"

namespace kvt::pq {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> corpus(const kvt::testing::TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  auto ours = [&](const std::string& name, const Table& t) {
    auto path = dir / name;
    EXPECT_TRUE(t.write(path.string(), {{"kvt.feed_ok", "true"}}));
    files.emplace_back(name, kvt::testing::read_file(path));
  };
  ours("edges.parquet", testing::edge_table());
  ours("random.parquet", testing::random_table(5, 300, 4));
  ours("nulls.parquet", testing::random_table(6, 100, 1));
  EXPECT_TRUE(write_topic((dir / "topic.parquet").string(), {{1, 0, "{\"a\":1}"}, {2, 1, "{}"}}));
  files.emplace_back("topic.parquet", kvt::testing::read_file(dir / "topic.parquet"));
  for (const auto& e : fs::directory_iterator(kvt::testing::source_dir() / "tests/oracles/pq_duckdb"))
    files.emplace_back(e.path().filename().string(), kvt::testing::read_file(e.path()));
  return files;
}

TEST(PqFuzz, DamagedFilesFailCleanly) {
  kvt::testing::TempDir dir;
  auto files = corpus(dir);
  ASSERT_GE(files.size(), 12u);
  for (const auto& [name, bytes] : files) {
    auto path = (dir / "pristine.parquet").string();
    kvt::testing::write_file(path, bytes);
    auto t = Table::read(path);
    ASSERT_TRUE(t) << name << ": " << t.error().message();
  }
  long iterations = 3000;
  if (const char* env = std::getenv("KVT_FUZZ_ITERATIONS")) iterations = std::atol(env);
  std::mt19937_64 rng(20260101);
  auto path = (dir / "damaged.parquet").string();
  long failures = 0;
  for (long i = 0; i < iterations; ++i) {
    const auto& [name, pristine] = files[rng() % files.size()];
    std::string bytes = pristine;
    switch (rng() % 4) {
      case 0:  // one to four bit flips anywhere
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1: {  // a byte of the footer, where lengths and offsets live, set to an extreme
        std::size_t tail = std::min<std::size_t>(bytes.size(), 400);
        bytes[bytes.size() - 1 - rng() % tail] = static_cast<char>(rng() % 2 ? 0xff : 0x00);
        break;
      }
      case 2:  // a random byte in the page data
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      default:  // a truncation, keeping the end so the footer is found at a wrong offset
        bytes.erase(4 + rng() % (bytes.size() - 12), 1 + rng() % 64);
        break;
    }
    kvt::testing::write_file(path, bytes);
    auto t = Table::read(path);
    failures += !t;
    (void)metadata(path);
  }
  // Most damage is detected; some lands in values and yields a (different) table.
  EXPECT_GT(failures, iterations / 4);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(kvt::testing::largest_allocation(), std::size_t{64} << 20);
#endif
}

}  // namespace
}  // namespace kvt::pq
