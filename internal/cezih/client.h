// The one object through which the bridge talks to CEZIH: over the practitioner's card
// (mutual TLS) or with OAuth2 client credentials, shared by every job task. Every
// request passes the production guard.
//
// Conventions that every CEZIH operation follows unless it says otherwise:
//  - paths follow the service gateway (Gateway()); the job's context travels with each
//    request, and the failure to build a request is returned as it is;
//  - FHIR reads send Accept "application/fhir+json", writes also that Content-Type;
//  - Authorization: the conditional service token (BearerIfAny), the unconditional one
//    (Bearer, also with an empty token), or none; service-token operations call
//    ensureToken first and wrap its failure as "token: ...";
//  - the whole body is read before the status is looked at; reads accept 200 only,
//    creates 200 and 201; a JSON reply over kMaxJSONReplyBytes fails the request ("http:
//    ...: response body larger than the limit of 33554432 bytes"); a search reply is read
//    one entry at a time (readSearch) and other replies keep only the members they use, so
//    that no tree of a whole large reply is held;
//  - errors: "http: ..." for a transport failure (the cause names method and URL),
//    "CEZIH HTTP <code>: <body>" for a refused status, "parse bundle: ..." or
//    "parse: ..." for an unreadable reply; a reply body quoted in an error is cut to
//    kMaxQuotedBody bytes after its credentials and URL passwords are hidden (quoteBody);
//  - a success status is no success when the reply reports a failure (reply.h): a write
//    whose reply is an OperationOutcome error, a message answered with an error code, a
//    refused transaction entry, or a body that is no JSON object, and a search reply
//    holding an OperationOutcome error, fail as a refused status does, quoting that part
//    of the reply in the operation's status-error text; a search reply that is not a
//    Bundle is unreadable ("expected a Bundle, got <type>"), and a search lists only the
//    resources of the type it asked for (a resource naming no type counts as one);
//  - the id of a created resource is taken from Location (before "/_history/<version>"
//    when it is versioned), else from the reply's "id"; none is no error;
//  - JSON bodies are written by base::json (compact, sorted keys, <>& escaped);
//  - query values are percent-encoded as query components (base::QueryEscape);
//  - every date that a write reads from its job or works out lies in the years 0001-9999 that
//    FHIR dates hold: one outside them fails the write before anything is sent (checkYears).
//    Dates a job hands over as text go as given, unread and unchecked: the condition's
//    onset_date and a foreign patient's birth_date;
//  - in mock mode an operation answers from its mock branch before anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/timestamp.h"
#include "cezih/documents.h"
#include "cezih/immunization.h"
#include "cezih/nalaz.h"
#include "cezih/identifier.h"
#include "cezih/mcsd.h"
#include "cezih/foreign.h"
#include "cezih/messages.h"
#include "cezih/patient.h"
#include "cezih/pregnancy.h"
#include "cezih/prescription.h"
#include "cezih/reply.h"
#include "cezih/signer.h"
#include "http/client.h"
#include "http/curl_transport.h"

namespace pkcs {
class Card;
}

