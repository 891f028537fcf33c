// The weather forecast against the fake forecast server: the key's rounding, the exact query,
// the request window around an injected today, the place and day checks, the reshape, the ten
// minutes in memory, the file fallback and a data root that cannot be written.
#include "season/weather.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "archive/forecast_server.h"
#include "numerics/clock.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::weather {
namespace {

using namespace std::chrono_literals;
using testing::ForecastServer;

const std::string CURRENT =
    "temperature_2m,apparent_temperature,relative_humidity_2m,precipitation,weather_code,cloud_cover,"
    "surface_pressure,wind_speed_10m,wind_gusts_10m,wind_direction_10m,is_day";
const std::string HOURLY =
    "temperature_2m,precipitation_probability,precipitation,weather_code,relative_humidity_2m,wind_speed_10m,"
    "wind_gusts_10m,wind_direction_10m";

std::string text(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

std::string expected_query(std::string_view lat, std::string_view lon, std::string_view start, std::string_view end) {
  return "latitude=" + std::string(lat) + "&longitude=" + std::string(lon) + "&timezone=UTC&current=" + CURRENT +
         "&hourly=" + HOURLY + "&start_date=" + std::string(start) + "&end_date=" + std::string(end);
}

// Today is 2026-04-10 at noon UTC. Each clock's monotonic time starts a long way after the
// last one's, so documents kept by earlier tests are stale for it.
struct FakeClock {
  std::chrono::system_clock::time_point at =
      std::chrono::system_clock::time_point(std::chrono::days(clock::days_from_civil(2026, 4, 10)) + 12h);
  std::chrono::steady_clock::time_point mono;
  FakeClock() {
    static std::atomic<int64_t> era{0};
    mono = std::chrono::steady_clock::time_point(std::chrono::hours(1000 * ++era));
  }
  Clock clock() {
    return Clock{[this] { return at; }, [this] { return mono; }};
  }
};

class Weather : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KVT_FORECAST_URL", server_.origin().c_str(), 1);
    server_.set_today(clock::days_from_civil(2026, 4, 10));
  }
  Result<json::Value> get(double lat, double lon, std::string_view from, std::string_view to) {
    Clock c = clock_.clock();
    return forecast(root_.path(), lat, lon, from, to, c);
  }
  testing::TempDir root_;
  FakeClock clock_;
  ForecastServer server_;
};

TEST(WeatherKey, RoundsTheExactValueHalfToEven) {
  struct Case {
    double lat, lon;
    const char* want;
  };
  const Case cases[] = {
      {26.0325, 50.5106, "forecast_26.032_50.511_2026-04-10_2026-04-12"},
      {26.03249, 50.5106, "forecast_26.032_50.511_2026-04-10_2026-04-12"},
      {-0.1275, 51.5, "forecast_-0.128_51.500_2026-04-10_2026-04-12"},
      {-0.0, 0.0, "forecast_-0.000_0.000_2026-04-10_2026-04-12"},
      {0.0625, 0.1875, "forecast_0.062_0.188_2026-04-10_2026-04-12"},  // exact ties go to even
      {1.0005, 2.0005, "forecast_1.000_2.001_2026-04-10_2026-04-12"},  // stored below and above
      {90, -180, "forecast_90.000_-180.000_2026-04-10_2026-04-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.lat, c.lon, "2026-04-10", "2026-04-12"), c.want) << c.lat;
}

TEST(WeatherKey, ShortestPlainNumbers) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},       {-0.1275, "-0.1275"}, {1e-7, "0.0000001"}, {26.0325, "26.0325"},
      {-180, "-180"},   {0.1, "0.1"},         {-0.0, "-0"},        {51.5, "51.5"},
  };
  for (auto [x, want] : cases) EXPECT_EQ(plain_number(x), want) << x;
}

