// Running the command line in tests: in-process through kvt::cli::main with string streams,
// or as the real kvt-engine program (KVT_ENGINE, set by ctest), both giving status and output.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "testing/testing.h"

extern char** environ;

namespace kvt::cli::testing {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline Outcome run_cli(std::vector<std::string> words, const std::string& input = "") {
  words.insert(words.begin(), "kvt-engine");
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome o;
  o.code = kvt::cli::main(words, Io{in, out, err});
  o.out = out.str();
  o.err = err.str();
  return o;
}

inline std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The real program with `words`, `input` on stdin and `env` ("NAME=value" words) added, run in
// `cwd` when one is given.
inline Outcome run_binary(const std::vector<std::string>& words, const std::string& input = "",
                          const std::vector<std::string>& env = {}, const std::filesystem::path& cwd = {}) {
  const char* engine = std::getenv("KVT_ENGINE");
  kvt::testing::TempDir dir;
  std::string cmd = cwd.empty() ? "env" : "cd " + shell_quoted(cwd.string()) + " && env";
  for (const auto& e : env) cmd += " " + shell_quoted(e);
  cmd += " " + shell_quoted(engine ? engine : "kvt-engine");
  for (const auto& w : words) cmd += " " + shell_quoted(w);
  cmd += " 2>" + shell_quoted((dir / "err").string());
  Outcome o;
  o.out = kvt::testing::run(cmd, input, &o.code);
  o.err = kvt::testing::read_file(dir / "err");
  return o;
}

// run_binary's run with the program's own peak resident memory (ru_maxrss of its wait4, KiB):
// the program is started directly, no shell between.
struct Measured : Outcome {
  long max_rss_kib = 0;
};
inline Measured run_binary_measured(const std::vector<std::string>& words, const std::string& input = "",
                                    const std::vector<std::string>& env = {}) {
  const char* engine = std::getenv("KVT_ENGINE");
  kvt::testing::TempDir dir;
  const std::string out_file = (dir / "out").string(), err_file = (dir / "err").string();
  std::vector<std::string> args{engine ? engine : "kvt-engine"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    for (const auto& over : env) replaced = replaced || over.substr(0, over.find('=')) == kv.substr(0, kv.find('='));
    if (!replaced) vars.push_back(kv);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int in[2];
  Measured m;
  if (::pipe(in) != 0) return m;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::dup2(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.out = kvt::testing::read_file(out_file);
  m.err = kvt::testing::read_file(err_file);
  m.max_rss_kib = usage.ru_maxrss;
  return m;
}

}  // namespace kvt::cli::testing
