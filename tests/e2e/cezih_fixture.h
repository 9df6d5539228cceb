// What the black-box runs against CEZIH share: a test hub that accepts any API token, the
// agent's settings in real mode with the CEZIH stand-in as CEZIH, and its environment.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "extsigner/testing/standin.h"
#include "pkcs/testing/testcard.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace e2e {

// A test hub that accepts any API token.
inline base::Result<std::unique_ptr<ws::testing::HubPeer>> StartOpenHub() {
  auto hub = ws::testing::HubPeer::Start();
  if (!hub) return hub;
  if (auto r = (*hub)->Configure({{"accept_any_token", true}}); !r) return base::Fail(r.error());
  return hub;
}

// The settings of an agent in real mode linked to `hubURL`, with the stand-in as CEZIH,
// trusted through the token set's CA; `extra` adds settings or replaces these.
inline base::json::Value CezihConfig(const std::string& hubURL, const standin::Standin& cezih,
                                     const pkcs::testing::TokenSet& set,
                                     const base::json::Value& extra = base::json::Value::object()) {
  base::json::Value cfg = {{"cloud_url", hubURL},       {"api_token", "api-e2e"},
                           {"bridge_name", "Ordinacija"}, {"role", "doctor"},
                           {"mock_mode", false},        {"log_level", "info"},
                           {"cezih_api_base", cezih.baseURL()}, {"cezih_ca_path", set.CAPath()}};
  cfg.update(extra);
  return cfg;
}

// The card settings for the test tokens: the SoftHSM module and the PIN.
inline base::json::Value CardConfig(const std::string& pin) {
  return {{"pkcs11_module_path", pkcs::testing::kModule}, {"card_pin", pin}};
}

// Writes `cfg` where the agent started with APPDATA set to `app` reads its settings.
inline void WriteConfig(const TempDir& app, const base::json::Value& cfg) {
  WriteFile(app.Path() + "/TamsiloHubBridge/config.json", base::json::Marshal(cfg));
}

// The agent's environment: its app-data folder, the token set's SoftHSM configuration, no
// signing PIN and no proxy from the test's own environment, the time zone `tz`; `extra`
// adds variables or replaces these.
inline std::map<std::string, std::string> CezihEnv(const TempDir& app, const pkcs::testing::TokenSet& set,
                                                   const std::string& tz,
                                                   const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env = {{"APPDATA", app.Path()}, {"SOFTHSM2_CONF", set.conf}, {"SIGN_PIN", ""},
                                            {"https_proxy", ""},     {"HTTPS_PROXY", ""},         {"TZ", tz}};
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace e2e