// The exact query and the document built from the server's canned answer.
TEST_F(Weather, AsksTheExactQueryAndReshapes) {
  server_.expect_query(expected_query("26.0325", "50.5106", "2026-04-10", "2026-04-12"));
  auto doc = get(26.0325, 50.5106, "2026-04-10", "2026-04-12");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE(server_.mismatches().empty());
  EXPECT_EQ(text(*doc),
            R"({"lat":26.0325,"lon":50.5106,"from":"2026-04-10","to":"2026-04-12","source":"Open-Meteo",)"
            R"("now":{"t":"2026-04-10T12:00:00Z","temp":31.4,"feels":33.9,"humidity":41,"mm":0.0,"code":1,)"
            R"("cloud":12,"pressure":1006.2,"wind":14.8,"gusts":27.4,"dir":318,"day":1},"hours":[)"
            R"({"t":"2026-04-10T00:00:00Z","temp":24.1,"rain":0,"mm":0.0,"code":0,"humidity":60,"wind":9.4,"gusts":18.0,"dir":300},)"
            R"({"t":"2026-04-10T01:00:00Z","temp":23.8,"rain":5,"mm":0.1,"code":2,"humidity":62,"wind":8.7,"gusts":17.3,"dir":305},)"
            R"({"t":"2026-04-10T02:00:00Z","temp":23.5,"rain":10,"mm":0.2,"code":61,"humidity":64,"wind":8.1,"gusts":16.9,"dir":310}]})");
  const auto file = root_.path() / "weather" / "forecast_26.032_50.511_2026-04-10_2026-04-12.json";
  EXPECT_EQ(testing::read_file(file), text(*doc));
  auto r = server_.targets();
  ASSERT_EQ(r.size(), 1u);

  server_.expect_query(expected_query("1", "0.0000001", "2026-04-10", "2026-04-10"));
  EXPECT_TRUE(get(1.0, 1e-7, "2026-04-10", "2026-04-10")) << server_.mismatches().back();
}

// The request window around today (2026-04-10); the document keeps the days given.
TEST_F(Weather, RequestWindow) {
  struct Case {
    const char *from, *to, *start, *end;
  };
  const Case cases[] = {
      {"2026-03-20", "2026-03-22", "2026-03-20", "2026-04-10"},  // past: up to today
      {"2026-04-08", "2026-04-12", "2026-04-08", "2026-04-12"},
      {"2026-04-12", "2026-04-14", "2026-04-10", "2026-04-14"},
      {"2026-04-20", "2026-05-02", "2026-04-10", "2026-04-25"},  // lowered to today + 15
      {"2026-04-25", "2026-04-27", "2026-04-10", "2026-04-25"},  // 15 days ahead is not more than 15
      {"2026-04-26", "2026-04-27", "2026-04-10", "2026-04-11"},  // more: today and tomorrow
      {"2026-04-30", "2026-05-02", "2026-04-10", "2026-04-11"},
      {"2026-4-1", "2026-4-2", "2026-04-01", "2026-04-10"},      // requested padded, keyed as written
  };
  double lat = 10;
  for (const auto& c : cases) {
    lat += 1;
    server_.expect_query(expected_query(plain_number(lat), "20", c.start, c.end));
    auto doc = get(lat, 20, c.from, c.to);
    ASSERT_TRUE(doc) << c.from << ": " << doc.error().message();
    EXPECT_EQ(doc->find("from")->as_str(), c.from);
    EXPECT_EQ(doc->find("to")->as_str(), c.to);
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "weather" / (key(lat, 20, c.from, c.to) + ".json"))) << c.from;
  }
  EXPECT_TRUE(server_.mismatches().empty());
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "weather" / "forecast_18.000_20.000_2026-4-1_2026-4-2.json"));
}

