/*
 * Checks the circuit table that official() hands out and the number that circuit_key() reads from
 * an entry. The table is used as one shared object that keeps its entries in order, and the data
 * file on disk is also searched as plain text for its layout and number spelling. The last test
 * leaves the table alone and gives circuit_key() small entries parsed on the spot.
 */
#include "season/official.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::season {
namespace {

// First in the program, so the threads race for the first parse.
TEST(Official, ConcurrentFirstUseSeesOneObject) {
  std::vector<const json::Object*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of a vector already at full size, so no lock is needed,
  // and the joins come before the slots are read.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &official(); });
  for (auto& t : threads) t.join();
  for (const json::Object* o : seen) {
    EXPECT_EQ(o, seen[0]);
    EXPECT_EQ(o->size(), 23u);
  }
}

TEST(Official, TwentyThreeCircuitsWithTheirKeysInOrder) {
  const json::Object& c = official();
  ASSERT_EQ(c.size(), 23u);
  std::vector<int64_t> keys;
  // An entry without a key adds nothing, so a lost key shows up as a shorter list.
  for (const auto& [id, entry] : c)
    if (auto k = circuit_key(entry)) keys.push_back(*k);
  EXPECT_EQ(keys, (std::vector<int64_t>{10, 49, 46, 151, 23, 22, 15, 19, 2, 7, 4, 55, 39, 153, 144, 12, 61, 9, 65, 14,
                                        152, 150, 70}));
  EXPECT_EQ(c[0].first, "albert_park");
  EXPECT_EQ(c[22].first, "yas_marina");
  EXPECT_EQ(circuit_key(*c.find("madring")), 153);
  EXPECT_EQ(circuit_key(*c.find("miami")), 151);
  const json::Value& mexico = *c.find("rodriguez");
  EXPECT_EQ(mexico.find("length_km")->number(), 4.304);
  EXPECT_EQ(mexico.find("laps")->number(), 71);
  EXPECT_EQ(mexico.find("distance_km")->number(), 305.354);
  EXPECT_EQ(mexico.find("turns")->number(), 17);
}

TEST(Official, FileIsOneSpaceIndentedWithTheTablesNumbers) {
  std::string text = testing::read_file(testing::source_dir() / "engine/data/circuits_official.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n \"circuits\": {\n  \"albert_park\": {\n   \"length_km\": 5.278,"), std::string::npos);
  // The comma is part of the search: 305.270 would parse to the same number as 305.27 but fail
  // here.
  for (const char* written : {"305.27,", "306.63,", "306.72,"}) EXPECT_NE(text.find(written), std::string::npos) << written;
  // "key" comes first in the two entries that have it, "turns_source" last.
  for (const char* id : {"madring", "sepang"}) {
    const json::Object& e = official().find(id)->as_obj();
    EXPECT_EQ(e[0].first, "key") << id;
    EXPECT_EQ(e[e.size() - 1].first, "turns_source") << id;
    EXPECT_FALSE(e.find("mv")) << id;
  }
}

// An integer "key" wins over "mv", so 153 beats the 3 in the address. 12.0 does not count as an
// integer: with an "mv" the result is 3, alone it is none. The number after "circuits/" may carry
// a sign and ends at a slash or with the text; twenty nines overflow int64_t and give none.
TEST(Official, CircuitKeyEdges) {
  struct Case {
    const char* entry;
    std::optional<int64_t> key;
  } cases[] = {
      {R"({"mv":"https://x/api/v1/circuits/151/2026"})", 151},
      {R"({"mv":"https://x/api/v1/circuits/abc/2026"})", std::nullopt},
      {R"({"mv":"https://x/api/v1/151/2026"})", std::nullopt},
      {R"({"mv":"https://x/api/v1/circuits/-5/2026"})", -5},
      {R"({"mv":"https://x/api/v1/circuits/+5/2026"})", 5},
      {R"({"mv":"https://x/api/v1/circuits/7"})", 7},
      {R"({"mv":"https://x/api/v1/circuits//2026"})", std::nullopt},
      {R"({"mv":"https://x/api/v1/circuits/-/2026"})", std::nullopt},
      {R"({"mv":"https://x/api/v1/circuits/99999999999999999999/2026"})", std::nullopt},
      {R"({"key":12.0,"mv":"https://x/api/v1/circuits/3/2026"})", 3},
      {R"({"key":12.0})", std::nullopt},
      {R"({"key":"12"})", std::nullopt},
      {R"({"key":153,"mv":"https://x/api/v1/circuits/3/2026"})", 153},
      {R"({"key":-2})", -2},
      {R"({"mv":3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.entry);
    ASSERT_TRUE(v) << c.entry;
    EXPECT_EQ(circuit_key(*v), c.key) << c.entry;
  }
}

}  // namespace
}  // namespace kvt::season
