/*
 * Moves recaps to and from a public object store. An upload checks the session key, writes the
 * recap to a local file and hands that file to an external program, whose exit status and last
 * line of stderr become the result. A fetch builds the public address from the same key and
 * accepts the answer only if its version and path fit. Both directions go through key_of, so the
 * object name written and the address read agree. Nothing is kept between calls; settings are read
 * from the environment each time.
 */
#include "app/publish.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "feed/cache.h"
#include "net/http.h"
#include "numerics/pyjson.h"
#include "numerics/quote.h"
#include "recap/recap.h"

#ifndef KVT_RECAPS_BASE
#define KVT_RECAPS_BASE ""
#endif

extern char** environ;

namespace kvt::publish {
namespace fs = std::filesystem;
namespace {

constexpr auto FETCH_TIMEOUT = std::chrono::seconds(15);

std::string percent_encode(std::string_view s) {
  // Byte 0xE9 gives HEX[14] and HEX[9], so "%E9". The unsigned loop variable matters: a negative
  // char would index before the table. "/" stays plain to keep the path's segments.
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The last line of the text that is not blank, its line ending removed.
std::string last_line(std::string_view text) {
  std::string found;
  size_t at = 0;
  // "<=" allows one last, empty line after a final newline. From "a\nfailed\r\n\n" the result is
  // "failed": the blank line after it doesn't replace it.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\f\v") != std::string_view::npos) found = line;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return found;
}

// Runs argv[0] from PATH with stdin and stdout on /dev/null; its exit status and stderr.
struct Ran {
  // The exit code, or 128 plus the signal number when a signal ended the program.
  int status;
  std::string err;
};
Result<Ran> run(const std::vector<std::string>& args) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that adddup2 makes as
  // its stderr doesn't carry the flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  // The uploader never needs the service's client token.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "KVT_SERVICE_TOKEN=", 18) != 0) env.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs writable char pointers; these copies own the text and must outlive the spawn call.
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself and leaves errno alone, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a write end, the read loop would never see end of file.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return fail(std::strerror(rc));
  }
  std::string err;
  char buf[4096];
  for (;;) {
    // Stderr is drained before waitpid: a program that fills the pipe would block, and waiting for
    // it first would hang both.
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n > 0) err.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(pipefd[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a kill by signal 9 gives 137.
  return Ran{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0), std::move(err)};
}

}  // namespace

std::string bucket() {
  const char* b = std::getenv("R2_BUCKET");
  return b && *b ? std::string(b) : std::string("trelvane-updates");
}

std::optional<std::string> base() {
  const char* set = std::getenv("KVT_RECAPS_URL");
  std::string b = set ? std::string(set) : std::string(KVT_RECAPS_BASE);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) return std::nullopt;
  return b;
}

std::string_view cache_control(const json::Value& recap) {
  // A missing or null "provisional" counts as final, and so does a recap that isn't an object.
  const json::Value* p = recap.is_obj() ? recap.find("provisional") : nullptr;
  return p && !p->is_null() ? "public, max-age=60" : "public, max-age=86400";
}

Result<std::string> key_of(std::string_view path) {
  std::string_view key = recap::trim(path);
  if (!cache::session_path_form(key)) return fail("not a session path: " + quote::quoted(path));
  return std::string(key);
}

Result<void> put(std::string_view path, const json::Value& recap, const fs::path& folder) {
  // The key is checked before anything is written or started, so a bad path has no side effects.
  auto key = key_of(path);
  if (!key) return std::unexpected(key.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("can't create " + folder.string() + ": " + ec.message());
  fs::path file = folder / "recap.json";
  // COMPACT_UTF8 output is written to the file whose path the uploader gets below.
  if (auto w = cache::write_atomic(file, pyjson::dumps(recap, pyjson::COMPACT_UTF8)); !w)
    return std::unexpected(w.error());
  const char* prog = std::getenv("KVT_UPLOADER");
  std::string program = prog && *prog ? prog : "npx";
  auto ran = run({program, "--no", "wrangler@4", "r2", "object", "put", bucket() + "/recaps/" + *key + "/recap.json",
                  "--file", file.string(), "--content-type", "application/json", "--cache-control",
                  std::string(cache_control(recap)), "--remote"});
  if (!ran) return fail("can't run npx wrangler (is Node installed?): " + ran.error().message());
  if (ran->status == 0) return {};
  // Only the last non-blank line is reported; with none, the message suggests signing in.
  std::string line = last_line(ran->err);
  if (line.empty()) return fail("wrangler: failed (run  npx wrangler login)");
  return fail("wrangler: " + line);
}

std::optional<std::string> url(std::string_view path) {
  auto b = base();
  auto key = key_of(path);
  if (!b || !key) return std::nullopt;
  // Only the object path is encoded; the base is used as configured, since encoding it would break
  // the "://" in it.
  return *b + "/" + percent_encode("recaps/" + *key + "/recap.json");
}

std::optional<json::Value> fetch(std::string_view path) {
  auto u = url(path);
  if (!u) return std::nullopt;
  http::Agent agent(FETCH_TIMEOUT);
  auto body = agent.get(*u);
  if (!body) return std::nullopt;
  auto v = json::parse(*body);
  if (!v || !v->is_obj()) return std::nullopt;
  const json::Value* ver = v->find("v");
  const json::Value* p = v->find("path");
  if (!ver || !ver->is_number() || ver->number() != 7) return std::nullopt;
  // Guards against an answer that is valid but belongs to another session.
  if (!p || !p->is_str() || p->as_str() != recap::trim(path)) return std::nullopt;
  return *v;
}

}  // namespace kvt::publish
