#include "extsigner/client.h"

#include <string>

#include "base/text.h"

namespace extsigner {

namespace {

enum class Poll { Done, Again };

// What a 400 answer to a poll means: still waiting, refused by the practitioner or the
// service, or something else.
base::Result<Poll> onBadRequest(const std::string& body) {
  if (body.find("ERROR_CODE_0022") != std::string::npos) return Poll::Again;
  for (const char* refused : {"ERROR_CODE_0023", "REJECTED", "EXPIRED"}) {
    if (body.find(refused) != std::string::npos) {
      return base::Fail(base::Errorf("getSignedDocuments rejected/expired: {}", truncate(body, 300)));
    }
  }
  return base::Fail(base::Errorf("getSignedDocuments HTTP 400: {}", truncate(body, 300)));
}

base::Result<Poll> onStatus(const GetSignedResponse& r) {
  const std::string& s = r.SignatureStatus;
  if (s == "COMPLETED" || s == "FULLY_SIGNED" || s == "NOTIFICATION_SENT") return Poll::Done;
  if (s == "ERROR" || s == "FAILED" || s == "REJECTED") {
    return base::Fail(base::Error(r.ErrorCode.empty() ? s : s + ": " + r.ErrorCode));
  }
  return Poll::Again;
}

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<const http::Client> httpClient, std::string oib) {
  auto c = std::make_shared<Client>();
  c->HTTP = std::move(httpClient);
  c->OIB = std::move(oib);
  return c;
}

base::Result<std::pair<SignResponse, std::string>> Client::SubmitSign(const base::Context& ctx,
                                                                      std::string_view documentType,
                                                                      std::string_view document) const {
  std::string messageID = base::NewUUID();
  std::string requestID = base::NewUUID();
  SignRequest body{
      .Documents = {Document{.DocumentType = std::string(documentType),
                             .MimeType = MimeTypeFor(documentType),
                             .MessageID = messageID,
                             .Base64Document = base::Base64Std(document),
                             .ReferenceElementID = {}}},
      .OIB = OIB,
      .SourceSystem = SourceSystem,
      .RequestID = requestID,
  };
  auto req = http::NewRequest(ctx, "POST", BaseURL + "/sign", Marshal(body));
  if (!req) return base::Fail(req.error());
  req->Header.Set("Content-Type", "application/json");
  req->Header.Set("Accept", "application/json");
  auto resp = HTTP->Do(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "sign POST"));
  // A reply cut short (a time-out, a dropped connection) fails with its own cause, not as
  // the JSON it no longer is.
  if (resp->BodyError) return base::Fail(base::Wrap(*resp->BodyError, "sign POST"));
  const std::string& text = resp->Body;
  if (resp->StatusCode != 200 && resp->StatusCode != 201 && resp->StatusCode != 202) {
    return base::Fail(base::Errorf("sign HTTP {}: {}", resp->StatusCode, truncate(text, 400)));
  }
  auto parsed = ParseSignResponse(text);
  if (!parsed) {
    return base::Fail(base::Wrapf(parsed.error(), "parse sign response: {} (body: {})", parsed.error().Text(),
                                  truncate(text, 200)));
  }
  return std::pair{std::move(*parsed), std::move(messageID)};
}

base::Result<GetSignedResponse> Client::GetSigned(const base::Context& ctx, std::string_view transactionCode) const {
  const std::string url = BaseURL + "/getSignedDocuments?transactionId=" + base::QueryEscape(transactionCode);
  const auto deadline = std::chrono::steady_clock::now() + MaxPollWait;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Fail(base::Errorf("polling timeout ({}) — korisnik vjerojatno nije potvrdio potpis na mobitelu",
                                     base::FormatDuration(MaxPollWait)));
    }
    auto req = http::NewRequest(ctx, "GET", url);
    if (!req) return base::Fail(req.error());
    req->Header.Set("Accept", "application/json");
    auto resp = HTTP->Do(*req);
    if (!resp) return base::Fail(base::Wrap(resp.error(), "getSignedDocuments"));
    if (resp->BodyError) return base::Fail(base::Wrap(*resp->BodyError, "getSignedDocuments"));
    const std::string& text = resp->Body;

    base::Result<Poll> next = Poll::Again;
    if (resp->StatusCode == 200) {
      auto parsed = ParseGetSignedResponse(text);
      if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse getSignedDocuments"));
      next = onStatus(*parsed);
      if (next && *next == Poll::Done) return std::move(*parsed);
    } else if (resp->StatusCode == 400) {
      next = onBadRequest(text);
    } else if (resp->StatusCode != 404) {
      return base::Fail(base::Errorf("getSignedDocuments HTTP {}: {}", resp->StatusCode, truncate(text, 300)));
    }
    if (!next) return base::Fail(next.error());

    if (ctx.WaitFor(PollInterval)) return base::Fail(*ctx.Err());
  }
}

base::Result<std::string> Client::SignAndWait(const base::Context& ctx, std::string_view documentType,
                                              std::string_view document) const {
  auto submitted = SubmitSign(ctx, documentType, document);
  if (!submitted) return base::Fail(base::Wrap(submitted.error(), "submit sign"));
  auto signedResp = GetSigned(ctx, submitted->first.TransactionCode);
  if (!signedResp) return base::Fail(signedResp.error());
  if (signedResp->SignedDocuments.empty()) return base::Fail(base::Error("nema signed documents u response-u"));
  auto bytes = base::DecodeBase64Std(signedResp->SignedDocuments.front().Base64Document);
  if (!bytes) {
    return base::Fail(base::Wrap(base::Error("illegal base64 data"), "base64 decode signed"));
  }
  return std::move(*bytes);
}

}  // namespace extsigner
