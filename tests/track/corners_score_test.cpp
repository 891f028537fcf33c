// Per-lap group scores: which laps cover a group, the minimum laps outside qualifying, the
// empty class in qualifying and the driver order.
#include <gtest/gtest.h>

#include "track/corners_signature.h"

namespace kvt::corners {
namespace {

// Driver d, lap l: one reading per corner in keys, each of value v.
void add(std::vector<ScoreIn>& r, const std::string& d, int64_t l, std::initializer_list<int64_t> keys, double v) {
  for (int64_t k : keys) r.push_back({d, l, k, v});
}

TEST(PerLapScore, HalfTheGroupCountsAndMinimumLaps) {
  std::map<int64_t, std::string> group_of{{1, "low"}, {2, "low"}, {3, "low"}, {4, "low"}, {5, "low"},
                                          {6, "high"}, {7, "high"}, {8, "high"}, {9, "high"}};
  std::vector<std::pair<std::string, int64_t>> groups{{"low", 5}, {"medium", 0}, {"high", 4}};
  std::vector<ScoreIn> r;
  add(r, "2", 1, {1, 2, 3}, 1.0);  // 3 of 5: counts
  add(r, "2", 2, {1, 2}, 9.0);     // 2 of 5: does not
  add(r, "2", 3, {6, 7}, 2.0);     // 2 of 4: counts
  for (int64_t l = 1; l <= 5; ++l) add(r, "10", l, {1, 2, 3, 4, 5}, static_cast<double>(l));
  for (int64_t l = 1; l <= 4; ++l) add(r, "10", l, {6, 7, 8, 9}, 1.0);
  auto out = per_lap_score(r, group_of, groups, 5, false, std::nullopt, std::nullopt, {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.begin()->first, "10");  // "10" before "2"
  const rows::Row& ten = out.at("10");
  const rows::Row& two = out.at("2");
  EXPECT_EQ(*two.get("low_laps"), pq::Cell(int64_t{1}));
  EXPECT_EQ(*two.get("high_laps"), pq::Cell(int64_t{1}));
  EXPECT_EQ(*two.get("low_kmh"), pq::Cell());
  EXPECT_EQ(*ten.get("low_laps"), pq::Cell(int64_t{5}));
  EXPECT_EQ(*ten.get("low_kmh"), pq::Cell(3.0));  // median of 1..5
  EXPECT_EQ(*ten.get("high_laps"), pq::Cell(int64_t{4}));
  EXPECT_EQ(*ten.get("high_kmh"), pq::Cell());  // 4 laps under the minimum of 5
  EXPECT_EQ(*ten.get("medium_laps"), pq::Cell(int64_t{0}));
  std::vector<std::string> names;
  for (const auto& [name, cell] : ten.entries()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"low_kmh", "low_se", "low_laps", "medium_kmh", "medium_se", "medium_laps",
                                             "high_kmh", "high_se", "high_laps"}));
}

TEST(PerLapScore, QualifyingEmptyClassAndTeamMateGap) {
  std::map<int64_t, std::string> group_of{{1, "low"}, {2, "low"}};
  std::vector<std::pair<std::string, int64_t>> groups{{"low", 2}, {"medium", 0}};
  std::vector<ScoreIn> r;
  Info info;
  const std::pair<const char*, double> cars[] = {{"1", 0.0}, {"22", 0.4}, {"4", -0.3}};
  for (const auto& [d, level] : cars)
    for (int64_t l = 1; l <= 3; ++l) {
      add(r, d, l, {1, 2}, level + 0.1 * static_cast<double>(l % 2));
      info[{d, l}] = LapInfo{0.1 * static_cast<double>(l), 0.0, 1};
    }
  std::map<std::string, std::string> mates{{"1", "22"}, {"22", "1"}};
  auto out = per_lap_score(r, group_of, groups, 2, true, info, mates, EVO_TERMS);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& [d, row] : out) {
    EXPECT_EQ(*row.get("medium_kmh"), pq::Cell()) << d;
    EXPECT_EQ(*row.get("medium_laps"), pq::Cell(int64_t{0})) << d;
    EXPECT_EQ(row.get("medium_mate_kmh"), nullptr) << d;
    ASSERT_NE(row.get("low_mate_kmh"), nullptr) << d;
  }
  EXPECT_EQ(*out.at("4").get("low_mate_kmh"), pq::Cell());  // no team-mate
  const pq::Cell* gap = out.at("1").get("low_mate_kmh");
  ASSERT_NE(*gap, pq::Cell());
  // Same laps, same hours: the gap is the level difference, -0.4 up to rounding.
  EXPECT_NEAR(std::get<double>(gap->value()), -0.4, 1e-9);
  EXPECT_EQ(*out.at("1").get("low_laps"), pq::Cell(int64_t{3}));
}

TEST(PerLapScore, NoReadingsNoRows) {
  EXPECT_TRUE(per_lap_score({}, {}, {{"low", 3}}, 2, true, std::nullopt, std::nullopt, {}).empty());
}

}  // namespace
}  // namespace kvt::corners
