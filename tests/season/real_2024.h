// The real 2024 season on the fake results server: the real calendar, the real results of
// rounds 2 and 12 and the qualifying of round 10; no sprint rows. Standings are made up from
// round 12's classification (its drivers and teams, points falling by place) and the history
// of round 13's circuit (hungaroring) is made up from real rows relabelled. The feed teams
// come from the real 2024 British GP Practice 1, pulled through the local archive.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "archive/archive_server.h"
#include "archive/results_server.h"
#include "feed/archive.h"
#include "feed/cache_pull.h"
#include "numerics/json.h"

namespace kvt::season::testing {

inline json::Value races_of_table(const kvt::testing::ResultsServer& s, const std::string& table) {
  auto t = s.table(table);
  EXPECT_TRUE(t) << table;
  return t ? *t->find("RaceTable")->find("Races") : json::Value(json::Array{});
}

inline json::Value mrdata(const char* table_key, json::Value table) {
  json::Object o{{"xmlns", ""}, {"series", "f1"}};
  o.set(table_key, std::move(table));
  return json::Value(std::move(o));
}

inline void serve_2024(kvt::testing::ResultsServer& s) {
  json::Array races;
  for (const char* t : {"2024/2/results", "2024/12/results"})
    for (const json::Value& r : races_of_table(s, t).as_arr()) races.push_back(r);
  const json::Value british = races.back();
  s.put("2024/results", mrdata("RaceTable", json::Value(json::Object{{"season", "2024"}, {"Races", json::Value(races)}})));
  s.put("2024/qualifying", mrdata("RaceTable", json::Value(json::Object{{"season", "2024"}, {"Races", races_of_table(s, "2024/10/qualifying")}})));
  s.put("2024/sprint", mrdata("RaceTable", json::Value(json::Object{{"season", "2024"}, {"Races", json::Value(json::Array{})}})));

  json::Array drivers, constructors;
  std::vector<std::string> teams;
  const json::Array& rows = british.find("Results")->as_arr();
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Value& r = rows[i];
    std::string pos = std::to_string(i + 1);
    drivers.push_back(json::Value(json::Object{
        {"position", json::Value(pos)}, {"positionText", json::Value(pos)},
        {"points", json::Value(std::to_string(std::max<int>(0, 250 - 12 * static_cast<int>(i))) + (i == 3 ? ".5" : ""))},
        {"wins", json::Value(i < 2 ? "1" : "0")}, {"Driver", *r.find("Driver")},
        {"Constructors", json::Value(json::Array{*r.find("Constructor")})}}));
    const std::string& id = r.find("Constructor")->find("constructorId")->as_str();
    if (std::find(teams.begin(), teams.end(), id) != teams.end()) continue;
    teams.push_back(id);
    std::string cpos = std::to_string(teams.size());
    constructors.push_back(json::Value(json::Object{{"position", json::Value(cpos)}, {"positionText", json::Value(cpos)},
                                                    {"points", json::Value(std::to_string(400 - 30 * teams.size()))},
                                                    {"wins", "0"}, {"Constructor", *r.find("Constructor")}}));
  }
  auto standings = [](const char* kind, json::Array entries) {
    json::Object list{{"season", "2024"}, {"round", "12"}};
    list.set(kind, json::Value(std::move(entries)));
    return mrdata("StandingsTable", json::Value(json::Object{{"season", "2024"}, {"round", "12"},
                                                             {"StandingsLists", json::Value(json::Array{json::Value(std::move(list))})}}));
  };
  s.put("2024/driverstandings", standings("DriverStandings", std::move(drivers)));
  s.put("2024/constructorstandings", standings("ConstructorStandings", std::move(constructors)));

  // Hungaroring editions made of real rows: 2022 won by round 2's winner, 2023 by round 12's,
  // and a 2024 edition that a 2024 document must not take; fastest laps of both.
  auto edition = [](const json::Value& race, const char* season, json::Value row) {
    json::Value e = race;
    json::Object& o = e.obj_mut();
    o.set("season", season);
    o.set("round", "11");
    o.set("Circuit", json::Value(json::Object{{"circuitId", "hungaroring"}, {"circuitName", "Hungaroring"}}));
    o.set("Results", json::Value(json::Array{std::move(row)}));
    return e;
  };
  const json::Value& jeddah = races.front();
  const json::Value& jeddah_winner = jeddah.find("Results")->as_arr().front();
  json::Array winners{edition(jeddah, "2022", jeddah_winner), edition(british, "2023", rows.front()),
                      edition(british, "2024", rows[1])};
  json::Array fastest;
  for (const json::Value* race : {&jeddah, &british})
    for (const json::Value& r : race->find("Results")->as_arr())
      if (const json::Value* fl = r.find("FastestLap"); fl && fl->find("rank") && fl->find("rank")->as_str() == "1")
        fastest.push_back(edition(*race, race == &jeddah ? "2022" : "2023", r));
  s.put("circuits/hungaroring/results/1",
        mrdata("RaceTable", json::Value(json::Object{{"circuitId", "hungaroring"}, {"position", "1"}, {"Races", json::Value(winners)}})));
  s.put("circuits/hungaroring/fastest/1/results",
        mrdata("RaceTable", json::Value(json::Object{{"circuitId", "hungaroring"}, {"fastest", "1"}, {"Races", json::Value(fastest)}})));
}

// Pulls the real 2024 British GP Practice 1 (DriverList) into `root` through the local archive.
inline void pull_2024_teams(const std::filesystem::path& root) {
  kvt::testing::ArchiveServer server{{.root = std::getenv("KVT_TEST_ARCHIVE")}};
  setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
  archive::Archive archive(std::nullopt, 60);
  cache::PullOptions opts;
  opts.root = root;
  opts.topics = {"DriverList"};
  auto r = cache::pull(archive, "2024/2024-07-07_British_Grand_Prix/2024-07-05_Practice_1/", opts,
                       [](const cache::TopicResult&) {});
  EXPECT_TRUE(r) << r.error().message();
  unsetenv("KVT_FEED_URL");
}

}  // namespace kvt::season::testing
