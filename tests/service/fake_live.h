// A stand-in for the live analysis graph: it builds the lap facts from the feed, ticks when the
// highest completed lap of any car rises, and evaluates to two small tables ("session": the
// highest lap; "driver": each car's completed laps). Also scripted replay sources.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "feed/pq.h"
#include "service/live_graph.h"
#include "tables/laps.h"

namespace kvt::service::testing {

class FakeGraph : public LiveGraph {
 public:
  void set_quiet(bool q) override { quiet_ = q; }
  bool quiet() const override { return quiet_; }
  bool pending() const override { return pending_; }
  void set_pending(bool p) override { pending_ = p; }

  Result<std::optional<GraphTick>> feed(const replay::Delta& d) override {
    state_.apply(d);
    clock_ = d.t;
    fresh_ = builder_.feed(d.t, d.topic, d.data);
    if (!take(fresh_)) return std::optional<GraphTick>();
    if (quiet_) {
      pending_ = true;
      return std::optional<GraphTick>();
    }
    auto t = tick(false);
    if (!t) return std::unexpected(t.error());
    return std::optional<GraphTick>(*t);
  }
  Result<GraphTick> tick(bool) override {
    GraphTick t;
    if (max_lap_ > 0) t.lap = max_lap_;
    t.clock = clock_;
    t.changed = {"laps", "tables"};
    t.elapsed = 0.0125;
    return t;
  }
  Result<GraphTick> provisional() override {
    auto t = tick(true);
    t->provisional = true;
    return t;
  }
  Result<GraphTick> close() override {
    fresh_ = builder_.close();
    take(fresh_);
    auto t = tick(true);
    t->final = true;
    return t;
  }
  Result<LiveTables> tables() override {
    auto session = pq::Table::with_schema({{"max_lap", pq::Dtype::I64}});
    session.push_row({max_lap_});
    auto driver = pq::Table::with_schema({{"driver", pq::Dtype::Str}, {"laps", pq::Dtype::I64}});
    for (const auto& [d, n] : per_driver_) driver.push_row({d, n});
    LiveTables out;
    out.emplace_back("session", std::move(session));
    out.emplace_back("driver", std::move(driver));
    return out;
  }
  const std::vector<laps::Lap>& fresh() const override { return fresh_; }
  const replay::State& state() const override { return state_; }

  int64_t max_lap() const override { return max_lap_; }

 private:
  // Counts the finished laps; true when the highest lap rose.
  bool take(const std::vector<laps::Lap>& laps) {
    bool rose = false;
    for (const auto& l : laps) {
      ++per_driver_[l.driver];
      if (l.lap > max_lap_) max_lap_ = l.lap, rose = true;
    }
    return rose;
  }
  replay::State state_;
  laps::Builder builder_;
  std::vector<laps::Lap> fresh_;
  std::map<std::string, int64_t> per_driver_;
  int64_t max_lap_ = 0;
  int64_t clock_ = 0;
  bool quiet_ = false;
  bool pending_ = false;
};

inline MakeGraph fake_graph() {
  return [](const std::string&, const std::optional<std::filesystem::path>&) -> Result<std::unique_ptr<LiveGraph>> {
    return std::make_unique<FakeGraph>();
  };
}

// A source of the given items; `before_each` runs before each item is handed out.
class ScriptedSource : public replay::Source {
 public:
  ScriptedSource(std::deque<replay::Item> items, std::function<void()> before_each = {})
      : items_(std::move(items)), before_(std::move(before_each)) {}
  std::optional<replay::Item> next() override {
    if (before_) before_();
    if (items_.empty()) return std::nullopt;
    auto i = std::move(items_.front());
    items_.pop_front();
    return i;
  }

 private:
  std::deque<replay::Item> items_;
  std::function<void()> before_;
};

}  // namespace kvt::service::testing
