// The "weather" method through the real transport: a WebSocket client on 127.0.0.1 asks for a
// place and a weekend (a raw client, then Python's websockets) and gets the document the fake
// forecast server's answer gives, written under the service's data root; a forecast failure
// is a -32000 error with its text.
#include <gtest/gtest.h>

#include "archive/forecast_server.h"
#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "raw_ws.h"
#include "season/weather.h"
#include "service/server.h"
#include "testing/testing.h"
#include "testing/detached_main.h"

namespace kvt::service {
namespace {

constexpr const char* TOKEN = "weather-token";

TEST(WeatherServe, AnswersTheForecastDocument) {
  kvt::testing::TempDir root, recordings;
  kvt::testing::ForecastServer forecasts;
  setenv("KVT_FORECAST_URL", forecasts.origin().c_str(), 1);
  ServiceSetup s;
  s.root = root.path();
  s.app = appsvc::App::create(appsvc::Options{.root = root.path(), .recordings = recordings.path()});
  s.anywhere = kvt::anywhere::Anywhere::make("anywhere");
  s.transcriber = radio::Transcriber::make(std::nullopt);
  auto svc = std::make_shared<Service>(std::move(s));
  auto listener = Listener::bind(0);
  ASSERT_TRUE(listener) << listener.error().message();
  (*listener)->start(svc, TOKEN);

  // A weekend far ahead of any real today: requested as today and tomorrow, whatever today is.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now().time_since_epoch()).count();
  forecasts.expect_query(weather::query(26.0325, 50.5106, today, today + 1));

  testing::RawClient c((*listener)->port());
  ASSERT_TRUE(c.upgrade(std::string("/?token=") + TOKEN).starts_with("HTTP/1.1 101"));
  c.send(testing::frame(testing::TEXT, R"({"jsonrpc":"2.0","id":1,"method":"weather","params":)"
                                       R"({"lat":26.0325,"lon":50.5106,"from":"2099-04-10","to":"2099-04-12"}})"));
  auto reply = c.message();
  ASSERT_TRUE(reply);
  auto v = json::parse(*reply);
  ASSERT_TRUE(v) << *reply;
  const json::Value* doc = v->find("result");
  ASSERT_TRUE(doc) << *reply << " " << (forecasts.mismatches().empty() ? "" : forecasts.mismatches().front());
  EXPECT_EQ(pyjson::dumps(*doc, pyjson::COMPACT_UTF8),
            R"({"lat":26.0325,"lon":50.5106,"from":"2099-04-10","to":"2099-04-12","source":"Open-Meteo",)"
            R"("now":{"t":"2026-04-10T12:00:00Z","temp":31.4,"feels":33.9,"humidity":41,"mm":0.0,"code":1,)"
            R"("cloud":12,"pressure":1006.2,"wind":14.8,"gusts":27.4,"dir":318,"day":1},"hours":[)"
            R"({"t":"2026-04-10T00:00:00Z","temp":24.1,"rain":0,"mm":0.0,"code":0,"humidity":60,"wind":9.4,"gusts":18.0,"dir":300},)"
            R"({"t":"2026-04-10T01:00:00Z","temp":23.8,"rain":5,"mm":0.1,"code":2,"humidity":62,"wind":8.7,"gusts":17.3,"dir":305},)"
            R"({"t":"2026-04-10T02:00:00Z","temp":23.5,"rain":10,"mm":0.2,"code":61,"humidity":64,"wind":8.1,"gusts":16.9,"dir":310}]})");
  EXPECT_EQ(doc->find("hours")->as_arr().size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "weather" /
                                      (weather::key(26.0325, 50.5106, "2099-04-10", "2099-04-12") + ".json")));
  EXPECT_EQ(forecasts.targets().size(), 1u);

  // Python's websockets, a client as browsers speak: the same document for other days.
  kvt::testing::write_file(root / "client.py", R"py(
import asyncio, json, sys
import websockets

async def main(url):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 9, "method": "weather",
                                  "params": {"lat": 26.0325, "lon": 50.5106, "from": "2099-4-13", "to": "2099-04-14"}}))
        r = json.loads(await ws.recv())["result"]
        print(r["from"], r["to"], r["source"], r["now"]["t"], len(r["hours"]), r["hours"][2]["code"])

asyncio.run(asyncio.wait_for(main(sys.argv[1]), 60))
)py");
  std::string out = kvt::testing::run(kvt::testing::python() + " " + (root / "client.py").string() + " 'ws://127.0.0.1:" +
                                      std::to_string((*listener)->port()) + "/?token=" + TOKEN + "' 2>&1");
  EXPECT_EQ(out, "2099-4-13 2099-04-14 Open-Meteo 2026-04-10T12:00:00Z 3 61\n");
  EXPECT_EQ(forecasts.targets().size(), 2u);
  EXPECT_TRUE(forecasts.mismatches().empty());

  // A failed forecast without a file: -32000 with the forecast's text.
  forecasts.answer_with(200, R"({"current":{}})");
  c.send(testing::frame(testing::TEXT, R"({"jsonrpc":"2.0","id":2,"method":"weather","params":)"
                                       R"({"lat":26.0325,"lon":50.5106,"from":"2099-04-11","to":"2099-04-12"}})"));
  auto refused = c.message();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Open-Meteo: no hourly"}})");
}

}  // namespace
}  // namespace kvt::service
