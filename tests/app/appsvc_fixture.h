// Test support for the application service: a clock and sleeper the test moves by hand, a
// scripted season and backfill double, a gate that holds a thread until the test opens it, and
// a recorder of every published change.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/appsvc.h"
#include "numerics/pyjson.h"

namespace kvt::appsvc::testing {

inline std::string dump(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

// Time that moves only when the test says so. A sleeper waits until the clock reaches its end.
class FakeTime {
 public:
  explicit FakeTime(double start_s = 1'700'000'000.0) : now_(start_s) {}
  double now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep(uint64_t seconds) {
    std::unique_lock lock(mu_);
    double until = now_ + static_cast<double>(seconds);
    sleeps_.push_back(seconds);
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until; });
    --sleeping_;
  }
  void advance(double seconds) {
    std::lock_guard lock(mu_);
    now_ += seconds;
    cv_.notify_all();
  }
  // Waits (real time, bounded) until `n` threads are asleep.
  bool asleep(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeping_ >= n; });
  }
  std::vector<uint64_t> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  double now_;
  int sleeping_ = 0;
  std::vector<uint64_t> sleeps_;
};

// Holds whoever passes until opened; counts the arrivals.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool reached(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// Every change the App publishes, as (topic, compact JSON).
class Changes {
 public:
  void record(const std::string& topic, const json::Value& v) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(topic, v);
    cv_.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::vector<std::pair<std::string, json::Value>> all() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits (bounded) for a change whose value satisfies `want`; returns it or null.
  json::Value wait(const std::function<bool(const std::string&, const json::Value&)>& want) {
    std::unique_lock lock(mu_);
    json::Value hit;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& [t, v] : seen_)
        if (want(t, v)) return hit = v, true;
      return false;
    });
    return hit;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Value>> seen_;
};

// The season and backfill work, scripted by the test. Unscripted calls do nothing useful.
struct Script final : Backfill {
  mutable std::mutex mu;
  std::map<int32_t, Result<std::vector<Entry>>> indexes;  // by year
  std::set<std::string> processed;                         // paths done() reports
  std::function<Result<void>(Outcome&, const OnTopic&)> run;  // session(); default: ok
  std::function<Result<json::Value>(int32_t, bool)> document;  // season()
  std::vector<Todo> in_root;                                   // cached(), oldest first
  mutable int index_calls = 0;

  Result<void> check_years(const std::vector<int32_t>& years) const override {
    return backfill::check_years(years);
  }
  Result<std::vector<Entry>> index(const archive::Archive&, const std::vector<int32_t>& years,
                                   const std::vector<std::string>&) const override {
    std::lock_guard lock(mu);
    ++index_calls;
    std::vector<Entry> out;
    for (int32_t y : years) {
      auto it = indexes.find(y);
      if (it == indexes.end()) return fail("no index for " + std::to_string(y));
      if (!it->second) return std::unexpected(it->second.error());
      out.insert(out.end(), it->second->begin(), it->second->end());
    }
    return out;
  }
  bool done(std::string_view path, const std::optional<Path>&, const Telemetry&) const override {
    std::lock_guard lock(mu);
    return processed.contains(std::string(path));
  }
  Result<std::vector<Todo>> cached(const std::vector<int32_t>&, const std::vector<std::string>&,
                                   const std::optional<Path>&) const override {
    std::lock_guard lock(mu);
    return in_root;
  }
  Result<void> session(Outcome& o, const SessionOptions&, const OnTopic& on_topic) const override {
    std::function<Result<void>(Outcome&, const OnTopic&)> r;
    {
      std::lock_guard lock(mu);
      r = run;
    }
    return r ? r(o, on_topic) : Result<void>{};
  }
  Result<json::Value> season(const std::optional<Path>&, int32_t year, bool offline) const override {
    return document ? document(year, offline) : fail("no season");
  }
};

// A started or unstarted App over a Script, the fake time and a token the test may change.
// Everything the App's threads reach is shared with them, so it outlives the test.
struct Harness {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  std::shared_ptr<Changes> changes = std::make_shared<Changes>();
  std::shared_ptr<std::function<Result<std::string>()>> token =
      std::make_shared<std::function<Result<std::string>()>>([] { return Result<std::string>("t.o.k"); });
  std::shared_ptr<App> app;

  // With `renewer`, a renewer thread counts its passes in `renewals` (and sleeps like the others).
  // `more` adjusts the options last (the account tests' browser and lookup doubles).
  explicit Harness(std::optional<Path> root = std::nullopt, bool renewer = false,
                   const std::function<void(Options&)>& more = {}) {
    Options o;
    o.root = std::move(root);
    o.now_s = [t = time] { return t->now(); };
    o.sleep = [t = time](uint64_t s) { t->sleep(s); };
    o.token = [k = token] { return (*k)(); };
    o.backfill = script;
    renewer_ = renewer;
    if (renewer) o.renew = [r = renewals](App&) { r->fetch_add(1); };
    if (more) more(o);
    app = App::create(std::move(o));
  }
  std::shared_ptr<std::atomic<int>> renewals = std::make_shared<std::atomic<int>>(0);
  bool renewer_ = false;
  // No thread of a finished test may still be working when the program exits: the worker takes
  // nothing more, and the requeue and recap watcher threads have finished their first pass and sleep.
  ~Harness() {
    app->cache_pause(true);
    if (started) { EXPECT_TRUE(time->asleep(renewer_ ? 3 : 2)); }
  }
  bool started = false;
  void start(bool record = false) {
    started = true;
    App::start(app, [c = changes](const std::string& t, const json::Value& v) { c->record(t, v); }, record);
  }
  // The first "download" status for which `want` holds (bounded wait); null when none came.
  json::Value status_when(const std::function<bool(const json::Value&)>& want) {
    return changes->wait([&](const std::string& t, const json::Value& v) { return t == "download" && want(v); });
  }
  // The number of "download" changes so far.
  size_t downloads() {
    size_t n = 0;
    for (const auto& [t, v] : changes->all()) n += t == "download";
    return n;
  }
};

inline Todo todo(std::string path, std::string session = "Race", std::string meeting = "Test Grand Prix") {
  return Todo{std::move(path), std::move(meeting), std::move(session)};
}

// The member of an object, or null.
inline json::Value at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_obj() ? v.find(key) : nullptr;
  return m ? *m : json::Value();
}

}  // namespace kvt::appsvc::testing
