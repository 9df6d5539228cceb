/*
 * Builds CEZIH clients and carries out their HTTP requests. New makes a client for OAuth2 client
 * credentials, and NewWithCard makes one whose TLS handshakes are signed on the card. The state
 * shared between job tasks is the cached service token and its expiry, guarded by tokenMu_:
 * ensureToken fills them, and Bearer, SetBearerIfAny and Quote read them. Searches run through
 * getSearch and checkBundle, creates through ensureToken and postFHIR, and signed writes through
 * postSigned and doWrite. Reply bodies quoted in errors pass through quoteBody.
 */
#include "cezih/client.h"

#include <algorithm>

#include "base/text.h"
#include "cezih/guard.h"
#include "cezih/reply.h"
#include "http/curl_transport.h"
#include "logger/logger.h"
#include "pkcs/pkcs.h"

namespace cezih {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The id of a created resource: the id in Location, else the reply's "id".
std::string createdID(const http::Response& resp) {
  // The id from Location is preferred, and an empty result from locationID falls through to the
  // body.
  if (std::string loc = resp.Header.Get("Location"); !loc.empty()) {
    std::string id = locationID(loc);
    if (!id.empty()) return id;
  }
  // Only the "id" member is parsed; an unreadable body or a non-string id yields "", which callers
  // do not treat as an error.
  if (auto v = json::ParseMembers(resp.Body, {"id"}); v && v->is_object()) {
    if (auto it = v->find("id"); it != v->end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

http::TLSConfig cezihTLS() {
  http::TLSConfig tls;
  tls.SystemRoots = true;
  // The CA chain is read at each call, so a client gets the chain that is current when it is
  // built.
  tls.Roots = trenutniCA();
  tls.MinVersion = http::TLSVersion::TLS12;
  return tls;
}

// Only the two members are kept. A null body passes RequireObject and returns an empty reply,
// which ensureToken then refuses as "token response empty".
base::Result<TokenReply> parseTokenReply(std::string_view body) {
  auto v = json::ParseMembers(body, {"access_token", "expires_in"});
  if (!v) return base::Fail(v.error());
  if (auto r = json::RequireObject(*v, "token reply"); !r) return base::Fail(r.error());
  TokenReply out;
  if (v->is_null()) return out;
  if (auto r = json::ReadString(*v, "access_token", out.AccessToken); !r) return base::Fail(r.error());
  if (auto r = json::ReadInt(*v, "expires_in", out.ExpiresIn); !r) return base::Fail(r.error());
  return out;
}

std::chrono::steady_clock::time_point tokenExpiry(std::chrono::steady_clock::time_point now, std::int64_t expiresIn) {
  // room is truncated to whole seconds toward zero, so now + room stays at or below max. A
  // negative expiresIn clamps to 0, which means the token expires at once.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
  return now + std::chrono::seconds(std::clamp<std::int64_t>(expiresIn, 0, room.count()));
}

std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  // Each secret is blanked in turn over the text already blanked by the secrets before it.
  for (std::string_view secret : secrets) out = base::BlankSecret(std::move(out), secret);
  return out;
}

std::string quoteBody(std::string_view body, std::initializer_list<std::string_view> secrets, size_t max) {
  return truncate(base::HideURLPasswords(redact(body, secrets)), max);
}

// The result can be up to three bytes longer than max because of the "..." suffix. For example,
// "abcdefg" with max 5 gives "abcde...".
std::string truncate(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max)) + "...";
}

namespace {

// Success when inRange; otherwise for example "datum_od: datum 10000-01-01... izvan raspona godina
// 0001-9999", using the date as `written` renders it.
base::Result<> yearsCheck(bool inRange, std::string_view written, std::string_view param, std::string_view what) {
  if (inRange) return {};
  return base::Fail(base::Errorf("{}: {} {} izvan raspona godina 0001-9999", param, what, written));
}

}  // namespace

base::Result<> checkYears(const base::Timestamp& t, std::string_view param, std::string_view what) {
  return yearsCheck(t.InFourDigitYears(), t.DateTime(), param, what);
}

base::Result<> checkYears(const base::timefmt::Zoned& t, std::string_view param, std::string_view what) {
  return yearsCheck(base::timefmt::InFourDigitYears(t), base::timefmt::OffsetDateTime(t), param, what);
}

void RegistrationResult::Write(json::Writer& w) const {
  // Keys are written in a fixed order, and "message" appears only for a non-empty Message, as on a
  // refused create.
  w.BeginObject()
      .Key("resource_id").String(ResourceID)
      .Key("resource_type").String(ResourceType)
      .Key("status").String(Status);
  if (!Message.empty()) w.Key("message").String(Message);
  w.EndObject();
}

std::string RegistrationResult::JSON() const { return json::WriteJSON(*this); }

// The three reads are all evaluated while the initializer list is built, and the first failure in
// list order is returned. A null value passes as an empty Bundle.
base::Result<> fromJSON(const nlohmann::json& v, Bundle& out) {
  if (auto r = json::RequireObject(v, "cezih.Bundle"); !r) return r;
  if (v.is_null()) return {};
  for (auto r : {json::ReadString(v, "resourceType", out.ResourceType), json::ReadString(v, "type", out.Type),
                 json::ReadInt(v, "total", out.Total)}) {
    if (!r) return r;
  }
  auto entries = v.find("entry");
  // Only the JSON type of "entry" is checked here (array, null or absent); its elements are left
  // to bundleResource.
  if (entries != v.end() && !entries->is_null() && !entries->is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field entry of type []cezih.BundleEntry",
                                   json::TypeName(*entries)));
  }
  return {};
}

