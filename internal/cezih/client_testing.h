// Shared set-up of the CEZIH client tests: the stand-in of the test process, reached
// under CEZIH test-host names through its proxy, and directly at 127.0.0.1 (a production
// host), with its CA loaded as the CEZIH CA chain.
#pragma once

#include <optional>
#include <string>

#include "cezih/client.h"
#include "cezih/guard.h"
#include "extsigner/testing/standin.h"

namespace cezihtest {

inline constexpr const char* kAPIBase = "https://certws2.cezih.hr:8443";
inline constexpr const char* kTokenURL = "https://certsso.cezih.hr:8443/token";
inline constexpr const char* kGateway = "/services-router/gateway";

struct Env {
  pkcs::testing::TokenSet& certs;
  standin::Standin* server;

  // Tests may drop the chain; each starts with it loaded (before its clients are made, so
  // that their test-host trust includes it).
  static Env Get() {
    auto& s = standin::Shared::Get();
    (void)cezih::PostaviCALanac(s.certs.CAPath());
    return Env{s.certs, s.server.get()};
  }

  // The stand-in as a production host.
  std::string ProdBase() const { return server->baseURL(); }
};

// The resources of a search reply, as a list operation gets them.
inline base::Result<std::vector<nlohmann::json>> SearchResources(const cezih::Client& c, const base::Context& ctx,
                                                                const std::string& url) {
  return c.getFHIRBundle<nlohmann::json>(
      ctx, url, [](nlohmann::json&& resource) -> std::optional<nlohmann::json> { return std::move(resource); });
}

// A signer that returns the bundle as given (or a fixed answer), recording what it got.
struct EchoSigner : cezih::BundleSigner {
  std::optional<base::Result<std::string>> answer;
  std::string got, hzjz;
  base::Result<std::string> SignBundle(std::string_view b, std::string_view h) override {
    got = std::string(b);
    hzjz = std::string(h);
    return answer ? *answer : std::string(b);
  }
};

// `prefix` followed by the Unix time in seconds, as the mock answers name what they made.
inline bool IsMockID(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() < prefix.size() + 10) return false;
  return id.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
}

inline base::Context ProdCtx() { return cezih::SaProdukcijom(base::Context::Background(), true); }

}  // namespace cezihtest
