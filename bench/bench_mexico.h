// The cached 2025 Mexico City Qualifying that the track, segment, telemetry and corner
// benchmarks read: a data root holding its topic tables, written from the raw streams once
// and kept between runs (so a second run's peak RSS is the measured code's own), with its lap
// facts and telemetry built once, outside any timing.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "feed/cache.h"
#include "feed/decode.h"
#include "feed/pq.h"
#include "numerics/pyjson.h"
#include "tables/laps.h"
#include "tables/telemetry.h"

namespace kvt::bench {

inline constexpr const char* MEXICO_SESSION = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";

// The data root; topics already cached there are kept.
inline const std::filesystem::path& mexico_root() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "kvt_mexico_bench";
    std::filesystem::create_directories(cache::session_dir(MEXICO_SESSION, d));
    for (const char* topic : {"CarData.z", "Position.z", "SessionStatus", "TrackStatus", "TimingAppData", "TimingData",
                              "DriverList", "Heartbeat", "SessionInfo"}) {
      if (std::filesystem::exists(cache::topic_file(MEXICO_SESSION, topic, d))) continue;
      std::ifstream in(std::filesystem::path(KVT_DATA_DIR) / "pitwall-aidanfogarty/static" / MEXICO_SESSION /
                       (std::string(topic) + ".jsonStream"), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto lines = decode::parse_jsonstream(text.str(), topic);
      if (!lines) throw std::runtime_error(lines.error().message());
      std::vector<pq::TopicRow> rows;
      for (size_t i = 0; i < lines->size(); ++i) {
        auto t = cache::offset_ms((*lines)[i].time);
        rows.push_back({t ? *t : 0, static_cast<int32_t>(i), pyjson::dumps((*lines)[i].value, pyjson::COMPACT_ASCII)});
      }
      // Written beside and renamed, so an interrupted setup never leaves a half table.
      const auto file = cache::topic_file(MEXICO_SESSION, topic, d);
      auto ok = pq::write_topic(file.string() + ".part", rows);
      if (!ok) throw std::runtime_error(ok.error().message());
      std::filesystem::rename(file.string() + ".part", file);
    }
    return d;
  }();
  return dir;
}

// The session's lap facts.
inline const laps::Laps& mexico_laps() {
  static const laps::Laps lf = [] {
    auto l = laps::build(MEXICO_SESSION, mexico_root());
    if (!l) throw std::runtime_error(l.error().message());
    return *l;
  }();
  return lf;
}

// The session's telemetry.
inline const telemetry::Tel& mexico_tel() {
  static const telemetry::Tel tel = [] {
    auto built = telemetry::build(MEXICO_SESSION, mexico_root(), mexico_laps());
    if (!built) throw std::runtime_error(built.error().message());
    return std::move(built->first);
  }();
  return tel;
}

}  // namespace kvt::bench
