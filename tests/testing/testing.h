// Helpers shared by the test programs: where the repository and the shared data are,
// running a checker program, and scratch directories that clean up after themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvt::testing {

// The repository root (KVT_SOURCE_DIR, set by ctest).
std::filesystem::path source_dir();
// The shared real-session data (KVT_DATA_DIR, set by ctest).
std::filesystem::path data_dir();
// Debian's CPython, which has NumPy (KVT_PYTHON, set by ctest).
std::string python();
// The npm checkers' node_modules folder (KVT_NODE_MODULES, set by ctest).
std::filesystem::path node_modules();

// Runs `command` through /bin/sh with `input` on its stdin; returns its stdout.
// Sets `exit_code` when given. Fails the current test on a start failure.
std::string run(const std::string& command, std::string_view input = {}, int* exit_code = nullptr);

// Reads a whole file; fails the current test when it cannot.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
uint16_t free_port();

// A fresh directory under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kvt::testing
