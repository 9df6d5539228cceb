// The tray on a real desktop tray: Xvfb with trayer as the XEmbed host, the GTK/AppIndicator
// facility, and the menu driven with real pointer and key events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tray/tray.h"
#include "xdisplay.h"

// Under the sanitizers: what fontconfig does inside GTK is not the tray's doing.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" BRIDGE_SOURCE_DIR "/tests/e2e/lsan-gtk.supp";
}
extern "C" const char* __tsan_default_options() {
  return "suppressions=" BRIDGE_SOURCE_DIR "/tests/e2e/tsan-gtk.supp";
}

namespace {

using namespace std::chrono_literals;

TEST(TrayGtkStart, NoDisplayIsAnError) {
  // A process of its own: once GTK has a display it keeps it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        auto f = tray::NewSystemFacility();
        bool called = false;
        auto r = f->Run([&] { called = true; }, [&] { called = true; });
        std::fprintf(stderr, "result: %s\n", r ? "ok" : r.error().Text().c_str());
        std::exit(!r && !called ? 3 : 0);
      },
      ::testing::ExitedWithCode(3), "result: cannot open display \"\"");
}

// One display for the whole process, stopped only when the process ends: GTK keeps the first
// display it opened and ends the process when that display goes away.
class TrayGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    static e2e::XDisplay display;
    static bool once = [] {
      if (!display.Ok()) return false;
      ::setenv("DISPLAY", display.Name().c_str(), 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus runs here
      return true;
    }();
    ASSERT_TRUE(once) << display.Error();
    display_ = &display;
  }

  e2e::XDisplay* display_ = nullptr;
};

TEST_F(TrayGtk, IconMenuAndClicks) {
  e2e::XDisplay& x = *display_;

  std::mutex mu;
  std::vector<std::string> opened;
  auto record = [&](const std::string& what) -> base::Result<> {
    std::lock_guard l(mu);
    opened.push_back(what);
    return {};
  };
  auto openedCount = [&] {
    std::lock_guard l(mu);
    return opened.size();
  };
  auto facility = tray::NewSystemFacility();
  std::atomic<int> quits{0};
  auto t = tray::New("ws://127.0.0.1:8080/bridge", "/tmp/bridge-test.log", [&] { ++quits; },
                     tray::Options{facility, record, record});

  std::atomic<bool> ready{false};
  std::string failure;
  std::thread driver([&] {
    auto fail = [&](std::string why) {
      failure = std::move(why);
      facility->Quit();  // never leave the loop running
    };
    for (int i = 0; i < 1000 && !ready; ++i) std::this_thread::sleep_for(10ms);
    if (!ready) return fail("tray never became ready");
    t->SetStatus(true, "Bridge 7 (org 3)");  // from a thread other than the loop's

    auto icon = x.WaitWindow("Tamsilo Hub Bridge");
    if (!icon) return fail("no tray icon window");
    // The ring shows in the tray: 160 dark-blue pixels.
    if (!x.WaitPixels(*icon, "#1A365D", 160)) return fail("icon not drawn: " + std::to_string(x.CountPixels(*icon, "#1A365D")) + " pixels");

    if (!x.ShowsTooltip(*icon)) return fail("the icon shows no tooltip");

    // With nothing selected, Up picks the last enabled item: Quit, then Otvori log, then the web item.
    struct Step {
      std::vector<std::string> keys;
      size_t openedAfter;
    };
    for (const Step& s : {Step{{"Up", "Up", "Return"}, 1}, Step{{"Up", "Up", "Up", "Return"}, 2}}) {
      if (!x.OpenTrayMenu(*icon)) return fail("menu did not open");
      if (!x.Keys(s.keys)) return fail("xdotool key failed");
      for (int i = 0; i < 500 && openedCount() < s.openedAfter; ++i) std::this_thread::sleep_for(10ms);
      if (openedCount() < s.openedAfter) return fail("click not delivered");
    }
    if (!x.OpenTrayMenu(*icon)) return fail("menu did not open for Quit");
    if (!x.Keys({"Up", "Return"})) return fail("xdotool key failed");
  });

  auto r = tray::Run(*t, [&] {
    t->SetBridgeName("Ordinacija", "doctor");
    ready = true;
  });
  driver.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(opened, (std::vector<std::string>{"/tmp/bridge-test.log", "http://127.0.0.1:8080"}));
  facility->Quit();  // a late request after the loop ended does nothing
}

// GTK calls the ready callback from C: what it throws is logged there, and the loop goes on
// until it is asked to end.
TEST_F(TrayGtk, WhatACallbackThrowsStaysOutOfGtk) {
  for (bool standard : {true, false}) {
    auto f = tray::NewSystemFacility();
    int exits = 0;
    ::testing::internal::CaptureStdout();
    auto r = f->Run(
        [&] {
          f->Quit();
          if (standard) throw std::runtime_error("kvar");
          throw 42;
        },
        [&] { ++exits; });
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(exits, 1);
    EXPECT_NE(log.find(standard ? "[ERR] tray ready failed: kvar\n" : "[ERR] tray ready failed: unknown exception\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(TrayGtk, QuitBeforeTheLoopEndsItAtOnce) {
  // A signal may come between start-up's signal watcher and the tray loop.
  auto f = tray::NewSystemFacility();
  f->Quit();
  f->Quit();
  int exits = 0;
  auto r = f->Run(nullptr, [&] { ++exits; });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(exits, 1);
}

}  // namespace
