// tunnel.log: masked links, the stamp, rotation past 4 MiB, and the pause after a failed open.
#include "tunnel/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "testing/testing.h"
#include "tunnel/fake_clock.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Log, MasksLinks) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"open https://login.tailscale.com/a/1f2e to sign in", "open <link> to sign in"},
      {"http://x", "<link>"},
      {"two: http://a\thttps://b\n", "two: <link>\t<link>\n"},
      {"HTTPS://login.example/a", "HTTPS://login.example/a"},
      {"Https://login.example/a", "Https://login.example/a"},
      {"a bare scheme https:// stays", "a bare scheme https:// stays"},
      {"glued:xhttps://a/b,c d", "glued:x<link> d"},
      {"ftp://a", "ftp://a"},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(mask_links(r.in), r.out);
  }
}

TEST(Log, StampsInLocalTimeWithMilliseconds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-03-01 09:05:07.042 UTC
  std::chrono::system_clock::time_point t{std::chrono::milliseconds(1772355907042LL)};
  EXPECT_EQ(stamp(t), "2026-03-01 09:05:07.042");
  // The epoch shows that zeros are kept: three digits of milliseconds, two of hours, minutes and
  // seconds.
  EXPECT_EQ(stamp(std::chrono::system_clock::time_point{std::chrono::milliseconds(0)}), "1970-01-01 00:00:00.000");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kvt-tunnel-log-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The owner's rights are put back first, since a folder without write permission cannot be
    // emptied.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path path() const { return dir_ / "tunnel.log"; }
  void fill(size_t n) { kvt::testing::write_file(path(), std::string(n, 'x')); }
  fs::path dir_;
  FakeClock clock_;
};

TEST_F(LogFile, WritesStampedLinesEndingOnce) {
  FileLog log(clock_);
  log.open(path());
  log.write("one");
  log.write("two\n");
  log.write("see https://x/y now");
  std::string text = kvt::testing::read_file(path());
  std::regex want(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} one\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} two\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} see <link> now\n)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The limit is 4194304 bytes, and only a larger file is moved. A line costs a 23-byte stamp, a
// blank, its text and a line feed, so "new" takes 23 + 1 + 3 + 1 = 28.
TEST_F(LogFile, RotatesOnlyPastFourMebibytesAtOpen) {
  for (size_t size : {size_t(4194304), size_t(4194305)}) {
    SCOPED_TRACE(size);
    // Removes what the first pass moved aside, so that the second pass measures its own rotation.
    fs::remove(dir_ / "tunnel.log.1");
    fill(size);
    FileLog log(clock_);
    log.open(path());
    log.write("new");
    if (size == 4194304) {
      // Appended to (stamp, blank, "new", line feed), which then takes it past the limit.
      EXPECT_EQ(fs::file_size(dir_ / "tunnel.log.1"), size + 28);
      EXPECT_EQ(fs::file_size(path()), 0u);
    } else {
      EXPECT_EQ(fs::file_size(dir_ / "tunnel.log.1"), size);
      EXPECT_EQ(fs::file_size(path()), 28u);
    }
  }
}

// The fill leaves room for exactly one 28-byte line. "more" takes 29 bytes and goes to the old
// file whole, as the size is checked after the write; "after" takes 30 and starts the new one.
TEST_F(LogFile, RotatesWhenALineTakesItPastTheLimit) {
  fill(4194304 - 28);
  FileLog log(clock_);
  log.open(path());
  log.write("new");  // exactly at the limit: kept
  EXPECT_FALSE(fs::exists(dir_ / "tunnel.log.1"));
  log.write("more");  // past it: moved aside after the write
  EXPECT_EQ(fs::file_size(dir_ / "tunnel.log.1"), 4194304u + 29);
  log.write("after");
  EXPECT_EQ(fs::file_size(path()), 30u);
}

// The log must not grow without bound when it cannot be moved: its old content is given up, and
// the folder in the way is left as it was.
TEST_F(LogFile, AFailedRenameEmptiesTheLogInstead) {
  fill(4194305);
  fs::create_directories(dir_ / "tunnel.log.1" / "keep");  // a folder with content cannot be replaced
  FileLog log(clock_);
  log.open(path());
  log.write("new");
  EXPECT_EQ(fs::file_size(path()), 28u);
  EXPECT_TRUE(fs::is_directory(dir_ / "tunnel.log.1" / "keep"));
}

TEST_F(LogFile, PausesSixtySecondsAfterAFailedOpen) {
  fs::path missing = dir_ / "later" / "tunnel.log";
  FileLog log(clock_);
  log.open(missing);  // fails: no folder
  // The folder exists before the first write, so it is the pause that drops the line at 59 s and
  // not a second failed open. At 60 s the file is tried again; the dropped line is not made up
  // for.
  fs::create_directories(dir_ / "later");
  clock_.advance(59s);
  log.write("dropped");
  EXPECT_FALSE(fs::exists(missing));
  clock_.advance(1s);
  log.write("kept");
  std::string text = kvt::testing::read_file(missing);
  EXPECT_NE(text.find(" kept\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

// close() keeps the path, so the next write can open the file by itself. A line written before any
// open() is lost, not held back for later.
TEST_F(LogFile, ALineAfterCloseOpensTheFileAgain) {
  FileLog log(clock_);
  log.write("before any path");  // dropped: no path yet
  log.open(path());
  log.close();
  log.write("again");
  std::string text = kvt::testing::read_file(path());
  EXPECT_NE(text.find(" again\n"), std::string::npos);
  EXPECT_EQ(text.find("before"), std::string::npos);
}

}  // namespace
}  // namespace tunnel
