// The state folder's lock: one holder at a time, a patient second try, and an unopenable file.
#include "tunnel/lock_unix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tunnel/fake_clock.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LockDir, OneHolderAtATime) {
  fs::path dir = fs::temp_directory_path() / ("kvt-tunnel-lock-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  FakeClock clock;
  {
    auto first = lock_dir(dir, clock, 10s);
    ASSERT_TRUE(first) << first.error().message();
    struct stat st{};
    ASSERT_EQ(::stat((dir / "kvt-tunnel.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = lock_dir(dir, clock, 10s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), (dir / "kvt-tunnel.lock").string() + ": Resource temporarily unavailable");
    // It kept trying, 100 ms apart, for the whole patience and no longer.
    auto sleeps = clock.sleeps();
    EXPECT_EQ(sleeps.size(), 100u);
    for (auto d : sleeps) EXPECT_EQ(d, 100ms);
  }
  auto again = lock_dir(dir, clock, 0s);  // released with its holder
  EXPECT_TRUE(again);
  fs::remove_all(dir);
}

TEST(LockDir, AFileThatCannotBeOpenedFails) {
  FakeClock clock;
  auto r = lock_dir("/nonexistent-kvt-folder", clock, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/nonexistent-kvt-folder/kvt-tunnel.lock: No such file or directory");
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace tunnel
