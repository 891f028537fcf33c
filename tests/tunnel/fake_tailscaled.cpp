// A stand-in for tailscaled: serves a scripted LocalAPI on the Unix socket it is told to use
// (--socket=PATH), so kvt-tunnel's LocalAPI node runs unchanged against it.
//
// KVT_FAKE_TAILSCALED_SCRIPT names a JSON file read at every request: for each of "status",
// "feature", "cert", "login", "logout", "serve" and "prefs" a list of answers served in turn, the
// last one repeating (the turns start again whenever the file's content changes). A number is
// that status with an empty body, a text is 200 with that text as the body, {"$fill": N} is 200
// with N bytes of "x" (a large answer without a large script), and anything else is 200 with that
// value as its JSON body.
// As the real daemon does, it refuses a request whose Host is not the LocalAPI's own
// ("local-tailscaled.sock", "localhost", or a loopback address, with or without a port) with
// 403 "invalid localapi request", and the wrong method of a POST-only endpoint
// (login-interactive, logout, query-feature) with 400 "want POST"; prefs takes GET and PATCH
// only (405 "unsupported method").
// KVT_FAKE_TAILSCALED_LOG names a file that gets one line per start ("start <pid> <args>") and
// per request ("<method> <target> <body>"). KVT_FAKE_TAILSCALED_IGNORE_TERM=1 ignores SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "numerics/json.h"
#include "numerics/pyjson.h"

namespace {

std::mutex mu;
std::string script_text;          // guarded by mu
std::map<std::string, size_t> turn;  // guarded by mu

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void log_line(const std::string& line) {
  std::string path = env("KVT_FAKE_TAILSCALED_LOG");
  if (path.empty()) return;
  std::lock_guard lock(mu);
  std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The next scripted answer for `key`: status code and body.
std::pair<int, std::string> answer(const std::string& key, int code_default, const std::string& body_default) {
  std::string text = read_all(env("KVT_FAKE_TAILSCALED_SCRIPT"));
  std::lock_guard lock(mu);
  if (text != script_text) {
    script_text = text;
    turn.clear();
  }
  auto v = kvt::json::parse(text);
  if (!v || !v->find(key) || !v->find(key)->is_arr() || v->find(key)->as_arr().empty()) return {code_default, body_default};
  const auto& list = v->find(key)->as_arr();
  size_t i = std::min(turn[key]++, list.size() - 1);
  const auto& a = list[i];
  if (a.is_int()) return {static_cast<int>(a.number()), ""};
  if (a.is_str()) return {200, a.as_str()};
  if (const auto* fill = a.find("$fill"); fill && fill->is_int()) return {200, std::string(fill->as_u64(), 'x')};
  return {200, kvt::pyjson::dumps(a, kvt::pyjson::COMPACT_UTF8)};
}

// The request's Host header (case-insensitive name), or none.
std::optional<std::string> host_of(const std::string& head) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t colon = head.find(':', at);
    size_t eol = head.find("\r\n", at);
    if (colon == std::string::npos || colon > eol) continue;
    std::string name = head.substr(at, colon - at);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "host") continue;
    std::string value = head.substr(colon + 1, eol - colon - 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }
  return std::nullopt;
}

// The LocalAPI's own host names, or a loopback address, each with an optional port.
bool valid_host(const std::string& host) {
  std::string h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    h = close == std::string::npos ? h : h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  return h.empty() || h == "local-tailscaled.sock" || h == "localhost" || h == "::1" || h.starts_with("127.");
}

void serve(int fd) {
  std::string req;
  char buf[4096];
  size_t head_end;
  while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return (void)::close(fd);
    req.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  if (auto at = req.find("Content-Length: "); at != std::string::npos && at < head_end)
    length = std::strtoul(req.c_str() + at + 16, nullptr, 10);
  while (req.size() < head_end + 4 + length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string method = req.substr(0, req.find(' '));
  size_t t0 = method.size() + 1;
  std::string target = req.substr(t0, req.find(' ', t0) - t0);
  std::string body = req.substr(head_end + 4, length);
  log_line(method + " " + target + " " + body);
  std::string path = target.substr(0, target.find('?'));
  std::pair<int, std::string> a{404, "no such endpoint\n"};
  const bool post_only =
      path == "/localapi/v0/login-interactive" || path == "/localapi/v0/logout" || path == "/localapi/v0/query-feature";
  auto host = host_of(req.substr(0, head_end + 2));
  if (!host || !valid_host(*host)) a = {403, "invalid localapi request\n"};
  else if (post_only && method != "POST") a = {400, "want POST\n"};
  else if (path == "/localapi/v0/prefs" && method != "GET" && method != "PATCH") a = {405, "unsupported method\n"};
  else if (path == "/localapi/v0/status") a = answer("status", 200, R"({"BackendState":"NeedsLogin"})");
  else if (path == "/localapi/v0/query-feature") a = answer("feature", 200, R"({"Complete":true})");
  else if (path.starts_with("/localapi/v0/cert/")) a = answer("cert", 200, "-----BEGIN PRIVATE KEY-----\n");
  else if (path == "/localapi/v0/login-interactive") a = answer("login", 204, "");
  else if (path == "/localapi/v0/logout") a = answer("logout", 204, "");
  else if (path == "/localapi/v0/serve-config") a = answer("serve", 200, "");
  else if (path == "/localapi/v0/prefs") a = answer("prefs", 200, "{}");
  std::string reply = "HTTP/1.1 " + std::to_string(a.first) + " X\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(a.second.size()) + "\r\n\r\n" + a.second;
  const char* p = reply.data();
  size_t left = reply.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string line = "start " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    line += " " + a;
    if (a.starts_with("--socket=")) socket_path = a.substr(9);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // A daemon slow to stop, for the closing node's second signal.
  if (env("KVT_FAKE_TAILSCALED_IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);
  if (socket_path.empty()) {
    std::fprintf(stderr, "fake tailscaled: no --socket\n");
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "fake tailscaled: can't listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  log_line(line);
  std::printf("fake tailscaled listening on https://login.example/x and more\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread(serve, c).detach();
  }
}
