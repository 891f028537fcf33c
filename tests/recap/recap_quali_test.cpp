// The qualifying summary on small hand-made sessions: the part count, field sizes and their
// through-counts, positions, the part reached, cuts and their margins, teammates, the sentences
// and their number forms, the part bests' two shapes and the sprint labels.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "numerics/js.h"
#include "recap/recap.h"
#include "recap_fixture.h"

namespace kvt::recap {
namespace {

using namespace testing;

// One timing line: racing number, team, "Position" and the part bests' texts ("" for none).
struct Line {
  // Racing number, which quali() also uses as the key of the driver's "Lines" entry, and team,
  // whose equal texts make two drivers teammates.
  std::string n, team;
  // Kept as raw JSON and not as an integer, so that a row can hand the reader a text, a float, a
  // list or null and check what position it makes of each.
  json::Value pos;
  // Index k holds the best of part k + 1. The list may be shorter than the number of parts; the
  // parts left over then have no entry at all, which is a different case from an entry with an
  // empty text.
  std::vector<std::string> q;
};

// A qualifying input of the lines (DriverList order as given), the parts (part, stream ms) and
// laps; "BestLapTimes" as a list, or as an object keyed by index in reverse order.
Input quali(std::vector<Line> lines, std::vector<std::pair<int64_t, int64_t>> parts = {{1, 0}, {2, 1000}, {3, 2000}},
            laps::Laps laps = {}, std::string session = "Qualifying", bool keyed = false) {
  // The car list goes in empty because the loop below appends the drivers itself, with the team
  // that each line names.
  Input in = input(session, {}, std::move(laps));
  json::Object ls;
  for (const Line& l : lines) {
    in.drivers.push_back({l.n, "T" + l.n, "First", "LAST", l.team, std::nullopt});
    json::Value bests;
    if (keyed) {
      json::Object o;
      // The index is tested before it is decremented, so the body sees size - 1 down to 0, and an
      // empty list never wraps the unsigned counter. Three bests are stored under "2", "1", "0": a
      // reader that went by the order of the members instead of their keys would swap parts 1 and
      // 3.
      for (size_t k = l.q.size(); k-- > 0;) o.push_back(std::to_string(k), json::Value(json::Object{{"Value", json::Value(l.q[k])}}));
      bests = json::Value(std::move(o));
    } else {
      json::Array a;
      // An empty text still gets its entry. Skipping it would move the later bests down an index,
      // and a part-3 time would be read as a part-2 time.
      for (const std::string& t : l.q) a.emplace_back(json::Object{{"Value", json::Value(t)}});
      bests = json::Value(std::move(a));
    }
    // Members are added in the order of the lines, not by position, so the summary has to do its
    // own sorting; the rows with a missing or odd position depend on that.
    ls.push_back(l.n, json::Value(json::Object{{"Position", l.pos}, {"BestLapTimes", bests}}));
  }
  in.timing_data = json::Value(json::Object{{"Lines", json::Value(std::move(ls))}});
  in.quali_parts = std::move(parts);
  return in;
}

// A field of `count` drivers classified 1 to count, teams of two in order; everyone has a Q1
// time, the first `q2` a Q2 time and the first ten a Q3 time, each a tenth slower per place.
std::vector<Line> field(int count, int q2) {
  std::vector<Line> out;
  for (int i = 1; i <= count; ++i) {
    // Integer division pairs the drivers: 1 and 2 give Team 1, 3 and 4 give Team 2. With an odd
    // count the last driver is alone in his team. In a field of 20 with 15 in Q2, drivers 15 and
    // 16 share Team 8 but reach different parts.
    Line l{std::to_string(i), "Team " + std::to_string((i + 1) / 2), json::Value(i), {}};
    for (int part = 1; part <= 3; ++part) {
      // How many drivers have a time in this part. Only Q1 and Q2 vary with the arguments; part 3
      // is fixed at ten.
      const int reach = part == 1 ? count : part == 2 ? q2 : 10;
      // Each part is a second faster than the one before and each place a tenth slower. Driver 1
      // has 1:19.100, 1:18.100 and 1:17.100; driver 16 has 1:20.600 in Q1 and empty texts after
      // it. Neighbours are therefore exactly 0.1 apart, the limit that the "Missed" rows test.
      l.q.push_back(i <= reach ? fmt::format("1:{:06.3f}", 20.0 - part + 0.1 * i) : "");
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Runs the qualifying part alone on a fresh context, so nothing carries over from one row to the
// next. The result pairs the JSON section with the list of fact sentences.
Summary of(const Input& in) {
  Ctx ctx{in, {}, 0};
  return quali_part(ctx);
}

// Keeps the order of the facts. An empty prefix matches every string, so such a row checks the
// complete list and not one kind of sentence.
std::vector<std::string> with_prefix(const std::vector<std::string>& facts, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& f : facts)
    if (f.starts_with(prefix)) out.push_back(f);
  return out;
}

// Each row builds an input, cuts the section down to the values it is about with `pick`, and
// compares them with the JSON in `want`. A change elsewhere in the section then breaks only the
// rows that look at it.
TEST(RecapQuali, Sections) {
  struct Row {
    const char* name;
    Input in;
    std::function<json::Value(const json::Value&)> pick;
    const char* want;
  } rows[] = {
      {"no parts list: three parts, no part starts", quali(field(20, 15), {}),
       [](const json::Value& q) { return json::Value(json::Array{at(q, "parts"), at(q, "part_starts")}); }, "[3,[]]"},
      {"largest part 2: two parts, one cut", quali(field(20, 15), {{1, 0}, {2, 61000}}),
       [](const json::Value& q) {
         // With two parts the ten who go through part 1 are the only cut, and the part-3 times
         // that field() still supplies must not show up: "fastest" has two entries, 79.1 and 78.1.
         // Part starts come out in seconds, 61000 ms as 61.0.
         return json::Value(json::Array{at(q, "parts"), json::Value(static_cast<int64_t>(at(q, "cuts").as_arr().size())),
                                        at(q, "cuts", 0, "through"), at(q, "fastest"), at(q, "part_starts")});
       },
       "[2,1,10,[79.1,78.1],[[1,0.0],[2,61.0]]]"},
      {"20 drivers: 15 then 10 through", quali(field(20, 15)),
       [](const json::Value& q) { return json::Value(json::Array{at(q, "cuts", 0, "through"), at(q, "cuts", 1, "through")}); }, "[15,10]"},
      {"21 drivers: 16 then 10 through", quali(field(21, 16)),
       [](const json::Value& q) { return json::Value(json::Array{at(q, "cuts", 0, "through"), at(q, "cuts", 1, "through")}); }, "[16,10]"},
      {"22 drivers: 16 then 10 through", quali(field(22, 16)),
       [](const json::Value& q) { return json::Value(json::Array{at(q, "cuts", 0, "through"), at(q, "cuts", 1, "through")}); }, "[16,10]"},
      {"the last cut entry", quali(field(20, 15)), [](const json::Value& q) { return at(q, "cuts", 1); },
       R"({"part":2,"through":10,"last_in":"10","last_in_time":79.0,"first_out":"11","first_out_time":79.1,"margin":0.1})"},
      {"a missing position is 99 and goes out in part 1", quali([] {
         // Driver 4 keeps his times in all three parts, yet is expected to have reached only part
         // 1: the place in the order decides that, not the times. He is 0.3 behind driver 1 in
         // each part.
         auto f = field(20, 15);
         f[3].pos = json::Value();  // driver 4, now last
         return f;
       }()),
       [](const json::Value& q) { return at(q, "results", 19); },
       R"({"n":"4","pos":99,"q":[79.4,78.4,77.4],"reached":1,"out":1,"gap":0.3})"},
      {"positions as text, float and list", quali({{"1", "A", json::Value("2"), {"1:20.000"}}, {"2", "B", json::Value(1.9), {"1:21.000"}},
                                                   {"3", "C", json::Value(json::Array{}), {"1:22.000"}}}),
       [](const json::Value& q) {
         json::Array a;
         // The float 1.9 must be cut to 1, not rounded to 2, which puts driver 2 ahead of driver 1
         // with his "2". The empty list gives no number and falls back to 99.
         for (const json::Value& r : at(q, "results").as_arr()) a.push_back(json::Value(json::Array{at(r, "n"), at(r, "pos")}));
         return json::Value(std::move(a));
       },
       R"([["2",1],["1",2],["3",99]])"},
      {"a top-ten driver without a part-3 time reaches part 3, gap null", quali([] {
         auto f = field(20, 15);
         // Index 9 is driver 10 and q[2] his part-3 best. His place still says part 3, so the gap
         // is null and does not fall back to his part-2 time.
         f[9].q[2] = "";
         return f;
       }()),
       [](const json::Value& q) { return at(q, "results", 9); }, R"({"n":"10","pos":10,"q":[80.0,79.0,null],"reached":3,"out":null,"gap":null})"},
      {"a cut with no more timed drivers than go through gives no entry", quali([] {
         auto f = field(20, 15);
         // Indexes 10 to 14 are drivers 11 to 15. Ten timed drivers with ten going through leave
         // no first one out, so only part 1's cut remains.
         for (int i = 10; i < 15; ++i) f[static_cast<size_t>(i)].q[1] = "";  // only the ten have a Q2 time
         return f;
       }()),
       [](const json::Value& q) {
         return json::Value(json::Array{json::Value(static_cast<int64_t>(at(q, "cuts").as_arr().size())), at(q, "cuts", 0, "part")});
       },
       "[1,1]"},
      {"teammates: equal times put the better-classified ahead; three-driver and one-driver teams have none",
       quali({{"1", "Solo", json::Value(1), {"1:20.000"}},
              {"5", "Pair", json::Value(2), {"1:20.500"}},
              {"3", "Trio", json::Value(3), {"1:20.600"}},
              {"2", "Pair", json::Value(4), {"1:20.500"}},
              {"4", "Trio", json::Value(5), {"1:20.700"}},
              {"6", "Trio", json::Value(6), {"1:20.800"}}},
             {{1, 0}}),
       [](const json::Value& q) { return at(q, "teammates"); }, R"([{"team":"Pair","ahead":"5","behind":"2","part":1,"gap":0.0}])"},
      {"teammates compare the smaller part reached, ascending gaps", quali(field(20, 15)),
       [](const json::Value& q) { return json::Value(json::Array{at(q, "teammates", 0), at(q, "teammates", 1)}); },
       R"([{"team":"Team 1","ahead":"1","behind":"2","part":3,"gap":0.1},{"team":"Team 10","ahead":"19","behind":"20","part":1,"gap":0.1}])"},
      {"best sectors, ideal lap, time lost and top speed from laps that count",
       quali({{"1", "A", json::Value(1), {"1:20.000"}}}, {{1, 0}}, [] {
         // The expected figures mix the laps: 26.1 from lap 1, 26.8 from lap 2 and 27.0 from lap 4
         // make an ideal of 79.9, which is 0.3 below the best lap of 80.2.
         laps::Laps ls{lap("1", 1, 100000, 80.5), lap("1", 2, 200000, 80.2), lap("1", 3, 300000), lap("1", 4, 400000, 81.0)};
         ls[0].s1 = 26.1, ls[0].s2 = 27.0, ls[0].s3 = 27.4, ls[0].speed_st = 310;
         ls[1].s1 = 26.3, ls[1].s2 = 26.8, ls[1].s3 = 27.1, ls[1].speed_st = 305;
         // Its 20.0 and 350 would beat the other laps' figures, so counting this lap by mistake
         // would change the sector, the ideal lap and the top speed.
         ls[2].s1 = 20.0, ls[2].speed_st = 350;  // no lap time: left out
         // This lap supplies both the best third sector and the top speed of 312, so dropping
         // in-laps would fail the row.
         ls[3].pit_in = true, ls[3].s3 = 27.0, ls[3].speed_st = 312;  // an in-lap stays in
         return ls;
       }()),
       [](const json::Value& q) { return json::Value(json::Array{at(q, "sectors", 0), at(q, "field_sectors")}); },
       R"([{"n":"1","best":80.2,"s":[26.1,26.8,27.0],"ideal":79.9,"lost":0.3,"top_speed":312},[26.1,26.8,27.0]])"},
      {"an empty session", quali({}, {{1, 0}, {2, 1000}}),
       [](const json::Value& q) { return q; },
       R"({"parts":2,"results":[],"cuts":[],"sectors":[],"field_sectors":[null,null,null],"teammates":[],"fastest":[null,null],"part_starts":[[1,0.0],[2,1.0]]})"},
  };
  for (const Row& r : rows) {
    auto [section, facts] = of(r.in);
    EXPECT_EQ(r.pick(section), obj(r.want)) << r.name << "\n" << text(r.pick(section));
  }
}

TEST(RecapQuali, BestLapTimesAsAListOrAnIndexKeyedObject) {
  // "x" is an entry that is no lap time, and driver 2 has no entries for parts 2 and 3; both cases
  // must read as null without shifting the times that are there.
  std::vector<Line> lines{{"1", "A", json::Value(1), {"1:20.000", "1:19.500", "x"}}, {"2", "B", json::Value(2), {"1:20.100"}}};
  for (bool keyed : {false, true}) {
    auto [q, facts] = of(quali(lines, {{1, 0}, {2, 1}, {3, 2}}, {}, "Qualifying", keyed));
    EXPECT_EQ(at(q, "results", 0, "q"), obj("[80.0,79.5,null]")) << keyed;
    EXPECT_EQ(at(q, "results", 1, "q"), obj("[80.1,null,null]")) << keyed;
  }
}

// Each row compares all facts that start with its prefix, in order. An empty `want` therefore
// asserts that the sentence is absent.
TEST(RecapQuali, Sentences) {
  struct Row {
    const char* name;
    Input in;
    const char* prefix;
    std::vector<std::string> want;
  } rows[] = {
      {"pole with its gap", quali(field(20, 15)), "Pole: ", {"Pole: {1}, 1:17.100, 0.100 s ahead of {2}"}},
      {"59.9996 s rounds up to 1:00.000", quali({{"1", "A", json::Value(1), {"59.9996"}}, {"2", "B", json::Value(2), {"59.9994"}}}, {{1, 0}}),
       "Pole: ", {"Pole: {1}, 1:00.000, -0.001 s ahead of {2}"}},
      {"59.9994 s stays 59.999", quali({{"2", "B", json::Value(1), {"59.9994"}}, {"1", "A", json::Value(2), {"1:00.100"}}}, {{1, 0}}),
       "Pole: ", {"Pole: {2}, 59.999, 0.101 s ahead of {1}"}},
      {"two parts: pole by the part-2 times", quali(field(20, 15), {{1, 0}, {2, 1}}), "Pole: ", {"Pole: {1}, 1:18.100, 0.100 s ahead of {2}"}},
      {"no pole without the second driver's last-part time",
       quali({{"1", "A", json::Value(1), {"1:20.000", "1:19.000"}}, {"2", "B", json::Value(2), {"1:20.100"}}}, {{1, 0}, {2, 1}}), "Pole: ", {}},
      {"a margin of exactly 0.1 gives no sentence", quali(field(20, 15)), "Missed ", {}},
      {"a margin of 0.099 gives one, naming the part missed", quali([] {
         auto f = field(20, 15);
         // One millisecond off the usual tenth is enough to bring the margin under 0.1. The
         // sentence names the part he failed to reach, Q2, not Q1 where he set the time.
         f[15].q[0] = "1:20.599";  // driver 16, 0.099 behind driver 15's 1:20.500
         return f;
       }()),
       "Missed ", {"Missed Q2: {16}, by 0.099 s, behind {15}"}},
      {"sprint sessions label their parts SQ", quali([] {
         auto f = field(20, 15);
         // Only the second cut gets close; the first stays at 0.1, so no "Missed SQ2" may appear
         // in this complete list of facts.
         f[10].q[1] = "1:19.099";  // driver 11, 0.099 behind driver 10's 1:19.000
         return f;
       }(), {{1, 0}, {2, 1}, {3, 2}}, {}, "Sprint Shootout"),
       "", {"Pole: {1}, 1:17.100, 0.100 s ahead of {2}", "Missed SQ3: {11}, by 0.099 s, behind {10}", "Closest teammates: {1}, 0.100 s, ahead of {2}",
            "Track evolution: \u22122.000 s, fastest lap SQ1 to SQ3"}},
      {"track evolution with the minus sign", quali(field(20, 15)), "Track evolution: ", {"Track evolution: \u22122.000 s, fastest lap Q1 to Q3"}},
      {"no track evolution when the last part is not faster", quali({{"1", "A", json::Value(1), {"1:20.000", "1:20.000"}}}, {{1, 0}, {2, 1}}),
       "Track evolution: ", {}},
      {"one teammate entry above 0.3: both sentences name it",
       quali({{"1", "A", json::Value(1), {"1:20.000"}}, {"2", "A", json::Value(2), {"1:20.400"}}}, {{1, 0}}), "", {
           "Pole: {1}, 1:20.000, 0.400 s ahead of {2}", "Closest teammates: {1}, 0.400 s, ahead of {2}",
           "Largest teammate gap: {1}, 0.400 s, ahead of {2}"}},
  };
  for (const Row& r : rows) {
    auto [section, facts] = of(r.in);
    EXPECT_EQ(with_prefix(facts, r.prefix), r.want) << r.name;
  }
}

// Sector holders and speed traps need laps: driver 1 on pole, 2 with the better ideal lap.
TEST(RecapQuali, SectorSentences) {
  // Builds one lap per driver, with `a` and `va` for driver 1 and `b` and `vb` for driver 2. The
  // lap times stay at 80.0 and 80.3 whatever the sectors add up to, so a row can set an ideal lap
  // below pole: 26.1 + 26.9 + 26.9 = 79.9 against 80.0.
  auto laps_of = [](std::array<double, 3> a, std::array<double, 3> b, int64_t va, int64_t vb) {
    laps::Laps ls{lap("1", 1, 100000, 80.0), lap("2", 1, 100000, 80.3)};
    ls[0].s1 = a[0], ls[0].s2 = a[1], ls[0].s3 = a[2], ls[0].speed_st = va;
    ls[1].s1 = b[0], ls[1].s2 = b[1], ls[1].s3 = b[2], ls[1].speed_st = vb;
    return ls;
  };
  // Different teams keep teammate sentences out of the results, and the single part used below
  // leaves no cut and no track evolution to report.
  const std::vector<Line> lines{{"1", "A", json::Value(1), {"1:20.000"}}, {"2", "B", json::Value(2), {"1:20.300"}}};
  struct Row {
    const char* name;
    laps::Laps laps;
    std::vector<std::string> want;
  } rows[] = {
      {"one driver holds all three sectors; equal speeds name the later driver", laps_of({26.0, 27.0, 27.0}, {26.1, 27.1, 27.1}, 320, 320),
       {"Fastest in S1, S2, S3: {1}", "Speed trap: {2}, 320 km/h"}},
      {"a shared first sector names nobody", laps_of({26.0, 27.0, 27.0}, {26.0, 27.1, 27.1}, 330, 320),
       {"Speed trap: {1}, 330 km/h"}},
      {"an ideal lap below pole", laps_of({26.2, 27.0, 27.0}, {26.1, 26.9, 26.9}, 330, 320),
       {"Ideal lap faster than pole: {2}, 1:19.900", "Fastest in S1, S2, S3: {2}", "Speed trap: {1}, 330 km/h"}},
      {"sectors split between drivers (an equal third sector goes to the better-classified)",
       laps_of({26.0, 27.1, 27.0}, {26.1, 26.8, 27.0}, 330, 320), {"Ideal lap faster than pole: {2}, 1:19.900", "Speed trap: {1}, 330 km/h"}},
  };
  for (const Row& r : rows) {
    auto [section, facts] = of(quali(lines, {{1, 0}}, r.laps));
    std::vector<std::string> got;
    // The pole sentence comes from the part bests, which are the same in each row, so it is
    // dropped and `want` lists only what the laps produce.
    for (const std::string& f : facts)
      if (!f.starts_with("Pole: ")) got.push_back(f);
    EXPECT_EQ(got, r.want) << r.name;
  }
}

// Checks cut() directly: it gives the last driver through and the first one out. In the first row
// the timed drivers sort to c, d, a, and with two through the pair is d and a. Without a driver on
// both sides of the line there is no pair.
TEST(RecapQuali, Cut) {
  struct Row {
    const char* name;
    std::vector<CutRow> rows;
    int64_t through;
    std::optional<std::pair<std::string, std::string>> want;
  } rows[] = {
      {"untimed rows dropped, sorted by time", {{"a", 3.0}, {"b", std::nullopt}, {"c", 1.0}, {"d", 2.0}}, 2, std::pair{"d", "a"}},
      {"equal times keep the rows' order", {{"a", 1.0}, {"b", 1.0}, {"c", 1.0}}, 1, std::pair{"a", "b"}},
      {"as many through as timed", {{"a", 1.0}, {"b", 2.0}, {"c", std::nullopt}}, 2, std::nullopt},
      {"nobody through", {{"a", 1.0}, {"b", 2.0}}, 0, std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = cut(r.rows, r.through);
    // Has to be an ASSERT: the block below dereferences `want` when `got` has a value, which is
    // valid only if both are set or both are empty.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.name;
    if (got) {
      EXPECT_EQ(std::pair(got->first.n, got->second.n), *r.want) << r.name;
    }
  }
}

}  // namespace
}  // namespace kvt::recap
