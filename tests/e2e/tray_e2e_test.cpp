// The agent in tray mode as a user meets it: the icon in a desktop tray (Xvfb with trayer),
// its menu, the link's state on it, the open actions, Quit, signals, and no display at all.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "process.h"
#include "ws/testing/hub_peer.h"
#include "xdisplay.h"

namespace {

using namespace std::chrono_literals;

const char* kIconWindow = "Tamsilo Hub Bridge";
const char* kRing = "#1A365D";  // the icon's colour; the ring has 160 pixels

class TrayMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.Ok()) << x_.Error();
    auto hub = ws::testing::HubPeer::Start();
    ASSERT_TRUE(hub) << hub.error().Text();
    hub_ = std::move(*hub);
    // The hub holds its answer back, so the link reports its state after the menu exists.
    ASSERT_TRUE(hub_->Configure({{"accept_any_token", true}, {"auth", "silent"}}));
    e2e::WriteFile(app_.Path() + "/TamsiloHubBridge/config.json",
                   R"({"cloud_url":")" + hub_->wsURL +
                       R"(","api_token":"secret-api-token","bridge_name":"Ordinacija Anić","role":"doctor"})");
    // xdg-open stand-in: writes down what it was asked to open.
    std::string bin = app_.Path() + "/bin";
    e2e::WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + openedPath() + "'\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
  }

  std::string openedPath() const { return app_.Path() + "/opened.txt"; }
  std::string logPath() const { return app_.Path() + "/TamsiloHubBridge/bridge.log"; }

  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    std::string supp = std::string(BRIDGE_SOURCE_DIR) + "/tests/e2e/";
    return {{"APPDATA", app_.Path()},
            {"TZ", "UTC"},
            {"DISPLAY", x_.Name()},
            {"WAYLAND_DISPLAY", ""},
            {"NO_AT_BRIDGE", "1"},  // no accessibility bus here
            {"PATH", app_.Path() + "/bin:" + (path ? path : "/usr/bin:/bin")},
            {"LSAN_OPTIONS", "suppressions=" + supp + "lsan-gtk.supp"},
            {"TSAN_OPTIONS", "suppressions=" + supp + "tsan-gtk.supp"}};
  }

  std::unique_ptr<e2e::Process> start(std::map<std::string, std::string> extra = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<e2e::Process>(e2e::BridgePath(), std::vector<std::string>{"-mock"}, e);
  }

  // Waits for the icon to be drawn in the tray (the menu exists by then); its window id.
  std::string waitIcon(e2e::Process& p) {
    auto icon = x_.WaitWindow(kIconWindow, 20s);
    if (!icon || !x_.WaitPixels(*icon, kRing, 160)) {
      ADD_FAILURE() << "no tray icon\n" << p.Stdout() << p.Stderr();
      return "";
    }
    return *icon;
  }

  // The hub accepts the agent now.
  void authenticate() {
    ASSERT_FALSE(hub_->Frames("auth", 1, 20s).empty());
    auto r = hub_->Post("/control/send", {{"frame", {{"kind", "auth.ok"}, {"bridge_id", 7}, {"org_id", 3}}}});
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Chooses a menu entry by key presses from the bottom (Up once is Quit).
  void choose(const std::string& icon, int ups) {
    ASSERT_TRUE(x_.OpenTrayMenu(icon));
    std::vector<std::string> keys(static_cast<size_t>(ups), "Up");
    keys.push_back("Return");
    ASSERT_TRUE(x_.Keys(keys));
  }

  std::vector<std::string> opened(size_t atLeast) const {
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i) {
      out.clear();
      std::ifstream in(openedPath());
      for (std::string l; std::getline(in, l);) out.push_back(l);
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  e2e::XDisplay x_;
  e2e::TempDir app_;
  std::unique_ptr<ws::testing::HubPeer> hub_;
};

// Where `text` stands in the output; a failure when it is missing.
size_t posOf(const std::string& out, const std::string& text) {
  size_t p = out.find(text);
  EXPECT_NE(p, std::string::npos) << "missing: " << text << "\n" << out;
  return p;
}

TEST_F(TrayMode, IconMenuActionsAndQuit) {
  auto p = start();
  std::string icon = waitIcon(*p);
  ASSERT_FALSE(icon.empty());
  authenticate();
  ASSERT_TRUE(p->WaitForOutput("[INFO] ✅ Spojen na cloud: Bridge 7 (org 3)\n")) << p->Stdout();

  // The picture of what the user sees: the icon in the tray and its menu open.
  ASSERT_TRUE(x_.OpenTrayMenu(icon));
  std::this_thread::sleep_for(300ms);  // let the menu finish drawing
  std::string shot = app_.Path() + "/tray.png";
  ASSERT_TRUE(x_.Screenshot(shot));
  EXPECT_EQ(x_.CountPixelsInImage(shot, kRing), 160);
  // TRAY_SCREENSHOT=<path> keeps the picture (docs/tray.png was made so).
  if (const char* keep = std::getenv("TRAY_SCREENSHOT")) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }
  ASSERT_TRUE(x_.Keys({"Escape"}));

  choose(icon, 3);  // Otvori Tamsilo Hub
  choose(icon, 2);  // Otvori log
  auto got = opened(2);
  EXPECT_EQ(got, (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(hub_->port) + "/ws", logPath()}));

  choose(icon, 1);  // Quit
  auto code = p->Wait();
  ASSERT_TRUE(code.has_value()) << p->Stdout();
  EXPECT_EQ(*code, 0) << p->Stdout() << p->Stderr();
  std::string out = p->Stdout();
  size_t clicked = posOf(out, "[INFO] Quit kliknut iz tray-a\n");
  size_t quit = posOf(out, "[INFO] Tray quit — shutting down\n");
  size_t stopped = posOf(out, "[INFO] Bridge stopped\n");
  EXPECT_LT(clicked, quit);
  EXPECT_LT(quit, stopped);
  EXPECT_EQ(out.find("secret-api-token"), std::string::npos);
}

