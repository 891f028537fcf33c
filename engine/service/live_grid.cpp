// The adapter between a run's LiveGraph calls and grid::live::Live: the names differ (the run's
// "quiet" is the graph's defer), the tick reports are copied field by field, and the "tables"
// node is evaluated here, so that a panic inside it is a run error rather than the process's end.
#include "service/live_grid.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "graph/live.h"
#include "graph/node.h"
#include "graph/tables.h"

namespace kvt::service {
namespace {

GraphTick report(const grid::live::Tick& t) {
  GraphTick g;
  g.lap = t.lap;
  g.clock = t.clock_ms;
  g.changed = t.changed;
  g.errors = t.errors;
  g.elapsed = t.elapsed_s;
  g.final = t.final;
  g.provisional = t.provisional;
  return g;
}

Result<GraphTick> reported(Result<grid::live::Tick> t) {
  if (!t) return std::unexpected(t.error());
  return report(*t);
}

// Owns the Live by value, so the graph lives exactly as long as the run loop's pointer to this
// adapter. The setters and getters work directly on its fields, with no copy kept here that could
// drift from the graph.
class GridGraph final : public LiveGraph {
 public:
  explicit GridGraph(grid::live::Live live) : live_(std::move(live)) {}

  void set_quiet(bool quiet) override { live_.defer = quiet; }
  bool quiet() const override { return live_.defer; }
  bool pending() const override { return live_.pending; }
  void set_pending(bool pending) override { live_.pending = pending; }

  Result<std::optional<GraphTick>> feed(const replay::Delta& delta) override {
    auto t = live_.feed(delta);
    if (!t) return std::unexpected(t.error());
    // The result has two layers. An error ends the run, while an empty optional is a success that
    // only says this delta caused no tick, so the caller has nothing to report for it.
    if (!*t) return std::optional<GraphTick>();
    return std::optional<GraphTick>(report(**t));
  }
  Result<GraphTick> tick(bool force) override { return reported(live_.tick(force)); }
  Result<GraphTick> close() override { return reported(live_.close()); }
  Result<GraphTick> provisional() override { return reported(live_.provisional()); }
  int64_t max_lap() const override { return live_.max_lap; }

  Result<LiveTables> tables() override {
    const grid::engine::NodeDef* def = live_.registry().get("tables");
    if (!def) return fail("the registry has no node \"tables\"");
    // The node's context needs a folder: the graph's work directory when it has one, otherwise the
    // session path it was made with.
    const std::string folder = live_.work() ? live_.work()->string() : live_.path;
    // The context carries the graph's current values, so the node is evaluated on what the deltas
    // fed so far have produced.
    const grid::engine::Ctx ctx = grid::engine::Ctx(folder, std::nullopt, false, {}).with_values(live_.values);
    LiveTables out;
    // A failure reaches the caller in one form whichever way it arises: the body's own error
    // result is passed on as it is, and a thrown one becomes an error whose text starts with
    // "panic: ".
    try {
      auto v = def->body(ctx);
      if (!v) return std::unexpected(v.error());
      // Any other value counts as no tables.
      if (auto tables = v->as<grid::tables::Tables>())
        for (const auto& [level, table] : tables->entries()) out.emplace_back(level, table);
    } catch (const grid::Panic& p) {
      return fail(std::string("panic: ") + p.what());
    } catch (const std::exception& e) {
      return fail(std::string("panic: ") + e.what());
    } catch (...) {
      // Something thrown that is neither a Panic nor a std::exception has no text to read, so a
      // fixed one stands in.
      return fail("panic: panic");
    }
    return out;
  }

  const std::vector<laps::Lap>& fresh() const override { return live_.completed; }
  const replay::State& state() const override { return live_.inputs.state; }

 private:
  grid::live::Live live_;
};

}  // namespace

MakeGraph grid_graph(const grid::engine::Registry* registry) {
  // The lambda keeps the bare registry pointer, so a registry passed in must outlive the maker and
  // every run made with it.
  return [registry](const std::string& path,
                    const std::optional<std::filesystem::path>& root) -> Result<std::unique_ptr<LiveGraph>> {
    // A panic while the graph is being built comes back as an error like a failed make, so
    // run_live handles both with the same check.
    try {
      auto live = grid::live::Live::make(path, std::nullopt, {}, std::nullopt, root, registry);
      if (!live) return std::unexpected(live.error());
      return std::unique_ptr<LiveGraph>(std::make_unique<GridGraph>(std::move(*live)));
    } catch (const grid::Panic& p) {
      return fail(std::string("panic: ") + p.what());
    }
  };
}

}  // namespace kvt::service
