// The agent's entry point: flags, one-shot modes, configuration, logging, then the
// components in a fixed order, the run, and the shutdown.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "cezih/guard.h"
#include "config/config.h"
#include "activate.h"
#include "cards.h"
#include "cezih/client.h"
#include "extsigner/client.h"
#include "flags.h"
#include "iti65/ids.h"
#include "jobs/handler.h"
#include "logger/logger.h"
#include "pkcs/pkcs.h"
#include "platform/platform.h"
#include "signers.h"
#include "tray/tray.h"
#include "version.h"
#include "ws/client.h"

namespace bridge {

namespace {

std::string modeLabel(bool mock) {
  return mock ? "MOCK (development — koristi sintetičke podatke)"
              : "REAL (produkcija — koristi pravu karticu i CEZIH)";
}

std::string logFilePath() {
  auto dir = config::Dir();
  if (!dir) return "";
  return (std::filesystem::path(*dir) / "bridge.log").string();
}

// The command line and the one-shot modes (version, configuration path, enrolment): the
// flags to run with, or the exit code when the process ends here.
std::variant<Flags, int> readCommandLine(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseFlags(args);
  if (std::holds_alternative<FlagHelp>(parsed)) {
    std::cerr << FlagUsage();
    return 0;
  }
  if (auto* e = std::get_if<FlagError>(&parsed)) {
    std::cerr << e->message << "\n" << FlagUsage();
    return 2;
  }
  const Flags flags = std::get<Flags>(parsed);
  if (flags.version) {
    std::cout << "Tamsilo Hub Bridge " << kVersion << "\n";
    return 0;
  }
  if (flags.config) {
    auto p = config::Path();
    if (!p) {
      std::cerr << "config path error: " << p.error().Text() << "\n";
      return 1;
    }
    std::cout << *p << "\n";
    return 0;
  }
  if (!flags.activate.empty()) {
    if (auto r = activate(flags.activate, flags.cloud); !r) {
      // The text may carry the hub's words: no control character of theirs reaches the terminal.
      std::cerr << "Activation failed: " << logger::Escape(r.error().Text()) << "\n";
      return 1;
    }
    std::cout << "✅ Bridge aktiviran. Pokrenite ga ponovo bez -activate flag-a da se spojite na cloud.\n";
    return 0;
  }
  return flags;
}

// Loads the configuration, applies the mode flags, sets up logging and validates. A failure
// has been written (to the error stream, or the log once it exists) when it is returned.
base::Result<config::Config> loadConfiguration(const Flags& flags) {
  auto loaded = config::Load();
  if (!loaded) {
    if (base::Is(loaded.error(), config::ErrNotFound())) {
      std::cerr << "Config fajl ne postoji. Aktivirajte Bridge prvi put s:\n"
                << "  bridge -activate <install_token> -cloud " << config::kHubBaseURL << "\n";
    } else {
      std::cerr << "Config load error: " << loaded.error().Text() << "\n";
    }
    return base::Fail(loaded.error());
  }
  config::Config cfg = std::move(*loaded);
  if (flags.mock) cfg.MockMode = true;
  if (flags.real) cfg.MockMode = false;

  logger::SetLevel(cfg.LogLevel);
  if (std::string path = logFilePath(); !path.empty()) {
    if (logger::SetFile(path)) logger::Info("Log file: {}", path);
  }
  if (auto v = cfg.Validate(); !v) {
    logger::Error("Config nije valjan: {}", v.error());
    return base::Fail(v.error());
  }
  return cfg;
}

// The production CA chain and the start-up lines.
void announce(const config::Config& cfg) {
  if (auto r = cezih::PostaviCALanac(cfg.CEZIHCAPath); !r) {
    logger::Warn("CEZIH CA lanac nije učitan ({}): pozivi prema produkcijskom CEZIH-u bit će odbijeni", r.error());
  }
  logger::Info("🌉 Tamsilo Hub Bridge {} starting", kVersion);
  logger::Info("Bridge: {} (role={})", cfg.BridgeName, cfg.Role);
  logger::Info("Cloud: {}", base::HideURLPasswords(cfg.CloudURL));
  logger::Info("Mode: {}", modeLabel(cfg.MockMode));
}

// The stop that the first interrupt or termination signal makes. Signals are caught from the
// start of the run and reported once logging is set up: one that came before stops the run
// here and now, a later one is awaited on a task of its own. The stop cancels the run, which
// each later phase of start-up looks at, and stops the link and the tray while they are
// registered.
class SignalStop {
 public:
  explicit SignalStop(base::CancelFunc cancelRun) : cancelRun_(std::move(cancelRun)) {
    if (auto sig = platform::TakePendingSignal()) {
      stop(*sig);
    } else {
      watcher_ = std::thread([this] {
        if (auto sig = platform::WaitSignal()) stop(*sig);
      });
    }
  }
  ~SignalStop() { Finish(); }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // From now on a signal also calls `stopLink` and then `endTray`; false, with nothing
  // registered, when a signal has already stopped the run.
  bool Register(std::function<void()> stopLink, std::function<void()> endTray) {
    std::lock_guard lock(mu_);
    if (signalled_) return false;
    stopLink_ = std::move(stopLink);
    endTray_ = std::move(endTray);
    return true;
  }
  void Unregister() {
    std::lock_guard lock(mu_);
    stopLink_ = nullptr;
    endTray_ = nullptr;
  }
  // Signals from now on are ignored.
  void Finish() {
    if (!watcher_.joinable()) return;
    platform::StopSignalWatch();
    watcher_.join();
  }