// The place and day checks come before anything is read or fetched.
TEST_F(Weather, PlaceAndDayChecks) {
  const std::string place = "lat is \u221290 to 90 and lon \u2212180 to 180";
  const std::string range = "from is on or before to, at most two weeks apart";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double lat, lon;
    const char *from, *to;
    std::string error;  // empty: the checks pass
  };
  const Case cases[] = {
      {90, -180, "2026-04-10", "2026-04-10", ""},
      {-90, 180, "2026-04-10", "2026-04-24", ""},  // 14 days apart
      {90.0001, 0, "2026-04-10", "2026-04-10", place},
      {0, -180.0001, "2026-04-10", "2026-04-10", place},
      {nan, 0, "2026-04-10", "2026-04-10", place},
      {0, nan, "2026-04-10", "2026-04-10", place},
      {0, 0, "2026-04-10", "2026-04-25", range},  // 15 days apart
      {0, 0, "2026-04-10", "2026-04-09", range},
      {0, 0, "2026-02-30", "2026-03-01", "2026-02-30: a day is YYYY-MM-DD"},
      {0, 0, "2026-04-01T00:00", "2026-04-02", "2026-04-01T00:00: a day is YYYY-MM-DD"},
      {0, 0, "2026-04-01", "2026-04-02 ", "2026-04-02 : a day is YYYY-MM-DD"},
      {0, 0, "2026-4-1", "2026-4-9", ""},
      {0, 0, "2024-02-29", "2024-03-01", ""},
      {0, 0, "2100-02-29", "2100-03-01", "2100-02-29: a day is YYYY-MM-DD"},
      {0, 0, "+2026-04-01", "2026-04-02", "+2026-04-01: a day is YYYY-MM-DD"},
      {0, 0, "../../x", "2026-04-02", "../../x: a day is YYYY-MM-DD"},
      {0, 0, "2026-04-001", "2026-04-02", "2026-04-001: a day is YYYY-MM-DD"},
      {0, 0, "2026-00-10", "2026-04-02", "2026-00-10: a day is YYYY-MM-DD"},
      {0, 0, "", "2026-04-02", ": a day is YYYY-MM-DD"},
  };
  server_.expect_query("none");  // a passing case's request is refused: its error is the client's
  for (const auto& c : cases) {
    server_.clear_requests();
    auto r = get(c.lat, c.lon, c.from, c.to);
    ASSERT_FALSE(r) << c.from;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("Open-Meteo: HTTP 400: ")) << c.from << " " << c.to << ": " << r.error().message();
      EXPECT_EQ(server_.targets().size(), 1u);
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.lat << " " << c.from << " " << c.to;
      EXPECT_TRUE(server_.targets().empty()) << c.from;
    }
  }
}

// Answers of every shape: the three shape checks, a missing array, a body that is not JSON.
TEST_F(Weather, ReshapeOfOddAnswers) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;  // the document's "now" and "hours", or the error
  };
  const Case cases[] = {
      {"no current", R"({"hourly":{"time":[]}})", "Open-Meteo: no current"},
      {"no hourly", R"({"current":{}})", "Open-Meteo: no hourly"},
      {"hours not an array", R"({"current":{},"hourly":{"time":"2026-04-10T00:00"}})", "Open-Meteo: no hours"},
      {"not JSON", "<html>", "invalid JSON at byte 0"},
      {"no gusts, short and odd arrays",
       R"({"current":{"time":5,"temperature_2m":"warm"},"hourly":{"time":["a",7],"temperature_2m":[1],"precipitation":3}})",
       R"({"t":":00Z","temp":"warm","feels":null,"humidity":null,"mm":null,"code":null,"cloud":null,"pressure":null,)"
       R"("wind":null,"gusts":null,"dir":null,"day":null}|[{"t":"a:00Z","temp":1,"rain":null,"mm":null,"code":null,)"
       R"("humidity":null,"wind":null,"gusts":null,"dir":null},{"t":":00Z","temp":null,"rain":null,"mm":null,)"
       R"("code":null,"humidity":null,"wind":null,"gusts":null,"dir":null}])"},
  };
  double lat = 40;
  for (const auto& c : cases) {
    lat += 0.5;
    server_.expect_query(expected_query(plain_number(lat), "1", "2026-04-10", "2026-04-11"));
    server_.answer_with(200, c.body);
    auto r = get(lat, 1, "2026-04-10", "2026-04-11");
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(text(*r->find("now")) + "|" + text(*r->find("hours")), c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.what << ": " << r.error().message();
    }
  }
  // The canned answer without "wind_gusts_10m": every hour's gusts are null.
  std::string body = ForecastServer::canned();
  body.replace(body.find(R"("wind_gusts_10m":[)"), std::string(R"("wind_gusts_10m":[18.0,17.3,16.9],)").size(), "");
  server_.expect_query(expected_query("45", "1", "2026-04-10", "2026-04-11"));
  server_.answer_with(200, body);
  auto r = get(45, 1, "2026-04-10", "2026-04-11");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->find("hours")->as_arr().size(), 3u);
  for (const auto& h : r->find("hours")->as_arr()) EXPECT_TRUE(h.find("gusts")->is_null());
  EXPECT_EQ(text(*r->find("now")->find("gusts")), "27.4");
}

