// kvt-tunnel end to end: the program against the stand-in daemon, with a TLS ingress standing
// for Funnel in front of it, DNS and the coordination server on 127.0.0.1, and the engine's
// real display gateway behind it. Visitors on 127.0.0.2 and 127.0.0.3 get the display page,
// the gateway sees them as public requests from their own addresses, the probe reports the
// address reachable, and once the ingress stops, three counted failures end the program with
// status 4.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "displays/gateway.h"
#include "displays/http.h"
#include "testing/testing.h"
#include "tunnel/fakes.h"
#include "tunnel/program.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tunnel::testing::Tunnel;

const std::string HOST = "trelvane.tail0000.ts.net";
const std::string RUNNING =
    R"({"BackendState":"Running","Self":{"DNSName":"TrelVane.tail0000.ts.net.","UserID":7},"User":{"7":{"LoginName":"ana@example.com"}}})";
const std::string WHO = R"("user":"ana@example.com","host":"trelvane.tail0000.ts.net")";

// The engine's display gateway on loopback, with what each request's head carried.
class Gateway {
 public:
  explicit Gateway(fs::path root) : root_(std::move(root)) {
    kvt::displays::set_public_host(HOST);
    auto bound = kvt::displays::Listener::bind(false, 0);
    if (!bound) throw std::runtime_error(bound.error().message());
    ln_ = std::move(*bound);
    port_ = ln_->port();
    thread_ = std::thread([this] {
      ln_->run([this] { return current_.load(); },
               [this](int fd, const std::optional<std::string>& peer, kvt::displays::Admission::Ticket&) {
                 auto head = kvt::displays::peek_head(fd);
                 if (!head) return;
                 bool pub = kvt::displays::is_public(*head, peer);
                 {
                   std::lock_guard lock(mu_);
                   auto* via = head->header("X-KVT-Via");
                   auto* from = head->header("X-Forwarded-For");
                   seen_.push_back({via ? *via : "", from ? *from : "", pub});
                 }
                 kvt::displays::serve_http(fd, *head, root_, pub, false, port_, {});
               });
    });
  }
  ~Gateway() {
    current_ = false;
    kvt::displays::wake(port_);
    thread_.join();
    kvt::displays::set_public_host(std::nullopt);
  }
  uint16_t port() const { return port_; }
  struct Seen {
    std::string via, from;
    bool is_public;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  fs::path root_;
  std::unique_ptr<kvt::displays::Listener> ln_;
  uint16_t port_ = 0;
  std::atomic<bool> current_{true};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(Funnel, EndToEndAgainstTheGateway) {
  fs::path root = fs::temp_directory_path() / ("kvt-funnel-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "pages");
  kvt::testing::write_file(root / "pages" / "index.html", "<!doctype html><title>Trelvane display</title>\n");
  kvt::testing::write_file(root / "script.json", R"({"status":[)" + RUNNING + "]}");
  auto ca = fakes::make_test_ca(root / "ca", HOST);
  fakes::Ingress ingress(ca);
  fakes::DnsResponder dns(fakes::DnsResponder::Mode::Public, "127.0.0.1");
  fakes::Control control;
  Gateway gateway(root / "pages");

  // At 1/10 of real time: the first check 2 s after ready, then every 1.5 s, each within 1 s.
  Tunnel t({"--dir", (root / "state").string(), "--target", "127.0.0.1:" + std::to_string(gateway.port())},
           {{"KVT_TAILSCALED", std::getenv("KVT_FAKE_TAILSCALED")},
            {"KVT_FAKE_TAILSCALED_SCRIPT", (root / "script.json").string()},
            {"KVT_FAKE_TAILSCALED_LOG", (root / "requests.log").string()},
            {"KVT_TUNNEL_TIME_SCALE", "0.1"},
            {"KVT_PROBE_RESOLVERS", dns.server()},
            {"KVT_TAILSCALE_CONTROL", control.address()},
            {"KVT_PROBE_PORT", std::to_string(ingress.port())},
            {"KVT_CA_FILE", ca.ca_file.string()}});
  t.until(R"({"state":"ready",)" + WHO + "}");
  // Where the daemon was told to forward Funnel's connections is where the ingress sends them.
  std::smatch m;
  std::string requests = kvt::testing::read_file(root / "requests.log");
  ASSERT_TRUE(std::regex_search(requests, m, std::regex(R"re("TCPForward":"127\.0\.0\.1:(\d+)")re"))) << requests;
  ingress.forward_to(static_cast<uint16_t>(std::stoi(m[1])));

  auto page = fakes::visit(ingress, ca, HOST, "127.0.0.2", "/display");
  EXPECT_EQ(page.first, 200) << page.second;
  EXPECT_NE(page.second.find("Trelvane display"), std::string::npos);
  auto where = fakes::visit(ingress, ca, HOST, "127.0.0.3", "/display/where.json");
  EXPECT_EQ(where, (std::pair<long, std::string>{200, R"({"local":null})"}));  // a public visitor is never told it
  auto seen = gateway.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].via, "funnel");
  EXPECT_EQ(seen[0].from, "127.0.0.2");
  EXPECT_EQ(seen[1].from, "127.0.0.3");
  EXPECT_TRUE(seen[0].is_public && seen[1].is_public);
  // Another name is turned away before the gateway; the alive path answers this run's token.
  EXPECT_EQ(fakes::visit(ingress, ca, HOST, "127.0.0.2", "/display", "evil.example").first, 421);
  auto alive = fakes::visit(ingress, ca, HOST, "127.0.0.4", "/.kvt-tunnel/alive");
  EXPECT_EQ(alive.first, 200);
  EXPECT_TRUE(std::regex_match(alive.second, std::regex("[0-9a-f]{32}"))) << alive.second;
  EXPECT_EQ(gateway.seen().size(), 2u);

  EXPECT_EQ(t.line(), R"({"state":"ready",)" + WHO + R"(,"reachable":true})");
  auto again = fakes::visit(ingress, ca, HOST, "127.0.0.4", "/.kvt-tunnel/alive");
  EXPECT_EQ(again.second, alive.second);  // one token for the whole run

  ingress.stop();
  EXPECT_EQ(t.wait(30000ms), 4);
  EXPECT_EQ(t.rest_of_output(), "");
  std::string log = kvt::testing::read_file(root / "state" / "tunnel.log");
  EXPECT_NE(log.find(" probe 1/3: "), std::string::npos) << log;
  EXPECT_NE(log.find(" probe 3/3: "), std::string::npos) << log;
  EXPECT_EQ(log.find(" probe 4/3: "), std::string::npos);
  EXPECT_NE(log.find(" exiting: Funnel stopped answering from the internet\n"), std::string::npos) << log;
  fs::remove_all(root);
}

}  // namespace
}  // namespace tunnel