namespace cezih {

// The media type of FHIR requests and replies.
inline constexpr const char* kFHIRJSON = "application/fhir+json";

// The bound on a JSON reply (every reply but a fetched document's content, which keeps the
// transport's 256 MiB): searches are paged and answer in a few MB, and what a reply is read
// into can cost a few times its size, so a hostile or runaway one stops here.
inline constexpr size_t kMaxJSONReplyBytes = size_t{32} << 20;
// A reply body quoted in an error is cut to this many bytes: room for any real error
// reply, while a runaway one does not become an error text of megabytes.
inline constexpr size_t kMaxQuotedBody = 2000;

// A FHIR search reply's own members as the list operations read them; other members are
// ignored, and the entries are read one at a time (bundleResource).
struct Bundle {
  std::string ResourceType;
  std::string Type;
  std::int64_t Total = 0;
};
// Reads a search reply's own members; a wrong JSON type of a known member fails, "entry"
// included (its elements are read by bundleResource).
base::Result<> fromJSON(const nlohmann::json& v, Bundle& out);
// One entry of a search reply as the list operations take it: an object (or null) whose
// "fullUrl" is text and whose "resource" is an object (or null); the resource, moved out of
// the entry, or null when there is none.
base::Result<nlohmann::json> bundleResource(nlohmann::json&& entry);

// The record of one FHIR create, returned to the hub.
struct RegistrationResult {
  std::string ResourceID;
  std::string ResourceType;
  std::string Status;   // "created" or "error"
  std::string Message;  // omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

// postFHIR's answer: on a refused create both the record and the error are present.
struct PostResult {
  std::optional<RegistrationResult> Result;
  std::optional<base::Error> Error;
};

class Client {
 public:
  // Set by New / NewWithCard. Every job task reads them without a lock, so they may be
  // changed only before the client is in use (its first operation, or its HTTP client
  // handed on), never after.
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;  // empty: no service token is used
  std::string APIBase;
  bool Mock = false;

  // The client's HTTP client, shared with the remote signing client.
  const std::shared_ptr<http::Client>& HTTPClient() const { return httpClient_; }

  // Success in mock mode and for clients without a token endpoint, else ensureToken.
  base::Result<> Ping(const base::Context& ctx);

  // The patient with this OIB from the patient registry (no token; the body of a refused
  // status is cut to 300 bytes); the test patient in mock mode.
  base::Result<Patient> GetPatientByOIB(const base::Context& ctx, const std::string& oib) const;
  // The patient's insurance coverage from its first Coverage entry (entries of another type
  // are no coverage); a patient without one is a "not-found" result.
  base::Result<CoverageResult> CheckCoverage(const base::Context& ctx, const std::string& oib);

  // Identifier and information services (identifier.h): their own token, client and gateway.
  // `count` new OIDs from the OID registry (1..100; mock OIDs whatever the count).
  base::Result<std::vector<std::string>> GenerateOIDs(const base::Context& ctx, int count) const;
  // The first organization / practitioner with this identifier in the mCSD directory.
  base::Result<McsdOrgInfo> SearchOrgByID(const base::Context& ctx, const std::string& hzzoCode) const;
  base::Result<McsdPractitionerInfo> SearchPractitionerByID(const base::Context& ctx,
                                                            const std::string& identifier) const;
  // Code systems / value sets whose url matches the filter (empty: any); a count of 0 or
  // less asks for 10.
  base::Result<TerminologyResult> SearchCodeSystem(const base::Context& ctx, const std::string& urlFilter,
                                                   std::int64_t count) const;
  base::Result<TerminologyResult> SearchValueSet(const base::Context& ctx, const std::string& urlFilter,
                                                 std::int64_t count) const;
  base::Result<TerminologyResult> searchTerminology(const base::Context& ctx, std::string_view resourceType,
                                                    const std::string& urlFilter, std::int64_t count) const;

  // mCSD registrations (mcsd.h): the service token, then one resource through postFHIR,
  // whose record and error come back unchanged; mock results without a request.
  PostResult RegisterOrganization(const base::Context& ctx, const OrgRegistration& org);
  PostResult RegisterPractitioner(const base::Context& ctx, const PractitionerRegistration& p);
  PostResult RegisterPractitionerRole(const base::Context& ctx, const std::string& practitionerID,
                                      const std::string& organizationID, const std::string& specialtyCode);

