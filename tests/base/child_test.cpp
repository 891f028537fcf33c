// Child processes: the argument list and environment arrive exactly as given (no shell), the
// pipes carry data both ways and reach no other child, waits keep their bound, and the child
// starts with SIGPIPE at its default even though the engine ignores it.
#include "base/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kvt::child {
namespace {

using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The NUL-separated entries of /proc/<pid>/<what>.
std::vector<std::string> proc_list(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string item;
  for (char c : ss.str()) {
    if (c == '\0') {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

TEST(Spawn, ArgumentsAndEnvironmentAsGivenWithoutAShell) {
  // The shell waits on its input; the words after its script are never run.
  const std::vector<std::string> args{"-c", "read x", "; echo no", "$(id)"};
  auto p = spawn({.program = "/bin/sh", .args = args, .env = {"A=1", "B=two words"}, .in = Stream::Pipe});
  ASSERT_TRUE(p) << p.error().message();
  // The entries appear once exec has happened: wait until the program name changed.
  std::vector<std::string> argv;
  for (int i = 0; i < 500; ++i) {
    argv = proc_list(p->pid, "cmdline");
    if (argv.size() == 5) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", "read x", "; echo no", "$(id)"}));
  EXPECT_EQ(proc_list(p->pid, "environ"), (std::vector<std::string>{"A=1", "B=two words"}));
  EXPECT_GE(p->in, 0);
  EXPECT_EQ(p->out, -1);
  // The bound holds while it runs; the kill ends it by signal.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for(p->pid, 200ms, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  auto ended = kill_and_reap(p->pid);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->exited);
  EXPECT_EQ(ended->code, SIGKILL);
  close_fd(p->in);
}

TEST(Spawn, PipesBothWaysAndNoOtherChildHoldsThem) {
  auto cat = spawn({.program = "/bin/cat", .in = Stream::Pipe, .out = Stream::Pipe});
  ASSERT_TRUE(cat) << cat.error().message();
  // A second child started while cat's pipes are open must not keep its input open.
  auto other = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(other);
  ASSERT_EQ(::write(cat->in, "hello\n", 6), 6);
  close_fd(cat->in);
  EXPECT_EQ(cat->in, -1);
  EXPECT_EQ(read_all(cat->out), "hello\n");
  close_fd(cat->out);
  auto ended = wait_for(cat->pid, 20s);
  ASSERT_TRUE(ended) << "cat never saw the end of its input";
  EXPECT_TRUE(ended->ok());
  (void)kill_and_reap(other->pid);
}

TEST(Spawn, ExitStatusesSignalsAndFailures) {
  struct Row {
    const char* name;
    const char* script;
    bool exited;
    int code;
  };
  const Row rows[] = {
      {"status 0", "exit 0", true, 0},
      {"status 3", "exit 3", true, 3},
      {"status 255", "exit 255", true, 255},
      // The engine ignores SIGPIPE; a child must not inherit that.
      {"SIGPIPE at its default", "kill -PIPE $$; exit 0", false, SIGPIPE},
      {"killed by a signal", "kill -TERM $$", false, SIGTERM},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& r : rows) {
    auto p = spawn({.program = "/bin/sh", .args = {"-c", r.script}});
    ASSERT_TRUE(p) << r.name;
    auto ended = wait_for(p->pid, 20s, 10ms);
    ASSERT_TRUE(ended) << r.name;
    EXPECT_EQ(ended->exited, r.exited) << r.name;
    EXPECT_EQ(ended->code, r.code) << r.name;
    EXPECT_EQ(ended->ok(), r.exited && r.code == 0) << r.name;
  }
  ::signal(SIGPIPE, SIG_DFL);

  auto missing = spawn({.program = "/nonexistent/prog", .in = Stream::Pipe, .out = Stream::Pipe});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "can't start /nonexistent/prog: No such file or directory");

  // A child already reaped elsewhere: its status is lost, never waited for forever.
  auto p = spawn({.program = "/bin/true"});
  ASSERT_TRUE(p);
  int status = 0;
  ASSERT_EQ(::waitpid(p->pid, &status, 0), p->pid);
  bool lost = false;
  EXPECT_FALSE(wait_for(p->pid, 5s, 10ms, &lost));
  EXPECT_TRUE(lost);
}

TEST(WritePipe, AGoneReaderIsAnErrorNotASignal) {
  // SIGPIPE at its default: a raised one would end this test program.
  ::signal(SIGPIPE, SIG_DFL);
  auto p = spawn({.program = "/bin/true", .in = Stream::Pipe});
  ASSERT_TRUE(p);
  ASSERT_TRUE(wait_for(p->pid, 20s, 10ms));
  EXPECT_FALSE(write_pipe(p->in, "quit\n"));
  EXPECT_FALSE(write_pipe(p->in, "quit\n"));
  close_fd(p->in);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the write's signal is taken off";

  auto cat = spawn({.program = "/bin/cat", .in = Stream::Pipe, .out = Stream::Pipe});
  ASSERT_TRUE(cat);
  EXPECT_TRUE(write_pipe(cat->in, "login\n"));
  close_fd(cat->in);
  EXPECT_EQ(read_all(cat->out), "login\n");
  close_fd(cat->out);
  EXPECT_TRUE(wait_for(cat->pid, 20s));
}

TEST(Environment, DropsExactlyTheNamedVariables) {
  ::setenv("KVT_CHILD_TEST_SECRET", "s", 1);
  ::setenv("KVT_CHILD_TEST_SECRET_NOT", "kept", 1);
  auto env = environment_without({"KVT_CHILD_TEST_SECRET"});
  auto has = [&](std::string_view kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
  EXPECT_FALSE(has("KVT_CHILD_TEST_SECRET=s"));
  EXPECT_TRUE(has("KVT_CHILD_TEST_SECRET_NOT=kept"));
  EXPECT_TRUE(has(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "")) || !std::getenv("PATH"));
}

}  // namespace
}  // namespace kvt::child