// A null entry gives a null resource. "fullUrl" is read only to check its type, and a non-object
// resource fails. The resource is moved out so a large entry is not copied.
base::Result<nlohmann::json> bundleResource(nlohmann::json&& e) {
  if (auto r = json::RequireObject(e, "cezih.BundleEntry"); !r) return base::Fail(r.error());
  if (!e.is_object()) return nlohmann::json();
  std::string fullURL;
  if (auto r = json::ReadString(e, "fullUrl", fullURL); !r) return base::Fail(r.error());
  auto res = e.find("resource");
  if (res == e.end() || res->is_null()) return nlohmann::json();
  if (!res->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field resource of type map[string]interface {{}}",
                                   json::TypeName(*res)));
  }
  return std::move(*res);
}

std::string Client::Quote(std::string_view body, size_t max) const {
  std::string token;
  {
    // The token is copied and the lock released before the text work. Redacting happens outside
    // the lock, and a task waiting on ensureToken's request only delays the copy.
    std::lock_guard lk(tokenMu_);
    token = token_;
  }
  return quoteBody(body, {ClientSecret, token}, max);
}

base::Error Client::HTTPError(int status, std::string_view body) const {
  return base::Errorf("CEZIH HTTP {}: {}", status, Quote(body));
}

base::Error Client::HTTPError(int status, std::string_view body, size_t signedBytes) const {
  return base::Errorf("CEZIH HTTP {} (signed={} B): {}", status, signedBytes, Quote(body));
}

std::string Client::Gateway() const { return trimTrailingSlashes(APIBase) + "/services-router/gateway"; }

std::string Client::Bearer() const {
  std::lock_guard lk(tokenMu_);
  // With no token cached this is "Bearer " with nothing after it.
  return "Bearer " + token_;
}

void Client::SetBearerIfAny(http::Request& req) const {
  std::lock_guard lk(tokenMu_);
  if (!token_.empty()) req.Header.Set("Authorization", "Bearer " + token_);
}

base::Result<> Client::Ping(const base::Context& ctx) {
  // Mock clients never fetch a token. Card clients have an empty TokenURL, so ensureToken returns
  // at once for them.
  if (Mock) return {};
  return ensureToken(ctx);
}

