// The telemetry table of a cached session, and its file.
#include "tables/telemetry.h"

#include <filesystem>
#include <system_error>

#include "feed/cache.h"

namespace kvt::telemetry {

namespace {

// Feeds every cached message of a topic to `append`; the first error ends it.
template <class F>
Result<void> feed(std::string_view session_path, const std::optional<std::filesystem::path>& root, const char* topic,
                  F append) {
  auto rows = cache::read_topic(session_path, topic, root);
  if (!rows) return std::unexpected(rows.error());
  if (!*rows) return std::unexpected(Error(std::string(topic) + " is not cached for " + std::string(session_path), Error::Kind::Value));
  for (size_t i = 0; i < (*rows)->size(); ++i) {
    const cache::TopicRow& row = (**rows)[i];
    auto message = cache::row_message(session_path, topic, i, row, root);
    if (!message) return std::unexpected(message.error());
    auto ok = append(row.t, *message);
    if (!ok) return std::unexpected(ok.error());
  }
  return {};
}

}  // namespace

Result<std::pair<Tel, Report>> build(std::string_view session_path, const std::optional<std::filesystem::path>& root,
                                     const laps::Laps& laps) {
  Samples samples;
  auto car = feed(session_path, root, "CarData", [&](int64_t t, const json::Value& m) { return samples.car_data(t, m); });
  if (!car) return std::unexpected(car.error());
  auto pos = feed(session_path, root, "Position", [&](int64_t, const json::Value& m) { return samples.position(m); });
  if (!pos) return std::unexpected(pos.error());
  return samples.frame(laps);
}

Result<std::pair<Tel, Report>> write(std::string_view session_path, const std::optional<std::filesystem::path>& root,
                                     const laps::Laps& laps) {
  auto built = build(session_path, root, laps);
  if (!built) return std::unexpected(built.error());
  const std::filesystem::path dir = cache::out_dir(session_path, root);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("creating " + dir.string() + ": " + ec.message());
  const std::filesystem::path file = dir / "telemetry.parquet";
  auto written = built->first.to_table().write(file.string(), file_metadata(built->second));
  if (!written) return std::unexpected(written.error());
  return built;
}

}  // namespace kvt::telemetry
