// The method rows of the catalogue and of the rows whose owners come later: their parameter
// checks, and the path checks on every "path" and "clip" a client sends (a recap key becomes a
// folder under the data root, a clip a file read from the session's folder), made before any
// owner is called.
#include <gtest/gtest.h>

#include <chrono>

#include "numerics/pyjson.h"
#include "service/service.h"
#include "testing/testing.h"
#include "testing/detached_main.h"

namespace kvt::service {
namespace {

// A service over two temporary folders of its own. svc is declared after the folders and members
// are destroyed in reverse order, so the Desk lets go of the service before the folders.
struct Desk {
  testing::TempDir root, recordings;
  std::shared_ptr<Service> svc;
  Events events;
  Desk() {
    ServiceSetup s;
    s.root = root.path();
    s.app = appsvc::App::create(appsvc::Options{.root = root.path(), .recordings = recordings.path()});
    s.anywhere = kvt::anywhere::Anywhere::make("anywhere");
    s.transcriber = radio::Transcriber::make(std::nullopt);
    svc = std::make_shared<Service>(std::move(s));
  }
  // Flattens a reply to one string so that a table row can state either outcome: a result is its
  // compact JSON, an error is the code, a space and the message, as in "-32602 year is a number".
  // params must be valid JSON with an object at the top, because it is parsed and unwrapped before
  // the service sees it.
  std::string call(std::string_view method, std::string_view params = "{}") {
    auto p = json::parse(params).value();
    Reply r = svc->call_as(1, std::nullopt, method, p.as_obj(), events);
    if (r) return pyjson::dumps(*r, pyjson::COMPACT_UTF8);
    return std::to_string(r.error().code) + " " + r.error().message;
  }
};

// The catalogue answer comes from the evidence ledger the program finds (the shipped one in
// the build tree, or KVT_EVIDENCE), with the ledger's marks and its "metrics".
TEST(CatalogRows, CatalogueFromTheEvidenceLedger) {
  Desk d;
  auto shipped = json::parse(d.call("catalog"));
  ASSERT_TRUE(shipped) << d.call("catalog");
  ASSERT_TRUE(shipped->is_obj());
  const auto& o = shipped->as_obj();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(pyjson::dumps(*shipped->find("schema_version"), pyjson::COMPACT_UTF8), "\"2.5\"");
  EXPECT_EQ(shipped->find("columns")->as_arr().size(), 371u);
  EXPECT_TRUE(shipped->find("metrics")->is_null());

  testing::TempDir evidence;
  // The same Desk is kept while the environment and the file change, so the answers below also
  // show that the ledger is looked up at the time of a call, not once when the service is built.
  setenv("KVT_EVIDENCE", evidence.path().c_str(), 1);
  // Lists two columns, but just one becomes validated: the other has the status "fact", which a
  // listing does not override.
  testing::write_file(evidence / "ledger.json", R"({"validated":{"stint":["regret_in_lap","lap_start"]},"metrics":{"n":1}})");
  auto marked = json::parse(d.call("catalog")).value();
  int validated = 0;
  for (const auto& c : marked.find("columns")->as_arr())
    if (c.find("status")->as_str() == "validated") ++validated;
  EXPECT_EQ(validated, 1);  // a "fact" stays a fact even when listed
  EXPECT_EQ(pyjson::dumps(*marked.find("metrics"), pyjson::COMPACT_UTF8), R"({"n":1})");

  // An unfinished object: a ledger that is there but does not parse must fail the call rather than
  // give a catalogue without marks.
  testing::write_file(evidence / "ledger.json", "{");
  EXPECT_TRUE(d.call("catalog").starts_with("-32000 ")) << d.call("catalog");
  // With KVT_EVIDENCE still naming the folder, an absent file is an error too, and the message
  // must name it.
  std::filesystem::remove(evidence / "ledger.json");
  const std::string missing = d.call("catalog");
  EXPECT_TRUE(missing.starts_with("-32000 read ")) << missing;
  EXPECT_NE(missing.find("ledger.json"), std::string::npos) << missing;
  // The environment belongs to the whole process, so a value left here would reach tests that run
  // later in it.
  unsetenv("KVT_EVIDENCE");
}

// Several rows break more than one rule, to pin down which check speaks first. For radio.tag the
// order is who, path, clip, from, to: with path "..", clip "../x" and from "1", a who of "Driver"
// is refused for who, and a null who for the path. Outer slashes alone do not spoil a session
// path: 2026/a/b/ and /2026/a/b/ pass, while /tmp/x does not.
TEST(CatalogRows, ParameterChecksPathChecksAndOwnersToCome) {
  using namespace std::chrono;
  // system_clock counts in UTC, so cutting it to days gives the UTC date, whose year the season
  // rows expect when none is sent.
  const std::string this_year =
      std::to_string(static_cast<int>(year_month_day(floor<days>(system_clock::now())).year()));
  // Ending of the session path errors. It follows the refused value, which is quoted when it is
  // text and bare otherwise: '/etc' but 5.
  const std::string eg = " (e.g. 2026/2026-10-11_Singapore_Grand_Prix/2026-10-11_Race)";
  // Begins with the closing quote, so a row's own text stops at the clip; for an empty clip the
  // two quotes meet.
  const std::string clip_tail = "' (a file inside the session, e.g. TeamRadio/LANSTR01_18_20250830_150501.mp3)";
  struct Row {
    const char* method;
    // The spelling of a number matters: season refuses 2025.0 and 1e3 although both are whole, and
    // 9223372036854775808, which is one past the largest int64_t.
    const char* params;
    // A std::string because many rows join their text at run time from the shared endings above.
    std::string want;
  } rows[] = {
      {"catalog", R"({"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"sessions", "{}", "[]"},
      {"sessions", R"({"year":"2026"})", "[]"},
      {"sessions", R"({"years":2026})", "-32602 got an unexpected keyword argument 'years'"},
      {"recordings", "{}", "[]"},
      {"recordings", R"({"dir":"/"})", "-32602 got an unexpected keyword argument 'dir'"},
      {"multiviewer", "{}", R"({"running":false})"},
      {"multiviewer", R"({"x":null})", "-32602 got an unexpected keyword argument 'x'"},
      {"metrics", "{}", "-32602 missing a required argument: 'path'"},
      {"metrics", R"({"path":"2026/a/b","level":"lap","x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"metrics", R"({"path":"2026/../../etc"})", "-32602 not a session path: '2026/../../etc'" + eg},
      {"metrics", R"({"path":"2026/a/b","level":"lap"})",
       "-32004 no metrics for 2026/a/b: run `kvt-engine run 2026/a/b --save`"},
      {"track", R"({"path":"../../etc"})", "-32602 not a session path: '../../etc'" + eg},
      {"track", R"({"path":5})", "-32602 not a session path: 5" + eg},
      {"track", R"({"path":"2026/a/b","circuit":"x","x":1})", "-32602 got an unexpected keyword argument 'x'"},
      {"telemetry", R"({"path":"/etc","drivers":[1]})", "-32602 not a session path: '/etc'" + eg},
      {"telemetry", R"({"path":"2026/a/b","drivers":[1]})", "-32004 no telemetry cached for 2026/a/b yet"},
      {"telemetry", R"({"path":"2026/a/b","drivers":[]})", "-32602 drivers is a list of 1 to 4 car numbers"},
      {"telemetry", R"({"path":"2026/a/b","drivers":[1],"laps":[1,2]})",
       "-32602 laps is a list, one lap (or null) per driver"},
      {"recap", R"({"path":5})", "-32602 path is a string"},
      {"recap", R"({"path":"../../../tmp/x"})", "-32602 not a session path: '../../../tmp/x'" + eg},
      {"recap", R"({"path":"/tmp/x"})", "-32602 not a session path: '/tmp/x'" + eg},
      // Nothing to build from: queued, and the answer is its recap state.
      {"recap", R"({"path":"2026/a/b/"})", R"({"path":"2026/a/b","state":"queued","error":null})"},
      {"radio.clip", R"({"path":"2026/a/b","clip":"../../../../etc/passwd"})",
       "-32602 not a clip path: '../../../../etc/passwd" + clip_tail},
      {"radio.clip", R"({"path":"2026/a/b","clip":"/etc/passwd"})", "-32602 not a clip path: '/etc/passwd" + clip_tail},
      {"radio.clip", R"({"path":"..","clip":"TeamRadio/a.mp3"})", "-32602 not a session path: '..'" + eg},
      {"radio.clip", R"({"path":3,"clip":"../x"})", "-32602 path is a string"},
      // Past these checks the radio's own rules answer, before any file or request.
      {"radio.clip", R"({"path":"2026/a/b","clip":"TeamRadio/a b.mp3"})", "-32000 not a team radio clip: TeamRadio/a b.mp3"},
      {"radio.transcript", R"({"path":"2026/a\\b","clip":"TeamRadio/a.mp3"})",
       "-32602 not a session path: '2026/a\\b'" + eg},
      {"radio.transcript", R"({"path":"2026/a/b","clip":"TeamRadio\\..\\..\\x"})",
       "-32602 not a clip path: 'TeamRadio\\..\\..\\x" + clip_tail},
      {"radio.transcript", R"({"path":"2026/a/b","clip":"TeamRadio/x.MP3"})",
       "-32000 not a team radio clip: TeamRadio/x.MP3"},
      {"radio.tag", R"({"path":"..","clip":"../x","from":"1","to":2,"who":"Driver"})",
       R"(-32602 who is "driver", "engineer" or null)"},
      {"radio.tag", R"({"path":"..","clip":"../x","from":"1","to":2,"who":null})",
       "-32602 not a session path: '..'" + eg},
      {"radio.tag", R"({"path":"2026/a/b","clip":"","from":"1","to":2,"who":null})",
       "-32602 not a clip path: '" + clip_tail},
      {"radio.tag", R"({"path":"2026/a/b","clip":"a.mp3","from":"1","to":2,"who":"engineer"})",
       "-32602 from is a number"},
      {"radio.tag", R"({"path":"2026/a/b","clip":"a.mp3","from":1,"to":"2","who":"engineer"})",
       "-32602 to is a number"},
      // Past them the radio's own: the clip's name, then the span.
      {"radio.tag", R"({"path":"2026/a/b","clip":"a.mp3","from":1,"to":2.5,"who":"driver"})",
       "-32000 not a team radio clip: a.mp3"},
      {"radio.tag", R"({"path":"/2026/a/b/","clip":"TeamRadio/a.mp3","from":3,"to":2.5,"who":"driver"})",
       "-32000 not a span of the clip: 3..2.5"},
      // No year is this UTC year; the service then starts reading that season.
      {"season", R"({"year":null})", "-32004 the " + this_year + " season is being read"},
      {"season", "{}", "-32004 the " + this_year + " season is being read"},
      {"season", R"({"year":2025.0})", "-32602 year is a number"},
      {"season", R"({"year":1e3})", "-32602 year is a number"},
      {"season", R"({"year":"2025"})", "-32602 year is a number"},
      {"season", R"({"year":9223372036854775808})", "-32602 year is a number"},
      {"season", R"({"year":2025,"x":1})", "-32602 got an unexpected keyword argument 'x'"},
      // The forecast's own checks answer before any request.
      {"weather", R"({"lat":1,"lon":2,"from":"2026-01-02","to":"2026-01-01"})",
       "-32000 from is on or before to, at most two weeks apart"},
      {"weather", R"({"lat":91,"lon":2,"from":"2026-01-01","to":"2026-01-01"})",
       "-32000 lat is \u221290 to 90 and lon \u2212180 to 180"},
      {"weather", R"({"lat":1,"lon":"2","from":"2026-01-01","to":"2026-01-01"})", "-32602 lon is a number"},
      {"weather", R"({"lat":1,"lon":2,"from":"2026-01-01"})", "-32602 missing a required argument: 'to'"},
      {"weather", R"({"lon":2,"lat":1,"to":"2026-01-02","from":5})", "-32602 from is a day, YYYY-MM-DD"},
  };
  // One Desk answers the whole table in order, so what a row leaves behind, such as the queued
  // recap or the season being read, is still there for later rows.
  Desk d;
  for (const auto& r : rows) EXPECT_EQ(d.call(r.method, r.params), r.want) << r.method << " " << r.params;
}

TEST(CatalogRows, AMissingRootListsNothingAndAnUnreadableOneFailsSessions) {
  Desk d;
  // The service was built while the folders were there; removing them afterwards shows that their
  // absence is met at the time of the call.
  std::filesystem::remove_all(d.root.path());
  std::filesystem::remove_all(d.recordings.path());
  EXPECT_EQ(d.call("sessions"), "[]") << "a data root not made yet";
  EXPECT_EQ(d.call("recordings"), "[]") << "a missing recordings folder is an empty list";
  // With a plain file where the folder was, listing fails for a reason other than absence.
  // sessions must report that, since an empty list would look like a root with no sessions.
  kvt::testing::write_file(d.root.path(), "not a folder");
  EXPECT_EQ(d.call("sessions"), "-32000 listing " + d.root.path().string() + ": Not a directory");
}

}  // namespace
}  // namespace kvt::service
