/*
 * Tests the Linux launcher behind OpenURL and OpenFile by pointing PATH at a temporary folder
 * holding a fake xdg-open. One test checks the error text when the launcher is absent or not
 * executable; the other runs a script that records its first argument to a file, which the test
 * then reads.
 */
#include "platform/platform.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// PATH set to one folder for the test's lifetime.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("platform-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    // PATH is replaced outright, so execvp can find xdg-open only in dir_; when it is absent,
    // ENOENT and a name without '/' give the not-found message.
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void launcher(const std::string& text, fs::perms perms) {
    std::ofstream(dir_ / "xdg-open") << text;
    fs::permissions(dir_ / "xdg-open", perms);
  }
  fs::path dir_;
  std::string oldPath_;
};

// Without xdg-open both calls fail with the reason, so the tray can warn.
TEST_F(Launcher, MissingLauncherIsReported) {
  auto u = platform::OpenURL("https://app.tamsilo.hr");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "exec: \"xdg-open\": executable file not found in $PATH");
  auto f = platform::OpenFile("/tmp/bridge.log");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "exec: \"xdg-open\": executable file not found in $PATH");

  // Owner read and write without execute make exec fail with EACCES, whose strerror text comes
  // back with its first letter lowercased.
  launcher("#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  auto n = platform::OpenURL("https://app.tamsilo.hr");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "fork/exec xdg-open: permission denied");
}

TEST_F(Launcher, StartedLauncherGetsItsArgument) {
  fs::path out = dir_ / "seen";
  // The script writes to a .tmp file and then moves it, so the polled file appears whole.
  launcher("#!/bin/sh\nprintf '%s' \"$1\" > " + out.string() + ".tmp && /bin/mv " + out.string() + ".tmp " + out.string() + "\n",
           fs::perms::owner_all);
  // A space in the path checks that it reaches the script as one argument.
  ASSERT_TRUE(platform::OpenFile("/tmp/bridge log.txt"));
  // The launcher is not waited for, so this polls 500 times at 10 ms, about 5 seconds at most.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "/tmp/bridge log.txt");
}

}  // namespace
