// SoftHSM2 tokens for tests and benchmarks, made by scripts/make-test-card.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace pkcs::testing {

inline constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kPin = "1234";
// The same tokens through a module that misbehaves as SHIM_* variables ask (shim_module.cpp).
inline constexpr const char* kShimModule = BRIDGE_PKCS11_SHIM;

// A set of tokens in a folder of its own. The folder is made once per build tree for a
// given list of tokens (and script version), under a file lock; each Get hands out a fresh
// copy of its tokens, removed when the process exits.
struct TokenSet {
  std::string dir;   // the set's certificates and keys
  std::string conf;  // the SOFTHSM2_CONF file of this process's copy of the tokens

  // `tokens` as the script takes them: "Iden RSA=rsa2048", "Sign P384=p384,oib=...".
  // `pin` is the user PIN of every token of the set.
  static TokenSet Get(const std::string& name, const std::vector<std::string>& tokens,
                      const std::string& pin = kPin);
  // Points SOFTHSM2_CONF of this process at the set.
  void Use() const;
  // The PEM certificate and key of the n-th token (1-based), the CA certificate.
  std::string CertPath(int n) const { return dir + "/tok" + std::to_string(n) + ".cert.pem"; }
  std::string KeyPath(int n) const { return dir + "/tok" + std::to_string(n) + ".key.pem"; }
  std::string CAPath() const { return dir + "/ca.pem"; }
  // A TLS server certificate for 127.0.0.1 issued by the same CA, and its key.
  std::string ServerCertPath() const { return dir + "/server.pem"; }
  std::string ServerKeyPath() const { return dir + "/server.key"; }
};

// Files and shell commands, from the tests' shared support.
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::ShellQuote;

}  // namespace pkcs::testing
