// Parquet files: the temporary file and rename, write failures, round trips of random tables,
// topic tables, metadata, and the reader's type mapping and refusals on hand-built files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "feed/pq.h"
#include "feed/pq_encoding.h"
#include "feed/pq_fixtures.h"
#include "feed/pq_meta.h"
#include "testing/testing.h"

namespace kvt::pq {
namespace {

namespace fs = std::filesystem;
using kvt::testing::TempDir;
using pq::testing::tokens;

// Compares names, then each column's type and cells. The two size checks are ASSERTs because the
// loop indexes both tables by the same i; a failed one leaves only this helper, so the calling
// test runs on.
void expect_same(const Table& a, const Table& b) {
  ASSERT_EQ(a.names, b.names);
  ASSERT_EQ(a.cols.size(), b.cols.size());
  for (std::size_t i = 0; i < a.cols.size(); ++i) {
    EXPECT_EQ(a.cols[i].dtype(), b.cols[i].dtype()) << a.names[i];
    // EXPECT_TRUE around the comparison, not EXPECT_EQ, keeps a mismatch from printing two whole
    // columns; the column's name is enough to find it.
    EXPECT_TRUE(tokens(a.cols[i]) == tokens(b.cols[i])) << a.names[i];
  }
}

TEST(PqFile, WritesBesideTheTargetThenRenames) {
  TempDir dir;
  fs::create_directory(dir / "out");
  auto target = dir / "out" / "laps.parquet";
  // The leftover carries the plain "<target>.tmp" name, so a writer that used that fixed name
  // would overwrite it or rename it away, and the read below would show it.
  kvt::testing::write_file(dir / "out" / "laps.parquet.tmp", "left over from a crash");
  auto ok = testing::edge_table().write(target.string());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(fs::exists(target));
  // Each writer has its own temporary name: another writer's leftover is not touched.
  EXPECT_EQ(kvt::testing::read_file(dir / "out" / "laps.parquet.tmp"), "left over from a crash");
  // An extension other than .parquet, and then none at all: the name is taken as given, with
  // nothing added or replaced.
  ASSERT_TRUE(testing::edge_table().write((dir / "out" / "x.bin").string()));
  ASSERT_TRUE(testing::edge_table().write((dir / "out" / "plain").string()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename().string());
  // A directory is walked in no particular order, so the names are sorted before they are
  // compared. The full list also proves that none of the three writes left its own temporary file
  // behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"laps.parquet", "laps.parquet.tmp", "plain", "x.bin"}));
  auto back = Table::read(target.string());
  ASSERT_TRUE(back);
  expect_same(*back, testing::edge_table());
}

// Two failures at different stages: the temporary file cannot be created because its folder is
// missing, and the table itself is refused because its columns differ in length.
TEST(PqFile, WriteFailuresLeaveNothing) {
  TempDir dir;
  auto missing = dir / "missing" / "laps.parquet";
  auto r = testing::edge_table().write(missing.string());
  ASSERT_FALSE(r);
  // The writer's own temporary name: the target, its process id, a counter, ".tmp".
  EXPECT_TRUE(r.error().message().starts_with("create " + missing.string() + "." + std::to_string(::getpid()) + "."))
      << r.error().message();
  EXPECT_NE(r.error().message().find(".tmp: "), std::string::npos) << r.error().message();
  // The writer must not create the parent folder to make the write succeed.
  EXPECT_FALSE(fs::exists(dir / "missing"));

  Table uneven = Table::with_schema({{"a", Dtype::I64}, {"b", Dtype::I64}});
  // Pushing to one column directly makes a table that is one row long in a and empty in b.
  uneven.cols[0].push(1);
  auto target = dir / "uneven.parquet";
  r = uneven.write(target.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "column b has 0 rows, column a has 1");
  // The refusal must leave neither the target nor a temporary file, so the whole folder has to be
  // empty.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The sizes run from an empty table to 200000 rows, each with its own seed and null setting. The
// seed is fixed and traced, so a failing table can be built again exactly.
TEST(PqFile, RandomTablesRoundTrip) {
  TempDir dir;
  struct Row {
    std::uint64_t seed;
    std::size_t rows;
    int null_every;
  };
  const Row rows[] = {{1, 0, 3}, {2, 1, 1000}, {3, 7, 2}, {4, 1000, 1}, {5, 5000, 1000000}, {6, 200000, 5}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seed);
    Table t = testing::random_table(r.seed, r.rows, r.null_every);
    // Each turn uses the same path, so from the second table on the write also replaces an
    // existing file, and a stale one would show as a wrong height or wrong cells.
    auto path = (dir / "t.parquet").string();
    auto ok = t.write(path);
    ASSERT_TRUE(ok) << ok.error().message();
    auto back = Table::read(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->height(), r.rows);
    expect_same(*back, t);
  }
}

TEST(PqFile, SurplusNamesOrColumnsAreNotWritten) {
  TempDir dir;
  Table t = testing::edge_table();
  // Only the names are cut; cols keeps its full length. Columns from the fourth on then have no
  // name, and the file must hold just the three pairs that are complete.
  t.names.resize(3);
  auto path = (dir / "t.parquet").string();
  ASSERT_TRUE(t.write(path));
  auto back = Table::read(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->names, (std::vector<std::string>{"i8", "i32", "i64"}));
}

TEST(PqFile, MetadataKeepsValuesAndLaterDuplicates) {
  TempDir dir;
  auto path = (dir / "t.parquet").string();
  // The key k is given twice and b has an empty value. The map read back must hold the later k,
  // "2", and must keep b rather than treat an empty value as absent.
  ASSERT_TRUE(testing::edge_table().write(path, {{"k", "1"}, {"b", ""}, {"k", "2"}}));
  auto md = metadata(path);
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, (std::map<std::string, std::string>{{"b", ""}, {"k", "2"}}));
  // This replaces the file above, so an empty map here also shows that no metadata is carried over
  // from the file that was there before.
  ASSERT_TRUE(write_topic(path, {}));
  md = metadata(path);
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->empty());
  auto missing = metadata((dir / "none.parquet").string());
  ASSERT_FALSE(missing);
  // The message is the path and the system's error text, without the leading "open " that
  // Table::read puts before the path for the same failure.
  EXPECT_EQ(missing.error().message(), (dir / "none.parquet").string() + ": No such file or directory");
}

TEST(PqFile, TopicTables) {
  TempDir dir;
  auto path = (dir / "TimingData.parquet").string();
  // The values sit at the edges of their types: a negative t, one of 2^40 that would not fit in 32
  // bits, the largest 32-bit seq, a negative seq, and an empty text that must stay distinct from a
  // missing row.
  std::vector<TopicRow> rows = {{0, 0, "{}"}, {-1, 2147483647, R"({"a":"\u00e9"})"}, {1LL << 40, -1, ""}};
  ASSERT_TRUE(write_topic(path, rows));
  auto t = Table::read(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->names, (std::vector<std::string>{"t", "seq", "data"}));
  EXPECT_EQ(t->cols[1].dtype(), Dtype::I32);
  auto back = read_topic(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rows);

  // No rows is a valid topic table: the file is still written and reads back as an empty list, not
  // as an error.
  ASSERT_TRUE(write_topic(path, {}));
  back = read_topic(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());

  // Nulls become 0 and the empty text; a wider seq is narrowed to its low 32 bits.
  Table nulls = Table::with_schema({{"t", Dtype::I64}, {"seq", Dtype::I64}, {"data", Dtype::Str}});
  nulls.push_row({Cell(), Cell(), Cell()});
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1, the seq expected below.
  nulls.push_row({5, std::int64_t{4294967297}, "x"});
  ASSERT_TRUE(nulls.write(path));
  back = read_topic(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<TopicRow>{{0, 0, ""}, {5, 1, "x"}}));

