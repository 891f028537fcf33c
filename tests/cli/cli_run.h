// Running the command line in tests: in-process through kvt::cli::main with string streams,
// or as the real kvt-engine program (KVT_ENGINE, set by ctest), both giving status and output.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "testing/testing.h"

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

}  // namespace kvt::cli::testing
