#include "tray/tray.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include "logger/logger.h"

namespace {

using namespace std::chrono_literals;

// Polls `pred` for up to two seconds.
template <typename Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class FakeItem : public tray::MenuItem {
 public:
  FakeItem(std::string title, std::string tooltip) : title_(std::move(title)), tooltip_(std::move(tooltip)) {}
  void SetTitle(const std::string& t) override { std::lock_guard l(mu_); title_ = t; }
  void SetTooltip(const std::string& t) override { std::lock_guard l(mu_); tooltip_ = t; }
  void Disable() override { std::lock_guard l(mu_); disabled_ = true; }
  void OnClick(std::function<void()> f) override { std::lock_guard l(mu_); onClick_ = std::move(f); }

  std::string title() { std::lock_guard l(mu_); return title_; }
  std::string tooltip() { std::lock_guard l(mu_); return tooltip_; }
  bool disabled() { std::lock_guard l(mu_); return disabled_; }
  void click() {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      f = onClick_;
    }
    if (f) f();
  }

 private:
  std::mutex mu_;
  std::string title_, tooltip_;
  bool disabled_ = false;
  std::function<void()> onClick_;
};

// An in-memory tray: the ready callback runs on a task of its own, as a desktop tray may do.
class FakeFacility : public tray::Facility {
 public:
  struct Entry {
    std::shared_ptr<FakeItem> item;  // null for a separator
  };

  void SetIcon(std::span<const uint8_t> png) override {
    std::lock_guard l(mu_);
    icon.assign(png.begin(), png.end());
  }
  void SetTooltip(const std::string& t) override {
    std::lock_guard l(mu_);
    tooltip = t;
  }
  std::shared_ptr<tray::MenuItem> AddMenuItem(const std::string& title, const std::string& tip) override {
    auto item = std::make_shared<FakeItem>(title, tip);
    std::lock_guard l(mu_);
    entries.push_back({item});
    return item;
  }
  void AddSeparator() override {
    std::lock_guard l(mu_);
    entries.push_back({nullptr});
  }
  base::Result<> Run(std::function<void()> onReady, std::function<void()> onExit) override {
    if (startError) return base::Fail(*startError);
    std::thread readyTask([&] {
      onReady();
      std::lock_guard l(mu_);
      ready_ = true;
      cv_.notify_all();
    });
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return quit_; });
    }
    readyTask.join();
    onExit();
    return {};
  }
  void Quit() override {
    std::lock_guard l(mu_);
    ++quitCalls;
    quit_ = true;
    cv_.notify_all();
  }

  bool waitReady() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 2s, [&] { return ready_; });
  }
  std::shared_ptr<FakeItem> item(size_t i) {
    std::lock_guard l(mu_);
    return entries.at(i).item;
  }

  std::optional<base::Error> startError;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries;
  std::vector<uint8_t> icon;
  std::string tooltip;
  int quitCalls = 0;

 private:
  bool ready_ = false;
  bool quit_ = false;
};

// Positions of the kept items in the menu.
enum : size_t { kTitle = 0, kStatus = 2, kName = 3, kWeb = 5, kLog = 6, kQuit = 8 };

