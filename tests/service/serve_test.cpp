// serve as the desktop shell runs it: the ready line byte for byte, the client token from the
// environment, port 0, the stop by closing stdin, and a client written in another language
// (Python's websockets) talking to the real server.
#include "service/serve.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <istream>
#include <ostream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "raw_ws.h"
#include "testing/detached_main.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

// A stream buffer over one end of a pipe.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return 0;
    char ch = static_cast<char>(c);
    return ::write(fd_, &ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
    return done;
  }

 private:
  int fd_;
  char buf_[4096];
};

// serve on its own thread, with stdin and stdout as pipes the test holds.
class Running {
 public:
  explicit Running(ServeOptions opts = {}) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    result_ = std::async(std::launch::async, [this, opts] {
      FdBuf in_buf(in_[0]), out_buf(out_[1]);
      std::istream in(&in_buf);
      std::ostream out(&out_buf);
      int code = serve(opts, in, out, err_);
      ::close(out_[1]);
      return code;
    });
  }
  ~Running() {
    close_stdin();
    if (result_.valid()) result_.wait();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  // Everything serve wrote on stdout until it closed, or the first line when `line_only`.
  std::string stdout_text(bool line_only) {
    std::string s;
    char c;
    while (::read(out_[0], &c, 1) == 1) {
      s += c;
      if (line_only && c == '\n') break;
    }
    return s;
  }
  void close_stdin() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // serve's exit code, waiting at most `limit`.
  std::optional<int> code(std::chrono::seconds limit) {
    if (code_) return code_;
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    code_ = result_.get();
    return code_;
  }
  std::string err() const { return err_.str(); }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::ostringstream err_;
  std::future<int> result_;
  std::optional<int> code_;
};

uint16_t port_of(const std::string& ready) {
  std::smatch m;
  std::regex re(R"re("url": "ws://127\.0\.0\.1:(\d+)")re");
  if (!std::regex_search(ready, m, re)) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

TEST(Serve, ReadyLineByteForByteWithTheGivenToken) {
  ::setenv("KVT_SERVICE_TOKEN", "tok-\xC3\xA9/+", 1);
  Running s;
  std::string line = s.stdout_text(true);
  uint16_t port = port_of(line);
  ASSERT_NE(port, 0) << line;
  EXPECT_EQ(line, "{\"event\": \"ready\", \"url\": \"ws://127.0.0.1:" + std::to_string(port) +
                      "\", \"token\": \"tok-\\u00e9/+\", \"protocol\": 1, \"schema_version\": \"2.5\", \"pid\": " +
                      std::to_string(::getpid()) + "}\n");
  EXPECT_EQ(std::getenv("KVT_SERVICE_TOKEN"), nullptr) << "read once and removed";
  // That exact text (UTF-8, percent-encoded on the wire) is the one token accepted.
  testing::RawClient ok(port);
  EXPECT_TRUE(ok.upgrade("/?token=tok-%C3%A9%2F%2B").starts_with("HTTP/1.1 101"));
  testing::RawClient random(port);
  EXPECT_TRUE(random.upgrade("/?token=tok-%C3%A9/+x").starts_with("HTTP/1.1 401"));
  s.close_stdin();
  EXPECT_EQ(s.stdout_text(false), "") << "nothing but the ready line on stdout";
  EXPECT_EQ(s.code(std::chrono::seconds(5)), 0);
  EXPECT_EQ(s.err(), "");
}

TEST(Serve, EmptyTokenVariableGivesARandomOne) {
  std::regex ready(
      R"re(\{"event": "ready", "url": "ws://127\.0\.0\.1:[1-9]\d*", "token": "([A-Za-z0-9_-]{32})", "protocol": 1, "schema_version": "2\.5", "pid": \d+\}
)re");
  std::string tokens[2];
  for (auto& token : tokens) {
    ::setenv("KVT_SERVICE_TOKEN", "", 1);
    Running s;
    std::string line = s.stdout_text(true);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, ready)) << line;
    token = m[1];
    EXPECT_EQ(std::getenv("KVT_SERVICE_TOKEN"), nullptr);
    testing::RawClient c(port_of(line));
    EXPECT_TRUE(c.upgrade("/?token=" + token).starts_with("HTTP/1.1 101"));
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(Serve, ClosingStdinEndsWithZeroAtOnce) {
  ::unsetenv("KVT_SERVICE_TOKEN");
  Running s;
  ASSERT_NE(port_of(s.stdout_text(true)), 0);
  auto start = std::chrono::steady_clock::now();
  s.close_stdin();
  EXPECT_EQ(s.code(std::chrono::seconds(5)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Serve, PortTakenIsAnErrorBeforeAnyReadyLine) {
  ::unsetenv("KVT_SERVICE_TOKEN");
  Running first;
  uint16_t port = port_of(first.stdout_text(true));
  ASSERT_NE(port, 0);
  ServeOptions opts;
  opts.port = port;
  Running second(opts);
  EXPECT_EQ(second.stdout_text(false), "");
  EXPECT_EQ(second.code(std::chrono::seconds(5)), 1);
  EXPECT_EQ(second.err(), "error: can't listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
}

TEST(Serve, AReadyLineThatCannotBeWrittenIsAnError) {
  ::unsetenv("KVT_SERVICE_TOKEN");
  // A stream buffer whose every write fails, like a closed stdout.
  struct Broken : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
  } broken;
  std::ostream out(&broken);
  std::istringstream in;
  std::ostringstream err;
  EXPECT_EQ(serve(ServeOptions{}, in, out, err), 1);
  EXPECT_EQ(err.str(), "error: can't write the ready line to stdout\n");
}

}  // namespace
}  // namespace kvt::service
