// Lap sets and qualifying facts of the corner signature: towing and clear-air thresholds,
// qualifying parts read from a cached TimingData table, lap parts, hours, tyres and team-mates.
#include <gtest/gtest.h>

#include <filesystem>

#include "feed/cache.h"
#include "feed/pq.h"
#include "testing/testing.h"
#include "track/corners_laps.h"

namespace kvt::corners {
namespace {

// The cached table is written under this key and session_parts looks it up by the same key, so
// both sides must keep using it.
constexpr std::string_view SESSION = "2025/2025-10-26_Test/2025-10-25_Qualifying/";

// Sets only the driver and lap number. Other fields keep their defaults, so a test must set each
// field its case depends on, such as lap_time or clean.
laps::Lap lap(std::string driver, int64_t n) {
  laps::Lap l;
  l.driver = std::move(driver);
  l.lap = n;
  return l;
}

// Pins the bound as strict: a gap of exactly 2.0 s is not towed, and a missing gap never counts as
// one.
TEST(CornerLapSets, TowedBelowTwoSecondsOnly) {
  struct Row {
    const char* name;
    std::optional<double> ahead;
    bool towed;
  };
  const Row rows[] = {{"exactly 2.0", 2.0, false}, {"1.99", 1.99, true}, {"absent", std::nullopt, false}};
  std::vector<SMeas> ss;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SMeas s;
    s.driver = "1";
    // Row i becomes lap i + 1, so the 1.99 row is lap 2, the one lap expected in the results
    // below.
    s.lap = static_cast<int64_t>(i) + 1;
    s.straight = 7;
    s.ahead_s = rows[i].ahead;
    ss.push_back(s);
  }
  auto t = towed(ss);
  ASSERT_TRUE(t);
  auto set = towed_laps(ss);
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(set->contains({"1", static_cast<int64_t>(i) + 1}), rows[i].towed) << rows[i].name;
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0], std::make_tuple(std::string("1"), int64_t{2}, int64_t{7}));
  // Absent measurements give an absent result, which callers can tell apart from a set with no
  // towed laps.
  EXPECT_FALSE(towed(std::nullopt));
  EXPECT_FALSE(towed_laps(std::nullopt));
}

TEST(CornerLapSets, QualifyingCornerPassThresholds) {
  // Every lap is clean and timed, so only the gaps and the stale flag can decide which passes are
  // kept.
  laps::Laps ls;
  for (int64_t n = 1; n <= 6; ++n) {
    laps::Lap l = lap("4", n);
    l.clean = true;
    l.lap_time = 80.0;
    ls.push_back(l);
  }
  struct Row {
    const char* name;
    std::optional<double> start_ahead, ahead;
    std::optional<bool> stale;
    bool kept;
  };
  // The two gaps have different bounds: start_ahead must be above 2.0, while ahead may equal 2.0.
  // Each row sets one field and leaves the others absent, which shows that an absent value does
  // not drop a pass.
  const Row rows[] = {
      {"start_ahead 2.0 drops", 2.0, std::nullopt, std::nullopt, false},
      {"start_ahead 2.01 keeps", 2.01, std::nullopt, std::nullopt, true},
      {"ahead 2.0 keeps", std::nullopt, 2.0, std::nullopt, true},
      {"ahead 1.99 drops", std::nullopt, 1.99, std::nullopt, false},
      {"stale false keeps", std::nullopt, std::nullopt, false, true},
      {"stale true drops", std::nullopt, std::nullopt, true, false},
  };
  std::vector<CMeas> cs;
  for (size_t i = 0; i < std::size(rows); ++i) {
    CMeas c;
    c.driver = "4";
    c.lap = static_cast<int64_t>(i) + 1;
    c.corner = 3;
    c.start_ahead_s = rows[i].start_ahead;
    c.ahead_s = rows[i].ahead;
    c.stale = rows[i].stale;
    cs.push_back(c);
  }
  auto used = corner_laps(cs, ls, true, std::nullopt);
  for (size_t i = 0; i < std::size(rows); ++i) {
    bool found = false;
    for (const CMeas& c : used) found = found || c.lap == static_cast<int64_t>(i) + 1;
    EXPECT_EQ(found, rows[i].kept) << rows[i].name;
  }
  // A towing source changes nothing.
  std::vector<SMeas> tow(1);
  // Lap 2 is the kept "start_ahead 2.01" row, and a 0.5 s gap is below the towing bound. Equal
  // results therefore show that the towing source is ignored here rather than merely having
  // nothing to remove.
  tow[0].driver = "4";
  tow[0].lap = 2;
  tow[0].ahead_s = 0.5;
  EXPECT_EQ(corner_laps(cs, ls, true, tow), used);
}

