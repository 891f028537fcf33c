/*
 * Sends method calls by name through a Service held in this process and checks the text that comes
 * back. Parameters go in as JSON text, and a reply comes out either as compact JSON or as an error
 * code and message, so one string comparison covers both outcomes. The table tests build a new
 * Desk per row, which keeps subscriptions and saved flags of one row out of the next; steps inside
 * a subscription row share a Desk on purpose. The last test swaps in a service over its own
 * temporary folder to control the download lock.
 */
#include "service/methods.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "numerics/pyjson.h"
#include "service/service.h"
#include "service_fixture.h"
#include "testing/testing.h"
#include "testing/detached_main.h"

namespace kvt::service {
namespace {

// This order is part of the expected "hello" text, and the refusal of an unknown event lists the
// names in the same order. The replies of subscribe and unsubscribe are sorted instead, so they
// can't be built from this string.
constexpr const char* ALL_EVENTS =
    R"(["lap_completed","metrics_updated","live_ended","positions","car_data","drivers","timing","auth","download","recorder","season","anywhere","recap"])";

// One caller's view of a service. The event set lives as long as the Desk, so a subscribe is still
// in force for the next call on the same Desk.
struct Desk {
  std::shared_ptr<Service> svc = testing::make_service();
  Events events;
  // The reply's compact text: the result, or {"error": [code, message]}.
  std::string call(std::string_view method, std::string_view params = "{}") {
    // Params must be the text of a JSON object: value() throws on text that doesn't parse, so a
    // mistyped row fails here and not as a strange reply.
    auto p = json::parse(params).value();
    Reply r = svc->call_as(1, std::nullopt, method, p.as_obj(), events);
    if (r) return pyjson::dumps(*r, pyjson::COMPACT_UTF8);
    // A refusal is plain text, code, space, message, as in "-32601 no method Hello: see hello". A
    // result that is an object starts with a brace, so the two can't be confused.
    return std::to_string(r.error().code) + " " + r.error().message;
  }
};

// The whole text is compared, so a change in key order, in the event list or in the sorted method
// names shows up here. The anywhere.* and displays.* names are not in this list, although the
// dispatch rows below show that the service answers some of them.
TEST(Hello, AnswersServiceProtocolEventsAndSortedMethods) {
  Desk d;
  std::string want = std::string(R"({"service":"kvt","protocol":1,"schema_version":"2.5","events":)") + ALL_EVENTS +
                     R"(,"methods":["auth.cancel","auth.chrome","auth.signin","auth.signout","auth.status",)"
                     R"("cache.calendar","cache.clear","cache.pause","cache.pull","cache.season","cache.status",)"
                     R"("cache.usage","catalog","hello","live.control","live.drivers","live.laps","live.metrics",)"
                     R"("live.pause","live.speed","live.start","live.status","live.stop","live.timing","metrics",)"
                     R"("multiviewer","radio.clip","radio.key","radio.tag","radio.transcript","recap",)"
                     R"("recorder.status","recordings","season","sessions","subscribe","telemetry","track",)"
                     R"("unsubscribe","weather"]})";
  EXPECT_EQ(d.call("hello"), want);
  // An unknown key is refused even by a method that is called without parameters.
  EXPECT_EQ(d.call("hello", R"({"x":1})"), "-32602 got an unexpected keyword argument 'x'");
}

// Each row is a short conversation: its steps run in order, and a later reply shows what the
// earlier steps left behind. For example, after subscribing to auth and recap, unsubscribing from
// timing and auth leaves recap, and the absent timing is no error.
TEST(Subscriptions, AddRemoveAndRefuseUnknownNames) {
  struct Step {
    const char* method;
    const char* params;
    // Empty means that the reply isn't compared; the step still runs and changes the
    // subscriptions.
    std::string want;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"no params subscribes all, sorted", {{"subscribe", "{}", std::string(R"({"events":["anywhere","auth","car_data","download","drivers","lap_completed","live_ended","metrics_updated","positions","recap","recorder","season","timing"]})")}}},
      {"null events means all", {{"subscribe", R"({"events":null})", ""}, {"unsubscribe", "{}", R"({"events":[]})"}}},
      {"a single text", {{"subscribe", R"({"events":"timing"})", R"({"events":["timing"]})"}}},
      {"an empty array changes nothing",
       {{"subscribe", R"({"events":["auth"]})", R"({"events":["auth"]})"},
        {"subscribe", R"({"events":[]})", R"({"events":["auth"]})"}}},
      {"unknown names refused, nothing changed",
       {{"subscribe", R"({"events":["timing",5,"Timing"]})",
         "-32602 no event 5, Timing: events are lap_completed, metrics_updated, live_ended, positions, car_data, "
         "drivers, timing, auth, download, recorder, season, anywhere, recap"},
        {"subscribe", R"({"events":[]})", R"({"events":[]})"}}},
      {"extra parameters ignored", {{"subscribe", R"({"events":["recap"],"x":1})", R"({"events":["recap"]})"}}},
      {"unsubscribe what is absent",
       {{"subscribe", R"({"events":["auth","recap"]})", R"({"events":["auth","recap"]})"},
        {"unsubscribe", R"({"events":["timing","auth"]})", R"({"events":["recap"]})"}}},
      {"a number event name", {{"unsubscribe", R"({"events":1.5})", "-32602 no event 1.5: events are lap_completed, metrics_updated, live_ended, positions, car_data, drivers, timing, auth, download, recorder, season, anywhere, recap"}}},
  };
  for (const auto& r : rows) {
    // A new Desk per row and not per step, since the second step of a row depends on the first.
    Desk d;
    for (const auto& s : r.steps) {
      std::string got = d.call(s.method, s.params);
      if (!s.want.empty()) {
        EXPECT_EQ(got, s.want) << r.name << ": " << s.method << " " << s.params;
      }
    }
  }
}

// The current year in UTC, as "season" without a year takes it.
std::string this_year() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // UTC and not local time, because the two differ in year for some hours around New Year.
  // gmtime_r fills the caller's struct and so shares no static buffer with other threads.
  gmtime_r(&now, &utc);
  // tm_year counts from 1900, so 126 gives "2026".
  return std::to_string(utc.tm_year + 1900);
}

