/*
 * Checks who receives an event that the service emits, what text they get, and which events are
 * also kept in the ring for the playhead's run. Tests build a service, register fake clients and
 * runs, set the playhead, then emit and read the clients' mailboxes. That order matters, because
 * receivers are chosen from the state at the time of the emit. A client's subscription set has its
 * own mutex and the client list is guarded by clients_mu, which the tests take when they change
 * either directly. The mailbox's wake and close rules are tested at the end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "numerics/json.h"
#include "service/service.h"
#include "service_fixture.h"

namespace kvt::service {
namespace {

using testing::add_client;
using testing::add_run;
using testing::make_service;

// The text must be valid JSON, since the parse result is dereferenced unchecked.
json::Value params(std::string_view text) { return *json::parse(text); }

// Each row gets a new service, so neither queued messages nor the playhead carry over. Counts are
// read straight after emit, which therefore has to queue before it returns.
TEST(EventBus, RoutesByRunOwnerPlayheadAndSubscription) {
  // Desktop A owns run 3, desktop B owns run 4; display D follows whoever holds the playhead.
  struct Row {
    const char* name;
    const char* event;
    const char* params;
    bool run3_in_map;
    std::optional<int> playhead;  // 0: A, 1: B
    // to_c is false in every row: C subscribes only to "drivers", so even an event meant for every
    // subscribed desktop must pass it by.
    bool to_a, to_b, to_c, to_display;
  } rows[] = {
      {"run event to its owner only", "timing", R"({"run":3,"x":1})", true, std::nullopt, true, false, false, false},
      {"run gone: every subscribed desktop", "timing", R"({"run":3})", false, std::nullopt, true, true, false, false},
      {"no run id: every subscribed desktop", "download", R"({"path":"p"})", true, 0, true, true, false, false},
      {"negative run counts as none", "timing", R"({"run":-3})", true, std::nullopt, true, true, false, false},
      {"fractional run counts as none", "timing", R"({"run":3.0})", true, std::nullopt, true, true, false, false},
      {"text run counts as none", "timing", R"({"run":"3"})", true, std::nullopt, true, true, false, false},
      {"playhead run reaches the display", "car_data", R"({"run":3})", true, 0, true, false, false, true},
      {"other run does not", "car_data", R"({"run":4})", true, 0, false, true, false, false},
      {"playhead moved to B", "car_data", R"({"run":4})", true, 1, false, true, false, true},
      {"unsubscribed display gets nothing", "timing", R"({"run":3})", true, 0, true, false, false, false},
      {"unknown event reaches nobody", "nonsense", R"({})", true, std::nullopt, false, false, false, false},
  };
  for (const auto& r : rows) {
    auto svc = make_service();
    auto a = add_client(*svc, {"timing", "car_data", "download"});
    // "nonsense_other" is there for the unknown event row: a subscription matched by prefix would
    // wrongly deliver "nonsense" to B.
    auto b = add_client(*svc, {"timing", "car_data", "download", "nonsense_other"});
    auto c = add_client(*svc, {"drivers"});
    auto d = add_client(*svc, {"car_data"}, "device-1");
    // Without this entry run 3 has no owner to look up, and the event goes to A and B alike. Run 4
    // is always registered to B.
    if (r.run3_in_map) add_run(*svc, a.id, 3);
    add_run(*svc, b.id, 4);
    // The playhead holds a client id, not a run id. With A holding it, car_data of run 4 goes to B
    // alone; with B holding it, the same event reaches the display too.
    if (r.playhead) svc->playhead = *r.playhead == 0 ? a.id : b.id;
    svc->emit(r.event, params(r.params));
    EXPECT_EQ(a.received().size(), r.to_a ? 1u : 0u) << r.name;
    EXPECT_EQ(b.received().size(), r.to_b ? 1u : 0u) << r.name;
    EXPECT_EQ(c.received().size(), r.to_c ? 1u : 0u) << r.name;
    EXPECT_EQ(d.received().size(), r.to_display ? 1u : 0u) << r.name;
  }
}

TEST(EventBus, OneSharedTextInCompactUtf8) {
  auto svc = make_service();
  auto a = add_client(*svc, {"auth"});
  auto b = add_client(*svc, {"auth"});
  svc->emit("auth", params(R"({"user":"Zoë","n":1.5})"));
  // take() is used here because it hands over the queued pointers, which the last check compares.
  auto ta = a.box->take(), tb = b.box->take();
  ASSERT_EQ(ta.size(), 1u);
  ASSERT_EQ(tb.size(), 1u);
  // No spaces are added, members stay in order, and the ë is written as UTF-8 rather than as an
  // escape.
  EXPECT_EQ(*ta[0], R"({"jsonrpc":"2.0","method":"auth","params":{"user":"Zoë","n":1.5}})");
  EXPECT_EQ(ta[0].get(), tb[0].get()) << "written once, shared by both queues";
}

// Params handed over as text reach the same receivers, and the ring, with the bytes emit writes.
TEST(EventBus, TextParamsGoWhereValuesGo) {
  struct Row {
    const char* name;
    const char* event;
    const char* params;
    uint64_t run;
    bool run_in_map;
    bool playhead;
  } rows[] = {
      {"owner with the playhead: client, display and ring", "car_data", R"({"path":"p","run":3,"samples":[["2026-10-11T12:00:00.250Z",{}]]})", 3, true, true},
      {"owner without the playhead", "positions", R"({"path":"Zoë","run":3,"samples":[["x",{"1":[1.5]}]]})", 3, true, false},
      {"run gone: every subscribed desktop", "car_data", R"({"run":4,"samples":[]})", 4, false, true},
  };
  for (const auto& r : rows) {
    std::vector<std::string> got[2];
    std::vector<RingEntry> rings[2];
    // Way 0 sends through emit and way 1 through emit_text, each on a new service with the same
    // clients, so the results can be compared directly.
    for (int way = 0; way < 2; ++way) {
      auto svc = make_service();
      auto a = add_client(*svc, {"car_data", "positions"});
      auto b = add_client(*svc, {"car_data", "positions"});
      auto d = add_client(*svc, {"car_data", "positions"}, "device-1");
      if (r.run_in_map) add_run(*svc, a.id, r.run);
      if (r.playhead) svc->playhead = a.id;
      json::Value v = params(r.params);
      // emit_text takes the run id and the stamp of the last sample beside the text. The first row
      // passes 3 and "2026-10-11T12:00:00.250Z"; the row with empty samples passes an empty stamp.
      if (way == 0) svc->emit(r.event, v);
      else svc->emit_text(r.event, r.run, r.params, v.find("samples")->as_arr().empty() ? "" : v.find("samples")->as_arr().back().as_arr()[0].as_str());
      for (auto* c : {&a, &b, &d}) {
        auto texts = c->received();
        // Count and first text are joined, as in "1:{...}" or "0:", so one comparison covers both
        // how many messages arrived and their bytes.
        got[way].push_back(std::to_string(texts.size()) + ":" + (texts.empty() ? "" : texts[0]));
      }
      // The entries are copied out because the service ends with this pass of the loop.
      rings[way].assign(svc->ring.begin(), svc->ring.end());
    }
    EXPECT_EQ(got[1], got[0]) << r.name;
    // Must stop the test on a mismatch, since the loop below indexes both rings by the length of
    // the first.
    ASSERT_EQ(rings[1].size(), rings[0].size()) << r.name;
    for (size_t i = 0; i < rings[0].size(); ++i) {
      EXPECT_EQ(rings[1][i].run, rings[0][i].run) << r.name;
      EXPECT_EQ(rings[1][i].time_ms, rings[0][i].time_ms) << r.name;
      EXPECT_EQ(*rings[1][i].text, *rings[0][i].text) << r.name;
    }
  }
}

// Only car_data and positions enter the ring, in one shared sequence, and only while the run's
// owner holds the playhead.
TEST(EventBus, RingKeepsTheNewest256OfThePlayheadRun) {
  auto svc = make_service();
  auto a = add_client(*svc, {});
  add_run(*svc, a.id, 9);
  svc->emit("car_data", params(R"({"run":9,"samples":[["2026-10-11T12:00:00Z"]]})"));
  EXPECT_TRUE(svc->ring.empty()) << "no playhead owner: nothing kept";
  svc->playhead = a.id;
  // Of 300 events the newest 256 stay, so the oldest kept is number 300 - 256 = 44 and the last is
  // 299. The first sample's stamp "x" is unreadable on purpose: the time has to come from the last
  // sample.
  for (int i = 0; i < 300; ++i)
    svc->emit(i % 2 ? "positions" : "car_data",
              params(R"({"run":9,"i":)" + std::to_string(i) + R"(,"samples":[["x"],["2026-10-11T12:00:00.250Z"]]})"));
  // A timing event of the same run must not be kept, or it would replace number 299 at the back.
  svc->emit("timing", params(R"({"run":9})"));
  ASSERT_EQ(svc->ring.size(), 256u);
  EXPECT_TRUE(svc->ring.front().text->contains(R"("i":44,)"));
  EXPECT_TRUE(svc->ring.back().text->contains(R"("i":299,)"));
  EXPECT_EQ(svc->ring.back().run, 9u);
  // 2026-10-11T12:00:00.250Z, worked by hand: 20737 days * 86400000 + 12 h + 250 ms.
  EXPECT_EQ(svc->ring.back().time_ms, int64_t{20737} * 86400000 + 12 * 3600000 + 250);
}

// Only the last sample counts. An empty last sample gives NEVER_OLD even though the one before it
// has a good stamp. With the offset applied, 01:00:00+01:00 is midnight UTC, hence 0; 1.9 ms is
// cut to 1, not rounded to 2.
TEST(EventBus, RingTimeOfSamples) {
  // The largest int64_t, so an entry without a readable time is never less than a cutoff it is
  // compared with.
  constexpr int64_t NEVER_OLD = INT64_MAX;
  struct Row {
    const char* name;
    const char* params;
    int64_t want;
  } rows[] = {
      {"last sample's stamp", R"({"samples":[["1970-01-01T00:00:01Z"],["1970-01-01T00:00:02.5Z",1]]})", 2500},
      {"sub-millisecond dropped", R"({"samples":[["1970-01-01T00:00:00.0019Z"]]})", 1},
      {"offset applied", R"({"samples":[["1970-01-01T01:00:00+01:00"]]})", 0},
      {"unreadable stamp", R"({"samples":[["yesterday"]]})", NEVER_OLD},
      {"stamp not text", R"({"samples":[[5]]})", NEVER_OLD},
      {"empty last sample", R"({"samples":[["1970-01-01T00:00:01Z"],[]]})", NEVER_OLD},
      {"no samples", R"({})", NEVER_OLD},
      {"empty samples", R"({"samples":[]})", NEVER_OLD},
  };
  for (const auto& r : rows) EXPECT_EQ(ring_time_ms(params(r.params)), r.want) << r.name;
}

// The lookup is by client id and gives null for a client without a run.
TEST(EventBus, MineFindsTheClientsRun) {
  auto svc = make_service();
  add_run(*svc, 5, 3);
  EXPECT_EQ(svc->mine(5)->id, 3u);
  EXPECT_EQ(svc->mine(6), nullptr);
}

TEST(EventBus, ConcurrentEmittersKeepEachThreadsOrder) {
  auto svc = make_service();
  std::vector<testing::FakeClient> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(add_client(*svc, {"recap", "season"}));
  constexpr int N = 2000;
  std::thread t1([&] {
    for (int i = 0; i < N; ++i) svc->emit("recap", json::Value(json::Object{{"i", i}}));
  });
  std::thread t2([&] {
    for (int i = 0; i < N; ++i) svc->emit("season", json::Value(json::Object{{"i", i}}));
  });
  // Subscriptions change while events flow; the bus reads each set under its lock.
  std::thread t3([&] {
    // Only "drivers" is added and removed, so client 7 stays subscribed to both emitted events and
    // must still get all of them. The lock is taken anew in each pass so the emitters can get in
    // between.
    for (int i = 0; i < N; ++i) {
      std::lock_guard lock(clients[7].events->mu);
      if (i % 2) clients[7].events->names.insert("drivers");
      else clients[7].events->names.erase("drivers");
    }
  });
  t1.join();
  t2.join();
  t3.join();
  for (size_t c = 0; c < clients.size(); ++c) {
    // One counter for each emitting thread: the two streams may interleave freely, but within each
    // the numbers must run 0, 1, 2 without a gap or repeat.
    int next_recap = 0, next_season = 0;
    for (const auto& t : clients[c].received()) {
      auto v = json::parse(t).value();
      int i = static_cast<int>(v.find("params")->find("i")->as_u64());
      if (v.find("method")->as_str() == "recap") EXPECT_EQ(i, next_recap++);
      else EXPECT_EQ(i, next_season++);
    }
    // The order check alone would miss messages lost at the end of a stream; the final counts
    // catch that.
    EXPECT_EQ(next_recap, N);
    EXPECT_EQ(next_season, N);
  }
}

TEST(Mailbox, WakesOnceUntilTakenAndFailsAfterTheReceiverGoes) {
  Mailbox box;
  int wakes = 0;
  box.set_wake([&] { ++wakes; });
  EXPECT_TRUE(box.push(std::make_shared<const std::string>("a")));
  EXPECT_TRUE(box.push(std::make_shared<const std::string>("b")));
  // The second push finds a wake already pending and adds none. take() arms it again, so "c" wakes
  // once more.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(box.take().size(), 2u);
  EXPECT_TRUE(box.push(std::make_shared<const std::string>("c")));
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(box.senders_gone());
  box.close_senders();
  EXPECT_TRUE(box.senders_gone());
  // Closing the sending end wakes the receiver even though "c" is still untaken, so it can notice
  // the end.
  EXPECT_EQ(wakes, 3);
  box.close_receiver();
  EXPECT_FALSE(box.push(std::make_shared<const std::string>("d")));
  EXPECT_EQ(wakes, 3);
}

TEST(Mailbox, DroppingTheClientClosesItsSendingEnd) {
  auto svc = make_service();
  auto a = add_client(*svc, {"auth"});
  {
    // The service's client list holds the sending end, so clearing it must close the mailbox while
    // the test still holds the box.
    std::lock_guard lock(svc->clients_mu);
    svc->clients.clear();
  }
  EXPECT_TRUE(a.box->senders_gone());
}

}  // namespace
}  // namespace kvt::service
