// A server state for live-run tests: a scratch data root, the graph stand-in, sources scripted by
// source text (anything else opens for real), and clients that collect their events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_live.h"
#include "feed/pq.h"
#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "service/live_run.h"
#include "service/service.h"
#include "service_fixture.h"
#include "testing/testing.h"

namespace kvt::service::testing {

namespace fs = std::filesystem;

inline json::Value parse_or_null(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::null();
}

inline std::string compact(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

// A reply as its result text, or "code message".
inline std::string shown(const Reply& r) {
  if (r) return compact(*r);
  return std::to_string(r.error().code) + " " + r.error().message;
}

// One received notification.
struct Note {
  std::string method;
  json::Value params;
  std::chrono::steady_clock::time_point at;
};

class Rig {
 public:
  explicit Rig(std::optional<fs::path> root = std::nullopt, MakeGraph graph = fake_graph(),
               replay::Clock* follow_clock = nullptr, FollowQueueStats* follow_stats = nullptr,
               std::optional<std::chrono::milliseconds> stop_join = std::nullopt) {
    ServiceSetup s;
    if (stop_join) s.live.stop_join = *stop_join;
    s.live.follow_clock = follow_clock;
    s.live.follow_stats = follow_stats;
    s.root = root ? *root : root_.path();
    s.app = appsvc::App::create(appsvc::Options{.recordings = "recordings"});
    s.anywhere = kvt::anywhere::Anywhere::make("anywhere");
    s.transcriber = radio::Transcriber::make(std::nullopt);
    s.live.graph = std::move(graph);
    auto scripts = scripts_;
    s.live.source = [scripts](const std::string& src, const std::optional<fs::path>& r) -> Result<replay::Deltas> {
      if (auto it = scripts->find(src); it != scripts->end()) return it->second();
      return replay::source(src, r);
    };
    svc = std::make_shared<Service>(std::move(s));
  }
  ~Rig() {
    std::vector<std::shared_ptr<LiveRun>> runs;
    {
      std::lock_guard lock(svc->runs_mu);
      for (auto& [c, r] : svc->runs) runs.push_back(r);
    }
    for (auto& r : runs) {
      r->request_stop();
      r->join(std::chrono::seconds(10));
    }
  }

  fs::path root() const { return svc->root.value(); }

  // A session with one cached table (and the manifest text, when given).
  void cache(const std::string& path, std::optional<std::string> manifest = std::nullopt) {
    fs::create_directories(root() / path);
    ASSERT_TRUE(pq::write_topic((root() / path / "SessionInfo.parquet").string(), {{0, 0, "{}"}}));
    if (manifest) kvt::testing::write_file(root() / path / "manifest.json", *manifest);
  }
  // The source text `src` opens `make()` instead of the disk.
  void script(const std::string& src, std::function<replay::Deltas()> make) { (*scripts_)[src] = std::move(make); }

  Reply call(uint64_t client, std::string_view method, std::string_view params = "{}") {
    Events ev;
    return svc->call_one(client, method, parse_or_null(params).as_obj(), ev);
  }

  // A client subscribed to every event.
  FakeClient client() {
    std::vector<std::string> all(EVENTS.begin(), EVENTS.end());
    return add_client(*svc, all);
  }

  std::shared_ptr<Service> svc;

 private:
  kvt::testing::TempDir root_;
  std::shared_ptr<std::map<std::string, std::function<replay::Deltas()>>> scripts_ =
      std::make_shared<std::map<std::string, std::function<replay::Deltas()>>>();
};

// Collects a client's notifications until one named `last` arrives or `limit` passes.
inline std::vector<Note> collect(const FakeClient& c, std::string_view last = "live_ended",
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::vector<Note> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& t : c.box->take()) {
      auto v = parse_or_null(*t);
      out.push_back({v.find("method")->as_str(), *v.find("params"), std::chrono::steady_clock::now()});
      if (out.back().method == last) return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

inline size_t count(const std::vector<Note>& notes, std::string_view method) {
  size_t n = 0;
  for (const auto& x : notes) n += x.method == method;
  return n;
}

// A delta of a topic at a time.
inline replay::Item item(std::string topic, int64_t t, std::string_view data) {
  replay::Delta d;
  d.topic = std::move(topic);
  d.t = t;
  d.data = parse_or_null(data);
  return replay::Item(std::move(d));
}

}  // namespace kvt::service::testing
