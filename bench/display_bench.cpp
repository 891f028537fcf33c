// Displays following a live run at speed 50 over the cached 2025 Mexico City Qualifying, through
// the real display gateway: 1, 10 and 50 signed-in displays that read and acknowledge, beside 10
// that never read. Measured: the engine's CPU (the process's less the client threads' own),
// emit-to-receipt p99 for the texts sent unchanged, bytes sent and what "timing.patch" saved,
// and the memory the stuck displays' queues hold. The reference, in the same run, is the minimal
// Beast broadcast server fanning the same texts, at the same times, to the same number of readers.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "../tests/service/fake_live.h"
#include "bench_session.h"
#include "broadcast_reference.h"
#include "displays/http.h"
#include "displays/store.h"
#include "numerics/pyjson.h"
#include "service/server.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace kvt;

constexpr int STUCK = 10;
constexpr auto PLAY = std::chrono::seconds(20);

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Loopback only, on a port of the benchmark's own, read before anything asks.
const uint16_t PORT = [] {
  uint16_t p = free_port();
  auto dir = fs::temp_directory_path() / ("kvt-display-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "kvt-tunnel") << "#!/bin/sh\n";
  ::setenv("KVT_DISPLAY_PORT", std::to_string(p).c_str(), 1);
  ::setenv("KVT_DISPLAYS_LAN", "off", 1);
  ::setenv("KVT_TUNNEL", (dir / "kvt-tunnel").c_str(), 1);
  ::setenv("KVT_DISPLAYS", (dir / "displays.json").c_str(), 1);
  return p;
}();

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Every text the run emitted to displays, with its time: read from a display client inside
// the server state (no socket), so the times are the emits' own.
struct Probe {
  std::mutex mu;
  std::unordered_map<size_t, Clock::time_point> when;  // by the text's hash
  std::vector<std::pair<Clock::time_point, std::shared_ptr<const std::string>>> texts;
  uint64_t timing_bytes = 0;
};

// What one reading client saw.
struct Seen {
  std::vector<double> lag_ms;
  uint64_t bytes = 0, timing_bytes = 0, patch_bytes = 0, patches = 0, messages = 0;
  double cpu_s = 0;
};

std::string_view method_of(std::string_view m) {
  constexpr std::string_view key = R"("method":")";
  auto at = m.find(key);
  if (at == std::string_view::npos || at > 40) return {};
  at += key.size();
  return m.substr(at, m.find('"', at) - at);
}

// A blocking WebSocket client that reads until its socket closes, acknowledging when `ack` (the reference's readers neither sign in nor acknowledge).
void reader(uint16_t port, const std::string& sign_in, bool ack, Probe* probe, const std::atomic<bool>& stop, Seen& out,
            std::atomic<int>& ready) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ws.set_option(websocket::stream_base::decorator(
      [host](websocket::request_type& r) { r.set(beast::http::field::origin, "http://" + host); }));
  if (!ec) ws.handshake(host, sign_in.empty() ? "/" : "/display/ws", ec);
  ws.read_message_max(64 << 20);
  beast::flat_buffer buf;
  if (!ec && !sign_in.empty()) {
    ws.write(asio::buffer(sign_in), ec);
    ws.read(buf, ec);
    buf.consume(buf.size());
    std::string sub = R"({"jsonrpc":"2.0","id":2,"method":"subscribe","params":{"events":["car_data","positions","timing","drivers","lap_completed"]}})";
    ws.write(asio::buffer(sub), ec);
  }
  timeval limit{0, 200000};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ++ready;
  uint64_t since_ack = 0, unacked = 0;
  while (!ec && !stop) {
    ws.read(buf, ec);
    if (ec) break;
    auto at = Clock::now();
    std::string m = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    out.bytes += m.size();
    std::string_view method = method_of(m);
    if (method.empty()) continue;  // a reply
    ++out.messages;
    if (method == "timing") out.timing_bytes += m.size();
    if (method == "timing.patch") out.patch_bytes += m.size(), ++out.patches;
    if (probe && method != "timing.patch") {
      std::lock_guard lock(probe->mu);
      if (auto it = probe->when.find(std::hash<std::string_view>{}(m)); it != probe->when.end())
        out.lag_ms.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
    }
    // As the display page does, soon after what arrives: here every 8 messages or 8 KiB, well
    // inside the queue's 32 KiB window.
    unacked += m.size();
    if (ack && (++since_ack % 8 == 0 || unacked >= 8192)) {
      unacked = 0;
      std::string a = R"({"jsonrpc":"2.0","method":"display.ack","params":{"n":)" + std::to_string(out.messages) + "}}";
      ws.write(asio::buffer(a), ec);
    }
  }
  out.cpu_s = thread_cpu();
}