struct Cached {
  testing::TempDir root;
  // Writes the messages as the session's TimingData table, stamped 1000, 2000, 3000 and so on. The
  // expected change times in the tests are these stamps, so the third message gives 3000.
  Cached(const std::vector<std::string>& messages) {
    std::vector<pq::TopicRow> rows;
    for (size_t i = 0; i < messages.size(); ++i)
      rows.push_back({static_cast<int64_t>(1000 * (i + 1)), static_cast<int32_t>(i), messages[i]});
    auto file = cache::topic_file(SESSION, "TimingData", root.path());
    std::filesystem::create_directories(file.parent_path());
    EXPECT_TRUE(pq::write_topic(file.string(), rows));
  }
};

TEST(SessionParts, ChangesOfPartFromTimingData) {
  struct Row {
    const char* name;
    std::vector<std::string> messages;
    Parts want;
  };
  // In the first row the messages at 1000, 3000 and 6000 are recorded. The repeat at 2000 adds
  // nothing, the 0 at 4000 is skipped, and the 2 at 5000 is still a repeat because the 0 did not
  // reset the current part. The other rows show that the key must be at the top level and hold a
  // positive integer within int64, with true read as 1.
  const Row rows[] = {
      {"1 1 2 0 2 3",
       {R"({"SessionPart":1})", R"({"SessionPart":1})", R"({"SessionPart":2})", R"({"SessionPart":0})",
        R"({"SessionPart":2})", R"({"SessionPart":3})"},
       {{1000, 1}, {3000, 2}, {6000, 3}}},
      {"nested only", {R"({"Lines":{"1":{"SessionPart":2}}})"}, {}},
      {"2.0 skipped", {R"({"SessionPart":2.0})"}, {}},
      {"true is part 1", {R"({"SessionPart":true})", R"({"SessionPart":false})"}, {{1000, 1}}},
      {"not json, text, null, negative",
       {R"({"SessionPart":)", R"({"SessionPart":"2"})", R"({"SessionPart":null})", R"({"SessionPart":-1})",
        R"(["SessionPart"])"},
       {}},
      {"beyond i64", {R"({"SessionPart":9223372036854775808})", R"({"SessionPart":9223372036854775807})"},
       {{2000, 9223372036854775807}}},
      {"unquoted name ignored", {R"({"Part":2, "x":"SessionPart"})", R"({"SessionPart" : 2})"}, {{2000, 2}}},
  };
  for (const Row& r : rows) {
    Cached c(r.messages);
    auto got = session_parts(SESSION, c.root.path());
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

// A missing table is a valid state, unlike an unreadable one: the parts are empty and parts_of
// then returns an absent value, which reach must accept.
TEST(SessionParts, NoCachedTimingDataIsEmpty) {
  testing::TempDir root;
  auto got = session_parts(SESSION, root.path());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  laps::Laps ls{lap("1", 1)};
  auto lp = parts_of(ls, *got);
  EXPECT_FALSE(lp);
  EXPECT_TRUE(reach(ls, lp).empty());
  // This lap has no lap_time, and lap_info leaves such laps out whether or not parts are known.
  EXPECT_FALSE(lap_info(ls, lp).contains({"1", 1}));
}

TEST(SessionParts, UnreadableTableIsAnError) {
  testing::TempDir root;
  auto file = cache::topic_file(SESSION, "TimingData", root.path());
  std::filesystem::create_directories(file.parent_path());
  testing::write_file(file, "not a parquet file");
  EXPECT_FALSE(session_parts(SESSION, root.path()));
}

TEST(LapParts, PartsByStartTime) {
  Parts parts{{1000, 1}, {5000, 2}, {9000, 3}};
  laps::Laps ls;
  struct Row {
    const char* name;
    std::optional<int64_t> t_start;
    std::optional<int64_t> part;
  };
  // A change applies from its own instant, so 5000 is part 2 and 4999 still part 1. A lap before
  // the first change takes the first part, and one without a start time gets none.
  const Row rows[] = {{"before the first change", 10, 1}, {"no start", std::nullopt, std::nullopt},
                      {"exactly at a change", 5000, 2},   {"just before", 4999, 1},
                      {"after the last", 20000, 3}};
  for (const Row& r : rows) {
    laps::Lap l = lap("16", static_cast<int64_t>(ls.size()) + 1);
    l.t_start = r.t_start;
    ls.push_back(l);
  }
  auto lp = parts_of(ls, parts);
  ASSERT_TRUE(lp);
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ((*lp)[i], rows[i].part) << rows[i].name;
  // Driver 16's laps carry parts 1, none, 2, 1 and 3, so reach gives 3. Driver 81 starts at 6000,
  // between the changes at 5000 and 9000, and gives 2.
  laps::Laps two = ls;
  two.push_back(lap("81", 1));
  two.back().t_start = 6000;
  auto lp2 = parts_of(two, parts);
  auto r = reach(two, lp2);
  EXPECT_EQ(r, (std::map<std::string, int64_t>{{"16", 3}, {"81", 2}}));
}

TEST(LapInfo, HoursTyresAndParts) {
  laps::Laps ls;
  auto add = [&](std::string d, int64_t n, std::optional<int64_t> utc_end, std::optional<int64_t> age) {
    laps::Lap l = lap(std::move(d), n);
    l.lap_time = 90.0;
    l.utc_end = utc_end;
    l.tyre_age = age;
    ls.push_back(l);
  };
  // The start is utc_end less the lap time: 3,690,000 - 90,000 = 3,600,000 ms. The next lap starts
  // at 5,400,000 ms, and hours count from the earliest start, giving 0.0 and 0.5.
  add("1", 1, 3'600'000 + 90'000, 2);   // starts at exactly 1 h since the epoch
  add("1", 2, 3'600'000 + 1'890'000, 3);  // half an hour later
  add("2", 1, std::nullopt, std::nullopt);
  laps::Lap no_time = lap("3", 1);
  ls.push_back(no_time);
  // The parts line up with the laps by index. The fourth lap has a part but no lap_time, so three
  // entries remain.
  auto info = lap_info(ls, LapParts{1, 2, std::nullopt, 3});
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info.at({"1", 1}), (LapInfo{0.0, 0.0, 1}));
  EXPECT_EQ(info.at({"1", 2}).used, 1.0);
  EXPECT_EQ(info.at({"1", 2}).hours, 0.5);
  // This lap has a number but still gets no hours: while other laps have utc_end, the lap number
  // does not stand in for a single missing time.
  EXPECT_EQ(info.at({"2", 1}), (LapInfo{std::nullopt, std::nullopt, std::nullopt}));

  // Without utc_end the stream start counts; without either, the lap number.
  laps::Laps st{lap("5", 4), lap("5", 5)};
  for (auto& l : st) l.lap_time = 80.0;
  // With lap numbers as the clock, the lowest is the origin: 5 - 4 = 1.0.
  EXPECT_EQ(lap_info(st, std::nullopt).at({"5", 5}).hours, 1.0);
  st[0].t_start = 7'200'000;
  st[1].t_start = 3'600'000;
  auto hs = lap_info(st, std::nullopt);
  // The reciprocal is multiplied: 7.2e6 * (1 / 3.6e6) - 3.6e6 * (1 / 3.6e6) in CPython.
  EXPECT_EQ(hs.at({"5", 4}).hours, 0.9999999999999999);
  EXPECT_EQ(hs.at({"5", 5}).hours, 0.0);
}

TEST(Mates, TwoDriverTeamsByLastTeam) {
  laps::Laps ls;
  auto add = [&](std::string d, std::optional<std::string> team) {
    laps::Lap l = lap(std::move(d), 1);
    l.team = std::move(team);
    ls.push_back(l);
  };
  add("1", "Red");
  add("22", "Red");
  // Counting this row would give Red three drivers and leave driver 6 without a mate. Row order
  // matters because the later Blue row must win.
  add("30", "Red");  // moves to Blue below
  add("4", "Orange");
  add("81", "Orange");
  add("14", "Green");
  add("18", "Green");
  add("5", "Green");  // a three-driver team
  add("30", "Blue");
  add("6", "Blue");
  add("7", std::nullopt);
  auto m = mates_of(ls);
  // Pairs are listed in both directions. Green's three drivers and driver 7, who has no team, get
  // no entry.
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"1", "22"}, {"22", "1"}, {"4", "81"}, {"81", "4"}, {"30", "6"}, {"6", "30"}}));
}

TEST(CornerLapSets, CleanSet) {
  // Driver 10's lap keeps the default clean value and must be left out, so a lap not marked clean
  // does not count as clean.
  laps::Laps ls{lap("10", 1), lap("2", 3)};
  ls[1].clean = true;
  EXPECT_EQ(clean_set(ls), (LapSet{{"2", 3}}));
}

}  // namespace
}  // namespace kvt::corners