  // Here seq has its usual type and only data is wrong, so the error can come from no other
  // column.
  Table wrong = Table::with_schema({{"t", Dtype::I64}, {"seq", Dtype::I32}, {"data", Dtype::F64}});
  ASSERT_TRUE(wrong.write(path));
  auto bad = read_topic(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "data is not a string column: Float64");
}

// A hand-built file: each column one uncompressed DATA_PAGE v1 of PLAIN values.
struct RawColumn {
  // Goes into the schema as it is; build() also takes the chunk's physical type and path from it,
  // so its type must be set.
  meta::SchemaElement element;
  std::string values;               // PLAIN bytes of the present values
  // 1 marks a present value and 0 a null, so values holds bytes only for the ones. Ignored for a
  // column that is not OPTIONAL.
  std::vector<std::uint8_t> levels;  // one per row for OPTIONAL columns
  // Only written into the metadata: build() never compresses, so any other codec here labels plain
  // bytes as something they are not.
  std::int32_t codec = meta::UNCOMPRESSED;
  bool index_page_first = false;
  std::int32_t encoding = meta::PLAIN;
  std::optional<std::int32_t> page_values;  // the data page's value count; default: the rows
};

// Lays out a whole file: the magic, one chunk per column in a single row group, the footer, its
// 4-byte length and the magic again. The first page therefore starts at byte 4, the offset that
// the expected messages name. Elements in extra enter the schema without any column chunk, which
// is enough for types that are to be refused.
std::string build(std::vector<RawColumn> cols, std::int64_t rows, std::vector<meta::SchemaElement> extra = {}) {
  std::string file = "PAR1";
  meta::FileMeta fm;
  fm.num_rows = rows;
  meta::SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<std::int32_t>(cols.size() + extra.size());
  fm.schema.push_back(root);
  meta::RowGroup rg;
  rg.num_rows = rows;
  for (auto& c : cols) {
    fm.schema.push_back(c.element);
    std::string body;
    if (c.element.repetition == meta::OPTIONAL) {
      std::string lv;
      enc::rle_levels(lv, c.levels);
      auto n = static_cast<std::uint32_t>(lv.size());
      // A v1 data page puts a 4-byte length before its RLE levels. The bytes are copied from
      // memory, so this and the footer length below rely on a little-endian machine, as Parquet
      // numbers are little-endian.
      body.append(reinterpret_cast<const char*>(&n), 4);
      body += lv;
    }
    body += c.values;
    meta::ColumnMeta m;
    m.type = *c.element.type;
    m.path = {c.element.name};
    m.codec = c.codec;
    m.num_values = rows;
    // Taken before any page is written, so with index_page_first the offset leads to the index
    // page, and a reader starting there has to step over it to reach the values.
    m.data_page_offset = static_cast<std::int64_t>(file.size());
    std::size_t start = file.size();
    if (c.index_page_first) {
      meta::PageHeader ih;
      ih.type = meta::INDEX_PAGE;
      // The size must match the three bytes "abc" below, since it is what tells a reader where the
      // next page header begins.
      ih.uncompressed_size = ih.compressed_size = 3;
      meta::serialize(file, ih);
      file += "abc";
    }
    meta::PageHeader h;
    h.uncompressed_size = h.compressed_size = static_cast<std::int32_t>(body.size());
    // The header's count can be set apart from the chunk's num_values, which stays at rows; that
    // is how a page comes to claim more values than its chunk has left.
    h.num_values = c.page_values.value_or(static_cast<std::int32_t>(rows));
    h.encoding = c.encoding;
    meta::serialize(file, h);
    file += body;
    // Chunk sizes count the page headers as well as the bodies, so they are measured from start
    // and not added up from the bodies.
    m.total_compressed_size = m.total_uncompressed_size = static_cast<std::int64_t>(file.size() - start);
    meta::ColumnChunk cc;
    cc.file_offset = m.data_page_offset;
    cc.meta = m;
    rg.columns.push_back(cc);
  }
  for (auto& e : extra) fm.schema.push_back(e);
  fm.row_groups.push_back(rg);
  std::string footer;
  meta::serialize(footer, fm);
  auto n = static_cast<std::uint32_t>(footer.size());
  file += footer;
  file.append(reinterpret_cast<const char*>(&n), 4);
  file += "PAR1";
  return file;
}