// Ten minutes in memory: 599 s later no request, 600 s later a new one; 26.03249 shares the
// key of 26.0325 and so its document.
TEST_F(Weather, TenMinutesInMemory) {
  server_.expect_query(expected_query("26.0325", "50.5106", "2026-04-10", "2026-04-12"));
  auto first = get(26.0325, 50.5106, "2026-04-10", "2026-04-12");
  ASSERT_TRUE(first) << first.error().message();
  clock_.mono += 599s;
  auto same = get(26.03249, 50.5106, "2026-04-10", "2026-04-12");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->find("lat")->as_f64(), 26.0325) << "the first call's document";
  EXPECT_EQ(server_.targets().size(), 1u);
  clock_.mono += 999ms;
  EXPECT_TRUE(get(26.0325, 50.5106, "2026-04-10", "2026-04-12"));
  EXPECT_EQ(server_.targets().size(), 1u) << "599.999 s is 599 whole seconds";
  clock_.mono += 1ms;
  EXPECT_TRUE(get(26.0325, 50.5106, "2026-04-10", "2026-04-12"));
  EXPECT_EQ(server_.targets().size(), 2u) << "600 s after the store";
  // A different spelling of the day is another key.
  server_.expect_query(expected_query("26.0325", "50.5106", "2026-04-10", "2026-04-12"));
  EXPECT_TRUE(get(26.0325, 50.5106, "2026-4-10", "2026-04-12"));
  EXPECT_EQ(server_.targets().size(), 3u);
  for (const auto& r : server_.server().requests()) EXPECT_EQ(r.header("User-Agent"), "Trelvane");
}

// The file of an earlier fetch answers, whatever its age, when a fetch fails.
TEST_F(Weather, FileFallback) {
  server_.expect_query(expected_query("-33.5", "151.25", "2026-04-10", "2026-04-11"));
  auto first = get(-33.5, 151.25, "2026-04-10", "2026-04-11");
  ASSERT_TRUE(first) << first.error().message();
  const auto file = root_.path() / "weather" / (key(-33.5, 151.25, "2026-04-10", "2026-04-11") + ".json");
  const timespec weeks_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), weeks_ago, 0), 0);
  clock_.mono += 3600s;
  for (auto [status, body] : {std::pair{500, std::string("busy")}, std::pair{200, std::string("{")},
                              std::pair{200, std::string(R"({"current":{}})")}}) {
    server_.answer_with(status, body);
    auto r = get(-33.5, 151.25, "2026-04-10", "2026-04-11");
    ASSERT_TRUE(r) << body << ": " << r.error().message();
    EXPECT_EQ(*r, *first) << body;
  }
  setenv("KVT_FORECAST_URL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(*get(-33.5, 151.25, "2026-04-10", "2026-04-11"), *first) << "network down";
  auto none = get(-33.5, 151.5, "2026-04-10", "2026-04-11");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("Open-Meteo: ")) << none.error().message();
  setenv("KVT_FORECAST_URL", "http://192.0.2.1", 1);
  EXPECT_EQ(get(-33.5, 151.5, "2026-04-10", "2026-04-11").error().message(),
            "KVT_FORECAST_URL is an https origin (http only on loopback): http://192.0.2.1");
}