// A display that signs in, subscribes and never reads again.
void stuck(uint16_t port, const std::string& sign_in, const std::atomic<bool>& stop, std::atomic<int>& ready, double& cpu) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ws.set_option(websocket::stream_base::decorator(
      [host](websocket::request_type& r) { r.set(beast::http::field::origin, "http://" + host); }));
  if (!ec) ws.handshake(host, "/display/ws", ec);
  beast::flat_buffer buf;
  if (!ec) {
    ws.write(asio::buffer(sign_in), ec);
    ws.read(buf, ec);
    std::string sub = R"({"jsonrpc":"2.0","id":2,"method":"subscribe","params":{"events":["car_data","positions","timing","drivers"]}})";
    ws.write(asio::buffer(sub), ec);
  }
  int small = 4096;
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ++ready;
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cpu = thread_cpu();
}

void BM_DisplaysFollowALiveRun(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    service::ServiceSetup s;
    s.root = bench::scratch_mexico_q();
    appsvc::Options options;
    options.recordings = "recordings";
    s.app = appsvc::App::create(options);
    s.anywhere = kvt::anywhere::Anywhere::make("anywhere");
    s.transcriber = radio::Transcriber::make(std::nullopt);
    s.live.graph = service::testing::fake_graph();
    s.store.path = fs::path(std::getenv("KVT_DISPLAYS"));
    auto svc = std::make_shared<service::Service>(std::move(s));
    if (!service::Service::start_gateway(svc)) {
      state.SkipWithError("the display gateway can't listen");
      return;
    }
    // The desktop holds the playhead; its own queue is closed (nobody reads it here).
    const uint64_t desk = svc->next_client.fetch_add(1);
    auto desk_box = std::make_shared<service::Mailbox>();
    desk_box->close_receiver();
    {
      std::lock_guard lock(svc->clients_mu);
      svc->clients.push_back(std::make_shared<service::Client>(desk, desk_box, std::make_shared<service::Events>(), std::nullopt));
    }
    service::Events desk_events;
    auto desk_call = [&](std::string_view m, std::string_view p) {
      return svc->call_as(desk, std::nullopt, m, json::parse(p)->as_obj(), desk_events);
    };
    (void)desk_call("displays.share", "{}");
    // One paired device per display.
    auto pair = [&] {
      auto st = desk_call("displays.pair", "{}");
      std::string code = st->find("pairing")->find("code")->as_str();
      auto h = svc->display_hello(R"({"id":1,"method":"display.pair","params":{"code":")" + code + R"("}})", false);
      auto r = json::parse(*h.reply);
      return R"({"jsonrpc":"2.0","id":1,"method":"display.auth","params":{"id":")" + r->find("result")->find("id")->as_str() +
             R"(","token":")" + r->find("result")->find("token")->as_str() + R"("}})";
    };
    // The probe: a display client in the server state, drained by its own thread.
    Probe probe;
    auto probe_box = std::make_shared<service::Mailbox>();
    auto probe_events = std::make_shared<service::Events>();
    probe_events->names = {"car_data", "positions", "timing", "drivers", "lap_completed"};
    {
      std::lock_guard lock(svc->clients_mu);
      svc->clients.push_back(std::make_shared<service::Client>(svc->next_client.fetch_add(1), probe_box, probe_events,
                                                                std::string("probe")));
    }
    std::atomic<bool> stop{false};
    double probe_cpu = 0;
    std::thread probe_thread([&] {
      while (!stop) {
        auto got = probe_box->take();
        auto at = Clock::now();
        std::lock_guard lock(probe.mu);
        for (auto& t : got) {
          probe.when.emplace(std::hash<std::string_view>{}(*t), at);
          if (method_of(*t) == "timing") probe.timing_bytes += t->size();
          probe.texts.emplace_back(at, t);
        }
        if (got.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      probe_cpu = thread_cpu();
    });

    std::vector<Seen> seen(n);
    std::vector<double> stuck_cpu(STUCK);
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i)
      clients.emplace_back(reader, PORT, pair(), true, &probe, std::cref(stop), std::ref(seen[i]), std::ref(ready));
    for (int i = 0; i < STUCK; ++i)
      clients.emplace_back(stuck, PORT, pair(), std::cref(stop), std::ref(ready), std::ref(stuck_cpu[i]));
    while (ready < n + STUCK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const double rss0 = rss_mb();
    const double cpu0 = bench::cpu_seconds();
    (void)desk_call("live.start", R"({"source":")" + bench::MEXICO_Q + R"(","speed":50})");
    std::this_thread::sleep_for(PLAY);
    (void)desk_call("live.stop", "{}");
    const double rss1 = rss_mb();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double ours_end = bench::cpu_seconds();
    stop = true;
    // Dropping the display clients closes their sockets, which ends the readers' blocking reads.
    svc->stop_gateway();
    for (auto& t : clients) t.join();
    probe_thread.join();
    double clients_cpu = probe_cpu;
    for (auto& x : seen) clients_cpu += x.cpu_s;
    for (double c : stuck_cpu) clients_cpu += c;
    const double ours = ours_end - cpu0 - clients_cpu;

    // The reference: the same texts at the same offsets to n readers and STUCK idle sockets.
    double ref_cpu = 0;
    std::vector<Seen> ref_seen(n);
    {
      auto ref_server = std::make_unique<bench_reference::Server>();
      bench_reference::Server& ref = *ref_server;
      std::atomic<bool> ref_stop{false};
      std::atomic<int> ref_ready{0};
      std::vector<std::thread> ref_clients;
      for (int i = 0; i < n; ++i)
        ref_clients.emplace_back(reader, ref.port(), std::string(), false, nullptr, std::cref(ref_stop), std::ref(ref_seen[i]),
                                 std::ref(ref_ready));
      // Its idle sockets read as fast as they can: the reference has no queue to hold back.
      std::vector<Seen> idle(STUCK);
      for (int i = 0; i < STUCK; ++i)
        ref_clients.emplace_back(reader, ref.port(), std::string(), false, nullptr, std::cref(ref_stop), std::ref(idle[i]),
                                 std::ref(ref_ready));
      while (ref.sessions() < static_cast<size_t>(n + STUCK)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const double c0 = bench::cpu_seconds();
      const auto start = Clock::now();
      const auto first = probe.texts.empty() ? Clock::now() : probe.texts.front().first;
      for (const auto& [at, text] : probe.texts) {
        std::this_thread::sleep_until(start + (at - first));
        ref.broadcast(text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ref_stop = true;
      const double ref_end = bench::cpu_seconds();
      ref_server.reset();  // its sockets close, which ends the readers
      for (auto& t : ref_clients) t.join();
      double readers_cpu = 0;
      for (auto& x : ref_seen) readers_cpu += x.cpu_s;
      for (auto& x : idle) readers_cpu += x.cpu_s;
      ref_cpu = ref_end - c0 - readers_cpu;
    }

    std::vector<double> lags;
    uint64_t bytes = 0, timing = 0, patch = 0, patches = 0;
    for (const auto& x : seen) {
      lags.insert(lags.end(), x.lag_ms.begin(), x.lag_ms.end());
      bytes += x.bytes, timing += x.timing_bytes, patch += x.patch_bytes, patches += x.patches;
    }
    state.counters["emitted"] = static_cast<double>(probe.texts.size());
    state.counters["engine_cpu_s"] = ours;
    state.counters["ref_cpu_s"] = ref_cpu;
    state.counters["cpu_ratio"] = ref_cpu > 0 ? ours / ref_cpu : 0;
    state.counters["p50_ms"] = pct(lags, 0.5);
    state.counters["p99_ms"] = pct(lags, 0.99);
    state.counters["MB_sent"] = static_cast<double>(bytes) / 1e6;
    state.counters["patches"] = static_cast<double>(patches);
    // The timing screens each acknowledging display would have had in full, against what it got.
    const double full = static_cast<double>(probe.timing_bytes) * n;
    state.counters["timing_saved_pct"] = full > 0 ? 100.0 * (1.0 - static_cast<double>(timing + patch) / full) : 0;
    state.counters["stuck_rss_MB"] = rss1 - rss0;
  }
}
BENCHMARK(BM_DisplaysFollowALiveRun)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
