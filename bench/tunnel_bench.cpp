// kvt-tunnel's forwarder under load, beside the references in the same run: wrk (50
// connections, 10 s; KVT_BENCH_SECONDS changes that) for /display through the tests' TLS ingress
// and the forwarder to the display gateway, the same with Debian's nginx as the reverse proxy in
// the forwarder's place (PROXY protocol in, the same forwarded headers out), and wrk straight to
// the gateway; the ingress names 50 made-up visitors, as wrk's connections all come from one
// address. Then 100 WebSocket echo streams (two waves of 50: at most 64 connections) through the forwarder and straight to the echo
// server, and the added 99th percentile per message. The gateway answers every request on a
// connection of its own; both proxies keep the client's connection and open one to the gateway
// per request. Targets: the forwarder's requests per second at least 0.7 times nginx's, and
// under 1 ms added at p99 per WebSocket message.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "displays/gateway.h"
#include "displays/http.h"
#include "tunnel/fakes.h"
#include "tunnel/forward.h"
#include "tunnel/node.h"

// Builds a complete local tunnel setup once, then measures request throughput and WebSocket delay
// through it. Rig starts the gateway, the echo server, two forwarders, nginx and the TLS
// ingresses, and its destructor stops them again. BM_Requests sends wrk along three routes to the
// same gateway: through the forwarder, through nginx and straight. BM_WebSocketEcho skips the
// ingress and writes the PROXY line itself. Both benchmarks check Rig's failure text first,
// because a setup that stopped early leaves later members empty.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test certificate, the gateway's public host, the forwarders, nginx's Host header, wrk and
// the WebSocket handshake must all agree on this name, so they share one constant.
const std::string HOST = "trelvane.tail0000.ts.net";

