// Batch lap facts of a cached session: the four timing topics replayed through the builder in
// one merged time order, the session's UTC base (car data, else Heartbeat), and the final
// DriverList and LapSeries states for the derivation.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "numerics/clock.h"
#include "numerics/js.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "tables/laps.h"
#include "tables/telemetry.h"

namespace kvt::laps {

namespace {

// The builder's topics, then LapCount, whose TotalLaps bounds the lap numbers.
constexpr std::array<std::string_view, 5> STREAMS{Builder::TOPICS[0], Builder::TOPICS[1], Builder::TOPICS[2],
                                                  Builder::TOPICS[3], "LapCount"};
// At equal stream time status and the lap count come before the tyre data, and all before
// timing, so a lap completed in the same instant sees them.
constexpr std::array<int, 5> PRIORITY{0, 0, 1, 2, 0};

bool cached(std::string_view path, std::string_view topic, const std::optional<cache::Path>& root) {
  std::error_code ec;
  return std::filesystem::exists(cache::topic_file(path, topic, root), ec);
}

}  // namespace

Result<std::vector<int64_t>> heartbeat_offsets(const std::vector<std::pair<int64_t, json::Value>>& messages) {
  std::vector<int64_t> out;
  for (const auto& [t, m] : messages) {
    const json::Value& utc = js::get(m, "Utc");
    if (!utc.is_str() || utc.as_str().empty()) continue;
    std::string s = utc.as_str();
    while (!s.empty() && s.back() == 'Z') s.pop_back();
    if (size_t dot = s.find('.'); dot != std::string::npos) {
      std::string frac = s.substr(dot + 1, 6);
      frac.resize(6, '0');
      s = s.substr(0, dot) + "." + frac;
    }
    auto us = clock::iso_us(s);
    if (!us) return std::unexpected(us.error());
    int64_t offset = 0;
    if (__builtin_mul_overflow(t, 1000, &offset) || __builtin_sub_overflow(*us, offset, &offset)) continue;
    out.push_back(offset);
  }
  return out;
}

std::optional<int64_t> heartbeat_base(std::vector<int64_t> offsets) {
  if (offsets.empty()) return std::nullopt;
  std::sort(offsets.begin(), offsets.end());
  return offsets[offsets.size() / 2];
}

Result<std::optional<int64_t>> car_clock_base(std::string_view path, const std::optional<cache::Path>& root) {
  if (!cached(path, "CarData", root)) return std::optional<int64_t>();
  auto ms = telemetry::clock_base(path, root);
  if (!ms) return std::unexpected(ms.error());
  return std::optional<int64_t>(*ms);
}

Result<std::optional<int64_t>> utc_base(std::string_view path, const std::optional<cache::Path>& root) {
  auto car = car_clock_base(path, root);
  if (!car) return std::unexpected(car.error());
  if (*car) {
    int64_t us = 0;
    if (__builtin_mul_overflow(**car, 1000, &us)) return std::optional<int64_t>();
    return std::optional<int64_t>(us);
  }
  if (!cached(path, "Heartbeat", root)) return std::optional<int64_t>();
  auto messages = cache::read_messages(path, "Heartbeat", root);
  if (!messages) return std::unexpected(messages.error());
  auto offsets = heartbeat_offsets(*messages);
  if (!offsets) return std::unexpected(offsets.error());
  return heartbeat_base(std::move(*offsets));
}

Result<json::Value> final_state(std::string_view path, std::string_view topic, const std::optional<cache::Path>& root) {
  auto rows = cache::read_topic(path, topic, root);
  if (!rows) return std::unexpected(rows.error());
  json::Value state;
  if (*rows) {
    for (size_t i = 0; i < (*rows)->size(); ++i) {
      auto v = cache::row_message(path, topic, i, (**rows)[i], root);
      if (!v) return std::unexpected(v.error());
      js::merge_into(state, *v);
    }
  }
  if (!py::truthy(state)) return json::Value(json::Object{});
  return state;
}

Result<Laps> build(std::string_view path, const std::optional<cache::Path>& root) {
  if (!cached(path, "TimingData", root))
    return fail("TimingData is not cached for " + std::string(path) + ". Run `kvt-engine pull " + std::string(path) + "`.");

  // One stream per topic, each message keyed by (t, priority); the merge takes the smallest
  // key, ties going to the earlier topic.
  struct Merged {
    int64_t t;
    int priority;
    size_t topic;
    json::Value message;
  };
  std::vector<std::vector<Merged>> streams(STREAMS.size());
  for (size_t i = 0; i < STREAMS.size(); ++i) {
    auto m = cache::read_messages(path, STREAMS[i], root);
    if (!m) return std::unexpected(m.error());
    streams[i].reserve(m->size());
    for (auto& [t, v] : *m) streams[i].push_back({t, PRIORITY[i], i, std::move(v)});
  }
  Builder b;
  for (const Merged& m : py::heap_merge(streams, [](const Merged& m) { return std::pair(m.t, m.priority); })) {
    if (m.topic < Builder::TOPICS.size()) b.feed(m.t, Builder::TOPICS[m.topic], m.message);
    else b.lap_count(m.message);
  }
  b.close();

  auto base = utc_base(path, root);
  if (!base) return std::unexpected(base.error());
  auto drivers = final_state(path, "DriverList", root);
  if (!drivers) return std::unexpected(drivers.error());
  auto series = final_state(path, "LapSeries", root);
  if (!series) return std::unexpected(series.error());
  return b.frame(*base, *drivers, *series);
}

Result<Laps> write(std::string_view path, const std::optional<cache::Path>& root) {
  auto laps = build(path, root);
  if (!laps) return laps;
  cache::Path dir = cache::out_dir(path, root);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("creating " + dir.string() + ": " + ec.message());
  auto w = to_table(*laps).write((dir / "laps.parquet").string());
  if (!w) return std::unexpected(w.error());
  return laps;
}

}  // namespace kvt::laps
