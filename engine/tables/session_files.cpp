// The session's three tables rebuilt in one call, with the summary line.
#include "tables/session_files.h"

#include <chrono>
#include <fmt/format.h>

#include "feed/cache.h"
#include "feed/pq.h"
#include "numerics/quote.h"
#include "tables/events.h"
#include "tables/laps.h"
#include "tables/telemetry.h"

namespace kvt::session_files {

namespace {

// A topic counts as cached when its table's footer can be read.
bool cached(std::string_view session_path, std::string_view topic, const std::optional<cache::Path>& root) {
  return pq::metadata(cache::topic_file(session_path, topic, root).string()).has_value();
}

}  // namespace

std::string elapsed(int64_t ns) {
  struct Unit {
    int64_t ns;
    const char* name;
  };
  static constexpr Unit UNITS[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  Unit unit = UNITS[3];
  for (const Unit& u : UNITS)
    if (ns >= u.ns) {
      unit = u;
      break;
    }
  // Hundredths of the unit, half up, from the exact count; a carry keeps the unit.
  const int64_t hundredths = (ns * 100 + unit.ns / 2) / unit.ns;
  return fmt::format("{}.{:02}{}", hundredths / 100, hundredths % 100, unit.name);
}

Result<std::string> session_files(std::string_view session_path, const std::optional<cache::Path>& root) {
  const auto start = std::chrono::steady_clock::now();
  // The path comes from the command line: it must not lead out of the data root.
  if (cache::escapes_root(session_path)) return fail("not an archive path: " + quote::quoted(session_path));

  // The telemetry intake goes first: it finds the clock base on its way, which the lap facts
  // and the events then take instead of reading the car data again. Its failure is reported
  // where the telemetry's turn comes, after the lap facts, as before.
  const bool telemetry = cached(session_path, "CarData", root) && cached(session_path, "Position", root);
  std::optional<Result<telemetry::Samples>> samples;
  if (telemetry) samples = telemetry::intake(session_path, root);

  auto lf = laps::write(session_path, root);
  if (!lf) return std::unexpected(lf.error());
  std::string summary = fmt::format("{} laps", lf->size());

  if (telemetry) {
    if (!*samples) return std::unexpected(samples->error());
    auto report = telemetry::write(session_path, root, std::move(**samples), *lf);
    samples.reset();
    if (!report) return std::unexpected(report.error());
    summary += fmt::format(", {} samples, feed_ok {}", report->samples, report->feed_ok() ? "true" : "false");
  }

  if (!session_path.contains("_Practice_") && cached(session_path, "RaceControlMessages", root)) {
    auto ev = events::write(session_path, root, *lf);
    if (!ev) return std::unexpected(ev.error());
    summary += fmt::format(", {} events", ev->size());
  }

  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return summary + " in " + elapsed(ns);
}

}  // namespace kvt::session_files
