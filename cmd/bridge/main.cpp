// The agent's entry point: flags, one-shot modes, configuration, logging, then the
// components in a fixed order, the run, and the shutdown.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "cezih/guard.h"
#include "config/config.h"
#include "activate.h"
#include "cards.h"
#include "flags.h"
#include "jobs/handler.h"
#include "logger/logger.h"
#include "platform/platform.h"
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

  // --- step 13: cloud signer ---
  std::string cloudSignerOIB;
  if (cfg.ExtSignerEnabled) cloudSignerOIB = CloudSignerOIB(cfg.ExtSignerOIB, cards.iden.get());

  // --- step 14: dispatcher ---
  jobs::Handler dispatcher = jobs::New(nullptr, cards.iden);

  // --- step 15: run context ---
  auto [runCtx, cancelRun] = base::WithCancel(base::Context::Background());

  // --- step 16: hub link ---
  ws::Client link(cfg.CloudURL, cfg.APIToken, kVersion,
                  [&dispatcher](const base::Context& ctx, const std::string& kind, const base::json::Value& params,
                                std::optional<std::int64_t> doctorID) {
                    return dispatcher.Handle(ctx, kind, params, doctorID);
                  });

  // --- step 17: presentation ---
  link.OnStatus = [](bool connected, const std::string& info) {
    if (connected) {
      logger::Info("✅ Spojen na cloud: {}", info);
    } else {
      logger::Warn("⚠ Disconnected: {}", info);
    }
  };

  // --- step 18: signals ---
  platform::CatchSignals();
  std::jthread signalWatcher([cancel = cancelRun, &link] {
    auto sig = platform::WaitSignal();
    if (!sig) return;
    logger::Info("Signal received: {} — shutting down", platform::SignalName(*sig));
    link.Stop();
    cancel();
  });

  // --- step 19: run ---
  // Returns after a signal, a rejected token or a revocation.
  link.Run(runCtx);
  // The run is over: job tasks still running are cancelled and end before the cards close.
  cancelRun();
  link.WaitJobs();

  // --- step 20: shutdown ---
  logger::Info("Bridge stopped");
  cancelRun();
  platform::StopSignalWatch();
  signalWatcher.join();
  cards.Close();
  return 0;
}

}  // namespace

}  // namespace bridge

int main(int argc, char** argv) { return bridge::run(argc, argv); }
