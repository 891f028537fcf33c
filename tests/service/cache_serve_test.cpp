// The cache methods through the real engine: `kvt-engine serve` as a child process against the
// local archive of real sessions, spoken to by Python's websockets (calendar, pull with one
// "download" event per topic, usage, clear) and by a raw client while the data root's
// `.download.lock` is held elsewhere, so the engine must wait for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/secret.h"
#include "app/tokenstore.h"
#include "archive/archive_server.h"
#include "numerics/json.h"
#include "engine_process.h"
#include "raw_ws.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

// Year, meeting and session. The same text is the argument of cache.pull and the session's
// directory below the data root.
constexpr const char* MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

// Holds what must outlive the engine: the archive server, a state directory with the sign-in, and
// a separate data root. Each test creates its engine as a local variable, so the engine goes
// before these members do.
class CacheServe : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tree = std::getenv("KVT_TEST_ARCHIVE");
    server = std::make_unique<kvt::testing::ArchiveServer>(kvt::testing::ArchiveServerOptions{.root = tree ? tree : ""});
    // A signed-in account in a file secret store the engine finds through its settings.
    auto store = secret::files(state / "trelvane" / "secrets", [](std::string_view) {});
    // A fatal failure in SetUp keeps the test body from running, so no engine is started without a
    // stored account.
    ASSERT_TRUE(store->save(tokenstore::SERVICE, tokenstore::ACCOUNT, tokenstore::LABEL, "e30.e30.c2ln").has_value());
    // XDG_STATE_HOME has to name the directory the store above was created under, and
    // KVT_SECRETS=file selects that kind of store.
    env = {"KVT_FEED_URL=" + server->base_url(), "KVT_SECRETS=file", "XDG_STATE_HOME=" + state.path().string()};
  }
  std::unique_ptr<kvt::testing::ArchiveServer> server;
  kvt::testing::TempDir state, root;
  std::vector<std::string> env;
};

// Download events can arrive before the reply to cache.pull, so call() saves them in notes and the
// loop reads those first. The loop prints the topic counts of the pull stage, collects the totals
// from events with at least one topic, and records a stage only when it changes. It ends when one
// session is done and none is active.
constexpr const char* CLIENT = R"py(
import asyncio, json, sys
import websockets

async def main(url, token, path):
    async with websockets.connect(url + "/?token=" + token, max_size=None) as ws:
        notes = []
        ids = [0]
        async def call(method, params):
            ids[0] += 1
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": ids[0], "method": method, "params": params}))
            while True:
                m = json.loads(await ws.recv())
                if m.get("id") == ids[0]:
                    return m
                notes.append(m)
        await call("subscribe", {"events": ["download"]})
        bad = (await call("cache.calendar", {"year": None}))["error"]
        print("bad", bad["code"], bad["message"])
        cal = (await call("cache.calendar", {"year": 2023}))["result"]
        s = cal["sessions"]
        print("calendar", cal["year"], len(s), s[0]["path"], s[0]["status"], s[-1]["session"])
        r = (await call("cache.pull", {"path": path}))["result"]
        print("pulled", r["total"], r["queued"], r["queue"])
        topics, ofs, stages = [], set(), []
        while True:
            m = notes.pop(0) if notes else json.loads(await ws.recv())
            st = m["params"]
            a = st["active"]
            if a and a["topics"] > 0:
                if a["stage"] == "pull":
                    topics.append(a["topics"])
                ofs.add(a["of"])
                if not stages or stages[-1] != a["stage"]:
                    stages.append(a["stage"])
            if st["done"] == 1 and a is None:
                break
        print("topics", ",".join(map(str, topics)), "of", sorted(ofs))
        print("stages", ",".join(stages))
        usage = (await call("cache.usage", {}))["result"]
        print("usage", [(y["year"], y["sessions"], y["bytes"] > 1000000) for y in usage["years"]])
        cleared = (await call("cache.clear", {"year": 2025}))["result"]
        print("cleared", cleared["years"])

asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2], sys.argv[3]), 120))
)py";

TEST_F(CacheServe, CalendarPullUsageAndClearThroughPythonWebsockets) {
  testing::Engine engine({.args = {"--root", root.path().string()}, .env = env});
  ASSERT_NE(engine.port(), 0);
  kvt::testing::write_file(state / "client.py", CLIENT);
  // Standard error is merged in, so a Python traceback shows up in the failed comparison.
  std::string out = kvt::testing::run(kvt::testing::python() + " " + (state / "client.py").string() +
                                      " ws://127.0.0.1:" + std::to_string(engine.port()) + " " + engine.token() + " " +
                                      MEXICO_Q + " 2>&1");
  std::string one_each;
  // Builds "1,2,...,18". The script prints one number per pull event, so a skipped or repeated
  // topic count changes the line.
  for (int i = 1; i <= 18; ++i) one_each += (i > 1 ? "," : "") + std::to_string(i);
  // The usage line means one 2025 session of more than 1,000,000 bytes. The empty list after
  // "cleared" fits a root whose only year has just been removed.
  EXPECT_EQ(out, std::string("bad -32602 year is a number\n") +
                     "calendar 2023 113 2023/2023-02-25_Pre-Season_Testing/2023-02-23_Practice_1 None Race\n" +
                     "pulled 1 1 ['" + MEXICO_Q + "']\n" + "topics " + one_each + " of [18]\n" +
                     "stages pull,metrics\n" + "usage [(2025, 1, True)]\n" + "cleared []\n");
  EXPECT_FALSE(std::filesystem::exists(root / "2025"));
  // Clearing a year removes its directory but leaves this file at the top of the root.
  EXPECT_TRUE(std::filesystem::exists(root / "backfill.jsonl"));
}