  // Clinical documents (IHE MHD), each request with the conditional service token. Posts a
  // signed ITI-65 transaction Bundle as given (200 and 201 accepted; a refused status reads
  // "CEZIH HTTP <code> (signed=<bytes> B): <body>"). The bundle of megabytes becomes the
  // request body without a copy.
  base::Result<ClinicalDocResult> PostClinicalDocument(const base::Context& ctx, std::string signedBundle);
  // The patient's current documents as summary rows (entries that are no DocumentReference
  // are skipped); the options append their terms after the four fixed ones, in order.
  base::Result<std::vector<DocumentSummary>> SearchDocuments(const base::Context& ctx, const std::string& patientID,
                                                             const std::vector<DocumentSearchOpt>& opts = {});
  // The patient's current DocumentReference with this id, or with this identifier when the
  // reference is "urn:oid:...".
  base::Result<DocumentReference> FindCurrentDocument(const base::Context& ctx, const std::string& mbo,
                                                      const std::string& reference);
  // A document's content (ITI-68) by id, or from an absolute https:// URL (an http:// URL is
  // refused before anything is sent); no Accept header; 200 only; a body cut short is an
  // error ("http: Get \"<url>\": response body cut short: <cause>"), and so is a body that
  // is an OperationOutcome error ("CEZIH HTTP 200: <body>"); any other body is the document.
  base::Result<FetchedDocument> FetchDocument(const base::Context& ctx, const std::string& docIDOrURL);
  // Clinical records, posted unsigned with the service token and searched by patient (the
  // id percent-encoded); list rows skip entries of another resource type.
  base::Result<ImmunizationResult> CreateImmunization(const base::Context& ctx, const ImmunizationInput& in);
  base::Result<std::vector<ImmunizationSummary>> ListImmunizations(const base::Context& ctx, const std::string& patientID);
  base::Result<PrescriptionResult> CreatePrescription(const base::Context& ctx, const PrescriptionInput& in);
  base::Result<std::vector<PrescriptionSummary>> ListPrescriptions(const base::Context& ctx, const std::string& patientID);
  // Posted as a bare ServiceRequest to the referral service's "$process-message".
  base::Result<ReferralResult> CreateReferral(const base::Context& ctx, const ReferralInput& in);
  base::Result<std::vector<ReferralSummary>> ListReferrals(const base::Context& ctx, const std::string& patientID);

  // Pregnancy and finding registrations: plain FHIR posts (createFHIR), no signature.
  // The pregnancy Condition, posted bare to the registry's "$process-message"; the due
  // date and week are worked out also in mock mode.
  base::Result<PregnancyResult> RegisterPregnancy(const base::Context& ctx, const PregnancyRegistration& p);
  // The finding as a transaction Bundle (Binary + DocumentReference) to the ITI-65 endpoint.
  base::Result<NalazResult> RegisterNalaz(const base::Context& ctx, const NalazRegistration& n);
  // Signed messages: each is signed by `signer`, the signer that the calling job chose
  // (none: refused before anything is built), and posted without Authorization; only 200
  // is success. A condition without LocalID gets a new UUID stored in `in`.
  base::Result<ConditionResult> RegisterCondition(const base::Context& ctx, BundleSigner* signer,
                                                  ConditionRegistration& in) const;
  // A refused status reads "CEZIH HTTP <code> (signed=<bytes> B): <body>".
  base::Result<EncounterResult> RegisterEncounter(const base::Context& ctx, BundleSigner* signer,
                                                  const EncounterRegistration& in) const;
  // The patient's conditions and encounters (QEDm); entries of another type are skipped.
  base::Result<std::vector<ConditionSummary>> ListConditions(const base::Context& ctx, const std::string& patientID);
  base::Result<std::vector<Encounter>> ListEncounters(const base::Context& ctx, const std::string& patientID);
  // The PMIR feed (ITI-93): 200 is "created", a refusal naming ERR_FOREIGNPATIENT_1002
  // "exists"; then the registry's identifiers of the patient, when a search finds them.
  base::Result<ForeignPatientResult> RegisterForeignPatient(const base::Context& ctx, BundleSigner* signer,
                                                            const ForeignPatientRegistration& in);
  // Foreign patients by one identifier (system key as mapIDSystemURL reads it, and value).
  base::Result<ForeignPatientSearchResult> SearchForeignPatient(const base::Context& ctx, const std::string& idSystem,
                                                                const std::string& idValue);