// Names must match exactly, including case and trailing spaces. A year written 2025.0 or
// 4294967296 (2^32) is refused as no number, and null stands for the current year in "season" but
// is refused by "cache.calendar". When several arguments are wrong the rows fix which one is told:
// radio.tag with a bad clip and a bad from names clip.
TEST(Dispatch, ExactNamesParameterChecksAndArgumentKinds) {
  struct Row {
    const char* method;
    const char* params;
    std::string want;
  } rows[] = {
      {"Hello", "{}", "-32601 no method Hello: see hello"},
      {"hello ", "{}", "-32601 no method hello : see hello"},
      {"display.ping", "{}", "-32601 no method display.ping: see hello"},
      {"anywhere.nope", "{}", "-32601 no method anywhere.nope: see hello"},
      {"anywhere.status", R"({"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"anywhere.enable", R"({"on":1})", "-32602 on is true or false"},
      {"anywhere.enable", R"({})", "-32602 missing a required argument: 'on'"},
      // No tunnel program beside the test or under its folder.
      {"anywhere.enable", R"({"on":true})", "-32000 Displays anywhere isn't installed with this Trelvane"},
      {"weather", "{}", "-32602 missing a required argument: 'lat'"},
      {"weather", R"({"lat":"1","lon":2,"from":"a","to":"b"})", "-32602 lat is a number"},
      {"weather", R"({"lat":1,"lon":2,"from":3,"to":"b"})", "-32602 from is a day, YYYY-MM-DD"},
      {"season", R"({"year":2025.0})", "-32602 year is a number"},
      {"season", R"({"year":"2025"})", "-32602 year is a number"},
      {"season", R"({"year":null})", "-32004 the " + this_year() + " season is being read"},
      {"season", R"({"year":1990})", "-32004 the 1990 season is being read"},
      {"cache.clear", R"({"year":2024.5})", "-32602 year is a number"},
      {"cache.season", R"({"year":4294967296})", "-32602 year is a number"},
      {"cache.pull", R"({"path":7})", "-32602 path is a string"},
      {"cache.pull", R"({"path":"nope"})", "-32000 nope isn't a session path"},
      {"cache.status", R"({"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"cache.calendar", R"({"year":null})", "-32602 year is a number"},
      {"cache.pause", R"({"paused":1})", "-32602 paused is true or false"},
      {"recap", R"({"path":5})", "-32602 path is a string"},
      {"auth.signin", R"({"cookie":[]})", "-32602 cookie is a string"},
      {"radio.tag", R"({"path":"p","clip":"c","from":1,"to":2,"who":"Driver"})",
       R"(-32602 who is "driver", "engineer" or null)"},
      {"radio.tag", R"({"path":"p","clip":"c","from":"1","to":2,"who":null})", "-32602 from is a number"},
      {"radio.tag", R"({"path":"p","clip":3,"from":"1","to":2,"who":"engineer"})", "-32602 clip is a string"},
      {"radio.key", R"({"set":5})", "-32602 set is a string"},
      {"radio.key", R"({"other":5})", "-32602 got an unexpected keyword argument 'other'"},
      {"telemetry", R"({"path":"p"})", "-32602 missing a required argument: 'drivers'"},
      {"track", R"({"path":"p","circuit":"x","x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"live.start", R"({"speed":2})", "-32602 missing a required argument: 'source'"},
      {"sessions", R"({"year":2026,"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"displays.status", R"({"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"displays.nope", "{}", "-32601 no method displays.nope: see hello"},
  };
  for (const auto& r : rows) {
    Desk d;
    // The saved flags before the call, to compare with afterwards: no row here may change them,
    // not even anywhere.enable with true, which fails with -32000.
    bool enabled, anywhere;
    {
      // The inner block gives the mutex back before the call; a method that takes store_mu on this
      // thread would otherwise wait for itself.
      std::lock_guard lock(d.svc->store_mu);
      enabled = d.svc->store.saved.enabled;
      anywhere = d.svc->store.saved.anywhere;
    }
    EXPECT_EQ(d.call(r.method, r.params), r.want) << r.method << " " << r.params;
    // Declared after the Desk, so it is released before the Desk and its service are destroyed at
    // the end of the iteration.
    std::lock_guard lock(d.svc->store_mu);
    EXPECT_EQ(d.svc->store.saved.enabled, enabled) << r.method << " " << r.params;
    EXPECT_EQ(d.svc->store.saved.anywhere, anywhere) << r.method << " " << r.params;
    EXPECT_FALSE(d.svc->gateway_up.load()) << r.method << " " << r.params;
  }
}