// One JSON-RPC call on a raw client; the reply, with every notification before it in `notes`.
json::Value call(testing::RawClient& c, int id, const std::string& method, const std::string& params,
                 std::vector<json::Value>& notes) {
  // method and params are pasted in as they are, so params must already be valid JSON and method
  // must need no escaping.
  c.send(testing::frame(testing::TEXT, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                                           R"(","params":)" + params + "}"));
  for (;;) {
    // The 30 seconds apply to each message, not to the whole call. Silence or unreadable text
    // gives a null value, which the caller has to tell from a reply.
    auto m = c.message(std::chrono::seconds(30));
    if (!m) return json::Value();
    auto v = json::parse(*m);
    if (!v) return json::Value();
    const json::Value* got = v->find("id");
    if (got && got->is_int() && got->number() == id) return *v;
    notes.push_back(*v);
  }
}

// Takes the lock first, shows that a pull stays queued while it is held, then releases it and
// follows the same pull to its end.
TEST_F(CacheServe, ASecondEngineOnTheSameRootWaitsForTheDownloadLock) {
  // Another engine's worker is busy with this data root: it holds the lock.
  std::filesystem::create_directories(root.path());
  // flock belongs to the open file, so it also shuts out another process that opens the same path.
  // O_CLOEXEC keeps the engine from inheriting the descriptor, which would hold the lock after it
  // is closed here.
  int held = ::open((root / ".download.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Started only once the lock is held, so its worker has no chance to take it first.
  testing::Engine engine({.args = {"--root", root.path().string()}, .env = env});
  testing::RawClient c(engine.port());
  ASSERT_TRUE(c.upgrade("/?token=" + engine.token()).starts_with("HTTP/1.1 101"));
  std::vector<json::Value> notes;
  // Subscribing comes before the pull so that no download event is missed.
  call(c, 1, "subscribe", R"({"events":["download"]})", notes);
  json::Value pulled = call(c, 2, "cache.pull", std::string(R"({"path":")") + MEXICO_Q + R"("})", notes);
  ASSERT_TRUE(pulled.find("result")) << (pulled.is_null() ? "no reply" : "an error reply");
  // A message with no params, no active member or a null one counts as idle.
  auto active = [](const json::Value& note) {
    const json::Value* p = note.find("params");
    const json::Value* a = p ? p->find("active") : nullptr;
    return a && !a->is_null();
  };
  // While the lock is held elsewhere the session stays queued and nothing starts.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Listens for 1.5 seconds in steps of up to 100 ms. Events already saved while waiting for the
  // pull's reply are checked along with these.
  while (std::chrono::steady_clock::now() < until) {
    if (auto m = c.message(std::chrono::milliseconds(100))) notes.push_back(*json::parse(*m));
  }
  for (const auto& n : notes) EXPECT_FALSE(active(n)) << "started while another engine held the lock";
  EXPECT_FALSE(std::filesystem::exists(root / MEXICO_Q));
  // The status call confirms that the session is still waiting in the queue, not dropped or
  // failed.
  json::Value waiting = call(c, 3, "cache.status", "{}", notes);
  EXPECT_EQ(waiting.find("result")->find("queued")->as_u64(), 1u);

  ::close(held);
  // Closing the descriptor released the lock, since nothing else refers to that open file. From
  // here the queued pull must start without another request.
  bool started = false, finished = false;
  for (int i = 0; i < 200 && !finished; ++i) {
    auto m = c.message(std::chrono::seconds(30));
    if (!m) break;
    auto v = json::parse(*m);
    ASSERT_TRUE(v.has_value());
    started = started || active(*v);
    const json::Value* done = v->find("params") ? v->find("params")->find("done") : nullptr;
    // Needs an active event first, so an idle event from before the start cannot end the loop.
    // After that, done at 1 with nothing active means the session is complete.
    finished = started && done && done->as_u64() == 1 && !active(*v);
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(finished);
  // The session directory, absent while the lock was held, now has its manifest.
  EXPECT_TRUE(std::filesystem::exists(root / MEXICO_Q / "manifest.json"));
}

}  // namespace
}  // namespace kvt::service