meta::SchemaElement element(std::string name, meta::Phys type, int rep = meta::OPTIONAL) {
  meta::SchemaElement e;
  e.name = std::move(name);
  e.type = type;
  e.repetition = rep;
  return e;
}

template <class T>
std::string plain(std::initializer_list<T> values) {
  std::string s;
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof(T));
  return s;
}

// The legacy 12-byte timestamp: nanoseconds within the day first, then the Julian day, where
// 2440588 is 1970-01-01.
std::string int96(std::int64_t nanos, std::int32_t julian_day) {
  return plain<std::int64_t>({nanos}) + plain<std::int32_t>({julian_day});
}

// Writes the bytes over the same raw.parquet each time and hands back the reader's own result, so
// callers can check either the table or the error.
Result<Table> read_bytes(const TempDir& dir, const std::string& bytes) {
  auto path = (dir / "raw.parquet").string();
  kvt::testing::write_file(path, bytes);
  return Table::read(path);
}

TEST(PqRead, TypesOnlyHandBuiltFilesHave) {
  TempDir dir;
  auto unknown = element("nothing", meta::Phys::Int32);
  unknown.logical.kind = meta::Logical::UNKNOWN;
  auto ts = element("legacy_ts", meta::Phys::Int96, meta::REQUIRED);
  auto req = element("req", meta::Phys::Int64, meta::REQUIRED);
  auto u32 = element("u32", meta::Phys::Int32, meta::REQUIRED);
  u32.logical.kind = meta::Logical::INTEGER;
  u32.logical.bit_width = 32;
  u32.logical.is_signed = false;
  std::vector<RawColumn> cols;
  // Both levels are 0, so no value bytes are needed. A column of UNKNOWN type comes back as a
  // string column of nulls, although its physical type is Int32.
  cols.push_back({unknown, "", {0, 0}});
  // 1970-01-01 00:00:00.001999999, and one nanosecond before the epoch.
  cols.push_back({ts, int96(1999999, 2440588) + int96(86399999999999, 2440587), {}});
  cols.push_back({req, plain<std::int64_t>({7, -7}), {}, meta::UNCOMPRESSED, true});
  cols.push_back({u32, plain<std::int32_t>({-1, 5}), {}});
  auto t = read_bytes(dir, build(cols, 2));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->names, (std::vector<std::string>{"nothing", "legacy_ts", "req", "u32"}));
  // RLE booleans, hand-encoded: a 4-byte length, then one bit-packed group (header 3) of
  // 1, 1, 1, 0, 1 (0x17).
  RawColumn flags{element("flags", meta::Phys::Boolean, meta::REQUIRED), std::string("\x02\0\0\0\x03\x17", 6), {}};
  // The bit-packed group always holds eight values, but the file has five rows, so the last three
  // bits of 0x17 are padding and must not become rows.
  flags.encoding = meta::RLE;
  auto f = read_bytes(dir, build({flags}, 5));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->cols[0], Col(Col::Bool{{true, true, true, false, true}}));
  EXPECT_EQ(t->cols[0], Col(Col::Str{{std::nullopt, std::nullopt}}));
  // Times come back in whole milliseconds, rounded down: 1999999 ns gives 1, and one nanosecond
  // before the epoch gives -1, where cutting toward zero would give 0.
  EXPECT_EQ(t->cols[1], Col(Col::Dt{{1, -1}}));
  EXPECT_EQ(t->cols[2], Col(Col::I64{{7, -7}}));
  // The stored bits of -1 read as unsigned 32-bit are 4294967295, which needs the wider I64 column
  // to stay positive.
  EXPECT_EQ(t->cols[3], Col(Col::I64{{4294967295, 5}}));
}

