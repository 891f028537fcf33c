// The engine's Parquet files against two outside readers (DuckDB and hyparquet, through
// tests/feed/pq_check.mjs), and the engine's reader against files DuckDB writes at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "feed/pq.h"
#include "feed/pq_fixtures.h"
#include "testing/testing.h"

namespace kvt::pq {
namespace {

using kvt::testing::TempDir;
using pq::testing::hex;
using pq::testing::tokens;

using pq::testing::checker;
using pq::testing::dump;
using pq::testing::all;

// Gives the type name DuckDB is expected to report for a column the engine wrote; check_written
// compares it with the checker's duck.type lines.
const char* duck_type(Dtype d) {
  // There is no default label, so a compiler with switch warnings on points here when Dtype gains
  // an enumerator.
  switch (d) {
    case Dtype::I8: return "TINYINT";
    case Dtype::I32: return "INTEGER";
    case Dtype::I64: return "BIGINT";
    case Dtype::F32: return "FLOAT";
    case Dtype::F64: return "DOUBLE";
    case Dtype::Bool: return "BOOLEAN";
    case Dtype::Str: return "VARCHAR";
    // Dt columns are written with isAdjustedToUTC=1 (see schema_line), which DuckDB shows as the
    // zoned timestamp type.
    case Dtype::Dt: return "TIMESTAMP WITH TIME ZONE";
  }
  // Reached only for a value outside the cases above; the empty name then makes the type
  // comparison fail.
  return "";
}

// parquet_schema's physical type, converted type and logical type for each column type.
const char* schema_line(Dtype d) {
  // A dash stands for an absent converted or logical type. The leading OPTIONAL is the same for
  // each type because any column may hold nulls.
  switch (d) {
    // Parquet has no 8-bit physical type, so I8 is an INT32 with an annotation. The \b is the
    // character with code 8: the bit width arrives as a raw byte, not as the digit 8.
    case Dtype::I8: return "OPTIONAL INT32 INT_8 IntType(bitWidth=\b, isSigned=1)";
    case Dtype::I32: return "OPTIONAL INT32 - -";
    case Dtype::I64: return "OPTIONAL INT64 - -";
    case Dtype::F32: return "OPTIONAL FLOAT - -";
    case Dtype::F64: return "OPTIONAL DOUBLE - -";
    case Dtype::Bool: return "OPTIONAL BOOLEAN - -";
    case Dtype::Str: return "OPTIONAL BYTE_ARRAY UTF8 StringType()";
    case Dtype::Dt:
      return "OPTIONAL INT64 TIMESTAMP_MILLIS TimestampType(isAdjustedToUTC=1, unit=TimeUnit(MILLIS=MilliSeconds(), "
             "MICROS=<null>, NANOS=<null>))";
  }
  return "";
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Everything both readers must agree on for a file the engine wrote.
void check_written(const std::string& label, const Table& t, const Pairs& kv, const std::filesystem::path& file) {
  // Builds the expected lines from the table in memory, then compares them with the checker's
  // lines group by group. Order counts, since all() keeps the checker's order.
  SCOPED_TRACE(label);
  auto d = dump(file);
  // The [0] is evaluated only when the expectation fails, and then the list has an element.
  EXPECT_TRUE(all(d, "error.duck").empty()) << all(d, "error.duck")[0];
  EXPECT_TRUE(all(d, "error.hyp").empty()) << all(d, "error.hyp")[0];
  std::vector<std::string> types, duck_cols, hyp_cols, schema, chunks, kvs;
  for (std::size_t i = 0; i < t.cols.size(); ++i) {
    const auto& name = t.names[i];
    const auto& col = t.cols[i];
    types.push_back(name + " " + duck_type(col.dtype()));
    duck_cols.push_back(name + " " + tokens(col));
    hyp_cols.push_back(name + " " + tokens(col));
    schema.push_back(name + " " + schema_line(col.dtype()));
    std::size_t nulls = 0;
    for (std::size_t r = 0; r < col.size(); ++r) nulls += col.is_null(r);
    // One chunk per column is expected however many rows there are, so even the 300000-row table
    // must sit in a single row group. A table without rows has no chunks.
    if (t.height() > 0) chunks.push_back(fmt::format("{} ZSTD {} {} {}", name, t.height(), t.height(), nulls));
  }
  // Hex keeps spaces and line breaks in keys or values from breaking the line format. The pair
  // ("a", "é") becomes "61 c3a9", and a pair of empty strings becomes a single space.
  for (const auto& [k, v] : kv) kvs.push_back(hex(k) + " " + hex(v));
  EXPECT_EQ(all(d, "duck.type"), types);
  EXPECT_EQ(all(d, "schema"), schema);
  EXPECT_EQ(all(d, "chunk"), chunks);
  EXPECT_EQ(all(d, "kv.duck"), kvs);
  EXPECT_EQ(all(d, "kv.hyp"), kvs);
  // Must change together with the string the writer puts in the footer.
  EXPECT_EQ(all(d, "hyp.created_by"), std::vector<std::string>{"kvt-engine version 1.4.0"});
  EXPECT_EQ(all(d, "hyp.rows"), std::vector<std::string>{std::to_string(t.height())});
  auto dc = all(d, "duck.col"), hc = all(d, "hyp.col");
  // The sizes guard the indexing below. A failed ASSERT leaves only this function, so the caller
  // goes on to its next case.
  ASSERT_EQ(dc.size(), duck_cols.size());
  ASSERT_EQ(hc.size(), hyp_cols.size());
  for (std::size_t i = 0; i < dc.size(); ++i) {
    // Comparing inside EXPECT_TRUE keeps a failure to the column's name; EXPECT_EQ would print
    // both token strings, up to 300000 values each.
    EXPECT_TRUE(dc[i] == duck_cols[i]) << "DuckDB reads column " << t.names[i] << " differently";
    EXPECT_TRUE(hc[i] == hyp_cols[i]) << "hyparquet reads column " << t.names[i] << " differently";
  }
}

TEST(PqOracle, OutsideReadersSeeWhatWasWritten) {
  TempDir dir;
  struct Case {
    std::string name;
    Table table;
    Pairs kv;
  };
  // With about one null in 1000 cells, the single row is almost certainly full of values.
  Table one = testing::random_table(7, 1, 1000);
  Table empty = Table::with_schema({{"a", Dtype::I64}, {"b", Dtype::Str}, {"c", Dtype::Dt}});
  // A null_every of 1 makes each cell null, because any number modulo 1 is 0.
  std::vector<Case> cases = {
      {"edges", testing::edge_table(), {{"kvt.feed_ok", "true"}, {"kvt.complete_laps", "0.95"}, {"a", "é"}, {"", ""}}},
      {"one_row", one, {{"kvt.schema_version", "2.5"}}},
      {"no_rows", empty, {}},
      {"several_pages", testing::random_table(11, 300000), {}},
      {"all_null", testing::random_table(13, 1000, 1), {}},
  };
  for (const auto& c : cases) {
    auto file = dir / (c.name + ".parquet");
    auto ok = c.table.write(file.string(), c.kv);
    ASSERT_TRUE(ok) << ok.error().message();
    check_written(c.name, c.table, c.kv, file);
  }
  std::vector<TopicRow> rows = {{0, 0, R"({"a":1})"}, {-5, 1, R"({"s":"\u00e9"})"}, {1 << 30, -7, ""}};
  auto topic = dir / "Topic.parquet";
  ASSERT_TRUE(write_topic(topic.string(), rows));
  // write_topic takes rows and not a Table, so the expected values come from the engine's own
  // reading of the file.
  auto tt = Table::read(topic.string());
  ASSERT_TRUE(tt);
  check_written("topic", *tt, {}, topic);
}

// A table without columns is a valid file for the format and for hyparquet; DuckDB refuses
// any file without a leaf column. The engine writes it all the same and reads it back.
TEST(PqOracle, TableWithoutColumns) {
  TempDir dir;
  auto file = dir / "none.parquet";
  ASSERT_TRUE(Table{}.write(file.string()));
  // dump expects exit code 0 here too, so the checker has to report DuckDB's refusal as an
  // error.duck line and still finish normally.
  auto d = dump(file);
  EXPECT_EQ(all(d, "hyp.rows"), std::vector<std::string>{"0"});
  EXPECT_TRUE(all(d, "error.hyp").empty());
  ASSERT_EQ(all(d, "error.duck").size(), 1u);
  EXPECT_TRUE(all(d, "error.duck")[0].contains("Need at least one non-root column"));
  auto back = Table::read(file.string());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->height(), 0u);
  EXPECT_TRUE(back->names.empty());
}

// Parses an .expect file: returns column name to tokens and appends the metadata pairs to kv, both
// halves still in hex. Other lines are skipped.
std::map<std::string, std::string> read_expect(const std::filesystem::path& p, Pairs& kv) {
  std::map<std::string, std::string> cols;
  std::istringstream in(kvt::testing::read_file(p));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("col ")) {
      // The name starts after "col ", at index 4. For "col f64 f:nan N" the next space is at 7,
      // giving "f64" and "f:nan N". A column without rows may lack that space and gets an empty
      // string.
      auto sp = line.find(' ', 4);
      cols[line.substr(4, sp - 4)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    } else if (line.starts_with("kv ")) {
      // The key must be followed by a space even when the value is empty.
      auto sp = line.find(' ', 3);
      kv.emplace_back(line.substr(3, sp - 3), line.substr(sp + 1));
    }
  }
  return cols;
}

TEST(PqOracle, ReadsWhatDuckDBWrites) {
  TempDir dir;
  int code = 0;
  std::string out = kvt::testing::run(checker() + " make '" + dir.path().string() + "'", {}, &code);
  ASSERT_EQ(code, 0) << out;
  int cases = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // The .expect files drive the loop, each naming its .parquet sibling. The refused_ files below
    // must come without one, as each read here has to succeed.
    if (e.path().extension() != ".expect") continue;
    ++cases;
    auto file = e.path();
    file.replace_extension(".parquet");
    SCOPED_TRACE(file.filename().string());
    Pairs kv;
    auto want = read_expect(e.path(), kv);
    auto t = Table::read(file.string());
    ASSERT_TRUE(t) << t.error().message();
    // Checked before the lookups, because want[...] inserts an empty entry for a name it doesn't
    // hold.
    ASSERT_EQ(t->names.size(), want.size());
    for (std::size_t i = 0; i < t->names.size(); ++i)
      EXPECT_TRUE(tokens(t->cols[i]) == want[t->names[i]]) << "column " << t->names[i] << " differs from DuckDB";
    auto md = metadata(file.string());
    ASSERT_TRUE(md);
    // Looks for each expected pair in any position, so further metadata in the file is allowed.
    for (const auto& [k, v] : kv) {
      bool found = false;
      for (const auto& [mk, mv] : *md) found |= hex(mk) == k && hex(mv) == v;
      EXPECT_TRUE(found) << "metadata key " << k;
    }
  }
  // Without a minimum, a checker that wrote nothing would let the loop pass without testing
  // anything.
  EXPECT_GE(cases, 20);
  // Column types fixed by the mapping, from the V1 and V2 files.
  for (const char* name : {"values_zstd_V1.parquet", "values_snappy_V2.parquet"}) {
    auto t = Table::read((dir / name).string());
    ASSERT_TRUE(t);
    // Unsigned types need a wider signed one: u32 reaches 4294967295, past the I32 limit of
    // 2147483647, so it is read as I64.
    std::map<std::string, Dtype> want = {
        {"i8", Dtype::I8}, {"i16", Dtype::I32}, {"i32", Dtype::I32}, {"i64", Dtype::I64}, {"u8", Dtype::I32},
        {"u16", Dtype::I32}, {"u32", Dtype::I64}, {"u64", Dtype::I64}, {"f32", Dtype::F32}, {"f64", Dtype::F64},
        {"b", Dtype::Bool}, {"s", Dtype::Str}, {"ts_us", Dtype::Dt}, {"ts_ns", Dtype::Dt}, {"ts_ms", Dtype::Dt},
        {"tstz", Dtype::Dt}};
    for (const auto& [col, dtype] : want) {
      auto c = t->col(col);
      ASSERT_TRUE(c);
      EXPECT_EQ((*c)->dtype(), dtype) << name << " " << col;
    }
  }
  for (const char* name : {"enum.parquet", "json.parquet"}) {
    auto t = Table::read((dir / name).string());
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(t->cols[0].dtype(), Dtype::Str) << name;
    // The first letter tells the two files apart: enum has 10 rows, json 5.
    EXPECT_EQ(t->height(), name[0] == 'e' ? 10u : 5u);
  }
  for (const char* name : {"date", "time", "decimal", "interval", "blob", "uuid", "list", "struct", "map"}) {
    auto t = Table::read((dir / (std::string("refused_") + name + ".parquet")).string());
    ASSERT_FALSE(t) << name;
    // The message separates a refusal because of the type from a read that failed for another
    // reason.
    EXPECT_TRUE(t.error().message().contains("unsupported parquet type ")) << t.error().message();
  }
}

