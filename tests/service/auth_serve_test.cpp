// The account methods as the desktop front end meets them: the real `serve` under a private X
// display, a client in another language (Python's websockets) subscribed to "auth", a visible
// Chromium window on the local sign-in page, and the fake account API checking the token.
#include <gtest/gtest.h>

#include <filesystem>

#include "account/fake_account.h"
#include "account/fake_signin.h"
#include "app/account_fixture.h"
#include "testing/testing.h"
#include "testing/xvfb.h"

namespace kvt::service {
namespace {

// The script starts the engine itself, and the first line the engine prints is JSON with the url
// and token to connect with. A reply is matched by its id, and notifications that arrive before it
// go into notes. event() drains notes before reading the socket, so events are printed in arrival
// order whichever side of a reply they fall on. KVT_SERVICE_TOKEN and KVT_DATA are removed so that
// values set around the test run do not reach the engine. Closing stdin comes before the wait for
// the engine to exit.
constexpr const char* CLIENT = R"py(
import asyncio, json, os, subprocess, sys
import websockets

async def main(engine, cookie):
    env = {k: v for k, v in os.environ.items() if k not in ("KVT_SERVICE_TOKEN", "KVT_DATA")}
    p = subprocess.Popen([engine, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    ready = json.loads(p.stdout.readline())
    try:
        async with websockets.connect(ready["url"] + "/?token=" + ready["token"], max_size=None) as ws:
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
            def show(s):
                return "signed_in=%s signing_in=%s chrome=%s" % (s["signed_in"], s["signing_in"], s["chrome"])
            await call("subscribe", {"events": ["auth"]})
            print("status", show((await call("auth.status", {}))["result"]))
            started = await call("auth.chrome", {})
            print("chrome", show(started["result"]))
            again = (await call("auth.chrome", {}))
            if "error" in again:
                print("again", again["error"]["code"], again["error"]["message"])
            for _ in range(2):
                m = await event()
                print("event", m["method"], m["params"]["state"], show(m["params"]["status"]))
            s = (await call("auth.status", {}))["result"]
            print("status", show(s), s["subscription"])
            print("signout", show((await call("auth.signout", {}))["result"]))
            m = await event()
            print("event", m["method"], m["params"]["state"])
            bad = (await call("auth.signin", {"cookie": "%7B%7D"}))["error"]
            print("bad", bad["code"], bad["message"])
            print("signin", show((await call("auth.signin", {"cookie": cookie}))["result"]))
            m = await event()
            print("event", m["method"], m["params"]["state"])
    finally:
        p.stdin.close()
        p.wait(30)

asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), 150))
)py";

class AuthServe : public kvt::testing::Account {};

// Signs in twice with the same cookie: first through the browser window on the fake page, then,
// after a sign-out, by passing the cookie straight to auth.signin.
TEST_F(AuthServe, BrowserAndPastedSignInThroughPythonWebsockets) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium (scripts/setup installs it)";
  kvt::testing::Xvfb x;
  ASSERT_TRUE(x.display()) << "Xvfb did not start";
  kvt::testing::FakeSignin page;
  // A runtime directory of its own, so the search for leftover profiles at the end sees only what
  // this engine put there.
  kvt::testing::TempDir run;
  // The exp value is 2100-01-01T00:00:00Z in Unix seconds, so the token does not run out under the
  // test. The SubscriptionStatus text comes back as the last word of the second status line.
  const std::string good = token(R"({"exp":4102444800,"SubscriptionStatus":"active"})");
  // The token sits at data.subscriptionToken. The script's refused cookie, "%7B%7D", is an empty
  // object in the same encoding and so lacks that member.
  const std::string cookie = kvt::testing::percent(R"({"data":{"subscriptionToken":")" + good + R"("}})");
  // The page needs the cookie before the engine opens it, since the script then waits for the
  // signed_in event without touching the page.
  page.set_cookie(cookie);
  kvt::testing::write_file(dir / "client.py", CLIENT);
  const std::vector<std::string> env = {
      "KVT_F1_ACCOUNT_URL=" + server.base_url(), "KVT_CA_FILE=" + server.ca_file().string(), "KVT_SECRETS=file",
      "XDG_STATE_HOME=" + (dir / "state").string(), "DISPLAY=" + *x.display(),
      "KVT_F1_SIGNIN_URL=" + page.url("/#/en/login"), "KVT_F1_COOKIE_DOMAIN=127.0.0.1",
      "XDG_RUNTIME_DIR=" + run.path().string(), "KVT_RECORDINGS=" + (dir / "recordings").string()};
  // The settings go through env to Python, and from there to the engine, because the script copies
  // its own environment. Each is wrapped in single quotes for the shell, so no value may contain
  // one.
  std::string cmd = "env";
  for (const auto& e : env) cmd += " '" + e + "'";
  cmd += " " + kvt::testing::python() + " " + (dir / "client.py").string() + " " + std::getenv("KVT_ENGINE") + " '" +
         cookie + "'";
  std::string out = kvt::testing::run(cmd);
  // Comparing the whole output also fixes what must not happen. The refused second auth.chrome
  // adds no event between waiting and signed_in, and the bad cookie adds none before the last
  // signed_in, because event() would return the extra one first.
  EXPECT_EQ(out,
            "status signed_in=False signing_in=False chrome=True\n"
            "chrome signed_in=False signing_in=True chrome=True\n"
            "again -32009 a sign-in is already open\n"
            "event auth waiting signed_in=False signing_in=True chrome=True\n"
            "event auth signed_in signed_in=True signing_in=False chrome=True\n"
            "status signed_in=True signing_in=False chrome=True active\n"
            "signout signed_in=False signing_in=False chrome=True\n"
            "event auth signed_out\n"
            "bad -32000 session cookie has no subscriptionToken. Is the F1 TV subscription active on this account?\n"
            "signin signed_in=True signing_in=False chrome=True\n"
            "event auth signed_in\n");
  // The script has already waited for the engine to exit, so a profile directory still here was
  // not removed at sign-in or shutdown.
  for (const auto& e : std::filesystem::directory_iterator(run.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("kvt-signin-")) << "profile left: " << e.path();
}

}  // namespace
}  // namespace kvt::service
