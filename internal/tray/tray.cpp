#include "tray/tray.h"

#include "base/text.h"
#include "logger/logger.h"
#include "platform/platform.h"

namespace tray {

namespace {

constexpr const char* kTitle = "Tamsilo Hub Bridge";
// The hub's WebSocket URL ends in its path "/bridge", which the web address does not have.
constexpr size_t kPathLen = 7;

std::string swapScheme(std::string_view url, std::string_view from, std::string_view to) {
  std::string_view rest = url.substr(from.size());
  // Too short to carry the path: keep the host as it is rather than cut into it.
  if (rest.size() >= kPathLen) rest.remove_suffix(kPathLen);
  return std::string(to) + std::string(rest);
}

}  // namespace

std::string httpCloudURL(std::string_view wsURL) {
  if (wsURL.size() > 6 && wsURL.starts_with("wss://")) return swapScheme(wsURL, "wss://", "https://");
  if (wsURL.size() > 5 && wsURL.starts_with("ws://")) return swapScheme(wsURL, "ws://", "http://");
  return std::string(wsURL);
}

Tray::Tray(std::string cloudURL, std::string logPath, std::function<void()> onQuit, Options opts)
    : cloudURL_(std::move(cloudURL)),
      logPath_(std::move(logPath)),
      onQuit_(std::move(onQuit)),
      facility_(opts.facility ? std::move(opts.facility) : NewSystemFacility()),
      openURLFn_(opts.openURL ? std::move(opts.openURL) : Opener(platform::OpenURL)),
      openFileFn_(opts.openFile ? std::move(opts.openFile) : Opener(platform::OpenFile)) {}

Tray::~Tray() {
  {
    std::lock_guard lock(clickMu_);
    clicksStopped_ = true;
  }
  clickCv_.notify_all();
  if (clickTask_.joinable()) clickTask_.join();
}

std::unique_ptr<Tray> New(std::string cloudURL, std::string logPath, std::function<void()> onQuit,
                          Options opts) {
  return std::make_unique<Tray>(std::move(cloudURL), std::move(logPath), std::move(onQuit),
                                std::move(opts));
}

base::Result<> Run(Tray& t, std::function<void()> onReady) {
  return t.facility_->Run(
      [&t, onReady = std::move(onReady)] {
        t.setup();
        if (onReady) onReady();
      },
      [&t] { t.onLoopEnd(); });
}

void Tray::setup() {
  facility_->SetTooltip(kTitle);
  facility_->SetIcon(iconData());

  auto title = facility_->AddMenuItem(kTitle, "");
  title->Disable();
  facility_->AddSeparator();
  auto status = facility_->AddMenuItem("Status: pokrećem...", "Trenutni status konekcije");
  status->Disable();
  auto bridge = facility_->AddMenuItem("Bridge: —", "Naziv ovog Bridge-a");
  bridge->Disable();
  facility_->AddSeparator();
  auto web = facility_->AddMenuItem("Otvori Tamsilo Hub", "Otvori cloud aplikaciju u browseru");
  auto log = facility_->AddMenuItem("Otvori log", "Otvori log fajl");
  facility_->AddSeparator();
  auto quit = facility_->AddMenuItem("Quit", "Ugasi Bridge");

  web->OnClick([this] { pushClick(Click::Web); });
  log->OnClick([this] { pushClick(Click::Log); });
  quit->OnClick([this] { pushClick(Click::Quit); });
  {
    std::lock_guard lock(mu_);
    statusItem_ = std::move(status);
    bridgeItem_ = std::move(bridge);
    openWebItem_ = std::move(web);
    openLogItem_ = std::move(log);
    quitItem_ = std::move(quit);
  }

  std::lock_guard lock(clickMu_);
  if (!clicksStopped_ && !clickTask_.joinable()) clickTask_ = std::thread([this] { handleClicks(); });
}

void Tray::onLoopEnd() {
  {
    std::lock_guard lock(clickMu_);
    clicksStopped_ = true;
  }
  clickCv_.notify_all();
  if (clickTask_.joinable()) clickTask_.join();
  if (onQuit_) onQuit_();
}

void Tray::pushClick(Click c) {
  {
    std::lock_guard lock(clickMu_);
    clicks_.push_back(c);
  }
  clickCv_.notify_all();
}

void Tray::handleClicks() {
  for (;;) {
    Click c;
    {
      std::unique_lock lock(clickMu_);
      clickCv_.wait(lock, [this] { return clicksStopped_ || !clicks_.empty(); });
      if (clicksStopped_) return;
      c = clicks_.front();
      clicks_.pop_front();
    }
    switch (c) {
      case Click::Web:
        openURL();
        break;
      case Click::Log:
        openFile();
        break;
      case Click::Quit:
        logger::Info("Quit kliknut iz tray-a");
        facility_->Quit();
        return;
    }
  }
}

void Tray::openURL() {
  std::string url = httpCloudURL(cloudURL_);
  if (auto r = openURLFn_(url); !r) logger::Warn("openURL {}: {}", base::HideURLPasswords(url), r.error());
}

void Tray::openFile() {
  if (auto r = openFileFn_(logPath_); !r) logger::Warn("openFile {}: {}", logPath_, r.error());
}

void Tray::Quit() { facility_->Quit(); }

void Tray::SetStatus(bool connected, const std::string& info) {
  std::lock_guard lock(mu_);
  if (!statusItem_) return;
  statusItem_->SetTitle(connected ? "● Status: online" : "○ Status: offline");
  statusItem_->SetTooltip(info);
}

void Tray::SetBridgeName(const std::string& name, const std::string& role) {
  std::lock_guard lock(mu_);
  if (!bridgeItem_) return;
  bridgeItem_->SetTitle("Bridge: " + name + " (" + role + ")");
}

}  // namespace tray