// The engine writes, DuckDB copies the file, and the engine reads the copy, which must match the
// table in memory.
TEST(PqOracle, RoundTripThroughDuckDB) {
  TempDir dir;
  for (const auto& [name, table] : std::vector<std::pair<std::string, Table>>{
           {"edges", testing::edge_table()}, {"random", testing::random_table(21, 20000)}}) {
    SCOPED_TRACE(name);
    auto ours = dir / (name + ".parquet");
    auto theirs = dir / (name + ".duck.parquet");
    ASSERT_TRUE(table.write(ours.string()));
    int code = 0;
    std::string out = kvt::testing::run(checker() + " copy '" + ours.string() + "' '" + theirs.string() + "'", {}, &code);
    ASSERT_EQ(code, 0) << out;
    auto back = Table::read(theirs.string());
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->names, table.names);
    for (std::size_t i = 0; i < table.cols.size(); ++i) {
      // Tokens alone can't show a changed width, since 5 is i:5 in I8 and I64 alike.
      EXPECT_EQ(back->cols[i].dtype(), table.cols[i].dtype()) << table.names[i];
      // Tokens treat NaNs as equal, which a plain comparison of doubles would not, and still tell
      // -0.0 from 0.0 by its bits.
      EXPECT_TRUE(tokens(back->cols[i]) == tokens(table.cols[i])) << table.names[i];
    }
  }
}

}  // namespace
}  // namespace kvt::pq
