// serve as the desktop shell runs it: the ready line byte for byte, the client token from the
// environment, port 0, the stop by closing stdin, a client written in another language
// (Python's websockets) talking to the real server, and the display gateway's start-up retry
// while its port is taken, on an injected sleeper.
#include "service/serve.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <istream>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "displays/http.h"
#include "displays/store.h"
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

// std::cerr's text while a test holds it: written by serve's threads, read by the test.
class HeldStderr : public std::streambuf {
 public:
  HeldStderr() : old_(std::cerr.rdbuf(this)) {}
  ~HeldStderr() override { std::cerr.rdbuf(old_); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // True once the text holds `part` (at most 10 s).
  bool shows(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return text_.find(part) != std::string::npos; });
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return 0;
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::streambuf* old_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A sleeper that returns at once, up to `allowed` calls; a later call waits until the test
// allows more. It keeps every wait it was asked for.
struct Sleeper {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> waits;
  size_t allowed = 0;
  void sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    cv.notify_all();
    cv.wait(lock, [&] { return waits.size() <= allowed; });
  }
  bool reached(size_t calls) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waits.size() >= calls; });
  }
  void allow(size_t calls) {
    std::lock_guard lock(mu);
    allowed = calls;
    cv.notify_all();
  }
};

// A listening socket on 127.0.0.1 at a port the system picks: the display port, taken.
struct Taker {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Taker() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Taker() { release(); }
};

TEST(Serve, DisplayGatewayRetriesEverySecondThenEveryTenWhileItsPortIsTaken) {
  ::unsetenv("KVT_SERVICE_TOKEN");
  kvt::testing::TempDir dir;
  displays::Saved saved;
  saved.enabled = true;
  kvt::testing::write_file(dir / "displays.json", displays::to_text(saved));
  // A tunnel program that is found keeps the gateway on loopback.
  kvt::testing::write_file(dir / "kvt-tunnel", "");
  Taker taker;
  ASSERT_NE(taker.port, 0);
  const std::string port = std::to_string(taker.port);
  ::setenv("KVT_DISPLAYS", (dir / "displays.json").c_str(), 1);
  ::setenv("KVT_TUNNEL", (dir / "kvt-tunnel").c_str(), 1);
  ::setenv("KVT_TAILSCALED", (dir / "kvt-tunnel").c_str(), 1);
  ::setenv("KVT_DISPLAY_PORT", port.c_str(), 1);
  ASSERT_EQ(displays::port(), taker.port) << "the display port was fixed earlier in this program";
  ASSERT_FALSE(displays::lan());

  auto sleeper = std::make_shared<Sleeper>();
  sleeper->allow(32);
  ServeOptions opts;
  opts.sleep = [sleeper](std::chrono::milliseconds d) { sleeper->sleep(d); };
  HeldStderr err;
  Running s(opts);
  ASSERT_NE(port_of(s.stdout_text(true)), 0);
  ::unsetenv("KVT_DISPLAYS");
  ::unsetenv("KVT_TUNNEL");
  ::unsetenv("KVT_TAILSCALED");
  // 32 silent failures: the thread now waits in its 33rd sleep.
  ASSERT_TRUE(sleeper->reached(33));
  EXPECT_EQ(err.text(), "[displays] can't listen on port " + port + " yet (Address already in use): trying again\n");

  taker.release();
  sleeper->allow(33);
  ASSERT_TRUE(err.shows("[displays] listening on port " + port + "\n")) << err.text();
  testing::RawClient c(taker.port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"));
  std::string answer = c.response();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 302 Found\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nLocation: /display\r\n"), std::string::npos) << answer;

  std::vector<std::chrono::milliseconds> want(30, std::chrono::milliseconds(1000));
  want.resize(33, std::chrono::milliseconds(10000));
  std::lock_guard lock(sleeper->mu);
  EXPECT_EQ(sleeper->waits, want) << "1 s apart for the first 30 s, then 10 s; none after the start";
  EXPECT_EQ(err.text(), "[displays] can't listen on port " + port + " yet (Address already in use): trying again\n"
                        "[displays] listening on port " + port + "\n");
}

}  // namespace
}  // namespace kvt::service
