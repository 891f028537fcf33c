// The "season" method through the real engine: `kvt-engine serve` as a child process over a
// data root with a real session's feed teams, the fake results server holding the real 2024
// answers, and Python's websockets as the client. Nothing kept yet: -32004 while the read goes
// on, then the "season" event and the held document; a second engine over the kept copies
// alone (the results API unreachable) answers at once and emits "season" after its own read;
// a year that is not an integer is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_server.h"
#include "archive/results_server.h"
#include "engine_process.h"
#include "season/real_2024.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

constexpr const char* CLIENT = R"py(
import asyncio, json, sys
import websockets

async def main(url, token, golden, fresh):
    async with websockets.connect(url + "/?token=" + token, max_size=None) as ws:
        notes, ids = [], [0]
        async def call(method, params):
            ids[0] += 1
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": ids[0], "method": method, "params": params}))
            while True:
                m = json.loads(await ws.recv())
                if m.get("id") == ids[0]:
                    return m
                notes.append(m)
        async def event():
            return notes.pop(0) if notes else json.loads(await ws.recv())
        want = json.load(open(golden, encoding="utf-8"))
        await call("subscribe", {"events": ["season"]})
        for bad in (2024.5, "2024"):
            e = (await call("season", {"year": bad}))["error"]
            print("refused", json.dumps(bad), e["code"], e["message"])
        first = await call("season", {"year": 2024})
        if fresh:
            e = first["error"]
            print("first", e["code"], e["message"])
        else:
            print("first", first["result"] == want, first["result"]["year"], first["result"]["next"]["circuit_key"])
        m = await event()
        print("event", m["method"], m["params"] == want, m["params"]["run"], m["params"]["last"]["results"][0]["code"])
        held = (await call("season", {"year": 2024}))["result"]
        print("held", held == want)

asyncio.run(asyncio.wait_for(main(*sys.argv[1:4], sys.argv[4] == "fresh"), 120))
)py";

TEST(SeasonServe, AnswersTheSeasonDocument) {
  kvt::testing::TempDir root, state, scripts;
  season::testing::pull_2024_teams(root.path());
  kvt::testing::ResultsServer results(kvt::testing::ResultsServer::real_answers());
  season::testing::serve_2024(results);
  kvt::testing::write_file(scripts.path() / "client.py", CLIENT);
  const std::string golden = (kvt::testing::source_dir() / "tests" / "season" / "golden" / "real_2024.json").string();
  auto talk = [&](const std::string& results_url, const char* mode) {
    testing::Engine engine({.args = {"--root", root.path().string()},
                            .env = {"KVT_RESULTS_URL=" + results_url, "KVT_SECRETS=file",
                                    "XDG_STATE_HOME=" + state.path().string()}});
    return kvt::testing::run(kvt::testing::python() + " " + (scripts.path() / "client.py").string() + " ws://127.0.0.1:" +
                             std::to_string(engine.port()) + " " + engine.token() + " '" + golden + "' " + mode + " 2>&1");
  };

  // Nothing kept: refused while the background read fetches every table, then announced.
  EXPECT_EQ(talk(results.origin(), "fresh"),
            "refused 2024.5 -32602 year is a number\n"
            "refused \"2024\" -32602 year is a number\n"
            "first -32004 the 2024 season is being read\n"
            "event season True 12 HAM\n"
            "held True\n");
  EXPECT_EQ(results.targets().size(), 8u);

  // Every table kept and the results API gone: the kept copies answer at once.
  EXPECT_EQ(talk("http://127.0.0.1:1", "kept"),
            "refused 2024.5 -32602 year is a number\n"
            "refused \"2024\" -32602 year is a number\n"
            "first True 2024 4\n"
            "event season True 12 HAM\n"
            "held True\n");
}

}  // namespace
}  // namespace kvt::service