// A data root that cannot be written fails every good fetch (nothing kept in memory either),
// while a failing fetch still answers from an existing file.
TEST_F(Weather, UnwritableRoot) {
  testing::write_file(root_.path() / "weather", "not a folder");
  server_.expect_query(expected_query("12", "13", "2026-04-10", "2026-04-11"));
  for (int i = 0; i < 2; ++i) {
    auto r = get(12, 13, "2026-04-10", "2026-04-11");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find((root_.path() / "weather").string()), std::string::npos)
        << r.error().message();
  }
  EXPECT_EQ(server_.targets().size(), 2u) << "a failed store keeps nothing in memory";

  // A read-only folder holding the file of an earlier fetch.
  testing::TempDir root;
  Clock c = clock_.clock();
  auto first = forecast(root.path(), 12, 13, "2026-04-10", "2026-04-11", c);
  ASSERT_TRUE(first) << first.error().message();
  clock_.mono += 3600s;
  ASSERT_EQ(::chmod((root.path() / "weather").c_str(), 0555), 0);
  if (::access((root.path() / "weather").c_str(), W_OK) != 0) {
    auto denied = forecast(root.path(), 12, 13, "2026-04-10", "2026-04-11", c);
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().message().find("Permission denied"), std::string::npos) << denied.error().message();
  }  // else privileged: the folder stays writable; the case above showed the failed store
  server_.answer_with(503, "down");
  auto kept = forecast(root.path(), 12, 13, "2026-04-10", "2026-04-11", c);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, *first);
  ::chmod((root.path() / "weather").c_str(), 0755);
}

// Concurrent fetches of one key store whole files and never fail.
TEST_F(Weather, ConcurrentStores) {
  server_.expect_query(expected_query("7", "8", "2026-04-10", "2026-04-11"));
  std::atomic<int> failures{0};
  auto run = [&] {
    FakeClock fc;
    for (int i = 0; i < 10; ++i) {
      fc.mono += 3600s;
      Clock c = fc.clock();
      if (!forecast(root_.path(), 7, 8, "2026-04-10", "2026-04-11", c)) ++failures;
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(json::parse(testing::read_file(root_.path() / "weather" / (key(7, 8, "2026-04-10", "2026-04-11") + ".json"))));
  for (const auto& e : std::filesystem::directory_iterator(root_.path() / "weather"))
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

// The service's own refusal reaches the caller with its reason: days before its window of 92
// past days (a race weekend of the last season) are refused by the service, not by the engine.
TEST_F(Weather, RefusalCarriesTheReason) {
  server_.expect_query(expected_query("26", "50", "2025-12-05", "2026-04-10"));
  auto old = get(26, 50, "2025-12-05", "2025-12-07");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            "Open-Meteo: HTTP 400: Parameter 'start_date' is out of allowed range from 2026-01-08 to 2026-04-26");
  // Within the window the same stand-in answers.
  server_.expect_query(expected_query("26", "50", "2026-01-08", "2026-04-10"));
  EXPECT_TRUE(get(26, 50, "2026-01-08", "2026-01-10"));
  // A refusal without a reason, or a reason that is no one-line text.
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"busy", "Open-Meteo: HTTP 503"},
      {R"({"error":true})", "Open-Meteo: HTTP 503"},
      {R"({"error":true,"reason":"two\nlines"})", "Open-Meteo: HTTP 503: two lines"},
      {R"({"error":true,"reason":")" + std::string(1000, 'x') + "\"}",
       "Open-Meteo: HTTP 503: " + std::string(REASON_MAX, 'x')},
  };
  server_.expect_query(expected_query("27", "50", "2026-04-10", "2026-04-11"));
  for (const auto& c : cases) {
    server_.answer_with(503, c.body);
    auto r = get(27, 50, "2026-04-10", "2026-04-11");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// An answer past the cap fails as it arrives; nothing is kept.
TEST_F(Weather, AnswersAreCapped) {
  server_.expect_query(expected_query("28", "50", "2026-04-10", "2026-04-11"));
  server_.answer_with(200, std::string(MAX_BYTES + 1, ' '));
  auto r = get(28, 50, "2026-04-10", "2026-04-11");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Open-Meteo: the answer is larger than 4 MiB");
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "weather" / (key(28, 50, "2026-04-10", "2026-04-11") + ".json")));
}

}  // namespace
}  // namespace kvt::weather
