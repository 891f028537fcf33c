// Two desktops turn remote access on and off, sign out and ask for links while the tunnel
// (kvt-fake-tunnel, KVT_FAKE_TUNNEL) keeps ending with status 3 and being restarted on a fast
// clock. Run under ThreadSanitizer by scripts/tsan. Afterwards no two programs ever ran at
// once, and once everything is stopped no reader or pending restart starts another.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "display_rig.h"

namespace kvt::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::parsed;
using testing::reply_text;

struct Settings {
  Settings() {
    ::setenv("KVT_DISPLAY_PORT", std::to_string(kvt::testing::free_port()).c_str(), 1);
    ::setenv("KVT_DISPLAYS_LAN", "off", 1);
    ::setenv("KVT_DISPLAY_ROOT", "/nonexistent/no-pages", 1);
    if (const char* fake = std::getenv("KVT_FAKE_TUNNEL")) {
      ::setenv("KVT_TUNNEL", fake, 1);
      ::setenv("KVT_TAILSCALED", fake, 1);
    }
  }
};
Settings settings;

// Restart waits pass at once (a millisecond each step).
class FastClock final : public anywhere::Clock {
 public:
  void sleep(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }
};

int runs(const fs::path& log) {
  if (!fs::exists(log)) return 0;
  std::istringstream in(kvt::testing::read_file(log));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.starts_with("run ");
  return n;
}

TEST(AnywhereSoak, TwoDesktopsWhileTheTunnelRestarts) {
  ASSERT_TRUE(std::getenv("KVT_FAKE_TUNNEL")) << "ctest sets it";
  kvt::testing::TempDir dir;
  const fs::path ts = dir / "tailscale";
  fs::create_directories(ts);
  kvt::testing::write_file(ts / "script", "say {\"state\":\"starting\"}\n"
                                          "say {\"state\":\"login\",\"url\":\"https://login.tailscale.com/a/1\"}\n"
                                          "sleep 20\n"
                                          "exit 3\n");
  std::atomic<int> opened{0};
  ServiceSetup s;
  s.app = appsvc::App::create(appsvc::Options{.recordings = dir / "recordings"});
  s.anywhere = anywhere::Anywhere::make(ts, false, {std::make_shared<FastClock>(), [&](const std::string&) {
                                                      ++opened;
                                                      return true;
                                                    }});
  s.transcriber = radio::Transcriber::make(std::nullopt);
  s.store = displays::Store::load(dir / "displays.json");
  auto svc = std::make_shared<Service>(std::move(s));
  Service::watch_anywhere(svc);
  auto desktop = testing::add_client(*svc, {"anywhere"});
  {
    std::lock_guard lock(svc->playhead_mu);
    svc->playhead = desktop.id;
  }

  const char* calls[][2] = {{"anywhere.enable", R"({"on":true})"}, {"anywhere.enable", R"({"on":false})"},
                            {"anywhere.signout", "{}"},             {"anywhere.open", "{}"},
                            {"anywhere.status", "{}"},              {"displays.status", "{}"}};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto desk = [&](unsigned seed, uint64_t client) {
    std::mt19937 rng(seed);
    while (!done) {
      auto& c = calls[rng() % std::size(calls)];
      Events ev;
      Reply r = svc->call_as(client, std::nullopt, c[0], parsed(c[1]).as_obj(), ev);
      if (!r) ++failures;
      (void)desktop.received();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
    }
  };
  std::thread a(desk, 1u, desktop.id), b(desk, 2u, desktop.id + 100);
  std::this_thread::sleep_for(3s);
  done = true;
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);

  svc->anywhere->stop();
  const int after_stop = runs(ts / "fake.log");
  EXPECT_GT(after_stop, 3) << "the tunnel was started and restarted";
  // Readers and restarts of the stopped generations give up: nothing starts any more.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(runs(ts / "fake.log"), after_stop);
  EXPECT_EQ(svc->anywhere->report().state, "off");
  EXPECT_EQ(kvt::testing::read_file(ts / "fake.log").find("overlap"), std::string::npos) << "two programs at once";
  svc->stop_gateway();
}

}  // namespace
}  // namespace kvt::service
