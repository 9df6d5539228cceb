// The two bundle signers between which the dispatcher chooses per job: the card signer
// (the practitioner's card, JWS made here) and the cloud signer (the remote signing
// service, confirmed by the practitioner on a phone).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "cezih/signer.h"
#include "extsigner/client.h"
#include "pkcs/pkcs.h"

namespace bridge {

class CardSigner final : public cezih::BundleSigner {
 public:
  // The signing card when it is open, else the identification card.
  explicit CardSigner(std::shared_ptr<pkcs::Card> card) : card_(std::move(card)) {}
  base::Result<std::string> SignBundle(std::string_view bundleJSON, std::string_view hzjz) override;
  base::Result<std::string> SignOwnedBundle(std::string bundleJSON, std::string_view hzjz) override;
  base::Result<> SignBundleTo(std::string_view bundleJSON, std::string_view hzjz,
                              const std::function<void(std::string_view piece)>& write) override;

 private:
  std::shared_ptr<pkcs::Card> card_;
};

class CloudSigner final : public cezih::BundleSigner, public cezih::PotpisnikSKontekstom {
 public:
  explicit CloudSigner(std::shared_ptr<extsigner::Client> client) : client_(std::move(client)) {}
  // Without a context: no deadline and no production switch of a job.
  base::Result<std::string> SignBundle(std::string_view bundleJSON, std::string_view hzjz) override;
  // Sends the bundle (with a placeholder signature element when it has none) to the
  // service and returns the document the service signed, unchanged, once it is the bundle
  // sent with its signature filled in (extsigner::CheckSignedBundle).
  base::Result<std::string> SignBundleCtx(const base::Context& ctx, std::string_view bundleJSON,
                                          std::string_view hzjz) override;

  // How long one signature may wait for the practitioner, whatever the caller's deadline.
  std::chrono::milliseconds Limit{150000};
  // The process's stop: a signature may wait beyond a job's deadline, never beyond a stop.
  base::Context Stop = base::Context::Background();

 private:
  std::shared_ptr<extsigner::Client> client_;
};

// The bundle with a signature element whose data is empty, for the service to fill; a
// bundle that has a "signature" member (null included) comes back unchanged.
base::Result<std::string> ensureSignaturePlaceholder(std::string_view bundleJSON, std::string_view hzjz);
// The reference of the first professional attester of a Composition, else of its first
// author; empty when there is none.
std::string findCompositionAttesterRef(const nlohmann::json& bundle);
// "FHIR_DOCUMENT" for document, transaction and batch bundles (and their responses),
// "FHIR_MESSAGE" for everything else.
std::string detectExtSignerDocType(std::string_view bundleJSON);

}  // namespace bridge
