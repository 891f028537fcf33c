// The telemetry table of a cached session, and its file.
#include "tables/telemetry.h"

#include <filesystem>
#include <system_error>

#include "feed/cache.h"
#include "tables/telemetry_segments.h"

namespace kvt::telemetry {

// Turns a cached session into its telemetry table and stores that as a Parquet file. One write
// goes through build (intake, then Samples::frame) and hands the table back; the other consumes
// samples the caller already holds and returns only the report. Both create the output directory
// just before writing, and pass failures up in the Result.
Result<std::pair<Tel, Report>> build(std::string_view session_path, const std::optional<std::filesystem::path>& root,
                                     const laps::Laps& laps) {
  auto samples = intake(session_path, root);
  if (!samples) return std::unexpected(samples.error());
  return samples->frame(laps);
}

namespace {

// "telemetry.parquet" of a built table, in the session's output directory.
Result<void> write_file(std::string_view session_path, const std::optional<std::filesystem::path>& root,
                        const std::pair<Tel, Report>& built) {
  const std::filesystem::path dir = cache::out_dir(session_path, root);
  std::error_code ec;
  // An existing directory is no error here; real failures land in ec instead of being thrown.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("creating " + dir.string() + ": " + ec.message());
  const std::filesystem::path file = dir / "telemetry.parquet";
  // Works from a const table, since the caller still returns it afterwards.
  return built.first.to_table().write(file.string(), file_metadata(built.second));
}

}  // namespace

Result<std::pair<Tel, Report>> write(std::string_view session_path, const std::optional<std::filesystem::path>& root,
                                     const laps::Laps& laps) {
  auto built = build(session_path, root, laps);
  if (!built) return std::unexpected(built.error());
  if (auto written = write_file(session_path, root, *built); !written) return std::unexpected(written.error());
  return built;
}

Result<Report> write(std::string_view session_path, const std::optional<std::filesystem::path>& root,
                     Samples&& samples, const laps::Laps& laps) {
  // Must be read before the samples are moved from below; it is none when no car-data message was
  // appended, and then nothing is created on disk.
  std::optional<int64_t> base = samples.base();
  if (!base) return std::unexpected(Error("no CarData yet", Error::Kind::Value));
  auto [tel, report] = segments(std::move(samples), *base, marks(laps));
  { Samples done = std::move(samples); }  // its columns go before the table is built and written
  const std::filesystem::path dir = cache::out_dir(session_path, root);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("creating " + dir.string() + ": " + ec.message());
  const std::filesystem::path file = dir / "telemetry.parquet";
  // The rvalue call uses tel up, so only the report is left to return.
  auto written = std::move(tel).into_table().write(file.string(), file_metadata(report));
  if (!written) return std::unexpected(written.error());
  return report;
}

}  // namespace kvt::telemetry
