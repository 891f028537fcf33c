// What the application service needs of the season and backfill work: the season index of the
// archive, whether a session is processed, the cached sessions of a season, one session's
// processing and the season document. The service reaches them only through `Backfill`, so
// tests script them; `standard_backfill` is the one the engine runs. Implementations may be
// called from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed/archive.h"
#include "feed/cache_pull.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "season/backfill.h"

namespace kvt::appsvc {

using Path = std::filesystem::path;

// The backfill's own records, one definition for the service and the command line.
using Todo = backfill::Todo;
using Entry = backfill::Entry;
using Outcome = backfill::Outcome;
using SessionOptions = backfill::Options;
using Telemetry = backfill::Telemetry;
using OnTopic = backfill::OnTopic;

class Backfill {
 public:
  virtual ~Backfill() = default;
  // Success, or "{years before 2026}: metrics are built for the 2026 regulations only".
  [[nodiscard]] virtual Result<void> check_years(const std::vector<int32_t>& years) const = 0;
  // The sessions of each year's archive index whose name is one of `names`, in index order;
  // the first failing year's error and nothing else.
  [[nodiscard]] virtual Result<std::vector<Entry>> index(const archive::Archive& archive,
                                                         const std::vector<int32_t>& years,
                                                         const std::vector<std::string>& names) const = 0;
  // Whether the session is processed already (reads the file system only).
  virtual bool done(std::string_view path, const std::optional<Path>& root, const Telemetry& choice) const = 0;
  // The sessions of those years found in the data root with one of the names, oldest first.
  [[nodiscard]] virtual Result<std::vector<Todo>> cached(const std::vector<int32_t>& years,
                                                         const std::vector<std::string>& names,
                                                         const std::optional<Path>& root) const = 0;
  // Pulls and processes one session, filling `outcome`; `on_topic` gets each topic's result
  // (and one whose status is "metrics" when the analyses start). Archive errors pass unchanged.
  [[nodiscard]] virtual Result<void> session(Outcome& outcome, const SessionOptions& options,
                                             const OnTopic& on_topic) const = 0;
  // The season document of a year; `offline` reads the local caches only.
  [[nodiscard]] virtual Result<json::Value> season(const std::optional<Path>& root, int32_t year,
                                                   bool offline) const = 0;
};

// The backfill module's selection and session step, and the season document of season::season.
std::shared_ptr<const Backfill> standard_backfill();

}  // namespace kvt::appsvc
