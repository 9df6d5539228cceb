// A private X display for tray tests: Xvfb on a display number the server picks itself,
// with trayer as the XEmbed tray host, both stopped by their process ids at the end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

class XDisplay {
 public:
  // Starts the server and the tray host; check Ok() before use.
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool Ok() const { return !name_.empty(); }
  // What went wrong when !Ok().
  const std::string& Error() const { return error_; }
  // ":N", for DISPLAY.
  const std::string& Name() const { return name_; }

  // Runs an X client (xdotool, xwininfo, import, convert) on this display to its end.
  RunResult Tool(const std::vector<std::string>& argv) const;

  // The id of the first window whose name is `name`, waiting for it to appear.
  std::optional<std::string> WaitWindow(const std::string& name,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The visible top-level windows.
  std::set<std::string> VisibleTopWindows() const;
  // How many pixels of window `id` have the colour `hex` ("#1A365D").
  int CountPixels(const std::string& id, const std::string& hex) const;
  // Waits until window `id` shows exactly `count` pixels of the colour `hex`.
  bool WaitPixels(const std::string& id, const std::string& hex, int count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The same for a picture file.
  int CountPixelsInImage(const std::string& path, const std::string& hex) const;

  // Rests the pointer on window `id` until a tooltip shows, then moves it away; false when none showed.
  bool ShowsTooltip(const std::string& id) const;
  // Clicks the tray icon `iconId` with real pointer events and waits until its menu shows.
  bool OpenTrayMenu(const std::string& iconId);
  // Sends key presses ("Up", "Return") to whatever holds the keyboard (an open menu).
  bool Keys(const std::vector<std::string>& keys) const;
  // Waits until no menu is open any more.
  bool WaitMenuClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Saves the whole screen as a PNG.
  bool Screenshot(const std::string& path) const;

 private:
  // Waits for a visible top-level window that is not in `before`.
  std::optional<std::string> newWindow(const std::set<std::string>& before) const;

  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> trayer_;
  std::string name_;
  std::string error_;
  std::string menu_;  // the window of the menu last opened
};

// The full path of program `name` on PATH, or empty.
std::string Which(const std::string& name);

}  // namespace e2e
