// The time on straights in the node cache: its bytes laid out by hand, a round trip in
// insertion order, damaged inputs refused, and its code text embedded.
#include <gtest/gtest.h>

#include <string>

#include "graph/code.h"
#include "graph/codec.h"
#include "testing/testing.h"
#include "track/straighttime.h"

namespace kvt::straighttime {
namespace {

using grid::codec::decode;
using grid::codec::encode;

std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string text(const std::string& s) { return u64(s.size()) + s; }

TEST(StraightTimeCodec, BytesByHand) {
  Estimate e;
  e.append("2", Columns{{"straight_time_s", 0.5}, {"straight_exit_s", std::nullopt}});
  // Entry count, driver, column count, then each name with its 0/1 tag and f64 bits.
  const std::string want = u64(1) + text("2") + u64(2) + text("straight_time_s") + std::string("\x01", 1) +
                           std::string("\x00\x00\x00\x00\x00\x00\xe0\x3f", 8) + text("straight_exit_s") +
                           std::string("\x00", 1);
  EXPECT_EQ(encode(e), want);
  EXPECT_EQ(encode(Estimate{}), u64(0));
}

TEST(StraightTimeCodec, RoundTripKeepsInsertionOrder) {
  // "2" before "10" and the columns in their own order: a sorted map would reorder both.
  Estimate e;
  for (const char* d : {"2", "10", "1"})
    e.append(d, Columns{{"straight_time_s", -0.125},
                        {"straight_time_se", 0.03},
                        {"straight_time_laps", 3.0},
                        {"straight_accel_s", std::nullopt},
                        {"straight_accel_se", 0.072},
                        {"straight_exit_s", std::nullopt}});
  const std::string bytes = encode(e);
  auto back = decode<grid::codec::StraightTime>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->entries()[0].first, "2");
  EXPECT_EQ(encode(*back), bytes);
}

TEST(StraightTimeCodec, DamagedInputsRefused) {
  Estimate e;
  e.append("44", Columns{{"straight_time_s", 1.5}});
  const std::string good = encode(e);
  const size_t tag_at = 8 + 8 + 2 + 8 + 8 + 15;  // count, driver, column count, column name
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"cut inside the value", good.substr(0, good.size() - 1)},
      {"cut inside a name", good.substr(0, 30)},
      {"optional tag 2", good.substr(0, tag_at) + "\x02" + good.substr(tag_at + 1)},
      {"driver not UTF-8", u64(1) + u64(2) + "\xc3\x28" + u64(0)},
      {"entry count beyond the input", u64(1ull << 60) + good.substr(8)},
  };
  for (const Row& r : rows) EXPECT_FALSE(decode<grid::codec::StraightTime>(r.bytes)) << r.name;
  EXPECT_TRUE(decode<grid::codec::StraightTime>(good + "extra")) << "bytes after the value are ignored";
}

TEST(StraightTimeCodec, CodeTextEmbedded) {
  const grid::code::Text& t = grid::code::text("straighttime");
  EXPECT_EQ(t.files, "track/straighttime.h,track/straighttime.cpp");
  EXPECT_EQ(t.text, testing::read_file(testing::source_dir() / "engine/track/straighttime.h") +
                        testing::read_file(testing::source_dir() / "engine/track/straighttime.cpp"));
}

}  // namespace
}  // namespace kvt::straighttime
