// The signing interfaces through which the CEZIH client signs FHIR bundles; the card and
// cloud signers implement them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cezih {

// Signs a FHIR Bundle given as JSON bytes for the practitioner with the given HZJZ number
// and returns the complete signed Bundle as JSON bytes. The input is not changed.
class BundleSigner {
 public:
  virtual ~BundleSigner();
  virtual base::Result<std::string> SignBundle(std::string_view bundleJSON, std::string_view hzjz) = 0;
  // The same for a bundle the caller hands over, which a signer may write its signature
  // into instead of copying the bundle.
  virtual base::Result<std::string> SignOwnedBundle(std::string bundleJSON, std::string_view hzjz) {
    return SignBundle(bundleJSON, hzjz);
  }
  // The same with the signed bundle handed to `write` in pieces, which a signer may do as it
  // writes the bundle instead of holding it whole; nothing is written on a failure.
  virtual base::Result<> SignBundleTo(std::string_view bundleJSON, std::string_view hzjz,
                                      const std::function<void(std::string_view piece)>& write) {
    auto out = SignBundle(bundleJSON, hzjz);
    if (!out) return base::Fail(out.error());
    write(*out);
    return {};
  }
};

// The same operation with its remote calls bound to `ctx` (the cloud signer).
class PotpisnikSKontekstom {
 public:
  virtual ~PotpisnikSKontekstom();
  virtual base::Result<std::string> SignBundleCtx(const base::Context& ctx, std::string_view bundleJSON,
                                                  std::string_view hzjz) = 0;
};

}  // namespace cezih