base::Result<> Client::ensureToken(const base::Context& ctx) {
  // Held across the request, so tasks that find the token stale together cause one request.
  std::lock_guard lk(tokenMu_);
  // Without a token endpoint no service token is used; the request helpers then send no token or a
  // bare "Bearer ".
  if (TokenURL.empty()) return {};
  // A token is renewed 30 s before its expiry: one with 20 s left is fetched again. On the first
  // call token_ is empty, so the default tokenExp_ never counts.
  if (!token_.empty() && std::chrono::steady_clock::now() < tokenExp_ - 30s) return {};
  // Credentials are checked only when a fetch is actually needed.
  if (ClientID.empty() || ClientSecret.empty()) {
    return base::Fail(base::Error("CEZIH client_id/client_secret nisu postavljeni"));
  }
  std::string form = "client_id=" + base::QueryEscape(ClientID) + "&client_secret=" +
                     base::QueryEscape(ClientSecret) + "&grant_type=client_credentials";
  auto req = http::NewRequest(ctx, "POST", TokenURL, std::move(form));
  if (!req) return base::Fail(req.error());
  // The form carries ClientSecret in clear text, so the request body is marked secret.
  req->SecretBody = true;
  req->Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  auto resp = httpClient_->Do(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "token http"));
  if (resp->StatusCode != 200) {
    return base::Fail(base::Errorf("token HTTP {}: {}", resp->StatusCode,
                                   quoteBody(resp->Body, {ClientSecret, token_})));
  }
  auto reply = parseTokenReply(resp->Body);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "token parse"));
  if (reply->AccessToken.empty()) return base::Fail(base::Error("token response empty"));
  token_ = reply->AccessToken;
  // The expiry counts from when the reply arrived, so the request's own duration is not counted as
  // lifetime.
  tokenExp_ = tokenExpiry(std::chrono::steady_clock::now(), reply->ExpiresIn);
  logger::Info("✅ CEZIH OAuth2 token dohvaćen (vrijedi {}s)", reply->ExpiresIn);
  return {};
}

base::Result<http::Response> Client::doWrite(const http::Request& req) const {
  auto resp = httpClient_->Do(req);
  // The response's Request is the last one sent. A failure, or a reply whose method is unchanged,
  // is returned as it is.
  if (!resp || resp->Request.Method == req.Method) return resp;
  // A redirect changed the method (a POST answered 301/302/303 went on as GET): send the
  // write itself once more, with the cookies the redirect set.
  return httpClient_->Do(req);
}

