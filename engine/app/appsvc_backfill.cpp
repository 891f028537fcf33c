/*
 * Connects the Backfill interface to the free functions of the backfill module and to
 * season::season. Each override passes its arguments straight on and returns the result unchanged,
 * errors included. The class has no fields, so calls from several threads share no state here, and
 * what they may do at once depends on the functions behind it.
 */
#include "app/appsvc_backfill.h"

#include "season/document.h"

namespace kvt::appsvc {
namespace {

class StandardBackfill final : public Backfill {
 public:
  Result<void> check_years(const std::vector<int32_t>& years) const override { return backfill::check_years(years); }

  Result<std::vector<Entry>> index(const archive::Archive& archive, const std::vector<int32_t>& years,
                                   const std::vector<std::string>& names) const override {
    return backfill::index(archive, years, names);
  }

  bool done(std::string_view path, const std::optional<Path>& root, const Telemetry& choice) const override {
    return backfill::done(path, root, choice);
  }

  Result<std::vector<Todo>> cached(const std::vector<int32_t>& years, const std::vector<std::string>& names,
                                   const std::optional<Path>& root) const override {
    return backfill::cached(years, names, root);
  }

  Result<void> session(Outcome& outcome, const SessionOptions& options, const OnTopic& on_topic) const override {
    return backfill::session(outcome, options, on_topic);
  }

  Result<json::Value> season(const std::optional<Path>& root, int32_t year, bool offline) const override {
    return kvt::season::season(root, year, offline);
  }
};

}  // namespace

// Every call makes a new object, but as it holds no data the instances are interchangeable.
std::shared_ptr<const Backfill> standard_backfill() { return std::make_shared<const StandardBackfill>(); }

}  // namespace kvt::appsvc
