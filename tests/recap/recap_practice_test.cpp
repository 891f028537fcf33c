// The practice summary on small hand-made sessions: long runs and their statistics, the best long
// run of a driver and the ranking across the field, driver rows and their order, and the
// sentences with the counts that gate them.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "recap/recap.h"
#include "recap_fixture.h"

namespace kvt::recap {
namespace {

using namespace testing;

// Laps of car n in one stint from lap `first`: the times in order, the tyre age rising by one a
// lap from `age` (or fixed when `same_age`).
laps::Laps run(const std::string& n, int64_t stint, int64_t first, const std::vector<double>& times,
               std::optional<std::string> compound = "SOFT", int64_t age = 1, bool same_age = false) {
  laps::Laps out;
  for (size_t i = 0; i < times.size(); ++i) {
    const int64_t number = first + static_cast<int64_t>(i);
    // Lap numbers continue from `first`, so a second stint of the same car must start after the
    // first one's last lap: eight laps from 1, then `first` = 9. The third argument grows with the
    // number and keeps the laps in order.
    laps::Lap l = lap(n, number, number * 100000, times[i]);
    l.stint = stint;
    l.compound = compound;
    // A fixed age gives every lap of the stint the same x value for the slope fit, which is how
    // the null-slope case is made.
    l.tyre_age = same_age ? age : age + static_cast<int64_t>(i);
    out.push_back(std::move(l));
  }
  return out;
}

// Appends the parts in the order given, without sorting or renumbering, so tests can index into
// the result by position.
laps::Laps join(std::initializer_list<laps::Laps> parts) {
  laps::Laps out;
  for (const laps::Laps& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> numbers(int count, int from = 1) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::to_string(from + i));
  return out;
}

// Runs only the practice part on a fresh context, so no state passes from one case to the next.
// Callers unpack the result into the JSON section and the list of sentences.
Summary of(const Input& in) {
  Ctx ctx{in, {}, 0};
  return practice_part(ctx);
}

// The mean is 720.7 / 8 = 90.0875. The rival stint in the smaller-mean case is 0.5 slower on each
// lap, so only the mean separates two runs of equal length.
const std::vector<double> EIGHT_AT_90 = {90.0, 90.1, 90.2, 90.0, 90.1, 90.2, 90.0, 90.1};

TEST(RecapPractice, LongRuns) {
  struct Row {
    const char* name;
    Input in;
    // Cuts the section down to the value the row is about, so other fields can change without
    // breaking it.
    std::function<json::Value(const json::Value&)> pick;
    const char* want;
  } rows[] = {
      {"four laps within 3 % of the median: no long run", input("Practice 1", {"1"}, run("1", 1, 1, {90.0, 90.5, 91.0, 90.2, 120.0})),
       [](const json::Value& p) { return at(p, "runs", 0, "long"); }, "[]"},
      {"five: one long run, its statistics rounded", input("Practice 1", {"1"}, run("1", 1, 1, {90.0, 90.5, 91.0, 90.2, 90.4, 120.0})),
       [](const json::Value& p) { return at(p, "runs", 0, "long"); },
       R"([{"stint":1,"compound":"SOFT","laps":[[1,90.0],[2,90.5],[3,91.0],[4,90.2],[5,90.4]],"mean":90.42,"sd":0.377,"slope":0.05,"n":5}])"},
      {"one tyre age: slope null", input("Practice 1", {"1"}, run("1", 1, 1, {90.0, 90.5, 91.0, 90.2, 90.4}, "SOFT", 3, true)),
       [](const json::Value& p) { return at(p, "runs", 0, "long", 0, "slope"); }, "null"},
      {"pit laps and laps without a (finite) time or a tyre age are no candidates",
       input("Practice 1", {"1"}, [] {
         // Five of the eight laps drop out, each for its own reason, which leaves 90.5, 90.6 and
         // 90.7: too few for the five a long run needs.
         laps::Laps ls = run("1", 1, 1, {90.0, 90.1, 90.2, 90.3, 90.4, 90.5, 90.6, 90.7});
         ls[0].pit_out = true;
         ls[1].pit_in = true;
         ls[2].lap_time = std::nullopt;
         ls[3].tyre_age = std::nullopt;
         // Unlike the empty optional above, this one holds a value, so a check for presence alone
         // would let it through.
         ls[4].lap_time = std::numeric_limits<double>::quiet_NaN();
         return ls;
       }()),
       [](const json::Value& p) { return at(p, "runs", 0, "long"); }, "[]"},
      {"nine laps beat eight whatever the means",
       input("Practice 1", {"1"}, join({run("1", 1, 1, {89.0, 89.0, 89.0, 89.0, 89.0, 89.0, 89.0, 89.0}),
                                        run("1", 2, 9, {91.0, 91.0, 91.0, 91.0, 91.0, 91.0, 91.0, 91.0, 91.0})})),
       [](const json::Value& p) { return json::Value(json::Array{at(p, "long", 0, "stint"), at(p, "long", 0, "n")}); }, "[2,9]"},
      {"of two eight-lap runs the smaller mean", input("Practice 1", {"1"}, join({run("1", 1, 1, EIGHT_AT_90), run("1", 2, 9, {
                                                                                                            90.5, 90.6, 90.7, 90.5, 90.6, 90.7, 90.5, 90.6})})),
       [](const json::Value& p) { return at(p, "long", 0, "stint"); }, "1"},
      {"of two equal ones the later", input("Practice 1", {"1"}, join({run("1", 1, 1, EIGHT_AT_90), run("1", 2, 9, EIGHT_AT_90)})),
       [](const json::Value& p) { return at(p, "long", 0, "stint"); }, "2"},
      {"ranked by mean with the car and the gap", input("Practice 1", {"1", "2"}, join({run("1", 1, 1, {91.0, 91.0, 91.0, 91.0, 91.0}),
                                                                                        run("2", 1, 1, {90.5, 90.5, 90.5, 90.5, 90.5}, "MEDIUM")})),
       [](const json::Value& p) {
         // Car 1 comes first in the input but second here, since 90.5 beats 91.0. The gap is
         // measured to the leader's mean, so the leader has 0.0.
         return json::Value(json::Array{at(p, "long", 0, "n_car"), at(p, "long", 0, "gap"), at(p, "long", 1, "n_car"), at(p, "long", 1, "gap")});
       },
       R"(["2",0.0,"1",0.5])"},
      {"a mean that is not finite ranks last",
       input("Practice 1", {"1", "2"}, join({run("1", 1, 1, std::vector<double>(5, 1.7e308)), run("2", 1, 1, std::vector<double>(5, 91.0))})),
       [](const json::Value& p) { return json::Value(json::Array{at(p, "long", 0, "n_car"), at(p, "long", 1, "n_car")}); }, R"(["2","1"])"},
  };
  for (const Row& r : rows) {
    auto [section, facts] = of(r.in);
    EXPECT_EQ(r.pick(section), obj(r.want)) << r.name << "\n" << text(r.pick(section));
  }
}

TEST(RecapPractice, DriverRows) {
  // Positions 0-1 belong to driver 1, 2-3 to driver 2 and 4-5 to driver 3; the speeds below rely
  // on this order.
  laps::Laps ls = join({run("1", 1, 1, {91.0, 90.0}, std::nullopt, 2), run("2", 1, 1, {89.5, 89.0}, "SOFT"), run("3", 1, 1, {88.0, 88.5})});
  for (laps::Lap& l : ls)
    if (l.driver == "3") l.pit_in = true;  // only in-laps: no best lap
  ls[0].speed_st = 300;
  ls[1].speed_st = 310;
  ls[4].speed_st = 320;  // on an in-lap: still the row's top speed
  auto [p, facts] = of(input("Practice 1", {"1", "2", "3", "4"}, ls));
  // Rows are ordered by best lap, with the driver who has none last. A missing compound is counted
  // under UNKNOWN but stays null as the best lap's compound. Driver 1's tyres start at age 2, so
  // the best time on the second lap has age 3.
  EXPECT_EQ(at(p, "drivers"),
            obj(R"([{"n":"2","laps":2,"by_compound":{"SOFT":2},"best":89.0,"best_lap":2,"best_compound":"SOFT","best_age":2,"gap":0.0,"top_speed":null},)"
                R"({"n":"1","laps":2,"by_compound":{"UNKNOWN":2},"best":90.0,"best_lap":2,"best_compound":null,"best_age":3,"gap":1.0,"top_speed":310},)"
                R"({"n":"3","laps":2,"by_compound":{"SOFT":2},"best":null,"best_lap":null,"best_compound":null,"best_age":null,"gap":null,"top_speed":320}])"));
  // Driver 4 has no laps: no row and no run entry.
  EXPECT_EQ(at(p, "runs").as_arr().size(), 3u);
  // Comparing the whole list also fixes the sentence order and shows that nothing else is said.
  // All three drivers have two laps, and the tie goes to {1} although {2} heads the rows. The
  // total of 6 includes driver 3's in-laps.
  EXPECT_EQ(facts, (std::vector<std::string>{"Fastest lap: {2}, 1:29.000, Soft, 1.000 s ahead of {1}", "Most laps: {1}, 2", "Total laps: 6",
                                             "Speed trap: {3}, 320 km/h"}));
}

// Seven drivers: 1-3 on soft and medium, 4-7 on medium and hard, driver 7 also on a lap without a
// compound; softs used by three give a sentence, hards used by four do not.
laps::Laps compounds(int drivers) {
  laps::Laps out;
  for (int i = 1; i <= drivers; ++i) {
    const std::string n = std::to_string(i);
    // With six drivers, soft and hard have three users each, few enough for a sentence, so only
    // the driver count can suppress it.
    laps::Laps a = run(n, 1, 1, {90.0 + i}, i <= 3 ? "SOFT" : "HARD");
    laps::Laps b = run(n, 2, 2, {91.0 + i}, "MEDIUM");
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
  }
  // The run holds a single lap, taken with [0]. It gives UNKNOWN one user, a count that would earn
  // a sentence if that label were not excluded.
  out.push_back(run(std::to_string(drivers), 3, 3, {95.0}, std::nullopt)[0]);
  return out;
}

// Drivers 1 to count with one five-lap long run each, alternating soft and medium when `mixed`.
laps::Laps long_runs(int count, bool mixed) {
  laps::Laps out;
  for (int i = 1; i <= count; ++i) {
    // Constant times make each mean equal the lap time, and quarter seconds are exact in binary:
    // 90.25, 90.5, 90.75 and so on. When mixed, the odd cars are on soft, so the nearest rival of
    // car 1 on its own compound is car 3, 0.500 behind, not car 2 at 0.250.
    laps::Laps r = run(std::to_string(i), 1, 1, std::vector<double>(5, 90.0 + 0.25 * i), mixed && i % 2 == 0 ? "MEDIUM" : "SOFT");
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& facts, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& f : facts)
    if (f.starts_with(prefix)) out.push_back(f);
  return out;
}

// The tie between 4 and 16 follows text order, where "16" sorts before "4". In the three-each case
// SOFT likewise sorts after MEDIUM.
TEST(RecapPractice, Sentences) {
  struct Row {
    const char* name;
    Input in;
    const char* prefix;
    std::vector<std::string> want;
  } rows[] = {
      {"one best lap: no fastest-lap sentence", input("Practice 1", {"1", "2"}, join({run("1", 1, 1, {90.0}), [] {
                                                                                  auto l = run("2", 1, 1, {89.0});
                                                                                  // The quicker 89.0 is an in-lap and gives no best
                                                                                  // lap, so car 1 has nobody to be ahead of.
                                                                                  l[0].pit_in = true;
                                                                                  return l;
                                                                                }()})),
       "Fastest lap: ", {}},
      {"the fastest lap without a compound", input("Practice 1", {"1", "16"}, join({run("1", 1, 1, {89.123}, std::nullopt), run("16", 1, 1, {89.246})})),
       "Fastest lap: ", {"Fastest lap: {1}, 1:29.123, 0.123 s ahead of {16}"}},
      {"a most-laps tie names 16 before 4", input("Practice 1", {"4", "16"}, join({run("4", 1, 1, {90.0, 91.0}), run("16", 1, 1, {92.0, 93.0})})),
       "Most laps: ", {"Most laps: {16}, 2"}},
      {"six drivers: no drivers-on sentence", input("Practice 1", numbers(6), compounds(6)), "Drivers on ", {}},
      {"seven: a compound used by three, never UNKNOWN", input("Practice 1", numbers(7), compounds(7)), "Drivers on ", {"Drivers on Soft: 3"}},
      {"five ranked long runs on one compound: no fastest-long-run sentence", input("Practice 1", numbers(5), long_runs(5, false)),
       "Fastest long run: ", {}},
      {"six on one compound", input("Practice 1", numbers(6), long_runs(6, false)), "Fastest long run: ",
       {"Fastest long run: {1}, 1:30.250, Soft, 0.250 s/lap ahead of {2}"}},
      {"six on two compounds three each: the later compound", input("Practice 1", numbers(6), long_runs(6, true)), "Fastest long run: ",
       {"Fastest long run: {1}, 1:30.250, Soft, 0.500 s/lap ahead of {3}"}},
      {"equal top speeds: the later row", input("Practice 1", {"1", "2"}, [] {
         // The different lap times settle the row order, car 1 and then car 2, so the speed tie
         // has a definite later row.
         auto ls = join({run("1", 1, 1, {90.0}), run("2", 1, 1, {91.0})});
         ls[0].speed_st = 330;
         ls[1].speed_st = 330;
         return ls;
       }()),
       "Speed trap: ", {"Speed trap: {2}, 330 km/h"}},
      {"no laps: no sentence", input("Practice 1", {"1"}), "", {}},
  };
  for (const Row& r : rows) {
    auto [section, facts] = of(r.in);
    // An empty `want` asserts that no sentence with the prefix exists; sentences with other
    // prefixes are ignored.
    EXPECT_EQ(with_prefix(facts, r.prefix), r.want) << r.name;
  }
}

}  // namespace
}  // namespace kvt::recap