base::Result<http::Response> Client::postSigned(const base::Context& ctx, const std::string& endpoint,
                                                std::string body, bool withToken) const {
  auto req = http::NewRequest(ctx, "POST", endpoint, std::move(body));
  if (!req) return base::Fail(req.error());
  // Cards and signed messages send no Authorization unless the caller asks for it and a token is
  // cached.
  if (withToken) SetBearerIfAny(*req);
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  req->Header.Set("Content-Type", kFHIRJSON);
  req->Header.Set("Accept", kFHIRJSON);
  // The status is not checked here; each caller decides what counts as success.
  auto resp = doWrite(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  return resp;
}

namespace {

// A signature's outcome named after its bundle ("sign[ what]: ..."), an empty answer
// being a failure too.
base::Result<> signOutcome(const base::Error* failure, bool empty, std::string_view what) {
  // For example, what "encounter" gives "sign encounter: ..." or "signer vratio prazan encounter
  // body", and an empty what gives "sign: ...".
  const std::string label = what.empty() ? std::string() : " " + std::string(what);
  // A failure takes precedence, so a failed signer is never reported as empty output.
  if (failure) return base::Fail(base::Wrap(*failure, "sign" + label));
  if (empty) return base::Fail(base::Error("signer vratio prazan" + label + " body"));
  return {};
}

base::Result<std::string> signedOrFail(base::Result<std::string> out, std::string_view what) {
  // The error pointer is passed only on failure, and emptiness is judged only on success.
  if (auto ok = signOutcome(out ? nullptr : &out.error(), out && out->empty(), what); !ok)
    return base::Fail(ok.error());
  return out;
}

}  // namespace

base::Result<std::string> signBundle(BundleSigner& signer, std::string_view bundleJSON, std::string_view hzjz,
                                     std::string_view what) {
  return signedOrFail(signer.SignBundle(bundleJSON, hzjz), what);
}

base::Result<std::string> signOwnedBundle(BundleSigner& signer, std::string bundleJSON, std::string_view hzjz,
                                          std::string_view what) {
  return signedOrFail(signer.SignOwnedBundle(std::move(bundleJSON), hzjz), what);
}

base::Result<> signBundleTo(BundleSigner& signer, std::string_view bundleJSON, std::string_view hzjz,
                            std::string_view what, const std::function<void(std::string_view piece)>& write) {
  // Bytes are counted rather than pieces, so output made only of empty pieces is still "empty".
  size_t written = 0;
  auto r = signer.SignBundleTo(bundleJSON, hzjz, [&](std::string_view piece) {
    written += piece.size();
    write(piece);
  });
  return signOutcome(r ? nullptr : &r.error(), written == 0, what);
}

base::Result<std::string> Client::getSearch(const base::Context& ctx, const std::string& endpoint) const {
  auto req = http::NewRequest(ctx, "GET", endpoint);
  if (!req) return base::Fail(req.error());
  SetBearerIfAny(*req);
  req->Header.Set("Accept", kFHIRJSON);
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  auto resp = httpClient_->Do(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  // Only 200 is accepted; any other status becomes "CEZIH HTTP <code>: <body>" with the body
  // redacted and cut.
  if (resp->StatusCode != 200) return base::Fail(HTTPError(resp->StatusCode, resp->Body));
  return std::move(resp->Body);
}

base::Result<> Client::checkBundle(const SearchReply& reply) const {
  // A Bundle holding an OperationOutcome error is reported as a refused status 200, before any
  // type check.
  if (reply.Failure) return base::Fail(HTTPError(200, *reply.Failure));
  Bundle b;
  // The type check comes first in the list, so a non-Bundle reply reports its type rather than
  // member errors.
  for (auto r : {requireReplyType(reply.Rest, {"Bundle"}, "Bundle"), fromJSON(reply.Rest, b)}) {
    if (!r) return base::Fail(base::Wrap(r.error(), "parse bundle"));
  }
  // The first unreadable entry is reported only after the Bundle's own members passed.
  if (reply.EntryError) return base::Fail(base::Wrap(*reply.EntryError, "parse bundle"));
  return {};
}

PostResult Client::postFHIR(const base::Context& ctx, const std::string& endpoint, const nlohmann::json& body,
                            std::string_view resourceType) const {
  // The resource is written once to text and sent through the text overload.
  const std::string text = json::Marshal(body);
  return postFHIR(ctx, endpoint, std::string_view(text), resourceType);
}

PostResult Client::postFHIR(const base::Context& ctx, const std::string& endpoint, std::string_view bodyJSON,
                            std::string_view resourceType) const {
  auto req = http::NewRequest(ctx, "POST", endpoint, std::string(bodyJSON));
  if (!req) return {.Result = std::nullopt, .Error = req.error()};
  // The token is sent even when none is cached; callers that need a real token call ensureToken
  // first, as createFHIR does.
  req->Header.Set("Authorization", Bearer());
  req->Header.Set("Content-Type", kFHIRJSON);
  req->Header.Set("Accept", kFHIRJSON);
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  auto resp = httpClient_->Do(*req);
  if (!resp) return {.Result = std::nullopt, .Error = base::Wrap(resp.error(), "http")};
  // A success status whose reply reports a failure is refused like a refused status, quoting
  // the part of the reply that reports it.
  std::optional<std::string> failure;
  // Any status other than 200/201 is refused with the whole body. A success status is refused only
  // when writeReplyFailure finds a reported failure, quoting that part.
  if (resp->StatusCode != 200 && resp->StatusCode != 201) {
    failure = std::move(resp->Body);
  } else {
    failure = writeReplyFailure(resp->Body);
  }
  if (failure) {
    // The refused record has no id and carries the same redacted, cut quote as the error.
    RegistrationResult refused{.ResourceID = "",
                               .ResourceType = std::string(resourceType),
                               .Status = "error",
                               .Message = fmt::format("HTTP {}: {}", resp->StatusCode, Quote(*failure))};
    return {.Result = std::move(refused), .Error = HTTPError(resp->StatusCode, *failure)};
  }
  // A created record may have an empty ResourceID when neither Location nor the body gives an id.
  return {.Result = RegistrationResult{.ResourceID = createdID(*resp),
                                       .ResourceType = std::string(resourceType),
                                       .Status = "created",
                                       .Message = ""},
          .Error = std::nullopt};
}

base::Result<RegistrationResult> Client::createFHIR(const base::Context& ctx, const std::string& endpoint,
                                                    std::string_view bodyJSON, std::string_view resourceType) {
  // The token has to be current before postFHIR sends Bearer(), or an expired or empty one would
  // go out.
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  auto posted = postFHIR(ctx, endpoint, bodyJSON, resourceType);
  // On refusal the record that postFHIR built is dropped and only the error returns.
  if (posted.Error) return base::Fail(*posted.Error);
  return std::move(*posted.Result);
}

std::shared_ptr<Client> New(std::string clientID, std::string clientSecret, std::string tokenURL,
                            std::string apiBase, bool mock) {
  http::TransportOptions t;
  t.TLS = cezihTLS();
  t.ProxyFromEnvironment = true;
  // No cookie jar: cookies set by a redirect are not kept, which matters to doWrite's repeated
  // send.
  auto hc = std::make_shared<http::Client>(zastiti(std::make_shared<http::CurlTransport>(std::move(t))), nullptr,
                                           std::chrono::milliseconds(30s));
  auto c = std::make_shared<Client>(std::move(hc));
  c->ClientID = std::move(clientID);
  c->ClientSecret = std::move(clientSecret);
  c->TokenURL = std::move(tokenURL);
  // APIBase is kept untrimmed; Gateway trims it at each use.
  c->APIBase = std::move(apiBase);
  c->Mock = mock;
  return c;
}

base::Result<std::shared_ptr<Client>> NewWithCard(const std::shared_ptr<pkcs::Card>& card, std::string apiBase) {
  // Both failures happen before any transport is built.
  if (!card) return base::Fail(base::Error("card je nil"));
  X509* cert = card->IdentificationCert();
  if (!cert) return base::Fail(base::Error("kartica nema učitan Iden cert"));
  http::TransportOptions t;
  t.TLS = cezihTLS();
  // Every handshake signs on the card; an RSA card is held to what it can sign.
  t.TLS.Configure = [signer = card->NewSigner()](SSL_CTX* ctx) { return pkcs::ConfigureTLS(ctx, signer); };
  t.ProxyFromEnvironment = false;
  t.KeepAlive = true;
  auto hc = std::make_shared<http::Client>(zastiti(std::make_shared<http::CurlTransport>(std::move(t))),
                                           std::make_shared<http::CookieJar>(), std::chrono::milliseconds(60s));
  auto c = std::make_shared<Client>(std::move(hc));
  // No ClientID, ClientSecret or TokenURL is set, so ensureToken never fetches a token for a card
  // client.
  c->APIBase = trimTrailingSlashes(std::move(apiBase));
  logger::Info("✅ CEZIH card klijent kreiran (cert subject: {})", pkcs::CommonName(cert));
  return c;
}

}  // namespace cezih
