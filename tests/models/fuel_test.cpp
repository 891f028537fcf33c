// Fuel calibration: the worked values, the defaults and the session rules.
#include "models/fuel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "numerics/json.h"

namespace kvt::fuel {
namespace {

TEST(Fuel, WorkedValues) {
  struct Row {
    const char* name;
    double lap_time_s;
    int64_t race_laps;
    Calibration want;
  };
  // For 95 s and 57 laps: 70 / 57 = 1.228 kg a lap, 0.035 x 95 / 90 = 0.03694 s per kg, and their
  // product is 0.0454 s a lap. The spread is 0.1166 of that, 0.0053. The fields are compared
  // exactly, so their rounding is part of the result.
  const Row rows[] = {
      {"95 s over 57 laps", 95.0, 57, {0.0454, 0.0053, 1.228, 0.03694, 95.0, 57, "prior"}},
      {"90 s over 70 laps", 90.0, 70, {0.035, 0.0041, 1.0, 0.035, 90.0, 70, "prior"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(calibrate(r.lap_time_s, r.race_laps), r.want);
  }
}

// A sprint burns the race fuel per kilometre (70 kg over 305 km) over its own distance: 17 laps
// of Baku's 6.003 km carry 1.378 kg a lap, where the whole 70 kg over 17 laps would be 4.118 kg.
TEST(Fuel, SprintDistance) {
  struct Row {
    const char* name;
    std::optional<double> distance_km;
    Calibration want;
  };
  // For the first row, 17 x 6.003 = 102.051 km burn 23.42 kg, or 1.378 kg a lap, and times 0.03694
  // that is 0.0509 s a lap. Without a distance the effect is about three times as large.
  const Row rows[] = {
      {"17 laps of 6.003 km", 17 * 6.003, {0.0509, 0.0059, 1.378, 0.03694, 95.0, 17, "prior"}},
      {"the default sprint distance", SPRINT_KM, {0.0499, 0.0058, 1.35, 0.03694, 95.0, 17, "prior"}},
      {"no distance: the whole race fuel", std::nullopt, {0.1521, 0.0177, 4.118, 0.03694, 95.0, 17, "prior"}},
      {"a zero distance is none", 0.0, {0.1521, 0.0177, 4.118, 0.03694, 95.0, 17, "prior"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(calibrate(95.0, 17, r.distance_km), r.want);
  }
  // The missing inputs still give the default, distance or not.
  EXPECT_EQ(calibrate(std::nullopt, 17, 100.0).source, "default");
  EXPECT_EQ(calibrate(95.0, 0, 100.0).source, "default");
}

TEST(Fuel, Defaults) {
  struct Row {
    const char* name;
    std::optional<double> lap_time_s;
    std::optional<int64_t> race_laps;
  };
  // Zero is as unusable as a missing value here, so each row gets the default effect. The inputs
  // are still passed through as given: 0 and 0.0 are not turned into none.
  const Row rows[] = {
      {"nothing known", std::nullopt, std::nullopt},
      {"race laps 0 keeps the lap time and the 0", 95.0, 0},
      {"lap time 0.0 is kept", 0.0, 57},
      {"no race length", 95.0, std::nullopt},
      {"no lap time", std::nullopt, 57},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(calibrate(r.lap_time_s, r.race_laps),
              (Calibration{0.03, 0.01, std::nullopt, std::nullopt, r.lap_time_s, r.race_laps, "default"}));
  }
}

// The two literals are the doubles of the constants table: 0.35 / 10 and the combined relative
// spread of the two uniform ranges, whose shortened form lands one unit in the last place lower.
TEST(Fuel, ConstantsFollowFromTheUniformRanges) {
  const auto [k_lo, k_hi] = SENSITIVITY_PER_10KG;
  const auto [f_lo, f_hi] = RACE_FUEL_KG;
  // These are exact comparisons of doubles, so the order of the operations matters as much as the
  // formula.
  EXPECT_EQ(S_PER_KG_REF, 0.35 / 10.0);
  EXPECT_EQ(S_PER_KG_REF, (k_lo + k_hi) / 2.0 / 10.0);
  // A uniform range has a standard deviation of its width over the square root of 12; dividing by
  // the midpoint makes it relative. The two relative spreads then combine as the root of the sum
  // of their squares.
  const double rk = ((k_hi - k_lo) / std::sqrt(12.0)) / ((k_lo + k_hi) / 2.0);
  const double rf = ((f_hi - f_lo) / std::sqrt(12.0)) / ((f_lo + f_hi) / 2.0);
  EXPECT_EQ(std::sqrt(rk * rk + rf * rf), REL_SD);
  EXPECT_EQ(REL_SD, 0.1166423687039609);
  // Here the width is the literal 0.1 instead of k_hi - k_lo, a subtraction that carries its own
  // rounding error. That alone moves the result by one bit.
  const double shortened = (0.1 / std::sqrt(12.0)) / 0.35;
  // Neighbouring positive doubles have consecutive bit patterns, so adding 1 to the integer steps
  // to the next double up.
  EXPECT_EQ(std::bit_cast<uint64_t>(std::sqrt(shortened * shortened + rf * rf)) + 1, std::bit_cast<uint64_t>(REL_SD));
  EXPECT_EQ(DEFAULT_SD, DEFAULT_S_PER_LAP / 3.0);
}

laps::Lap lap(int64_t n, double t, bool clean) {
  laps::Lap l;
  l.driver = "1";
  l.lap = n;
  l.lap_time = t;
  l.clean = clean;
  return l;
}

TEST(Fuel, ForSession) {
  const auto race = json::parse(R"({"Type":"Race"})").value();
  const auto quali = json::parse(R"({"Type":"Qualifying"})").value();
  const auto no_type = json::parse(R"({})").value();
  const auto not_text = json::parse(R"({"Type":1})").value();
  // Clean times 94, 96 and a NaN that never counts; the unclean 120 s lap does not either.
  const laps::Laps laps{lap(1, 120.0, false), lap(2, 94.0, true), lap(3, 96.0, true), lap(57, NAN, true)};
  struct Row {
    const char* name;
    const json::Value* info;
    laps::Laps laps;
    std::optional<int64_t> total;
    Calibration want;
  };
  // What is not a race, or has no laps, keeps neither lap time nor race length, even when a total
  // of 57 is given. A race without clean laps does keep the 57, as the last row shows.
  const Calibration def{0.03, 0.01, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "default"};
  // Without a usable total, the 57 comes from the highest lap number. That is the lap with the NaN
  // time, so a lap can set the race length while its time is ignored.
  const Row rows[] = {
      {"race with a scheduled distance", &race, laps, 57, calibrate(95.0, 57)},
      {"total laps 0: the highest lap", &race, laps, 0, calibrate(95.0, 57)},
      {"no total laps: the highest lap", &race, laps, std::nullopt, calibrate(95.0, 57)},
      {"qualifying", &quali, laps, 57, def},
      {"no type", &no_type, laps, 57, def},
      {"type not a text", &not_text, laps, 57, def},
      {"no laps", &race, {}, 57, def},
      {"no clean laps keeps the race laps", &race, {lap(1, 120.0, false)}, 57,
       {0.03, 0.01, std::nullopt, std::nullopt, std::nullopt, 57, "default"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(for_session(r.laps, *r.info, r.total), r.want);
  }
  // The rows above compare with calibrate() itself, so this literal ties them to a fixed value.
  EXPECT_EQ(calibrate(95.0, 57).s_per_lap, 0.0454);
}

TEST(Fuel, SprintSessions) {
  struct Row {
    const char* name;
    const char* info;
    std::optional<int64_t> laps;
    // None means that the session is not a sprint, and calibrate() then spreads the whole race
    // fuel over the laps.
    std::optional<double> want;
  };
  // A sprint's distance needs both the lap count and the circuit's lap length; if either is
  // missing, SPRINT_KM stands in. The Grand Prix row uses the same circuit key as the first and
  // gives none, so the circuit alone does not decide.
  const Row rows[] = {
      {"Baku sprint: laps times the catalogue's lap", R"({"Type":"Race","Name":"Sprint","Meeting":{"Circuit":{"Key":144}}})",
       17, 17 * 6.003},
      {"Miami sprint", R"({"Type":"Race","Name":"Sprint","Meeting":{"Circuit":{"Key":151}}})", 18, 18 * 5.412},
      {"a circuit the catalogue lacks", R"({"Type":"Race","Name":"Sprint","Meeting":{"Circuit":{"Key":149}}})", 20, SPRINT_KM},
      {"no circuit", R"({"Type":"Race","Name":"Sprint"})", 20, SPRINT_KM},
      {"no laps", R"({"Type":"Race","Name":"Sprint","Meeting":{"Circuit":{"Key":144}}})", std::nullopt, SPRINT_KM},
      {"a Grand Prix", R"({"Type":"Race","Name":"Race","Meeting":{"Circuit":{"Key":144}}})", 51, std::nullopt},
      {"a race without a name", R"({"Type":"Race"})", 51, std::nullopt},
      {"sprint qualifying", R"({"Type":"Qualifying","Name":"Sprint Qualifying"})", 51, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(distance_km(json::parse(r.info).value(), r.laps), r.want);
  }
  // The session calibration of a sprint takes that distance; a Grand Prix keeps its 70 kg.
  const laps::Laps laps{lap(2, 94.0, true), lap(3, 96.0, true), lap(17, 95.0, true)};
  const auto sprint = json::parse(R"({"Type":"Race","Name":"Sprint","Meeting":{"Circuit":{"Key":144}}})").value();
  const auto gp = json::parse(R"({"Type":"Race","Name":"Race","Meeting":{"Circuit":{"Key":144}}})").value();
  EXPECT_EQ(for_session(laps, sprint, 17), calibrate(95.0, 17, 17 * 6.003));
  EXPECT_EQ(for_session(laps, sprint, 17).kg_per_lap, 1.378);
  // With no total, the highest lap, 17, serves both as the race length and as the factor in the
  // distance.
  EXPECT_EQ(for_session(laps, sprint, std::nullopt), calibrate(95.0, 17, 17 * 6.003)) << "the highest lap";
  EXPECT_EQ(for_session(laps, gp, 51), calibrate(95.0, 51));
  // 70 / 51 = 1.373 kg a lap, close to the sprint's 1.378 at the same circuit, as it should be
  // when both burn fuel at the same rate per kilometre.
  EXPECT_EQ(for_session(laps, gp, 51).kg_per_lap, 1.373);
}

}  // namespace
}  // namespace kvt::fuel
