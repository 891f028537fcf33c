/*
 * Runs the engine as a loopback WebSocket service from start-up to shutdown. The token and the
 * bound port come first, so either can fail before any shared state is built. The Service is then
 * assembled, its background work started and the listener set accepting before the ready line
 * tells the parent process where to connect. After that the calling thread only waits for input to
 * end, while other threads serve clients, and finally it stops the live runs.
 */
#include "service/serve.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <thread>

#include "displays/lookup.h"
#include "numerics/base64.h"
#include "numerics/pyjson.h"
#include "service/live_grid.h"
#include "service/server.h"

namespace kvt::service {
namespace {

constexpr auto RUN_JOIN_LIMIT = std::chrono::seconds(10);

// 24 bytes of the system's randomness as URL-safe base64 without padding: 32 characters.
Result<std::string> random_token() {
  unsigned char bytes[24];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so each pass continues at offset `got`.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("can't read the system's random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string t = base64::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // Plain base64 may hold '+' and '/', which have meanings of their own in a URL, and the token
  // travels in the query string.
  for (char& c : t) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

// The client token: KVT_SERVICE_TOKEN when set and not empty, else a random one. The variable
// is removed either way: the token must reach nothing but the ready line.
Result<std::string> client_token() {
  const char* env = std::getenv("KVT_SERVICE_TOKEN");
  // Copied before unsetenv, because the pointer from getenv need not stay valid once the variable
  // is removed.
  std::string given = env ? env : "";
  ::unsetenv("KVT_SERVICE_TOKEN");
  if (!given.empty()) return given;
  return random_token();
}

std::string ready_line(uint16_t port, const std::string& token) {
  json::Object o;
  o.push_back("event", "ready");
  o.push_back("url", "ws://127.0.0.1:" + std::to_string(port));
  o.push_back("token", token);
  o.push_back("protocol", 1);
  o.push_back("schema_version", "2.5");
  o.push_back("pid", json::Value(static_cast<int64_t>(::getpid())));
  return pyjson::dumps(json::Value(std::move(o)), pyjson::SPACED_ASCII) + "\n";
}

int failure(std::ostream& err, const Error& e) {
  err << "error: " << e.message() << "\n";
  err.flush();
  return 1;
}

}  // namespace

int serve(const ServeOptions& options, std::istream& in, std::ostream& out, std::ostream& err) {
  // A peer that goes away mid-write must cost an error code, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection costs descriptors: take all the system allows this process, not the
  // shell's usual 1,024.
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    // Must precede the listener's start: its gate sizes itself from this soft limit, so 65,536
    // descriptors let 16,384 sockets wait there.
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
  auto token = client_token();
  if (!token) return failure(err, token.error());
  auto listener = Listener::bind(options.port);
  if (!listener) return failure(err, listener.error());

  std::filesystem::path recordings = "recordings";
  if (options.recordings) {
    recordings = *options.recordings;
  } else if (const char* r = std::getenv("KVT_RECORDINGS")) {
    recordings = r;
  }
  ServiceSetup setup;
  setup.root = options.root;
  setup.forecasts = options.forecasts.value_or("forecasts");
  appsvc::Options app;
  app.root = options.root;
  app.recordings = recordings;
  app.renew = [](appsvc::App& a) { a.renew_once(); };
  setup.app = appsvc::App::create(std::move(app));
  setup.live.graph = grid_graph();
  setup.transcriber = radio::Transcriber::make(options.root);
  setup.store = displays::Store::load();
  setup.anywhere = anywhere::Anywhere::for_store(setup.store.path);
  auto service = std::make_shared<Service>(std::move(setup));

  appsvc::App::start(
      service->app, [service](const std::string& topic, const json::Value& value) { service->emit(topic, value); },
      options.record);
  Service::watch_anywhere(service);
  Service::start_displays(service, options.sleep);
  service->start_anywhere(err);

  // The bound port, which differs from options.port when that is 0.
  uint16_t port = (*listener)->port();
  (*listener)->start(service, *token);
  out << ready_line(port, *token);
  out.flush();
  // Checked after the flush, since a buffered write may fail only then.
  if (!out) return failure(err, Error("can't write the ready line to stdout"));

  if (options.stdin_is_terminal) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  char buf[4096];
  // Input is discarded. A short last block fails the read but has a count: 5,000 bytes give 4,096,
  // then 904, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
  }

  std::vector<std::shared_ptr<LiveRun>> runs;
  {
    // Copied so the lock isn't held while joining; a departing connection needs it to remove its
    // own run.
    std::lock_guard lock(service->runs_mu);
    for (const auto& [client, run] : service->runs) runs.push_back(run);
  }
  // All are asked before the first join, so they wind down side by side.
  for (const auto& r : runs)
    if (r->is_running()) r->request_stop();
  for (const auto& r : runs) r->join(RUN_JOIN_LIMIT);
  return 0;
}

}  // namespace kvt::service
