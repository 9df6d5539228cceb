// The remote signing service (Certilia ePotpis behind CEZIH's gateway): submit one
// document, poll until the practitioner confirmed or refused it on the phone, and return
// the signed document. Requests go through the CEZIH client's HTTP client, so they share
// its TLS identity, cookie jar and production guard.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "extsigner/wire.h"
#include "http/client.h"

namespace extsigner {

// The signing gateway on CEZIH's test environment.
inline constexpr const char* kDefaultBaseURL = "https://certws2.cezih.hr:8443/services-router/gateway/extsigner/api";

class Client {
 public:
  std::string BaseURL = kDefaultBaseURL;
  std::shared_ptr<const http::Client> HTTP;
  std::string OIB;
  std::string SourceSystem = "DEV";
  std::chrono::milliseconds PollInterval{3000};
  std::chrono::milliseconds MaxPollWait{120000};

  // Submits the document; returns the service's reply and the message id that was sent.
  base::Result<std::pair<SignResponse, std::string>> SubmitSign(const base::Context& ctx,
                                                                std::string_view documentType,
                                                                std::string_view document) const;
  // Polls for the transaction until it is signed, refused, failed or out of time.
  base::Result<GetSignedResponse> GetSigned(const base::Context& ctx, std::string_view transactionCode) const;
  // Submits, waits and returns the first signed document's bytes.
  base::Result<std::string> SignAndWait(const base::Context& ctx, std::string_view documentType,
                                        std::string_view document) const;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<const http::Client> httpClient, std::string oib);

}  // namespace extsigner
