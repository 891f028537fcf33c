// The synthetic race as a program, for the front end's runs of the real engine: writes the race of
// one seed as a cached session under the root and prints what was simulated as one JSON line on
// stdout (the session path, the lap count, the safety car's laps, and every car's lap).
//
//   kvt-synthetic-race --root DIR [--seed N] [--laps N]
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "testing/synthetic_race.h"
#include "testing/synthetic_session.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "kvt-synthetic-race: " << why << "\n";
  std::exit(2);
}

kvt::json::Value number_or_null(const std::optional<double>& v) { return v ? kvt::json::Value(*v) : kvt::json::Value(); }

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  kvt::testing::RaceSpec spec;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage("missing the value of " + a);
    const std::string v = argv[++i];
    if (a == "--root") {
      root = v;
    } else if (a == "--seed") {
      spec.seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--laps") {
      spec.laps = std::atoi(v.c_str());
    } else {
      usage("unknown option " + a);
    }
  }
  if (root.empty()) usage("--root is required");
  if (spec.laps < 10) usage("--laps must be at least 10");
  const kvt::testing::RaceTruth race = kvt::testing::simulate(spec);
  if (auto w = kvt::testing::write_session(race, root); !w) {
    std::cerr << "kvt-synthetic-race: writing the session under " << root << ": " << w.error().message() << "\n";
    return 1;
  }
  kvt::json::Array neutral;
  kvt::json::Array laps;
  for (const auto& r : race.timeline) {
    if (r.neutral && r.position == 1) neutral.emplace_back(r.lap);
    kvt::json::Object o;
    o.set("driver", r.driver);
    o.set("lap", r.lap);
    o.set("position", r.position);
    o.set("end_s", r.end_s);
    o.set("lap_time_s", r.lap_time_s);
    o.set("gap_leader_s", number_or_null(r.gap_leader_s));
    o.set("interval_s", number_or_null(r.interval_s));
    o.set("pit_in", r.pit_in);
    o.set("pit_out", r.pit_out);
    laps.emplace_back(std::move(o));
  }
  kvt::json::Object out;
  out.set("path", std::string(kvt::testing::SYNTHETIC_RACE));
  out.set("laps", spec.laps);
  out.set("neutral_laps", std::move(neutral));
  out.set("timeline", std::move(laps));
  std::cout << kvt::pyjson::dumps(kvt::json::Value(std::move(out)), kvt::pyjson::COMPACT_UTF8) << "\n";
  return 0;
}
