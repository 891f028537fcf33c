/*
 * Lets one function, in_netns, play both sides of a re-run, told apart by an environment variable.
 * The outer process probes for a working launcher, starts its own binary again with a filter
 * naming the current test, and turns the exit code and output into a pass, failure or skip. The
 * inner process builds the links and returns true, so the test body runs there alone.
 */
#include "testing/netns.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testing/testing.h"

namespace kvt::testing {

namespace {

constexpr const char* CHILD = "KVT_NETNS_CHILD";
// The child's exit code when the namespace came up but the machine refuses a veth pair in it.
constexpr int REFUSED = 77;

// Makes one shell word: an inner quote closes the string, adds an escaped quote and reopens it, so
// it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The last non-empty line of `text`.
std::string last_line(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return text;
  size_t start = text.rfind('\n', end);
  // `end` is inclusive, hence the final + 1: "a\nbc\n" gives end 3 and start 1, so substr(2, 2)
  // returns "bc".
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// GTEST_SKIP returns from a void function only.
void skip(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

bool ip(const std::string& args) {
  int code = -1;
  std::string out = run("ip " + args + " 2>&1", {}, &code);
  EXPECT_EQ(code, 0) << "ip " << args << ": " << out;
  return code == 0;
}

bool in_netns(const std::vector<std::pair<std::string, std::string>>& env) {
  if (const char* inside = std::getenv(CHILD); inside && std::string(inside) == "1") {
    int code = -1;
    std::string out = run("ip link set lo up 2>&1 && ip link add kvt0 type veth peer name kvt1 2>&1 && "
                          "ip link set kvt0 up 2>&1 && ip link set kvt1 up 2>&1",
                          {}, &code);
    if (code != 0) {
      std::printf("\nno veth pair in a network namespace here: %s\n", last_line(out).c_str());
      // _Exit flushes no stdio buffers, so without this the reason would be lost; it is printed
      // last because the outer side reads it with last_line.
      std::fflush(stdout);
      std::_Exit(REFUSED);
    }
    return true;
  }
  std::string launcher;
  std::string refusals;
  for (const char* candidate : {"unshare -rn", "unshare -n"}) {
    int code = -1;
    std::string out = run(std::string(candidate) + " true 2>&1", {}, &code);
    if (code == 0) {
      launcher = candidate;
      break;
    }
    refusals += std::string(refusals.empty() ? "" : "; ") + candidate + ": " + last_line(out);
  }
  if (launcher.empty()) {
    skip("network namespaces are refused here (" + refusals + ")");
    return false;
  }
  std::error_code ec;
  // Resolved here because inside the launched shell the same link would name another program.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "can't find this test program: " << ec.message();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::string command = "env " + std::string(CHILD) + "=1";
  for (const auto& [k, v] : env) command += " " + quoted(k + "=" + v);
  command += " " + launcher + " " + quoted(self.string()) + " " + quoted("--gtest_filter=" + name) +
             " --gtest_color=no 2>&1";
  int code = -1;
  std::string out = run(command, {}, &code);
  if (code == REFUSED) {
    skip(last_line(out));
    return false;
  }
  if (code != 0) {
    ADD_FAILURE() << "in its network namespace (exit " << code << "):\n" << out;
    return false;
  }
  // A skipped test also exits with 0, so only the output tells it from a pass.
  if (out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    skip("skipped in its network namespace:\n" + out);
    return false;
  }
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << "the namespace ran no test:\n" << out;
  // False even after a pass: the body has already run in the child.
  return false;
}

}  // namespace kvt::testing