  // Makes sure the cached service token is usable (one request for all waiting tasks,
  // refreshed 30 s before it expires).
  base::Result<> ensureToken(const base::Context& ctx);
  // "Bearer " and the cached token, read under the token lock (the scheme alone when none).
  std::string Bearer() const;
  // Sets the conditional service-token header: only when a token is cached.
  void SetBearerIfAny(http::Request& req) const;

  // The service gateway: APIBase without trailing "/" and "/services-router/gateway".
  std::string Gateway() const;

  // Sends a signed write; when a redirect turned it into another method (a POST answered
  // 301/302/303 arrives as GET), sends it once more to the original URL.
  base::Result<http::Response> doWrite(const http::Request& req) const;
  // POSTs a signed bundle, bytes unchanged, through doWrite with the FHIR media types;
  // Authorization only with `withToken` and a cached service token. Transport failure:
  // "http: ...".
  base::Result<http::Response> postSigned(const base::Context& ctx, const std::string& endpoint, std::string body,
                                          bool withToken = false) const;
  // GET with the conditional service token; 200 only; the reply read one entry at a time:
  // `read(nlohmann::json&& resource)` makes a row, or none, of each entry's resource (null
  // when the entry has none), and the first `keep` rows are returned.
  template <typename Row, typename Read>
  base::Result<std::vector<Row>> getFHIRBundle(const base::Context& ctx, const std::string& endpoint, Read&& read,
                                               size_t keep = std::numeric_limits<size_t>::max()) const {
    auto body = getSearch(ctx, endpoint);
    if (!body) return base::Fail(body.error());
    auto reply = readSearch<Row>(
        *body,
        [&read](nlohmann::json&& entry) -> base::Result<std::optional<Row>> {
          auto resource = bundleResource(std::move(entry));
          if (!resource) return base::Fail(resource.error());
          return read(std::move(*resource));
        },
        keep);
    *body = std::string();
    if (!reply) return base::Fail(base::Wrap(reply.error(), "parse bundle"));
    if (auto r = checkBundle(*reply); !r) return base::Fail(r.error());
    return std::move(reply->Records);
  }
  // getFHIRBundle's request: the body of a 200 reply.
  base::Result<std::string> getSearch(const base::Context& ctx, const std::string& endpoint) const;
  // getFHIRBundle's checks of a read reply, in the order of a whole reading: an OperationOutcome
  // error as a refused status, then "parse bundle: ..." for a reply of another type, its own
  // members and its first unreadable entry.
  base::Result<> checkBundle(const SearchReply& reply) const;
  // POST of a FHIR resource (JSON text) with the unconditional service token; the id comes
  // from the Location header or the reply's "id".
  PostResult postFHIR(const base::Context& ctx, const std::string& endpoint, std::string_view bodyJSON,
                      std::string_view resourceType) const;
  PostResult postFHIR(const base::Context& ctx, const std::string& endpoint, const nlohmann::json& body,
                      std::string_view resourceType) const;
  // ensureToken ("token: ...") and getFHIRBundle: the search of an unsigned record list.
  template <typename Row, typename Read>
  base::Result<std::vector<Row>> searchFHIR(const base::Context& ctx, const std::string& endpoint, Read&& read) {
    if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
    return getFHIRBundle<Row>(ctx, endpoint, std::forward<Read>(read));
  }
  // ensureToken ("token: ...") and postFHIR: the create of an unsigned record; a refused
  // create is its error alone.
  base::Result<RegistrationResult> createFHIR(const base::Context& ctx, const std::string& endpoint,
                                              std::string_view bodyJSON, std::string_view resourceType);

  // A refused status as the error text quotes it: "CEZIH HTTP <code>: <body>", with any
  // credential of this client that the body might echo blanked out, then cut (Quote).
  base::Error HTTPError(int status, std::string_view body) const;
  // The same for a refused signed post: "CEZIH HTTP <code> (signed=<bytes> B): <body>".
  base::Error HTTPError(int status, std::string_view body, size_t signedBytes) const;
  // A reply body as an error quotes it, with this client's credentials (quoteBody).
  std::string Quote(std::string_view body, size_t max = kMaxQuotedBody) const;

