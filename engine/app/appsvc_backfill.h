// What the application service needs of the season and backfill work: the season index of the
// archive, whether a session is processed, the cached sessions of a season, one session's
// processing and the season document. The service reaches them only through `Backfill`, so
// tests script them and the season subsystem plugs in its own; `feed_backfill` is the one
// built on the feed layer alone. Implementations may be called from any thread at once.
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

namespace kvt::appsvc {

using Path = std::filesystem::path;

// One session to process: the archive's session path (normally ending in "/"), the meeting's
// name and the session's name.
struct Todo {
  std::string path;
  std::string meeting;
  std::string session;
  bool operator==(const Todo&) const = default;
};

// A calendar entry: the session's start text as the index writes it, and the session.
using Entry = std::pair<std::string, Todo>;

// One line of the backfill log.
struct Outcome {
  std::string path, meeting, session;
  std::string status = "ok";
  std::string stage;
  double seconds = 0.0;
  int64_t topics_fetched = 0, topics_missing = 0, topics_failed = 0;
  std::optional<int64_t> drivers, laps, model_laps;
  std::optional<bool> telemetry;
  std::optional<std::string> error;
  std::string at;
  // The object with the keys path ... at in that order; absent values are null.
  json::Value json() const;
};

struct SessionOptions {
  std::string practice = "123";  // the practice sessions that get telemetry
  std::optional<Path> root;      // absent: the feed's data root
  double pause_s = 0.0;
  const archive::Archive* archive = nullptr;  // borrowed for the call
  bool force = false;
};

using OnTopic = std::function<void(const cache::TopicResult&)>;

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
  virtual bool done(std::string_view path, const std::optional<Path>& root, std::string_view practice) const = 0;
  // The sessions of those years found in the data root with one of the names, oldest first.
  [[nodiscard]] virtual Result<std::vector<Todo>> cached(const std::vector<int32_t>& years,
                                                         const std::vector<std::string>& names,
                                                         const std::optional<Path>& root) const = 0;
  // Pulls and processes one session, filling `outcome`; `on_topic` gets each topic's result
  // (and one whose topic is "metrics" when the analyses start). Archive errors pass unchanged.
  [[nodiscard]] virtual Result<void> session(Outcome& outcome, const SessionOptions& options,
                                             const OnTopic& on_topic) const = 0;
  // The season document of a year; `offline` reads the local caches only.
  [[nodiscard]] virtual Result<json::Value> season(const std::optional<Path>& root, int32_t year,
                                                   bool offline) const = 0;
};

// The feed layer's share of the work: the index, done, cached and year checks in full; a
// session is pulled into the cache and nothing more; there are no season documents yet.
std::shared_ptr<const Backfill> feed_backfill();

}  // namespace kvt::appsvc