 private:
  void stop(platform::Signal sig) {
    logger::Info("Signal received: {} — shutting down", platform::SignalName(sig));
    std::lock_guard lock(mu_);
    signalled_ = true;
    if (stopLink_) stopLink_();
    cancelRun_();
    // The tray loop ends as on its Quit item; the quit callback then runs as well.
    if (endTray_) endTray_();
  }

  std::mutex mu_;
  bool signalled_ = false;
  std::function<void()> stopLink_, endTray_;
  const base::CancelFunc cancelRun_;
  std::thread watcher_;  // awaits a later signal; none when one had come already
};

// What the run works with: the cards, the CEZIH client and the dispatcher with its signers.
struct Components {
  StartupCards cards;
  std::shared_ptr<cezih::Client> cezih;
  jobs::Handler dispatcher;
};

// The CEZIH client over the card when one is open, with the card signer; else the client
// with the configured credentials and no card signer. Problems are warnings, never fatal.
std::pair<std::shared_ptr<cezih::Client>, std::shared_ptr<cezih::BundleSigner>> makeCEZIHClient(
    const config::Config& cfg, const StartupCards& cards) {
  if (cards.iden) {
    auto overCard = cezih::NewWithCard(cards.iden, cfg.CEZIHAPIBase);
    if (overCard) {
      logger::Info("CEZIH klijent koristi mTLS + OIDC kroz karticu");
      if (!cards.sign) logger::Warn("Signer koristi Iden slot (Sign slot nije otvoren) — može fail-ati");
      return {*overCard, std::make_shared<CardSigner>(cards.sign ? cards.sign : cards.iden)};
    }
    logger::Error("NewWithCard failed: {} — fallback na service token", overCard.error());
  }
  return {cezih::New(cfg.CEZIHClientID, cfg.CEZIHClientSecret, cfg.CEZIHTokenURL, cfg.CEZIHAPIBase, cfg.MockMode),
          nullptr};
}

// The cloud signer when it is enabled and an OIB is known; its waits end with `runCtx`.
std::shared_ptr<cezih::BundleSigner> makeCloudSigner(const config::Config& cfg, cezih::Client& client,
                                                     const pkcs::Card* iden, const base::Context& runCtx) {
  if (!cfg.ExtSignerEnabled) return nullptr;
  const std::string oib = CloudSignerOIB(cfg.ExtSignerOIB, iden);
  if (oib.empty()) {
    logger::Warn("ExtSigner enabled ali OIB nije postavljen niti može biti izvučen iz kartice — TC05 neće raditi");
    return nullptr;
  }
  // Through the CEZIH client's HTTP client: same TLS identity, cookies and production guard.
  auto ext = extsigner::NewClient(client.HTTPClient(), oib);
  if (!cfg.ExtSignerBaseURL.empty()) ext->BaseURL = cfg.ExtSignerBaseURL;
  auto cloud = std::make_shared<CloudSigner>(ext);
  cloud->Stop = runCtx;
  logger::Info("✅ Cloud signer (TC05) uključen — OIB {}, endpoint {}", oib, base::HideURLPasswords(ext->BaseURL));
  return cloud;
}

// Opens the card and makes the CEZIH client, the signers and the dispatcher. Nothing here
// stops the agent: it runs with what it has.
Components openCardAndClient(const config::Config& cfg, const base::Context& runCtx) {
  Components c{.cards = OpenStartupCards(cfg), .cezih = nullptr, .dispatcher = {}};
  auto [client, cardSigner] = makeCEZIHClient(cfg, c.cards);
  c.cezih = client;
  auto cloudSigner = makeCloudSigner(cfg, *client, c.cards.iden.get(), runCtx);
  c.dispatcher = jobs::New(client, c.cards.iden);
  c.dispatcher.CardSigner = cardSigner;
  c.dispatcher.CloudSigner = cloudSigner;
  return c;
}

// Runs the hub link, with the tray unless headless, until a signal, the tray's Quit or the
// link itself ends it; returns once every job has ended. Runs nothing when a signal came
// first. Fails when the tray cannot start.
base::Result<> runLinkAndTray(const Flags& flags, const config::Config& cfg, const jobs::Handler& dispatcher,
                              const base::Context& runCtx, const base::CancelFunc& cancelRun, SignalStop& signals) {
  ws::Client link(cfg.CloudURL, cfg.APIToken, kVersion,
                  [&dispatcher](const base::Context& ctx, const std::string& kind, const base::json::Value& params,
                                std::optional<std::int64_t> doctorID) {
                    return dispatcher.Handle(ctx, kind, params, doctorID);
                  });
  // Jobs that will wait for the card run in the link's card lane.
  link.CardBound = [&dispatcher](const std::string& kind, const base::json::Value& params) {
    return dispatcher.WaitsForCard(kind, params);
  };
  link.AtOnce = [&dispatcher](const std::string& kind, const base::json::Value&) { return dispatcher.AnswersAtOnce(kind); };
  auto logStatus = [](bool connected, const std::string& info) {
    if (connected) {
      logger::Info("✅ Spojen na cloud: {}", info);
    } else {
      logger::Warn("⚠ Disconnected: {}", info);
    }
  };
  std::unique_ptr<tray::Tray> trayUI;
  if (flags.noTray) {
    link.OnStatus = logStatus;
  } else {
    // The quit callback: the tray loop has ended.
    trayUI = tray::New(cfg.CloudURL, logFilePath(), [&link, cancelRun] {
      logger::Info("Tray quit — shutting down");
      link.Stop();
      cancelRun();
    });
    link.OnStatus = [logStatus, ui = trayUI.get()](bool connected, const std::string& info) {
      logStatus(connected, info);
      ui->SetStatus(connected, info);
    };
    // The tray stays up after the hub revoked the agent or refused its token: it shows why.
    link.OnStopped = [ui = trayUI.get()](const std::string& why) { ui->SetStatus(false, why); };
  }

  std::function<void()> endTray;
  if (trayUI) endTray = [ui = trayUI.get()] { ui->Quit(); };
  if (!signals.Register([&link] { link.Stop(); }, endTray)) return {};

  base::Result<> ran;
  if (trayUI) {
    // The link on a task of its own, the tray loop here until Quit or a signal ends it.
    std::jthread linkTask([&link, ctx = runCtx] { link.Run(ctx); });
    auto shown = tray::Run(*trayUI, [&] { trayUI->SetBridgeName(cfg.BridgeName, cfg.Role); });
    if (!shown) {
      logger::Error("Tray ikona se ne može pokrenuti ({}) — pokrenite Bridge s -no-tray za rad bez tray ikone",
                    shown.error());
      link.Stop();
      cancelRun();
      ran = base::Fail(shown.error());
    }
  } else {
    // Returns after a signal, a rejected token or a revocation.
    link.Run(runCtx);
  }
  // The run is over: job tasks still running are cancelled and end before the cards close.
  cancelRun();
  link.WaitJobs();
  signals.Unregister();
  return ran;
}

// The end of a run: the run's context is cancelled, then the signing card and the
// identification card are closed.
void stopInOrder(Components& c, const base::CancelFunc& cancelRun) {
  logger::Info("Bridge stopped");
  cancelRun();
  c.cards.Close();
}

int run(int argc, char** argv) {
  auto command = readCommandLine(argc, argv);
  if (const int* code = std::get_if<int>(&command)) return *code;
  const Flags& flags = std::get<Flags>(command);
  // Before anything is opened: a signal from here on ends the run cleanly.
  platform::CatchSignals();
  auto cfg = loadConfiguration(flags);
  if (!cfg) return 1;
  // Where local OID suffixes go when the temporary folder's cache file cannot be used.
  if (auto dir = config::Dir()) iti65::SetOwnOIDCacheDir(*dir);
  // Made before the cloud signer: its waits end when the run ends.
  auto [runCtx, cancelRun] = base::WithCancel(base::Context::Background());
  SignalStop signals(cancelRun);
  Components parts{.cards = {}, .cezih = nullptr, .dispatcher = {}};
  base::Result<> ran;
  // Each phase begins only while no stop has come; a card opened before one is still closed.
  if (!runCtx.Done()) announce(*cfg);
  if (!runCtx.Done()) parts = openCardAndClient(*cfg, runCtx);
  if (!runCtx.Done()) ran = runLinkAndTray(flags, *cfg, parts.dispatcher, runCtx, cancelRun, signals);
  signals.Finish();
  stopInOrder(parts, cancelRun);
  const int code = ran ? 0 : 1;
  // A card thread abandoned in a call is still inside the vendor's module: the module's
  // static destructors must not run under it (they could crash or wait for it forever), so
  // the process ends here, its output flushed, without them.
  if (pkcs::CallAbandoned()) {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace

}  // namespace bridge

int main(int argc, char** argv) { return bridge::run(argc, argv); }