  // Used by the constructors below.
  explicit Client(std::shared_ptr<http::Client> httpClient) : httpClient_(std::move(httpClient)) {}

 private:
  std::shared_ptr<http::Client> httpClient_;
  mutable std::mutex tokenMu_;
  std::string token_;
  std::chrono::steady_clock::time_point tokenExp_{};
};

// A client with OAuth2 client credentials: 30 s time-out, proxies from the environment,
// no cookie jar; the values are kept as given.
std::shared_ptr<Client> New(std::string clientID, std::string clientSecret, std::string tokenURL,
                            std::string apiBase, bool mock);
// A client that authenticates with the card's identification certificate (mutual TLS):
// 60 s time-out, cookie jar, keep-alive, no proxy; APIBase without trailing "/".
base::Result<std::shared_ptr<Client>> NewWithCard(const std::shared_ptr<pkcs::Card>& card, std::string apiBase);

// `s` when it has at most `max` bytes, else its first `max` bytes and "...".
std::string truncate(std::string_view s, size_t max);

// Fails with "<param>: <what> <date> izvan raspona godina 0001-9999" when the date lies
// outside the years that FHIR dates hold; `param` is the job parameter the date comes
// from, so that the practitioner sees which value to mend.
base::Result<> checkYears(const base::Timestamp& t, std::string_view param, std::string_view what = "datum");
base::Result<> checkYears(const base::timefmt::Zoned& t, std::string_view param, std::string_view what = "datum");

// The TLS trust of CEZIH clients: the system's roots and the CEZIH CA chain loaded at
// start-up (production hosts are held to the chain alone by the guard); TLS 1.2 at least.
http::TLSConfig cezihTLS();
// An OAuth2 token reply: {"access_token" text, "expires_in" integer}, other members ignored.
struct TokenReply {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
};
base::Result<TokenReply> parseTokenReply(std::string_view body);
// When a token that lives `expiresIn` seconds from `now` expires: the lifetime held between 0
// and what the clock can still add, so a huge one cannot wrap around into the past.
std::chrono::steady_clock::time_point tokenExpiry(std::chrono::steady_clock::time_point now, std::int64_t expiresIn);
// `text` with each non-empty secret replaced by "***" in every spelling an echo might use
// (base::BlankSecret).
std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets);
// A reply body as an error quotes it: `secrets` blanked (redact) and any URL's password
// hidden before the cut to `max` bytes (truncate), so that no piece of either survives at
// the cut.
std::string quoteBody(std::string_view body, std::initializer_list<std::string_view> secrets,
                      size_t max = kMaxQuotedBody);
// Signs a bundle with the signer that the calling job chose (never one shared between
// jobs), for the practitioner with HZJZ number `hzjz`. `what` names the bundle in the
// failures: "sign[ what]: ..." and "signer vratio prazan[ what] body".
base::Result<std::string> signBundle(BundleSigner& signer, std::string_view bundleJSON, std::string_view hzjz,
                                     std::string_view what = {});
// The same for a bundle the caller hands over (BundleSigner::SignOwnedBundle).
base::Result<std::string> signOwnedBundle(BundleSigner& signer, std::string bundleJSON, std::string_view hzjz,
                                          std::string_view what = {});
// The same with the signed bundle handed to `write` in pieces (BundleSigner::SignBundleTo).
base::Result<> signBundleTo(BundleSigner& signer, std::string_view bundleJSON, std::string_view hzjz,
                            std::string_view what, const std::function<void(std::string_view piece)>& write);

// Reads `src` into `dst` the way a reply would be read: written as JSON, then parsed by
// the record's reader `fromJSON(const json&, T&)`.
template <typename T>
base::Result<> jsonRemarshal(const nlohmann::json& src, T& dst) {
  auto v = base::json::Parse(base::json::Marshal(src));
  if (!v) return base::Fail(v.error());
  return fromJSON(*v, dst);
}


}  // namespace cezih
