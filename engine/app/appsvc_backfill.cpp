#include "app/appsvc_backfill.h"

#include <algorithm>

#include "feed/cache.h"
#include "feed/pq.h"

namespace kvt::appsvc {
namespace {

json::Value opt(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(); }

const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_obj() ? v.find(key) : nullptr;
  return m && m->is_str() ? &m->as_str() : nullptr;
}

std::string trimmed(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

class FeedBackfill final : public Backfill {
 public:
  Result<void> check_years(const std::vector<int32_t>& years) const override {
    std::string early;
    for (int32_t y : years)
      if (y < 2026) early += (early.empty() ? "" : ", ") + std::to_string(y);
    if (!early.empty()) return fail(early + ": metrics are built for the 2026 regulations only");
    return {};
  }

  Result<std::vector<Entry>> index(const archive::Archive& archive, const std::vector<int32_t>& years,
                                   const std::vector<std::string>& names) const override {
    std::vector<Entry> out;
    if (names.empty()) return out;
    for (int32_t year : years) {
      auto idx = archive.json(std::to_string(year) + "/Index.json");
      if (!idx) return std::unexpected(idx.error());
      const json::Value* meetings = idx->is_obj() ? idx->find("Meetings") : nullptr;
      if (!meetings || !meetings->is_arr()) continue;
      for (const json::Value& m : meetings->as_arr()) {
        const json::Value* sessions = m.is_obj() ? m.find("Sessions") : nullptr;
        if (!sessions || !sessions->is_arr()) continue;
        const std::string* meeting = text_member(m, "Name");
        for (const json::Value& s : sessions->as_arr()) {
          const std::string* name = text_member(s, "Name");
          const std::string* path = text_member(s, "Path");
          if (!name || !path || path->empty()) continue;
          if (std::find(names.begin(), names.end(), *name) == names.end()) continue;
          const std::string* start = text_member(s, "StartDate");
          out.push_back({start ? *start : "", Todo{*path, meeting ? *meeting : "", *name}});
        }
      }
    }
    return out;
  }

  bool done(std::string_view path, const std::optional<Path>& root, std::string_view practice) const override {
    if (cache::incomplete(path, root)) return false;
    std::error_code ec;
    Path out = cache::out_dir(path, root);
    std::string p = trimmed(path);
    if (p.find("_Practice_") != std::string::npos) {
      bool telemetry = false;
      for (char c : practice)
        telemetry = telemetry || p.ends_with(std::string("_Practice_") + c);
      if (!telemetry) return std::filesystem::exists(out / "laps.parquet", ec);
    }
    Path session = out / "metrics" / "session.parquet";
    if (!std::filesystem::exists(session, ec)) return false;
    auto meta = pq::metadata(session.string());
    if (!meta) return false;
    auto it = meta->find("kvt.schema_version");
    return it != meta->end() && it->second == "2.5";
  }

  Result<std::vector<Todo>> cached(const std::vector<int32_t>& years, const std::vector<std::string>& names,
                                   const std::optional<Path>& root) const override {
    if (auto ok = check_years(years); !ok) return std::unexpected(ok.error());
    Path base = root ? *root : cache::data_root();
    struct Found {
      std::optional<int64_t> start_ms;
      Todo todo;
    };
    std::vector<Found> found;
    for (int32_t year : years) {
      std::error_code ec;
      if (!std::filesystem::is_directory(base / std::to_string(year), ec)) continue;
      auto manifests = cache::cached_sessions(base / std::to_string(year));
      if (!manifests) return std::unexpected(manifests.error().context("listing the " + std::to_string(year) + " sessions"));
      for (const json::Value& m : *manifests) {
        const std::string* path = text_member(m, "path");
        if (!path || !path->starts_with(std::to_string(year) + "/")) continue;
        auto info = cache::read_keyframe(*path, "SessionInfo", root);
        if (!info || !*info) continue;
        const std::string* name = text_member(**info, "Name");
        if (!name || std::find(names.begin(), names.end(), *name) == names.end()) continue;
        const json::Value* meeting = (*info)->find("Meeting");
        const std::string* meeting_name = meeting ? text_member(*meeting, "Name") : nullptr;
        found.push_back({cache::start_ms(**info), Todo{*path, meeting_name ? *meeting_name : "", *name}});
      }
    }
    // Sessions without a readable start go last, in path order.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      if (a.start_ms.has_value() != b.start_ms.has_value()) return a.start_ms.has_value();
      return a.start_ms && *a.start_ms < *b.start_ms;
    });
    std::vector<Todo> out;
    for (auto& f : found) out.push_back(std::move(f.todo));
    return out;
  }

  Result<void> session(Outcome& outcome, const SessionOptions& options, const OnTopic& on_topic) const override {
    if (!options.archive) return fail("no archive client for " + outcome.path);
    cache::PullOptions pull;
    pull.root = options.root;
    pull.force = options.force;
    outcome.stage = "pull";
    auto results = cache::pull(*options.archive, outcome.path, pull, on_topic);
    if (!results) return std::unexpected(results.error());
    for (const auto& r : *results) {
      if (r.status == "ok" || r.status == "cached") ++outcome.topics_fetched;
      else if (r.status == "missing") ++outcome.topics_missing;
      else ++outcome.topics_failed;
    }
    return {};
  }

  Result<json::Value> season(const std::optional<Path>&, int32_t year, bool) const override {
    return fail("the " + std::to_string(year) + " season document isn't built yet");
  }
};

}  // namespace

json::Value Outcome::json() const {
  json::Object o;
  o.push_back("path", path);
  o.push_back("meeting", meeting);
  o.push_back("session", session);
  o.push_back("status", status);
  o.push_back("stage", stage);
  o.push_back("seconds", seconds);
  o.push_back("topics_fetched", topics_fetched);
  o.push_back("topics_missing", topics_missing);
  o.push_back("topics_failed", topics_failed);
  o.push_back("drivers", opt(drivers));
  o.push_back("laps", opt(laps));
  o.push_back("model_laps", opt(model_laps));
  o.push_back("telemetry", telemetry ? json::Value(*telemetry) : json::Value());
  o.push_back("error", error ? json::Value(*error) : json::Value());
  o.push_back("at", at);
  return json::Value(std::move(o));
}

std::shared_ptr<const Backfill> feed_backfill() { return std::make_shared<const FeedBackfill>(); }

}  // namespace kvt::appsvc
