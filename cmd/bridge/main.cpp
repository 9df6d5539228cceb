// The agent's entry point: flags, one-shot modes, configuration, logging, then the
// components in a fixed order, the run, and the shutdown.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "cezih/guard.h"
#include "config/config.h"
#include "activate.h"
#include "cards.h"
#include "cezih/client.h"
#include "extsigner/client.h"
#include "flags.h"
#include "jobs/handler.h"
#include "logger/logger.h"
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

int run(int argc, char** argv) {
  // --- step 1: flags ---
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

  // --- step 2: version ---
  if (flags.version) {
    std::cout << "Tamsilo Hub Bridge " << kVersion << "\n";
    return 0;
  }

  // --- step 3: configuration path ---
  if (flags.config) {
    auto p = config::Path();
    if (!p) {
      std::cerr << "config path error: " << p.error().Text() << "\n";
      return 1;
    }
    std::cout << *p << "\n";
    return 0;
  }

  // --- step 4: enrolment ---
  if (!flags.activate.empty()) {
    if (auto r = activate(flags.activate, flags.cloud); !r) {
      std::cerr << "Activation failed: " << r.error().Text() << "\n";
      return 1;
    }
    std::cout << "✅ Bridge aktiviran. Pokrenite ga ponovo bez -activate flag-a da se spojite na cloud.\n";
    return 0;
  }

  // --- step 5: configuration ---
  auto loaded = config::Load();
  if (!loaded) {
    if (base::Is(loaded.error(), config::ErrNotFound())) {
      std::cerr << "Config fajl ne postoji. Aktivirajte Bridge prvi put s:\n"
                << "  bridge -activate <install_token> -cloud " << config::kHubBaseURL << "\n";
    } else {
      std::cerr << "Config load error: " << loaded.error().Text() << "\n";
    }
    return 1;
  }
  config::Config cfg = std::move(*loaded);

  // --- step 6: mode overrides ---
  if (flags.mock) cfg.MockMode = true;
  if (flags.real) cfg.MockMode = false;

  // --- step 7: logging ---
  logger::SetLevel(cfg.LogLevel);
  if (std::string path = logFilePath(); !path.empty()) {
    if (logger::SetFile(path)) logger::Info("Log file: {}", path);
  }

  // --- step 8: validation ---
  if (auto v = cfg.Validate(); !v) {
    logger::Error("Config nije valjan: {}", v.error());
    return 1;
  }

  // --- step 9: production CA chain ---
  if (auto r = cezih::PostaviCALanac(cfg.CEZIHCAPath); !r) {
    logger::Warn("CEZIH CA lanac nije učitan ({}): pozivi prema produkcijskom CEZIH-u bit će odbijeni", r.error());
  }

  // --- step 10: start-up summary ---
  logger::Info("🌉 Tamsilo Hub Bridge {} starting", kVersion);
  logger::Info("Bridge: {} (role={})", cfg.BridgeName, cfg.Role);
  logger::Info("Cloud: {}", cfg.CloudURL);
  logger::Info("Mode: {}", modeLabel(cfg.MockMode));

  // --- step 11: smart card ---
  StartupCards cards = OpenStartupCards(cfg);

  // --- step 12: CEZIH client ---
  std::shared_ptr<cezih::Client> cezihClient;
  std::shared_ptr<cezih::BundleSigner> cardSigner;
  if (cards.iden) {
    auto overCard = cezih::NewWithCard(cards.iden, cfg.CEZIHAPIBase);
    if (!overCard) {
      logger::Error("NewWithCard failed: {} — fallback na service token", overCard.error());
    } else {
      logger::Info("CEZIH klijent koristi mTLS + OIDC kroz karticu");
      cezihClient = *overCard;
      if (!cards.sign) logger::Warn("Signer koristi Iden slot (Sign slot nije otvoren) — može fail-ati");
      cardSigner = std::make_shared<CardSigner>(cards.sign ? cards.sign : cards.iden);
    }
  }
  if (!cezihClient) {
    cezihClient = cezih::New(cfg.CEZIHClientID, cfg.CEZIHClientSecret, cfg.CEZIHTokenURL, cfg.CEZIHAPIBase,
                             cfg.MockMode);
  }

  // The run's context, made before the cloud signer: its waits end when the run ends.
  auto [runCtx, cancelRun] = base::WithCancel(base::Context::Background());

  // --- step 13: cloud signer ---
  std::string cloudSignerOIB;
  if (cfg.ExtSignerEnabled) cloudSignerOIB = CloudSignerOIB(cfg.ExtSignerOIB, cards.iden.get());
  std::shared_ptr<cezih::BundleSigner> cloudSigner;
  if (cfg.ExtSignerEnabled && cloudSignerOIB.empty()) {
    logger::Warn("ExtSigner enabled ali OIB nije postavljen niti može biti izvučen iz kartice — TC05 neće raditi");
  } else if (cfg.ExtSignerEnabled) {
    // Through the CEZIH client's HTTP client: same TLS identity, cookies and production guard.
    auto ext = extsigner::NewClient(cezihClient->HTTPClient(), cloudSignerOIB);
    if (!cfg.ExtSignerBaseURL.empty()) ext->BaseURL = cfg.ExtSignerBaseURL;
    auto cloud = std::make_shared<CloudSigner>(ext);
    cloud->Stop = runCtx;
    cloudSigner = std::move(cloud);
    logger::Info("✅ Cloud signer (TC05) uključen — OIB {}, endpoint {}", cloudSignerOIB, ext->BaseURL);
  }

  // --- step 14: dispatcher ---
  jobs::Handler dispatcher = jobs::New(cezihClient, cards.iden);
  dispatcher.CardSigner = cardSigner;
  dispatcher.CloudSigner = cloudSigner;

  // --- step 15: run context (made before step 13) ---

  // --- step 16: hub link ---
  ws::Client link(cfg.CloudURL, cfg.APIToken, kVersion,
                  [&dispatcher](const base::Context& ctx, const std::string& kind, const base::json::Value& params,
                                std::optional<std::int64_t> doctorID) {
                    return dispatcher.Handle(ctx, kind, params, doctorID);
                  });
  link.CardBound = [&dispatcher](const std::string& kind, const base::json::Value& p) { return dispatcher.WaitsForCard(kind, p); };

  // --- step 17: presentation ---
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
    trayUI = tray::New(cfg.CloudURL, logFilePath(), [&link, cancel = cancelRun] {
      logger::Info("Tray quit — shutting down");
      link.Stop();
      cancel();
    });
    link.OnStatus = [logStatus, ui = trayUI.get()](bool connected, const std::string& info) {
      logStatus(connected, info);
      ui->SetStatus(connected, info);
    };
  }

  // --- step 18: signals ---
  platform::CatchSignals();
  std::jthread signalWatcher([cancel = cancelRun, &link, ui = trayUI.get()] {
    auto sig = platform::WaitSignal();
    if (!sig) return;
    logger::Info("Signal received: {} — shutting down", platform::SignalName(*sig));
    link.Stop();
    cancel();
    // The tray loop ends as on its Quit item; the quit callback then runs as well.
    if (ui) ui->Quit();
  });

  // --- step 19: run ---
  int exitCode = 0;
  if (trayUI) {
    // The link on a task of its own, the tray loop here until Quit or a signal ends it.
    std::jthread linkTask([&link, ctx = runCtx] { link.Run(ctx); });
    auto shown = tray::Run(*trayUI, [&] { trayUI->SetBridgeName(cfg.BridgeName, cfg.Role); });
    if (!shown) {
      logger::Error("Tray ikona se ne može pokrenuti ({}) — pokrenite Bridge s -no-tray za rad bez tray ikone",
                    shown.error());
      link.Stop();
      cancelRun();
      exitCode = 1;
    }
  } else {
    // Returns after a signal, a rejected token or a revocation.
    link.Run(runCtx);
  }
  // The run is over: job tasks still running are cancelled and end before the cards close.
  cancelRun();
  link.WaitJobs();

  // --- step 20: shutdown ---
  logger::Info("Bridge stopped");
  cancelRun();
  platform::StopSignalWatch();
  signalWatcher.join();
  cards.Close();
  return exitCode;
}

}  // namespace

}  // namespace bridge

int main(int argc, char** argv) { return bridge::run(argc, argv); }