// A tray over the fake facility, with openers that record instead of opening anything.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tray_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    logPath_ = (dir_ / "test.log").string();
    ASSERT_TRUE(logger::SetFile(logPath_));
    fake_ = std::make_shared<FakeFacility>();
  }
  void TearDown() override {
    if (runner_.joinable()) {
      fake_->Quit();
      runner_.join();
    }
    t_.reset();
    logger::ResetForTest();
    std::filesystem::remove_all(dir_);
  }

  void start(std::string cloudURL, std::function<void()> onReady = nullptr) {
    tray::Options opts;
    opts.facility = fake_;
    opts.openURL = [this](const std::string& u) -> base::Result<> { return record(opened_, u); };
    opts.openFile = [this](const std::string& p) -> base::Result<> { return record(opened_, p); };
    t_ = tray::New(std::move(cloudURL), "/var/log/bridge.log", [this] { ++quits_; }, std::move(opts));
    if (beforeRun_) beforeRun_(*t_);
    runner_ = std::thread([this, onReady = std::move(onReady)] { result_ = tray::Run(*t_, onReady); });
    ASSERT_TRUE(fake_->waitReady());
  }

  base::Result<> record(std::vector<std::string>& into, const std::string& what) {
    std::lock_guard l(openMu_);
    into.push_back(what);
    if (openFails_) return base::Fail(base::Error("exec: not found"));
    return {};
  }
  std::vector<std::string> opened() {
    std::lock_guard l(openMu_);
    return opened_;
  }
  std::string logText() {
    std::ifstream f(logPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string logPath_;
  std::shared_ptr<FakeFacility> fake_;
  std::unique_ptr<tray::Tray> t_;
  std::function<void(tray::Tray&)> beforeRun_;
  std::thread runner_;
  base::Result<> result_;
  std::atomic<int> quits_{0};
  std::mutex openMu_;
  std::vector<std::string> opened_;
  bool openFails_ = false;
};

TEST(HttpCloudURL, MapsWebSocketURLToWebAddress) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"wss://hub.tamsilo.hr/bridge", "https://hub.tamsilo.hr"},
      {"ws://127.0.0.1:8080/bridge", "http://127.0.0.1:8080"},
      {"https://hub.tamsilo.hr", "https://hub.tamsilo.hr"},
      {"http://localhost/bridge", "http://localhost/bridge"},
      // The last seven characters go whatever they are.
      {"wss://hub.tamsilo.hr/socket1", "https://hub.tamsilo.hr/"},
      {"wss://abcdefg", "https://"},
      // Too short to lose seven characters: the host stays whole.
      {"wss://abc", "https://abc"},
      {"ws://h:1", "http://h:1"},
      // The bare schemes are not longer than the rules ask for.
      {"wss://", "wss://"},
      {"ws://", "ws://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::httpCloudURL(c.in), c.want) << c.in;
}

TEST(Icon, IsSixteenSquareRGBARing) {
  auto png = tray::iconData();
  ASSERT_EQ(png.size(), 93u);
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type RGBA";

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size())) << img.message;
  ASSERT_EQ(img.width, 16u);
  ASSERT_EQ(img.height, 16u);
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;

  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint8_t* p = &px[static_cast<size_t>((y * 16 + x) * 4)];
      bool inOuter = x >= 1 && x <= 14 && y >= 1 && y <= 14;
      bool inHole = x >= 5 && x <= 10 && y >= 5 && y <= 10;
      if (inOuter && !inHole) {
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{26, 54, 93, 255}))
            << x << "," << y;
      } else {
        EXPECT_EQ(p[3], 0) << "transparent at " << x << "," << y;
      }
    }
  }
}

TEST_F(TrayTest, BuildsMenuWhenReady) {
  start("wss://hub.tamsilo.hr/bridge");
  EXPECT_EQ(fake_->tooltip, "Tamsilo Hub Bridge");
  EXPECT_TRUE(std::ranges::equal(fake_->icon, tray::iconData()));

  struct Want {
    const char* title;  // null for a separator
    const char* tooltip;
    bool disabled;
  };
  const Want want[] = {
      {"Tamsilo Hub Bridge", "", true},
      {nullptr, nullptr, false},
      {"Status: pokrećem...", "Trenutni status konekcije", true},
      {"Bridge: —", "Naziv ovog Bridge-a", true},
      {nullptr, nullptr, false},
      {"Otvori Tamsilo Hub", "Otvori cloud aplikaciju u browseru", false},
      {"Otvori log", "Otvori log fajl", false},
      {nullptr, nullptr, false},
      {"Quit", "Ugasi Bridge", false},
  };
  ASSERT_EQ(fake_->entries.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    auto item = fake_->item(i);
    if (!want[i].title) {
      EXPECT_EQ(item, nullptr) << "separator at " << i;
      continue;
    }
    ASSERT_NE(item, nullptr) << i;
    EXPECT_EQ(item->title(), want[i].title);
    EXPECT_EQ(item->tooltip(), want[i].tooltip) << want[i].title;
    EXPECT_EQ(item->disabled(), want[i].disabled) << want[i].title;
  }
}

