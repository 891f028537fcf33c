// The telemetry table of a cached session, and its file.
#include "tables/telemetry.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "feed/cache.h"

namespace kvt::telemetry {

namespace {

// Rows the rest of a topic will give, from the rows the first message that gave any gave: in
// proportion to the texts' lengths, with a tenth to spare (room reserved and never used is never
// touched, so it costs no memory), and never more than a row per 16 bytes of text.
size_t expected_rows(size_t rows, size_t bytes, size_t bytes_rest) {
  if (bytes == 0) return 0;
  double more = static_cast<double>(rows) * static_cast<double>(bytes_rest) / static_cast<double>(bytes) * 1.1;
  return static_cast<size_t>(std::min(more, static_cast<double>(bytes_rest / 16)));
}

// Feeds every cached message of a topic to `append`; the first error ends it. After each message
// until it says it is done, `reserve` gets the message's text bytes and those still to come.
// `quick` takes a message's text straight into the samples where it can; `append` takes the
// message's value where it cannot.
template <class Q, class F, class R>
Result<void> feed(std::string_view session_path, const std::optional<std::filesystem::path>& root, const char* topic,
                  Q quick, F append, R reserve) {
  auto rows = cache::read_topic(session_path, topic, root);
  if (!rows) return std::unexpected(rows.error());
  if (!*rows) return std::unexpected(Error(std::string(topic) + " is not cached for " + std::string(session_path), Error::Kind::Value));
  size_t rest = 0;
  for (const cache::TopicRow& row : **rows) rest += row.data.size();
  bool reserved = false;
  for (size_t i = 0; i < (*rows)->size(); ++i) {
    const cache::TopicRow& row = (**rows)[i];
    std::optional<Result<void>> ok = quick(row.t, row.data);
    if (!ok) {
      auto message = cache::row_message(session_path, topic, i, row, root);
      if (!message) return std::unexpected(message.error());
      ok = append(row.t, *message);
    }
    if (!*ok) return std::unexpected(ok->error());
    rest -= row.data.size();
    if (!reserved) reserved = reserve(row.data.size(), rest);
  }
  return {};
}

}  // namespace

Result<std::pair<Tel, Report>> build(std::string_view session_path, const std::optional<std::filesystem::path>& root,
                                     const laps::Laps& laps) {
  Samples samples;
  auto car = feed(
      session_path, root, "CarData", [&](int64_t t, std::string_view text) { return samples.car_data_text(t, text); },
      [&](int64_t t, const json::Value& m) { return samples.car_data(t, m); },
      [&](size_t bytes, size_t rest) {
        samples.reserve(expected_rows(samples.car_u().size(), bytes, rest), 0);
        return !samples.car_u().empty();
      });
  if (!car) return std::unexpected(car.error());
  auto pos = feed(
      session_path, root, "Position", [&](int64_t, std::string_view text) { return samples.position_text(text); },
      [&](int64_t, const json::Value& m) { return samples.position(m); },
      [&](size_t bytes, size_t rest) {
        samples.reserve(0, expected_rows(samples.pos_u().size(), bytes, rest));
        return !samples.pos_u().empty();
      });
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
