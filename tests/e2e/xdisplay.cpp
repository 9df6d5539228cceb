#include "xdisplay.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include <csignal>
#include <unistd.h>

namespace e2e {

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool pollUntil(std::chrono::milliseconds timeout, Pred pred) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

}  // namespace

std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string full = d + "/" + name;
    if (!d.empty() && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

XDisplay::XDisplay() {
  for (const char* tool : {"Xvfb", "trayer", "xdotool", "import", "convert"}) {
    if (Which(tool).empty()) {
      error_ = std::string(tool) + " is not installed (scripts/setup installs it)";
      return;
    }
  }
  // -displayfd 1: the server picks a free display number and writes it to its stdout.
  xvfb_ = std::make_unique<Process>(Which("Xvfb"),
                                    std::vector<std::string>{"-displayfd", "1", "-screen", "0", "480x270x24",
                                                             "-nolisten", "tcp", "-noreset", "-wr"});
  std::string number;
  bool up = pollUntil(10s, [&] {
    std::string out = xvfb_->Stdout();
    if (out.find('\n') == std::string::npos) return false;
    number = out.substr(0, out.find('\n'));
    return true;
  });
  if (!up) {
    error_ = "Xvfb did not start: " + xvfb_->Stderr();
    return;
  }
  std::string display = ":" + number;
  trayer_ = std::make_unique<Process>(
      Which("trayer"),
      std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                               "--SetDockType", "true", "--transparent", "false", "--tint", "0xd9d9d9"},
      std::map<std::string, std::string>{{"DISPLAY", display}});
  name_ = display;
  if (!WaitWindow("panel")) {
    error_ = "trayer did not start: " + trayer_->Stderr();
    name_.clear();
    return;
  }
}

XDisplay::~XDisplay() {
  // The tray host first, then the server; each by its own process id.
  for (auto* p : {trayer_.get(), xvfb_.get()}) {
    if (!p) continue;
    p->Signal(SIGTERM);
    p->Wait(5s);
  }
}

RunResult XDisplay::Tool(const std::vector<std::string>& argv) const {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  Process p(Which(argv.at(0)), args, {{"DISPLAY", name_}});
  auto code = p.Wait(20s);
  return {code.value_or(-1), p.Stdout(), p.Stderr()};
}

std::optional<std::string> XDisplay::WaitWindow(const std::string& name, std::chrono::milliseconds timeout) const {
  std::optional<std::string> id;
  pollUntil(timeout, [&] {
    auto r = Tool({"xdotool", "search", "--name", "^" + name + "$"});
    auto found = lines(r.out);
    if (r.code != 0 || found.empty()) return false;
    id = found.front();
    return true;
  });
  return id;
}

std::set<std::string> XDisplay::VisibleTopWindows() const {
  auto found = lines(Tool({"xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ""}).out);
  return {found.begin(), found.end()};
}

namespace {

// Counts the lines of ImageMagick's "txt:" listing ("x,y: (r,g,b)  #RRGGBB  srgb(...)") with `hex`.
int countColour(const RunResult& listing, const std::string& hex) {
  int n = 0;
  for (const auto& l : lines(listing.out)) {
    if (l.find(hex) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

int XDisplay::CountPixels(const std::string& id, const std::string& hex) const {
  return countColour(Tool({"import", "-window", id, "-depth", "8", "txt:-"}), hex);
}

bool XDisplay::WaitPixels(const std::string& id, const std::string& hex, int count,
                          std::chrono::milliseconds timeout) const {
  return pollUntil(timeout, [&] { return CountPixels(id, hex) == count; });
}

int XDisplay::CountPixelsInImage(const std::string& path, const std::string& hex) const {
  return countColour(Tool({"convert", path, "-depth", "8", "txt:-"}), hex);
}

std::optional<std::string> XDisplay::newWindow(const std::set<std::string>& before) const {
  std::optional<std::string> found;
  pollUntil(10s, [&] {
    for (const auto& w : VisibleTopWindows()) {
      if (!before.contains(w)) found = w;
    }
    return found.has_value();
  });
  return found;
}

bool XDisplay::ShowsTooltip(const std::string& id) const {
  auto before = VisibleTopWindows();
  // The second move starts GTK's tooltip timer inside the window.
  Tool({"xdotool", "mousemove", "--window", id, "8", "8"});
  Tool({"xdotool", "mousemove", "--window", id, "9", "9"});
  bool shown = newWindow(before).has_value();
  Tool({"xdotool", "mousemove", "0", "200"});
  return shown;
}

bool XDisplay::OpenTrayMenu(const std::string& iconId) {
  if (!WaitMenuClosed()) return false;
  auto before = VisibleTopWindows();
  // Synthetic events (xdotool click --window) are ignored by GTK: move the real pointer.
  if (Tool({"xdotool", "mousemove", "--window", iconId, "8", "8", "click", "1"}).code != 0) return false;
  auto menu = newWindow(before);
  menu_ = menu.value_or("");
  return menu.has_value();
}

bool XDisplay::Keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> argv{"xdotool", "key", "--delay", "50"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return Tool(argv).code == 0;
}

bool XDisplay::WaitMenuClosed(std::chrono::milliseconds timeout) {
  if (menu_.empty()) return true;
  if (!pollUntil(timeout, [&] { return !VisibleTopWindows().contains(menu_); })) return false;
  menu_.clear();
  return true;
}

bool XDisplay::Screenshot(const std::string& path) const {
  return Tool({"import", "-window", "root", "png:" + path}).code == 0;
}

}  // namespace e2e