TEST_F(TrayTest, StatusAndNameLines) {
  // The ready callback runs after the menu exists, so the name it sets shows.
  start("wss://hub.tamsilo.hr/bridge", [this] { t_->SetBridgeName("Ordinacija Anić", "doctor"); });
  EXPECT_EQ(fake_->item(kName)->title(), "Bridge: Ordinacija Anić (doctor)");

  t_->SetStatus(true, "Bridge 7 (org 3)");
  EXPECT_EQ(fake_->item(kStatus)->title(), "● Status: online");
  EXPECT_EQ(fake_->item(kStatus)->tooltip(), "Bridge 7 (org 3)");

  t_->SetStatus(false, "dial tcp 127.0.0.1:9: connection refused");
  EXPECT_EQ(fake_->item(kStatus)->title(), "○ Status: offline");
  EXPECT_EQ(fake_->item(kStatus)->tooltip(), "dial tcp 127.0.0.1:9: connection refused");

  t_->SetBridgeName("Recepcija", "");
  EXPECT_EQ(fake_->item(kName)->title(), "Bridge: Recepcija ()");
}

TEST_F(TrayTest, ReportsBeforeMenuExistChangeNothing) {
  beforeRun_ = [](tray::Tray& t) {
    t.SetStatus(true, "Bridge 7 (org 3)");
    t.SetBridgeName("Ordinacija", "doctor");
  };
  start("wss://hub.tamsilo.hr/bridge");
  EXPECT_EQ(fake_->item(kStatus)->title(), "Status: pokrećem...");
  EXPECT_EQ(fake_->item(kStatus)->tooltip(), "Trenutni status konekcije");
  EXPECT_EQ(fake_->item(kName)->title(), "Bridge: —");
}

TEST_F(TrayTest, QuitEndsLoopAndRunsOnQuitOnce) {
  start("wss://hub.tamsilo.hr/bridge");
  fake_->item(kQuit)->click();
  fake_->item(kQuit)->click();
  runner_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(fake_->quitCalls, 1);
  EXPECT_NE(logText().find("[INFO] Quit kliknut iz tray-a\n"), std::string::npos) << logText();

  // After the loop ended, further reports are harmless.
  t_->SetStatus(false, "stopped");
  fake_->Quit();
  EXPECT_EQ(quits_, 1);
}

TEST_F(TrayTest, OutsideQuitRequestEndsLoop) {
  // Start-up's signal watcher ends the tray the way the Quit item does.
  start("ws://127.0.0.1:8080/bridge");
  t_->Quit();
  runner_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(logText().find("Quit kliknut"), std::string::npos);
}

TEST_F(TrayTest, OpensWebApplicationAndLog) {
  start("ws://127.0.0.1:8080/bridge");
  fake_->item(kWeb)->click();
  fake_->item(kLog)->click();
  ASSERT_TRUE(eventually([&] { return opened().size() == 2; }));
  EXPECT_EQ(opened(), (std::vector<std::string>{"http://127.0.0.1:8080", "/var/log/bridge.log"}));
  EXPECT_EQ(logText().find("[WRN]"), std::string::npos);
}

TEST_F(TrayTest, OpenFailuresAreWarningsAndTrayGoesOn) {
  openFails_ = true;
  start("wss://hub.tamsilo.hr/bridge");
  fake_->item(kWeb)->click();
  fake_->item(kLog)->click();
  fake_->item(kQuit)->click();
  runner_.join();
  EXPECT_EQ(opened().size(), 2u);
  auto log = logText();
  EXPECT_NE(log.find("[WRN] openURL https://hub.tamsilo.hr: exec: not found\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WRN] openFile /var/log/bridge.log: exec: not found\n"), std::string::npos) << log;
  EXPECT_EQ(quits_, 1);
}

// The browser gets the whole address; the warning shows it with its password hidden.
TEST_F(TrayTest, OpenFailureHidesThePasswordOfTheAddress) {
  openFails_ = true;
  start("wss://ops:tajna@hub.tamsilo.hr/bridge");
  fake_->item(kWeb)->click();
  fake_->item(kQuit)->click();
  runner_.join();
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(opened()[0], "https://ops:tajna@hub.tamsilo.hr");
  auto log = logText();
  EXPECT_NE(log.find("[WRN] openURL https://ops:***@hub.tamsilo.hr: exec: not found\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tajna"), std::string::npos) << log;
}

TEST_F(TrayTest, TrayThatCannotStartIsAnError) {
  fake_->startError = base::Error("cannot open display \"\"");
  bool ready = false;
  auto t = tray::New("wss://hub.tamsilo.hr/bridge", "/tmp/bridge.log", [this] { ++quits_; },
                     tray::Options{fake_, nullptr, nullptr});
  auto r = tray::Run(*t, [&] { ready = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot open display \"\"");
  EXPECT_FALSE(ready);
  EXPECT_EQ(quits_, 0);
}

}  // namespace
