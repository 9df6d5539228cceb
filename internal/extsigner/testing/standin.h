// The CEZIH stand-in (tests/peers/cezih-standin.js) for the tests of every component that
// talks to CEZIH or to the remote signing service: started on loopback with a server
// certificate from the test CA, scripted and read through its control API, stopped by its
// process id.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "pkcs/testing/testcard.h"

namespace standin {

struct Options {
  // Server certificate and key; empty: the test CA's certificate for 127.0.0.1.
  std::string certPath = {}, keyPath = {};
  // Ask for a client certificate issued by this CA; with requireClientCert, refuse
  // handshakes without one.
  std::string clientCA = {};
  bool requireClientCert = false;
  // "1.2" holds the server to TLS 1.2.
  std::string maxTLS = {};
};

class Standin {
 public:
  // Starts the stand-in with certificates from `certs` (its CA issues the server
  // certificate); throws when it does not come up.
  Standin(const pkcs::testing::TokenSet& certs, Options opts = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>".
  const std::string& baseURL() const { return baseURL_; }
  // "http://127.0.0.1:<control port>": also an HTTP proxy (CONNECT) that tunnels every
  // target to the stand-in, so a client reaches it under any host name.
  const std::string& proxyURL() const { return controlURL_; }

  // Every request recorded since the start or the last Reset, oldest first.
  std::vector<nlohmann::json> Requests() const;
  // The recorded requests to `path` (without query).
  std::vector<nlohmann::json> RequestsTo(const std::string& path) const;
  // The CONNECT targets asked of the proxy.
  std::vector<std::string> ProxyTargets() const;
  void Reset() const;
  // Answers for one route in turn, the last repeating: [{status, headers, body|json, delay_ms}].
  void Script(const std::string& method, const std::string& path, const nlohmann::json& responses) const;
  // Settings of the token endpoint and the remote signing service (see the script's header).
  void Token(const nlohmann::json& settings) const;
  void Signer(const nlohmann::json& settings) const;

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body) const;

  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
  std::string baseURL_, controlURL_;
  std::unique_ptr<http::Client> control_;
};

// The stand-in that the tests of one process share: certificates from the "cezih" token
// set, a server certificate for 127.0.0.1 and CEZIH's test-host names, and HTTPS to any
// host but 127.0.0.1 sent through its proxy (https_proxy, no_proxy). Started on first
// use; every Get resets it.
struct Shared {
  pkcs::testing::TokenSet certs;
  std::unique_ptr<Standin> server;
  static Shared& Get();
};
// The test-host names the shared stand-in answers to.
inline constexpr const char* kTestAPIHost = "certws2.cezih.hr";
inline constexpr const char* kTestTokenHost = "certsso.cezih.hr";

// Whether `s` has the shape of `shape` character by character: 'd' a digit, 'x' a lower-case
// hex digit, '+' a plus or minus sign, anything else itself ("dddd-dd-ddTdd:dd:ddZ").
bool MatchesShape(std::string_view s, std::string_view shape);
// A random version-4 UUID in lower case.
bool IsUUIDv4(std::string_view s);

// A server certificate from the test CA of `certs` for 127.0.0.1 and the given DNS names,
// written beside the CA (made once per set of names); returns {certificate, key} paths.
std::pair<std::string, std::string> ServerCertFor(const pkcs::testing::TokenSet& certs,
                                                  const std::vector<std::string>& dnsNames);

// The FHIR R4 JSON schema's complaints about one resource or a JSON array of resources
// (tests/peers/fhir-validate.js); empty when every resource is valid.
std::string FhirSchemaErrors(std::string_view json);
// Verifies a signed FHIR Bundle with jose (tests/peers/verify-bundle-jws.js): the key from the
// header's x5c, the payload the RFC 8785 form of the bundle with empty signature data.
// Returns {"ok":true,"alg":...,"attached":...,"subject":...} or {"ok":false,"error":...}.
nlohmann::json VerifyBundleJWS(std::string_view signedBundle);

}  // namespace standin