bool answers(uint16_t port) {
  int fd = tunnel::fakes::connect_from("127.0.0.1", port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Binding to port 0 lets the system pick a port, which getsockname reads back. Closing the socket
// releases it for nginx to bind. Returns 0 if either call fails.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Standard error is merged in, so a shell message such as a missing command ends up in the
// returned text. If popen fails the text is empty.
std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Owns each server, thread and child process of the setup. Threads use the members through this,
// so a Rig must stay at one address until its destructor has joined them.
struct Rig {
  fs::path dir;
  // Empty means the setup finished; otherwise it holds the reason that the benchmarks report when
  // they skip.
  std::string failure;
  std::unique_ptr<kvt::displays::Listener> gateway;
  std::thread gateway_thread;
  // Atomic because the gateway's thread reads it while the destructor clears it.
  std::atomic<bool> gateway_on{true};
  // Both forwarders hold a raw pointer to this clock, so it has to outlive their threads.
  std::unique_ptr<tunnel::Clock> clock = tunnel::scaled_clock(1.0);
  std::unique_ptr<tunnel::Listener> ln, ws_ln;
  uint16_t ln_port = 0, ws_ln_port = 0;
  std::thread forwarder, ws_forwarder;
  std::unique_ptr<tunnel::fakes::Ingress> ingress, nginx_ingress;
  std::unique_ptr<tunnel::fakes::EchoGateway> echo;
  uint16_t nginx_port = 0;
  // Stays -1 until nginx is running. The destructor signals only a positive id, as kill with -1
  // would reach every process the user may signal.
  pid_t nginx = -1;

  // Reports trouble through failure and returns instead of throwing. The object then counts as
  // constructed, so the destructor still runs and cleans up whatever was started.
  Rig() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kvt-tunnel-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      failure = "can't make a scratch folder";
      return;
    }
    // mkdtemp gives the folder mode 0700; the chmod lets other accounts in, which nginx's workers
    // need when they run as a different user.
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    fs::create_directories(dir / "page");
    std::ofstream(dir / "page" / "index.html")
        << "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>display</title></head>"
           "<body><div id=\"root\"></div></body></html>\n";
    auto ca = tunnel::fakes::make_test_ca(dir / "ca", HOST);

    kvt::displays::set_public_host(HOST);
    auto bound = kvt::displays::Listener::bind(false, 0);
    if (!bound) {
      failure = "the gateway can't listen: " + bound.error().message();
      return;
    }
    gateway = std::move(*bound);
    uint16_t gport = gateway->port();
    fs::path root = dir / "page";
    // Copies gport and root because they are locals of the constructor, while the thread runs on
    // after it returns.
    gateway_thread = std::thread([this, gport, root] {
      gateway->run([this] { return gateway_on.load(); },
                   [gport, root](int fd, const std::optional<std::string>& peer, kvt::displays::Admission::Ticket&) {
                     // Without a readable request head there is nothing to answer, so the handler
                     // just returns.
                     auto head = kvt::displays::peek_head(fd);
                     if (!head) return;
                     kvt::displays::serve_http(fd, *head, root, kvt::displays::is_public(*head, peer), false, gport, {});
                   });
    });
    // Must exist before the WebSocket forwarder's thread starts, which reads its port for the
    // target.
    echo = std::make_unique<tunnel::fakes::EchoGateway>();

    auto l1 = tunnel::proxy_listener(*clock, ln_port);
    auto l2 = tunnel::proxy_listener(*clock, ws_ln_port);
    if (!l1 || !l2) {
      failure = "the forwarder can't listen";
      return;
    }
    ln = std::move(*l1);
    ws_ln = std::move(*l2);
    std::string token(32, '0');
    // Started only after ln has its listener, which serve uses by reference until the destructor
    // closes it and joins the thread.
    forwarder = std::thread([this, gport, token] {
      (void)tunnel::serve(*ln, {.target = "127.0.0.1:" + std::to_string(gport), .host = HOST, .token = token, .clock = clock.get()});
    });
    ws_forwarder = std::thread([this, token] {
      (void)tunnel::serve(*ws_ln, {.target = "127.0.0.1:" + std::to_string(echo->port()), .host = HOST, .token = token,
                                   .clock = clock.get()});
    });
    ingress = std::make_unique<tunnel::fakes::Ingress>(ca);
    ingress->forward_to(ln_port);
    ingress->spread_sources(50);  // wrk's connections all come from 127.0.0.1

    nginx_port = free_port();
    std::string d = dir.string();
    // Paths for the pid, log and temporary files all lie in the scratch folder, so nginx needs no
    // write access to system folders. A header set to an empty string is not passed on, which
    // drops any Forwarded and X-Forwarded-Host from the client.
    std::ofstream(dir / "nginx.conf")
        << "worker_processes auto;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  server_tokens off;\n  client_body_temp_path " << d << "/body;\n"
        << "  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << nginx_port << " proxy_protocol;\n"
        << "    location / {\n      proxy_pass http://127.0.0.1:" << gport << ";\n"
        << "      proxy_set_header Host " << HOST << ";\n"
        << "      proxy_set_header Forwarded \"\";\n      proxy_set_header X-Forwarded-Host \"\";\n"
        << "      proxy_set_header X-Forwarded-For $proxy_protocol_addr;\n"
        << "      proxy_set_header X-Forwarded-Proto https;\n      proxy_set_header X-KVT-Via funnel;\n"
        << "      proxy_buffering off;\n    }\n  }\n}\n";
    // argv points into these strings, so args must be complete before the pointers are taken.
    // "daemon off;" keeps nginx in the spawned process, so the id from posix_spawn is the one to
    // signal and wait for.
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn doesn't search PATH, hence the full path, and it returns an error number. The id
    // is unspecified after a failure, so it is set back to -1.
    if (::posix_spawn(&nginx, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      nginx = -1;
      failure = "can't start /usr/sbin/nginx (apt-get install nginx)";
      return;
    }
    // Tries to connect every 20 ms for up to 10 s, since a successful spawn doesn't mean nginx is
    // listening yet.
    for (auto until = std::chrono::steady_clock::now() + 10s; !answers(nginx_port);) {
      if (std::chrono::steady_clock::now() > until) {
        failure = "nginx didn't start: see " + d + "/error.log";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    nginx_ingress = std::make_unique<tunnel::fakes::Ingress>(ca);
    nginx_ingress->forward_to(nginx_port);
    nginx_ingress->spread_sources(50);
  }
  // Stops the ingresses first so no new traffic arrives, then closes the listeners so that the
  // forwarder threads can be joined. The gateway and nginx, which sit behind them, go last. Each
  // step checks that its part was started, because the constructor may have returned early.
  ~Rig() {
    if (ingress) ingress->stop();
    if (nginx_ingress) nginx_ingress->stop();
    if (ln) ln->close();
    if (ws_ln) ws_ln->close();
    if (forwarder.joinable()) forwarder.join();
    if (ws_forwarder.joinable()) ws_forwarder.join();
    if (gateway) {
      // Cleared before the wake, so the accept loop finds it false when it looks again and the
      // join can finish.
      gateway_on = false;
      kvt::displays::wake(gateway->port());
      gateway_thread.join();
    }
    // SIGQUIT asks nginx to shut down gracefully; waiting for it means it has left the folder
    // before that is removed.
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      ::waitpid(nginx, nullptr, 0);
    }
    std::error_code ec;
    // The error_code form doesn't throw, which matters in a destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Rig& rig() {
  // Built on first use, so the servers start only if a benchmark asks for them, and torn down at
  // program exit.
  static Rig r;
  return r;
}

int seconds() {
  const char* s = std::getenv("KVT_BENCH_SECONDS");
  // atoi gives 0 for text that isn't a number, so an unset variable, "abc", "0" and "-5" all lead
  // to 10 seconds.
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 10;
}

// Requests per second, or the reason there is no figure.
std::pair<double, std::string> wrk(const std::string& url, const std::string& host) {
  std::string out = output_of("wrk -t2 -c50 -d" + std::to_string(seconds()) + "s -H 'Host: " + host + "' " + url);
  std::smatch m;
  // Without a rate line the whole output becomes the reason, which also covers wrk not being
  // installed. A rate next to failed requests or socket errors is rejected below, as it would
  // count replies that aren't the page.
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return {0, "wrk: " + out};
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) return {0, "wrk: " + out};
  return {std::stod(m[1]), ""};
}

void BM_Requests(benchmark::State& state) {
  Rig& r = rig();
  if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  double ours = 0, theirs = 0, direct = 0;
  for (auto _ : state) {
    // The three runs follow one another, so they don't compete for the processor.
    auto a = wrk("https://127.0.0.1:" + std::to_string(r.ingress->port()) + "/display", HOST);
    auto b = wrk("https://127.0.0.1:" + std::to_string(r.nginx_ingress->port()) + "/display", HOST);
    auto c = wrk("http://127.0.0.1:" + std::to_string(r.gateway->port()) + "/display",
                 "127.0.0.1:" + std::to_string(r.gateway->port()));
    for (const auto* w : {&a, &b, &c})
      if (!w->second.empty()) return state.SkipWithError(w->second.c_str());
    ours = a.first;
    theirs = b.first;
    direct = c.first;
  }
  state.counters["kvt_tunnel_rps"] = ours;
  state.counters["nginx_rps"] = theirs;
  state.counters["gateway_rps"] = direct;
  state.counters["vs_nginx"] = theirs > 0 ? ours / theirs : 0;
}
// One iteration is already three wrk runs, about 30 s at the default length.
BENCHMARK(BM_Requests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 99th percentile of one round trip in microseconds over 100 streams of `rounds` each, in
// two waves of 50 at once: the forwarder holds at most 64 connections.
double echo_p99(uint16_t port, bool proxy, int rounds) {
  namespace asio = boost::asio;
  namespace ws = boost::beast::websocket;
  // One list per stream, all created up front, so each thread appends to its own list without a
  // lock.
  std::vector<std::vector<double>> per(100);
  for (int wave = 0; wave < 2; ++wave) {
  std::vector<std::thread> streams;
  // Wave 0 runs streams 0 to 49 and wave 1 runs 50 to 99. The join at the end of a wave keeps the
  // second from starting while the first holds connections.
  for (int i = wave * 50; i < wave * 50 + 50; ++i)
    streams.emplace_back([&, i] {
      try {
        asio::io_context ioc;
        ws::stream<asio::ip::tcp::socket> s(ioc);
        s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        // Turns off Nagle's algorithm so that small messages aren't held back, which would distort
        // the round trips.
        s.next_layer().set_option(asio::ip::tcp::no_delay(true));
        // One made-up visitor per stream of a wave.
        if (proxy)
          asio::write(s.next_layer(),
                      asio::buffer("PROXY TCP4 198.51.100." + std::to_string(i % 50 + 1) + " 127.0.0.1 1 443\r\n"));
        s.set_option(ws::stream_base::decorator(
            [](ws::request_type& r) { r.set(boost::beast::http::field::origin, "https://" + HOST); }));
        s.handshake(HOST, "/display/ws");
        std::string msg(200, 'm');
        for (int k = 0; k < rounds; ++k) {
          // The clock covers one write and the read of the full echoed message; connecting and the
          // handshake stay outside.
          auto t0 = std::chrono::steady_clock::now();
          s.write(asio::buffer(msg));
          boost::beast::flat_buffer got;
          s.read(got);
          per[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        s.close(ws::close_code::normal);
      } catch (const std::exception&) {
      }
    });
  for (auto& t : streams) t.join();
  }
  std::vector<double> all;
  for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  // A stream that throws ends quietly and leaves samples missing. With 200 rounds anything below
  // 20,000 samples returns -1, which the caller reports as a failure.
  if (all.size() < 100u * rounds) return -1;
  std::sort(all.begin(), all.end());
  // With 20,000 sorted samples this is index 19,800, leaving 199 samples after it.
  return all[all.size() * 99 / 100];
}

void BM_WebSocketEcho(benchmark::State& state) {
  Rig& r = rig();
  if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  double via = 0, straight = 0;
  for (auto _ : state) {
    // The PROXY line is sent only on the forwarder's route; the echo server is reached directly
    // without one.
    via = echo_p99(r.ws_ln_port, true, 200);
    straight = echo_p99(r.echo->port(), false, 200);
  }
  if (via < 0 || straight < 0) return state.SkipWithError("a WebSocket stream failed");
  state.counters["p99_via_us"] = via;
  state.counters["p99_straight_us"] = straight;
  // The difference between two separate percentiles, not the percentile of per-message
  // differences.
  state.counters["added_p99_us"] = via - straight;
}
BENCHMARK(BM_WebSocketEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
