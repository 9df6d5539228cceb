// The agent's tray icon: a small menu with the link's state, the agent's name and three
// actions (open the web application, open the log, quit), drawn through a system-tray facility.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace tray {

// One entry of the tray menu. Title, tooltip and state may be changed from any thread.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual void Disable() = 0;
  // `onClick` runs once per click on the facility's own thread and must not block.
  virtual void OnClick(std::function<void()> onClick) = 0;
};

// The system-tray facility: an icon with a tooltip and a menu.
class Facility {
 public:
  virtual ~Facility() = default;
  // Icon and menu building; call these only from the ready callback of Run.
  virtual void SetIcon(std::span<const uint8_t> png) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual std::shared_ptr<MenuItem> AddMenuItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  // Runs the tray loop on the calling thread: `onReady` once the tray is up, `onExit` after the
  // loop ended, then returns. Fails without calling either when the tray cannot start.
  virtual base::Result<> Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Ends the loop; safe from any thread, before or during Run, and as often as wanted.
  virtual void Quit() = 0;
};

// The desktop's tray: a StatusNotifier item, or an XEmbed icon where no StatusNotifier host runs.
std::shared_ptr<Facility> NewSystemFacility();

using Opener = std::function<base::Result<>(const std::string&)>;

// What a Tray draws with and opens things with; empty members take the system's own.
struct Options {
  std::shared_ptr<Facility> facility;
  Opener openURL;   // default browser
  Opener openFile;  // text editor
};

class Tray {
 public:
  Tray(std::string cloudURL, std::string logPath, std::function<void()> onQuit, Options opts);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the link's state; does nothing until the menu exists.
  void SetStatus(bool connected, const std::string& info);
  // Shows "Bridge: name (role)"; does nothing until the menu exists.
  void SetBridgeName(const std::string& name, const std::string& role);
  // Asks the tray loop to end, as the Quit item does; safe from any thread, before or during Run.
  void Quit();

 private:
  friend base::Result<> Run(Tray& t, std::function<void()> onReady);

  enum class Click { Web, Log, Quit };

  void setup();
  void onLoopEnd();
  void pushClick(Click c);
  void handleClicks();
  void openURL();
  void openFile();

  std::mutex mu_;  // guards the kept menu items
  std::shared_ptr<MenuItem> statusItem_;
  std::shared_ptr<MenuItem> bridgeItem_;
  std::shared_ptr<MenuItem> openWebItem_;
  std::shared_ptr<MenuItem> openLogItem_;
  std::shared_ptr<MenuItem> quitItem_;
  const std::string cloudURL_;
  const std::string logPath_;
  const std::function<void()> onQuit_;

  std::shared_ptr<Facility> facility_;
  Opener openURLFn_;
  Opener openFileFn_;

  // The click task and its queue; clicks are handled one at a time, in order.
  std::mutex clickMu_;
  std::condition_variable clickCv_;
  std::deque<Click> clicks_;
  bool clicksStopped_ = false;
  std::thread clickTask_;
};

// A tray for the hub at `cloudURL` (its WebSocket URL) and the log file at `logPath`; `onQuit`
// runs once the tray loop has ended. No menu exists until Run.
std::unique_ptr<Tray> New(std::string cloudURL, std::string logPath, std::function<void()> onQuit,
                          Options opts = {});

// Runs the tray loop on the calling thread until Quit is chosen or the facility is asked to end
// it; builds the menu and then calls `onReady` once the tray is up, and calls `onQuit` at the
// end. Fails, without calling either, when the tray cannot start (no display).
base::Result<> Run(Tray& t, std::function<void()> onReady);

// The web application's address for the hub's WebSocket URL: "wss://host/bridge" gives
// "https://host" and "ws://host/bridge" gives "http://host".
std::string httpCloudURL(std::string_view wsURL);

// The built-in icon: a 16 x 16 RGBA PNG.
std::span<const uint8_t> iconData();

}  // namespace tray