TEST(Dispatch, EveryListedMethodIsARow) {
  Desk d;
  // Pins the size, so adding or removing a method means changing this number together with the
  // "hello" text.
  ASSERT_EQ(METHODS.size(), 40u);
  // Called with no parameters, so other refusals such as -32602 for a missing argument pass; just
  // -32601 means that a listed name has no handler. The calls share one Desk.
  for (auto m : METHODS) EXPECT_FALSE(d.call(m).starts_with("-32601")) << m;
}

// cache.clear's two refusals keep their codes apart: a season being downloaded is -32009, a
// `.download.lock` that another process keeps longer than the wait is -32000. A season with
// nothing on disk never waits for the lock.
TEST(Dispatch, CacheClearWhileAnotherProcessHoldsTheDownloadLock) {
  // Declared before the Desk, so the service that uses this folder is destroyed first.
  kvt::testing::TempDir root;
  // One empty session folder, which the usage replies below count as 0 bytes and 1 session.
  std::filesystem::create_directories(root / "2024" / "m" / "s");
  Desk d;
  ServiceSetup s;
  // A wait of 100 ms keeps the refusal quick and is also the limit that the timing check below
  // measures against.
  s.app = appsvc::App::create(appsvc::Options{.root = root.path(), .clear_lock_wait = std::chrono::milliseconds(100)});
  s.anywhere = kvt::anywhere::Anywhere::make(root / "anywhere");
  s.transcriber = radio::Transcriber::make(std::nullopt);
  d.svc = std::make_shared<Service>(std::move(s));
  // flock belongs to the open file description, so a lock taken through this separate open
  // conflicts with the service's own, just as one from another process would.
  int fd = ::open((root / ".download.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(d.call("cache.clear", R"({"year":2024})"), "-32000 the cache is being changed by another process");
  const auto begin = std::chrono::steady_clock::now();
  // 2024 is still listed, which also shows that the refused clear before it removed nothing.
  EXPECT_EQ(d.call("cache.clear", R"({"year":2023})"), R"({"root":")" + root.path().string() +
                                                           R"(","years":[{"year":2024,"bytes":0,"sessions":1}]})");
  // A call that had waited for the held lock would have taken at least the full 100 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
  ::close(fd);
  // Closing the descriptor dropped the lock, so the call refused above now goes through and the
  // season is gone from the list.
  EXPECT_EQ(d.call("cache.clear", R"({"year":2024})"), R"({"root":")" + root.path().string() + R"(","years":[]})");
}

}  // namespace
}  // namespace kvt::service