// Without a launcher on PATH the open actions warn instead of failing silently.
TEST_F(TrayMode, MissingLauncherIsWarned) {
  std::filesystem::remove(app_.Path() + "/bin/xdg-open");
  auto p = start({{"PATH", app_.Path() + "/bin"}});
  std::string icon = waitIcon(*p);
  ASSERT_FALSE(icon.empty());
  choose(icon, 3);  // Otvori Tamsilo Hub
  choose(icon, 2);  // Otvori log
  const std::string url = "http://127.0.0.1:" + std::to_string(hub_->port) + "/ws";
  const std::string missing = ": exec: \"xdg-open\": executable file not found in $PATH\n";
  EXPECT_TRUE(p->WaitForOutput("[WRN] openURL " + url + missing)) << p->Stdout();
  EXPECT_TRUE(p->WaitForOutput("[WRN] openFile " + logPath() + missing)) << p->Stdout();
  choose(icon, 1);  // Quit
  EXPECT_EQ(p->Wait(), 0) << p->Stdout() << p->Stderr();
}

TEST_F(TrayMode, RevokedAgentKeepsTrayUntilQuit) {
  auto p = start();
  std::string icon = waitIcon(*p);
  ASSERT_FALSE(icon.empty());
  ASSERT_FALSE(hub_->Frames("auth", 1, 20s).empty());
  ASSERT_TRUE(hub_->Post("/control/send", {{"frame", {{"kind", "revoked"}}}}));
  ASSERT_TRUE(p->WaitForOutput("Bridge revoked by admin")) << p->Stdout();
  // The link has stopped; the tray stays until the user quits it.
  EXPECT_FALSE(p->Wait(500ms).has_value());
  choose(icon, 1);
  EXPECT_EQ(p->Wait(), 0) << p->Stdout() << p->Stderr();
  EXPECT_NE(p->Stdout().find("[INFO] Tray quit — shutting down\n"), std::string::npos);
}

TEST_F(TrayMode, SignalEndsTrayLoop) {
  auto p = start();
  ASSERT_FALSE(waitIcon(*p).empty());
  p->Signal(SIGTERM);
  p->Signal(SIGTERM);  // a second signal changes nothing
  auto code = p->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p->Stdout() << p->Stderr();
  std::string out = p->Stdout();
  size_t sig = posOf(out, "[INFO] Signal received: terminated — shutting down\n");
  size_t quit = posOf(out, "[INFO] Tray quit — shutting down\n");
  EXPECT_LT(sig, quit);
  EXPECT_EQ(out.find("Signal received", sig + 20), std::string::npos);
  EXPECT_EQ(out.find("Quit kliknut"), std::string::npos);
  posOf(out, "[INFO] Bridge stopped\n");
}

TEST_F(TrayMode, NoDisplayIsAnErrorSuggestingHeadless) {
  auto p = start({{"DISPLAY", ""}});
  auto code = p->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  std::string out = p->Stdout();
  EXPECT_NE(out.find("[ERR] Tray ikona se ne može pokrenuti (cannot open display \"\") — "
                     "pokrenite Bridge s -no-tray za rad bez tray ikone\n"),
            std::string::npos)
      << out << p->Stderr();
  EXPECT_EQ(out.find("Tray quit"), std::string::npos);
}

}  // namespace
