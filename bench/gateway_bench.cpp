// The display gateway under wrk (50 connections, 20 s each; KVT_BENCH_SECONDS changes that)
// against /display, a 200 KB file below /assets/ and /display/where.json, beside Debian's nginx
// serving the same page root on another loopback port in the same run. Both close every
// connection: the gateway always does, nginx with keepalive_timeout 0. After each of the
// gateway's runs, its threads must come back to where they started.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "displays/http.h"
#include "service/service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts directory entries, and readdir also returns "." and "..", so the result is two above the
// real number: 3 threads give 5. Use it only to compare one call with another, where the two
// cancel out.
size_t threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that a server can bind the number, which isn't reserved in
// between. Returns 0 on failure.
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

// Only tests that a TCP connection is accepted; no request is sent. Rig polls it to learn when
// nginx is listening.
bool answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void write(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the mode is set.
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), 0644);
}

// The output of `argv` (stdout and stderr), waiting for it to end.
std::string output_of(const std::vector<std::string>& argv) {
  std::string cmd;
  // The quotes keep the shell from splitting or expanding an argument, so no argument may itself
  // contain a single quote.
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What the servers share: the page root, the gateway inside this process and nginx beside it.
struct Rig {
  fs::path dir;
  uint16_t ours = 0, theirs = 0;
  // Stays -1 unless the spawn succeeds. The destructor signals only a positive pid, because kill
  // with -1 would reach every process this user may signal.
  pid_t nginx = -1;
  std::shared_ptr<kvt::service::Service> service;
  // Empty means both servers are up. The constructor records a failure here and returns instead of
  // throwing, so the destructor still runs and clears up whatever was made.
  std::string failure;
  size_t base_threads = 0;

  Rig() {
    char tmpl[] = "/tmp/kvt-gateway-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      failure = "can't make a scratch folder";
      return;
    }
    dir = tmpl;
    // Readable by nginx's workers, which leave root for nobody.
    ::chmod(dir.c_str(), 0755);
    fs::path root = dir / "page";
    fs::create_directories(root / "assets");
    fs::create_directories(root / "display");
    for (const auto& d : {root, root / "assets", root / "display"}) ::chmod(d.c_str(), 0755);
    write(root / "index.html",
          "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>display</title>"
          "<script type=\"module\" src=\"/assets/app-1a2b3c.js\"></script></head><body><div id=\"root\"></div>"
          "</body></html>\n");
    std::string asset;
    // Each line holds a different number, for example v1 = 7919 and v127 = 5710 (1005713 %
    // 1000003). The loop stops at or just past 200000 bytes and the resize cuts to exactly that,
    // perhaps in mid-statement, which doesn't matter to wrk.
    for (size_t i = 0; asset.size() < 200 * 1000; ++i) asset += "export const v" + std::to_string(i) + " = " + std::to_string(i * 7919 % 1000003) + ";\n";
    asset.resize(200 * 1000);
    write(root / "assets" / "app-1a2b3c.js", asset);
    // nginx answers where.json from a file with the gateway's body.
    write(root / "display" / "where.json", "{\"local\":null}");
    write(dir / "kvt-tunnel", "");

    ours = free_port();
    theirs = free_port();
    ::setenv("KVT_DISPLAY_PORT", std::to_string(ours).c_str(), 1);
    ::setenv("KVT_DISPLAY_ROOT", root.c_str(), 1);
    // A tunnel program that is found keeps the gateway on loopback.
    ::setenv("KVT_TUNNEL", (dir / "kvt-tunnel").c_str(), 1);
    // Checks that the gateway took up the variables set above. With another port, wrk would be
    // aimed at the wrong place.
    if (kvt::displays::port() != ours || kvt::displays::lan()) {
      failure = "the display settings were fixed before the benchmark set them";
      return;
    }
    kvt::service::ServiceSetup s;
    s.app = kvt::appsvc::App::create(kvt::appsvc::Options{});
    s.anywhere = kvt::anywhere::Anywhere::make("anywhere");
    s.transcriber = kvt::radio::Transcriber::make(std::nullopt);
    service = std::make_shared<kvt::service::Service>(std::move(s));
    // Must be read before the gateway starts: BM_Gateway allows one thread more than this count
    // and reports the rest as extra.
    base_threads = threads();
    if (auto started = kvt::service::Service::start_gateway(service); !started) {
      failure = "the gateway can't listen: " + started.error().message();
      return;
    }

    std::string d = dir.string();
    // The stream is a temporary, so the file is complete before nginx is spawned. The pid file,
    // error log and temporary folders all lie in the scratch folder and go away with it.
    std::ofstream(dir / "nginx.conf")
        << "worker_processes auto;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  keepalive_timeout 0;\n  server_tokens off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  types { text/html html; text/javascript js; application/json json; }\n"
        << "  server {\n    listen 127.0.0.1:" << theirs << ";\n    root " << root.string() << ";\n"
        << "    add_header X-Content-Type-Options nosniff;\n    add_header Referrer-Policy no-referrer;\n"
        << "    location = /display { default_type \"text/html; charset=utf-8\"; add_header Cache-Control no-cache;"
           " try_files /index.html =404; }\n"
        << "    location /assets/ { add_header Cache-Control \"public, max-age=31536000, immutable\"; }\n"
        << "    location = /display/where.json { add_header Cache-Control no-store;"
           " add_header Access-Control-Allow-Origin *; }\n"
        << "  }\n}\n";
    // With "daemon off;" nginx stays a direct child, so the spawned pid is the one the destructor
    // can signal and wait for.
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&nginx, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      nginx = -1;
      failure = "can't start /usr/sbin/nginx (apt-get install nginx)";
      return;
    }
    // Tries every 20 ms for up to 10 s, since a successful spawn doesn't yet mean that the port is
    // open.
    for (auto until = std::chrono::steady_clock::now() + 10s; !answers(theirs);) {
      if (std::chrono::steady_clock::now() > until) {
        failure = "nginx didn't start: see " + d + "/error.log";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Order matters: nginx is asked to finish and is reaped before its folder is deleted. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~Rig() {
    if (service) service->stop_gateway();
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      ::waitpid(nginx, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared by all three benchmarks until the process exits. A failed
// setup isn't retried, so each later benchmark skips with the same message.
Rig& rig() {
  static Rig r;
  return r;
}

struct Wrk {
  double rps = 0;
  std::string trouble;  // socket errors or statuses other than 2xx and 3xx, as wrk reports them
};

// Runs wrk to its end and picks the results out of its text. An unset or empty KVT_BENCH_SECONDS
// means 20, giving "-d20s".
Wrk wrk(uint16_t port, const std::string& path) {
  const char* s = std::getenv("KVT_BENCH_SECONDS");
  std::string seconds = s && *s ? s : "20";
  std::string out = output_of({"wrk", "-t2", "-c50", "-d" + seconds + "s",
                               "http://127.0.0.1:" + std::to_string(port) + path});
  Wrk w;
  std::smatch m;
  // Without a rate line, as when wrk isn't installed, rps stays 0 and the whole output becomes the
  // trouble text.
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) w.rps = std::stod(m[1]);
  else w.trouble = out;
  // A run can have a rate and still report errors. Only the first matching line is kept, and it
  // replaces any earlier trouble text.
  if (std::regex_search(out, m, std::regex(R"((Socket errors:[^\n]*|Non-2xx or 3xx responses:[^\n]*))")))
    w.trouble = m[1];
  return w;
}

void BM_Gateway(benchmark::State& state, std::string path) {
  Rig& r = rig();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  for (auto _ : state) {
    // The two servers are loaded one after the other, never together, so they don't compete for
    // the processor.
    Wrk ours = wrk(r.ours, path);
    // Every connection's thread ends with its answer: wait for the count to come back.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (threads() > r.base_threads + 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    // 0 means the threads came back; above 0, some were still there after the 10 s wait. The casts
    // come before the subtraction because an unsigned difference would wrap if the count fell
    // below the base.
    state.counters["extra_threads"] = static_cast<double>(threads()) - static_cast<double>(r.base_threads + 1);
    Wrk theirs = wrk(r.theirs, path);
    state.counters["ours_rps"] = ours.rps;
    state.counters["nginx_rps"] = theirs.rps;
    state.counters["ratio"] = theirs.rps > 0 ? ours.rps / theirs.rps : 0;
    std::string trouble = (ours.trouble.empty() ? "" : "gateway: " + ours.trouble + " ") +
                          (theirs.trouble.empty() ? "" : "nginx: " + theirs.trouble);
    if (!trouble.empty()) state.SetLabel(trouble);
  }
}

// One iteration is already two timed wrk runs, about 40 s by default. Real time is used because
// this thread mostly waits for wrk.
BENCHMARK_CAPTURE(BM_Gateway, display, std::string("/display"))->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// The path must match the file name that Rig writes under assets.
BENCHMARK_CAPTURE(BM_Gateway, asset_200k, std::string("/assets/app-1a2b3c.js"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Gateway, where_json, std::string("/display/where.json"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
