// The column buffers: validity bits across word boundaries, texts empty or null, the coded text
// form, and equality that ignores what lies behind a null; each through a Parquet round trip
// and the compact encoding where the layout could show through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed/pq.h"
#include "feed/pq_binary.h"
#include "testing/testing.h"

namespace kvt::pq {
namespace {

using kvt::testing::TempDir;

// The table read back from a file written of `t`.
Table round_trip(const Table& t) {
  TempDir dir;
  auto path = (dir / "t.parquet").string();
  auto ok = t.write(path);
  EXPECT_TRUE(ok) << ok.error().message();
  auto back = Table::read(path);
  EXPECT_TRUE(back) << back.error().message();
  return back ? std::move(*back) : Table{};
}

Table one_column(const std::string& name, Col col) {
  Table t;
  t.names = {name};
  t.cols.push_back(std::move(col));
  return t;
}

TEST(PqValues, NullsAtWordBoundaries) {
  // Sizes around one and two 64-bit words, nulls on the bits either side of each boundary.
  struct Case {
    std::size_t size;
    std::vector<std::size_t> nulls;
  } cases[] = {{63, {0, 62}}, {64, {62, 63}}, {65, {63, 64}}, {65, {64}}, {127, {63, 64, 126}},
               {128, {127}},  {129, {63, 64, 127, 128}},      {200, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " rows");
    auto is_null = [&](std::size_t i) { return std::find(c.nulls.begin(), c.nulls.end(), i) != c.nulls.end(); };
    // The same column pushed one at a time and appended from definition levels.
    Col::I64 pushed;
    std::vector<std::uint8_t> levels(c.size);
    for (std::size_t i = 0; i < c.size; ++i) {
      levels[i] = !is_null(i);
      if (is_null(i)) pushed.push_null();
      else pushed.push(static_cast<std::int64_t>(i) * 3);
    }
    Col::I64 appended;
    appended.push(std::int64_t{0});  // the levels start off a word boundary too
    appended.pop_back();
    std::int64_t next = 0;
    appended.append(c.size, levels.data(), [&] {
      while (is_null(static_cast<std::size_t>(next))) ++next;
      return next++ * 3;
    });
    EXPECT_EQ(pushed, appended);
    ASSERT_EQ(pushed.size(), c.size);
    EXPECT_EQ(pushed.null_count(), c.nulls.size());
    for (std::size_t i = 0; i < c.size; ++i) {
      EXPECT_EQ(pushed.is_null(i), is_null(i)) << i;
      EXPECT_EQ(pushed.get(i), is_null(i) ? std::nullopt : std::optional<std::int64_t>(i * 3)) << i;
    }
    Table back = round_trip(one_column("v", pushed));
    ASSERT_EQ(back.cols.size(), 1u);
    EXPECT_EQ(back.cols[0], Col(pushed));
    EXPECT_EQ(back.cols[0].as<Col::I64>().null_count(), c.nulls.size());
  }
}

TEST(PqValues, BooleansAndNarrowIntegersAcrossAWord) {
  Col::Bool flags;
  Col::I8 small;
  for (int i = 0; i < 70; ++i) {
    if (i % 9 == 4) {
      flags.push_null();
      small.push_null();
    } else {
      flags.push(i % 3 == 0);
      small.push(static_cast<std::int8_t>(i - 35));
    }
  }
  Table t;
  t.names = {"flag", "small"};
  t.cols = {Col(flags), Col(small)};
  Table back = round_trip(t);
  EXPECT_EQ(back, t);
  EXPECT_EQ(back.cols[0].get(63), Cell(true));
  EXPECT_EQ(back.cols[1].get(65), Cell(30));
}

TEST(PqValues, EmptyTextIsNotNull) {
  Col::Str texts{"", std::nullopt, "a", "", std::nullopt, "é"};
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_FALSE(texts.is_null(0));
  EXPECT_TRUE(texts.is_null(1));
  EXPECT_EQ(texts.get(0), std::optional<std::string_view>(""));
  EXPECT_EQ(texts.get(1), std::nullopt);
  EXPECT_EQ(texts.view(1), "");  // a null's slot reads empty
  EXPECT_EQ(texts.view(5), "é");
  EXPECT_NE(texts, (Col::Str{std::nullopt, std::nullopt, "a", "", std::nullopt, "é"}));
  EXPECT_NE(texts, (Col::Str{"", "", "a", "", std::nullopt, "é"}));

  Table back = round_trip(one_column("s", texts));
  EXPECT_EQ(back.cols[0], Col(texts));
  auto strs = back.strs("s");
  ASSERT_TRUE(strs);
  EXPECT_EQ(*strs, (std::vector<std::optional<std::string>>{"", std::nullopt, "a", "", std::nullopt, "é"}));

  // The compact encoding tells them apart: a present empty text is its tag and a zero length.
  std::string empty, null;
  encode(empty, Col(Col::Str{""}));
  encode(null, Col(Col::Str{std::nullopt}));
  EXPECT_EQ(empty.size(), null.size() + 8);
}

TEST(PqValues, CodedTextsReadAsPlainOnes) {
  const std::vector<std::optional<std::string>> rows = {"44", "44", "1", std::nullopt, "44", "16", "1", "", "16"};
  auto coded = Col::Str::coded();
  Col::Str plain;
  for (const auto& r : rows) {
    coded.push(r);
    plain.push(r);
  }
  EXPECT_TRUE(coded.is_coded());
  EXPECT_FALSE(plain.is_coded());
  EXPECT_EQ(coded, plain);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(coded.view(i), plain.view(i)) << i;

  // Written as the same bytes, read back (plain) as the same column.
  TempDir dir;
  auto a = (dir / "coded.parquet").string(), b = (dir / "plain.parquet").string();
  ASSERT_TRUE(one_column("driver", coded).write(a));
  ASSERT_TRUE(one_column("driver", plain).write(b));
  EXPECT_EQ(kvt::testing::read_file(a), kvt::testing::read_file(b));
  auto back = Table::read(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cols[0], Col(coded));
  std::string ea, eb;
  encode(ea, Col(coded));
  encode(eb, Col(plain));
  EXPECT_EQ(ea, eb);

  // Past its limit of distinct texts a coded column turns plain and keeps every row.
  auto many = Col::Str::coded();
  Col::Str same;
  for (std::size_t i = 0; i < Col::Str::CODED_MAX + 10; ++i) {
    std::string s = std::to_string(i % (Col::Str::CODED_MAX + 5));
    many.push(s);
    same.push(s);
  }
  EXPECT_FALSE(many.is_coded());
  EXPECT_EQ(many, same);
  EXPECT_EQ(many.view(Col::Str::CODED_MAX + 7), "2");
}

TEST(PqValues, EqualityIgnoresWhatANullHides) {
  // A present element set to null, or dropped and replaced by a null, leaves no trace.
  Col::F64 a{1.5, 2.5, 3.5};
  a.set(1, std::nullopt);
  Col::F64 b{1.5, std::nullopt, 3.5};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.value(1), 0.0);

  Col::I32 c;
  for (int i = 0; i < 65; ++i) c.push(i);
  c.pop_back();
  c.push_null();
  Col::I32 d;
  for (int i = 0; i < 64; ++i) d.push(i);
  d.push_null();
  EXPECT_EQ(c, d);
  EXPECT_EQ(c.validity(), d.validity());

  Col::Str e{"x", "y"};
  e.resize(1);
  e.resize(3);
  EXPECT_EQ(e, (Col::Str{"x", std::nullopt, std::nullopt}));
  EXPECT_NE(e, (Col::Str{"x", "", std::nullopt}));

  // The null slot of a coded column is a code like any other; the bitmap still decides.
  auto coded = Col::Str::coded();
  coded.push("x");
  coded.push_null();
  coded.push("");
  EXPECT_EQ(coded, (Col::Str{"x", std::nullopt, ""}));
  EXPECT_TRUE(coded.is_null(1));
  EXPECT_FALSE(coded.is_null(2));
}

}  // namespace
}  // namespace kvt::pq
