// Shared set-up of the CEZIH client tests: one stand-in per test process, reached under
// CEZIH test-host names through its proxy, and directly at 127.0.0.1 (a production host).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "cezih/guard.h"
#include "extsigner/testing/standin.h"

namespace cezihtest {

inline constexpr const char* kAPIBase = "https://certws2.cezih.hr:8443";
inline constexpr const char* kTokenURL = "https://certsso.cezih.hr:8443/token";
inline constexpr const char* kGateway = "/services-router/gateway";

struct Env {
  pkcs::testing::TokenSet certs;
  std::unique_ptr<standin::Standin> server;

  // Started on first use; the CEZIH CA chain is the stand-in's CA, and HTTPS to any host
  // but 127.0.0.1 goes through the stand-in's proxy.
  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env{pkcs::testing::TokenSet::Get("cezih", {"Iden RSA=rsa2048"}), nullptr};
      auto [cert, key] = standin::ServerCertFor(e->certs, {"certws2.cezih.hr", "certsso.cezih.hr"});
      e->server = std::make_unique<standin::Standin>(e->certs, standin::Options{.certPath = cert, .keyPath = key});
      setenv("https_proxy", e->server->proxyURL().c_str(), 1);
      setenv("no_proxy", "127.0.0.1", 1);
      unsetenv("HTTPS_PROXY");
      unsetenv("NO_PROXY");
      std::atexit([] { delete env; });
      return e;
    }();
    // Tests may drop the chain; each starts with it loaded.
    (void)cezih::PostaviCALanac(env->certs.CAPath());
    env->server->Reset();
    return *env;
  }

  // The stand-in as a production host.
  std::string ProdBase() const { return server->baseURL(); }
};

inline base::Context ProdCtx() { return cezih::SaProdukcijom(base::Context::Background(), true); }

}  // namespace cezihtest