TEST(PqRead, RefusalsAndDamage) {
  TempDir dir;
  auto s = element("s", meta::Phys::ByteArray, meta::REQUIRED);
  // This mark is the only difference in type between s, which reads as text, and b below, which is
  // refused as BINARY.
  s.converted = meta::UTF8;
  auto binary = element("b", meta::Phys::ByteArray, meta::REQUIRED);
  auto list = element("l", meta::Phys::Int32, meta::REPEATED);
  auto flba = element("f", meta::Phys::FixedLenByteArray, meta::REQUIRED);
  flba.type_length = 16;
  auto date = element("d", meta::Phys::Int32);
  date.converted = meta::DATE;
  meta::SchemaElement group;
  group.name = "g";
  group.num_children = 1;
  // The PLAIN form of one string: its length in 4 bytes, then its bytes.
  auto text = [](std::string_view v) {
    auto n = static_cast<std::uint32_t>(v.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + std::string(v);
  };
  auto i64 = element("x", meta::Phys::Int64, meta::REQUIRED);
  struct Row {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // A valid file, which the last rows damage in one place each: the end magic, or the footer
  // length just before it (ff ff 00 00 is 65535). It is read unchanged after the loop, to show
  // that the refusals come from the damage and not from how build() lays out a file.
  std::string good = build({{s, text("ok"), {}}}, 1);
  // One 8-byte value for two rows: the page header promises 2 values, but its body ends after the
  // first.
  std::string short_values = build({{i64, plain<std::int64_t>({1}), {}}}, 2);
  // A page that holds three values in a column chunk of two rows: read whole, it would make the
  // column longer than the table.
  RawColumn surplus{i64, plain<std::int64_t>({1, 2, 3}), {}};
  surplus.page_values = 3;
  const Row rows[] = {
      {"binary", build({{binary, text("x"), {}}}, 1), "column b: unsupported parquet type BINARY"},
      {"repeated", build({{list, "", {}}}, 0), "column l: unsupported parquet type LIST"},
      {"fixed", build({{flba, "", {}}}, 0), "column f: unsupported parquet type FIXED_LEN_BYTE_ARRAY(16)"},
      {"date", build({{date, "", {0}}}, 1), "column d: unsupported parquet type DATE"},
      {"group", build({}, 0, {group, element("inner", meta::Phys::Int32)}), "column g: unsupported parquet type STRUCT"},
      {"codec", build({{i64, plain<std::int64_t>({1}), {}, meta::LZ4_RAW}}, 1), "unsupported parquet codec LZ4_RAW"},
      {"not zstd", build({{i64, plain<std::int64_t>({1}), {}, meta::ZSTD}}, 1), "page at 4: damaged zstd data"},
      {"not utf-8", build({{s, text("\xff"), {}}}, 1), "text that is not UTF-8"},
      {"short values", short_values, "PLAIN values run past their page"},
      {"more values than the chunk's rows", build({surplus}, 2), "column x: row group 0: page at 4: page holds 3 values where 2 remain"},
      {"a negative value count", [&] {
         RawColumn negative{i64, plain<std::int64_t>({1}), {}};
         // A count below zero has to be refused while still signed; taken as unsigned it would be
         // a huge number of values.
         negative.page_values = -1;
         return build({negative}, 1);
       }(), "page holds -1 values where 1 remain"},
      {"no magic", "PAR1" + good.substr(4, good.size() - 8) + "PARX", "not a parquet file: no PAR1 magic at its end"},
      {"tiny", "PAR1PAR1", "not a parquet file: 8 bytes"},
      {"footer too long", good.substr(0, good.size() - 8) + std::string("\xff\xff\x00\x00", 4) + "PAR1",
       "footer length 65535 beyond a file of"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = read_bytes(dir, r.bytes);
    ASSERT_FALSE(t);
    // Looks for part of the message, since some rows give only its end or its middle and leave out
    // the column and row group before it.
    EXPECT_TRUE(t.error().message().contains(r.text)) << t.error().message();
  }
  auto t = read_bytes(dir, good);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->cols[0], Col(Col::Str{{"ok"}}));
  auto missing = Table::read((dir / "nope.parquet").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope.parquet").string() + ": No such file or directory");
}

// Cuts the file at every length from 0 to one byte short of whole. Each prefix must give an error,
// not a crash or a shorter table; the small table keeps this many reads quick.
TEST(PqRead, EveryTruncationFails) {
  TempDir dir;
  auto path = (dir / "t.parquet").string();
  ASSERT_TRUE(testing::random_table(3, 50, 4).write(path));
  std::string bytes = kvt::testing::read_file(path);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto t = read_bytes(dir, bytes.substr(0, n));
    EXPECT_FALSE(t) << n;
  }
}

TEST(PqEncoding, DeltaByteArrayHandWorked) {
  // "axis", "axle", "babble", "babyhood": prefix lengths 0 2 0 3 and suffix lengths 4 2 6 5, each
  // DELTA_BINARY_PACKED with blocks of 128 in 4 miniblocks: header, min delta -2 (zigzag 3),
  // widths 3 0 0 0, then 32 three-bit values (4 0 5 / 0 6 1, zero padded) in 12 bytes.
  std::string prefixes = std::string("\x80\x01\x04\x04\x00\x03\x03\x00\x00\x00\x44\x01", 12) + std::string(10, '\0');
  std::string suffix_lengths = std::string("\x80\x01\x04\x04\x08\x03\x03\x00\x00\x00\x70\x00", 12) + std::string(10, '\0');
  // The suffixes follow one another with no separators: "axis", "le", "babble", "yhood". Only the
  // decoded lengths tell them apart; "axle", for instance, is the first 2 bytes of "axis" and then
  // "le".
  std::string in = prefixes + suffix_lengths + "axislebabbleyhood";
  std::string arena;
  std::vector<std::string_view> out;
  ASSERT_TRUE(enc::delta_strings(in, 4, arena, out));
  EXPECT_EQ(out, (std::vector<std::string_view>{"axis", "axle", "babble", "babyhood"}));
  std::vector<std::int64_t> v;
  std::size_t used = 0;
  ASSERT_TRUE(enc::delta_binary(prefixes, 4, v, used));
  EXPECT_EQ(v, (std::vector<std::int64_t>{0, 2, 0, 3}));
  // The count of bytes used must include the zero padding of the miniblock, because the next
  // packed block, here the suffix lengths, starts right after it.
  EXPECT_EQ(used, prefixes.size());
  // A prefix longer than the previous value, and a count beyond the expected one, are refused.
  std::string bad = in;
  bad[10] = 0x47;  // first adjusted delta 7: a prefix of 5 bytes after the 4-byte "axis"
  EXPECT_FALSE(enc::delta_strings(bad, 4, arena, out));
  EXPECT_FALSE(enc::delta_binary(prefixes, 3, v, used));
}

TEST(PqEncoding, LevelRunsRoundTrip) {
  // Runs and mixtures around the group size of 8, as the writer cuts them.
  std::vector<std::vector<std::uint8_t>> cases = {{}, {1}, {0, 1, 0}, std::vector<std::uint8_t>(8, 1),
                                                  std::vector<std::uint8_t>(1000, 0)};
  std::vector<std::uint8_t> mixed;
  // The first 20 of every 40 levels are all ones, since a remainder of 13 is always below 13; the
  // other 20 are ones only where the remainder is below 3. Long runs thus alternate with scattered
  // bits.
  for (int i = 0; i < 1000; ++i) mixed.push_back((i * 7919 % 13) < (i % 40 < 20 ? 13 : 3) ? 1 : 0);
  cases.push_back(mixed);
  std::vector<std::uint8_t> blocks;
  // Stretches of 0 to 16 equal levels, so that runs shorter than, equal to and longer than a group
  // of 8 begin at many different offsets within a group.
  for (int i = 0; i < 100; ++i) blocks.insert(blocks.end(), static_cast<std::size_t>(i % 17), static_cast<std::uint8_t>(i % 2));
  cases.push_back(blocks);
  for (const auto& levels : cases) {
    std::string out;
    enc::rle_levels(out, levels);
    // Sized beforehand, as the decoder takes the number of levels to produce from the buffer; the
    // encoded bytes may hold a few more as padding.
    std::vector<std::uint8_t> back(levels.size());
    ASSERT_TRUE(enc::rle_decode(out, 1, back));
    EXPECT_EQ(back, levels);
  }
  std::string all_set;
  enc::rle_levels(all_set, std::vector<std::uint8_t>(300000, 1));
  // The run header is the count doubled, 600000, and a varint carries 7 bits per byte: too large
  // for two bytes (below 16384), it fits in three.
  EXPECT_EQ(all_set.size(), 4u);  // one RLE run: a 3-byte header and the value
}

}  // namespace
}  // namespace kvt::pq
