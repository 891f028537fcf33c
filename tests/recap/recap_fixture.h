// Small hand-made recap inputs: lap facts by a few fields, timing lines by racing number, and a
// session cache written from topic messages, for the recap tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/cache.h"
#include "feed/pq.h"
#include "numerics/json.h"
#include "recap/recap.h"
#include "tables/laps.h"

namespace kvt::recap::testing {

inline json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A lap of car n ending at t_end ms, started lap_time earlier when it has one.
inline laps::Lap lap(std::string n, int64_t number, int64_t t_end, std::optional<double> lap_time = std::nullopt) {
  laps::Lap l;
  l.driver = std::move(n);
  l.lap = number;
  l.t_end = t_end;
  l.lap_time = lap_time;
  if (lap_time) l.t_start = t_end - static_cast<int64_t>(*lap_time * 1000.0);
  return l;
}

// An input named `session` with the drivers' racing numbers (tla = "T" + number).
inline Input input(std::string_view session, const std::vector<std::string>& drivers, laps::Laps laps = {},
                   std::string key = "2030/2030-01-01_Test_Grand_Prix/2030-01-01_Race") {
  Input in;
  in.key = std::move(key);
  for (const std::string& n : drivers) in.drivers.push_back({n, "T" + n, "First", "LAST", "Team", std::nullopt});
  in.laps = std::move(laps);
  // The feed's "Type" beside the name, as real sessions carry it.
  const std::string type = session == "Race" || session == "Sprint" ? "Race"
                           : session.find("Qualifying") != std::string_view::npos || session.find("Shootout") != std::string_view::npos
                               ? "Qualifying"
                               : "Practice";
  in.session_info = obj(R"({"Name":")" + std::string(session) + R"(","Type":")" + type + R"("})");
  in.timing_data = obj("{}");
  in.timing_app = obj("{}");
  in.timing_stats = obj("{}");
  in.pit_stops = obj("{}");
  in.overtakes = obj("{}");
  return in;
}

// Parts whose qualifying and practice summaries are the given facts with an empty object.
inline Parts with_facts(std::vector<std::string> facts) {
  Parts p = default_parts();
  auto summary = [facts](const Ctx&) -> Result<Summary> { return Summary{json::Value(json::Object{}), facts}; };
  p.qualifying = summary;
  p.practice = summary;
  return p;
}

// Writes one cached topic table of (stream ms, message text) rows.
inline void topic(const std::filesystem::path& root, std::string_view key, std::string_view name,
                  const std::vector<std::pair<int64_t, std::string>>& rows) {
  std::filesystem::path file = cache::topic_file(key, name, root);
  std::filesystem::create_directories(file.parent_path());
  std::vector<pq::TopicRow> table;
  for (size_t i = 0; i < rows.size(); ++i) table.push_back({rows[i].first, static_cast<int32_t>(i), rows[i].second});
  auto ok = pq::write_topic(file.string(), table);
  ASSERT_TRUE(ok) << ok.error().message();
}

// Writes the session's "laps.parquet".
inline void laps_table(const std::filesystem::path& root, std::string_view key, const laps::Laps& laps) {
  std::filesystem::path dir = cache::out_dir(key, root);
  std::filesystem::create_directories(dir);
  auto ok = laps::to_table(laps).write((dir / "laps.parquet").string());
  ASSERT_TRUE(ok) << ok.error().message();
}

// The member at a path of keys and indexes ("race", "classification", 0, "n").
inline const json::Value& at(const json::Value& v) { return v; }
template <class K, class... Ks>
const json::Value& at(const json::Value& v, K k, Ks... ks) {
  if constexpr (std::is_integral_v<K>) {
    if (!v.is_arr() || static_cast<size_t>(k) >= v.as_arr().size()) return json::null();
    return at(v.as_arr()[static_cast<size_t>(k)], ks...);
  } else {
    const json::Value* m = v.find(k);
    return at(m ? *m : json::null(), ks...);
  }
}

// The texts of a recap's "facts".
inline std::vector<std::string> facts_of(const json::Value& recap) {
  std::vector<std::string> out;
  for (const json::Value& f : at(recap, "facts").as_arr()) out.push_back(at(f, "text").as_str());
  return out;
}

}  // namespace kvt::recap::testing
