// Tables for the Parquet tests: one of every type's edge values, seeded random tables, and the
// canonical value tokens that tests/feed/pq_check.mjs prints for what DuckDB and hyparquet read:
// N, i:<int>, f:<float64 bits hex> (f:nan), b:0/1, s:<utf-8 hex>, t:<ms>.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "feed/pq.h"
#include "testing/testing.h"

namespace kvt::pq::testing {

inline std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

inline std::string float_token(double x) {
  if (std::isnan(x)) return "f:nan";
  return fmt::format("f:{:016x}", std::bit_cast<std::uint64_t>(x));
}

// The tokens of every element, separated by single spaces.
inline std::string tokens(const Col& col) {
  std::string out;
  for (std::size_t i = 0; i < col.size(); ++i) {
    if (i) out += ' ';
    if (col.is_null(i)) {
      out += 'N';
      continue;
    }
    std::visit(
        [&](const auto& c) {
          using V = std::decay_t<decltype(c)>;
          const auto v = *c.get(i);
          if constexpr (V::dtype == Dtype::F32 || V::dtype == Dtype::F64) out += float_token(static_cast<double>(v));
          else if constexpr (V::dtype == Dtype::Bool) out += v ? "b:1" : "b:0";
          else if constexpr (V::dtype == Dtype::Str) out += "s:" + hex(v);
          else if constexpr (V::dtype == Dtype::Dt) out += fmt::format("t:{}", v);
          else out += fmt::format("i:{}", static_cast<std::int64_t>(v));
        },
        col.data());
  }
  return out;
}

// Every type with its edges: NaN, infinities, -0.0, subnormals, integer limits, empty and
// non-ASCII texts, and a null in every column.
inline Table edge_table() {
  using L64 = std::numeric_limits<std::int64_t>;
  using LF = std::numeric_limits<float>;
  using LD = std::numeric_limits<double>;
  Table t = Table::with_schema({{"i8", Dtype::I8}, {"i32", Dtype::I32}, {"i64", Dtype::I64}, {"f32", Dtype::F32},
                                {"f64", Dtype::F64}, {"flag", Dtype::Bool}, {"text", Dtype::Str}, {"at", Dtype::Dt}});
  auto dt = [](std::int64_t ms) { return Cell(Cell::Dt{ms}); };
  t.push_row({-128, std::numeric_limits<std::int32_t>::min(), L64::min(), LF::quiet_NaN(), LD::quiet_NaN(), true,
              "", dt(-1)});
  t.push_row({127, std::numeric_limits<std::int32_t>::max(), L64::max(), LF::infinity(), LD::infinity(), false,
              "é€😀 Zürich", dt(0)});
  t.push_row({0, 0, 0, -LF::infinity(), -LD::infinity(), Cell(), "\t\"quoted\"\n", dt(1709294400123)});
  t.push_row({-1, -1, -1, -0.0f, -0.0, true, "ascii", dt(-62135596800000)});
  t.push_row({Cell(), Cell(), Cell(), LF::denorm_min(), LD::denorm_min(), false, Cell(), dt(253402300799999)});
  t.push_row({5, 7, 9007199254740993, 0.1f, 0.1, true, std::string(300, 'x'), Cell()});
  t.push_row({1, 2, 3, Cell(), Cell(), true, "last", dt(1)});
  return t;
}

// A seeded random table of every type, with about one null in `null_every` cells.
inline Table random_table(std::uint64_t seed, std::size_t rows, int null_every = 9) {
  std::mt19937_64 rng(seed);
  Table t = Table::with_schema({{"i8", Dtype::I8}, {"i32", Dtype::I32}, {"i64", Dtype::I64}, {"f32", Dtype::F32},
                                {"f64", Dtype::F64}, {"flag", Dtype::Bool}, {"text", Dtype::Str}, {"at", Dtype::Dt}});
  auto null = [&] { return rng() % static_cast<std::uint64_t>(null_every) == 0; };
  for (std::size_t r = 0; r < rows; ++r) {
    // Each cell is made in place (g++ 12 warns on moving a Null cell out of a temporary).
    std::vector<Cell> row;
    row.reserve(8);
    auto add = [&](auto make) {
      if (null()) row.emplace_back();
      else row.emplace_back(make());
    };
    add([&] { return static_cast<std::int64_t>(rng()); });
    add([&] { return static_cast<std::int64_t>(rng()); });
    add([&] { return static_cast<std::int64_t>(rng()); });
    add([&] { return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(rng() & 0x7f7fffff))); });
    add([&] { return std::bit_cast<double>(rng() & 0x7fefffffffffffffull) * (rng() & 1 ? 1 : -1); });
    add([&] { return rng() % 2 == 0; });
    add([&] {
      std::string s(rng() % 24, 'a');
      for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
      if (rng() % 4 == 0) s += "é";
      return s;
    });
    add([&] { return Cell::Dt{static_cast<std::int64_t>(rng() % 8000000000000ull) - 1000000000000}; });
    t.push_row(row);
  }
  return t;
}

// The outside readers' checker, as a command to append a verb and its arguments to.
inline std::string checker() {
  return "node '" + (kvt::testing::source_dir() / "tests/feed/pq_check.mjs").string() + "'";
}

// The checker's lines for one file grouped by their first word.
inline std::multimap<std::string, std::string> dump(const std::filesystem::path& file) {
  int code = 0;
  std::string out = kvt::testing::run(checker() + " dump '" + file.string() + "'", {}, &code);
  EXPECT_EQ(code, 0) << out;
  std::multimap<std::string, std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    lines.emplace(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
  }
  return lines;
}

// Every line's rest under one first word, in the checker's order.
inline std::vector<std::string> all(const std::multimap<std::string, std::string>& m, const std::string& key) {
  std::vector<std::string> out;
  auto [a, b] = m.equal_range(key);
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

}  // namespace kvt::pq::testing
