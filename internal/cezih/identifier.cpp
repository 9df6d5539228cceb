/*
 * Calls CEZIH's identifier services: each public Client call (OID batch, mCSD organization and
 * practitioner lookups, CodeSystem and ValueSet searches) builds a URL on ISGateway and sends it
 * through isRequest. isRequest first gets the process-wide bearer token from fetchISBearerToken,
 * then uses the single lazily built HTTP client, and require200 turns every status other than 200
 * into an error. Search replies go through parseSearch, which reads Bundle entries with a reader
 * per resource type, and then searchEntries, which reports the first entry that failed. The cached
 * token and its expiry are the only shared mutable state; isTokenMu guards them, and redactIS
 * takes the same lock so that error texts hide the current token. Each Client call answers from
 * its Mock branch before touching the network.
 */
#include "cezih/identifier.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/guard.h"
#include "http/curl_transport.h"

namespace cezih {

namespace json = base::json;
using namespace std::chrono_literals;
using base::json::Value;

namespace {

// The process-wide identifier-service token; isTokenMu is held across a whole token request.
std::mutex isTokenMu;
// Empty means no token has been cached. A token stays here after it expires, so redactIS keeps
// hiding it until a new one replaces it or forgetISToken clears it.
std::string cachedISToken;
// Measured on the steady clock, so changes to the wall clock do not shorten or stretch a token's
// life. forgetISToken resets it to the clock's epoch, which is always in the past.
std::chrono::steady_clock::time_point cachedISExpiry;

// An unset variable and one set to "" both come back as "", so callers treat them the same way.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Made on first use, after start-up has loaded the CEZIH CA chain.
const std::shared_ptr<http::Client>& isHTTPClient() {
  // A function-local static is initialised exactly once, on the first call from any thread. The
  // TLS settings are therefore fixed on that first call, and later changes to cezihTLS() do not
  // reach this client.
  static const std::shared_ptr<http::Client> client = [] {
    http::TransportOptions t;
    t.TLS = cezihTLS();
    // Proxy settings in the environment are ignored for identifier-service requests.
    t.ProxyFromEnvironment = false;
    // The curl transport is wrapped by zastiti before the client uses it. Every request through
    // this client gets a 30 s limit.
    return std::make_shared<http::Client>(zastiti(std::make_shared<http::CurlTransport>(std::move(t))), nullptr,
                                          std::chrono::milliseconds(30s));
  }();
  return client;
}

// A reply body as an error quotes it: the identifier-service client id, secret and token
// blanked out (quoteBody).
std::string redactIS(std::string_view body) {
  // The lock is held only long enough to copy the token. Quoting happens after the lock is
  // released. This function must not be called while isTokenMu is held (as fetchISBearerToken
  // holds it), because std::mutex is not recursive.
  std::string token;
  {
    std::lock_guard lk(isTokenMu);
    token = cachedISToken;
  }
  // The credentials are read from the environment on every call, so the values hidden are the
  // current ones. For example, the body "down; secret bridge-secret" is quoted as "down; secret
  // ***".
  return quoteBody(body, {env("CEZIH_IS_CLIENT_ID"), env("CEZIH_IS_CLIENT_SECRET"), token});
}

// One identifier-service request: the token ("IS bearer: ..."), then the request with
// Accept "application/json" (and that Content-Type for a body) through the identifier-service
// client; a transport failure is "http: ...". The status is left to the caller.
base::Result<http::Response> isRequest(const base::Context& ctx, std::string method, const std::string& url,
                                       std::string body = {}) {
  // The token is fetched before the request is built. If that fails, no request reaches the
  // service, and the caller sees "IS bearer: ..." wrapped around the token error.
  auto token = fetchISBearerToken(ctx);
  if (!token) return base::Fail(base::Wrap(token.error(), "IS bearer"));
  // This has to be read before `body` is moved into NewRequest. An empty body (the GETs) also
  // means no Content-Type header is sent.
  const bool hasBody = !body.empty();
  auto req = http::NewRequest(ctx, std::move(method), url, std::move(body));
  if (!req) return base::Fail(req.error());
  req->Header.Set("Authorization", "Bearer " + *token);
  req->Header.Set("Accept", "application/json");
  if (hasBody) req->Header.Set("Content-Type", "application/json");
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  auto resp = isHTTPClient()->Do(*req);
  // A transport failure reads as "http: Post \"<url>\": ...". A reply with any status is returned
  // as a value for the caller to check.
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  return resp;
}

// "<what> HTTP <code>: <text>", the text quoting what the service answered.
base::Error isHTTPError(std::string_view what, int status, std::string_view text) {
  // Goes through redactIS, so it briefly takes isTokenMu. It is reached only on error paths.
  return base::Errorf("{} HTTP {}: {}", what, status, redactIS(text));
}

// "<what> HTTP <code>: <body>" for a status other than 200.
base::Result<> require200(const http::Response& resp, std::string_view what) {
  // Only exactly 200 passes. A 201, even with a well-formed body, becomes "<what> HTTP 201:
  // <body>".
  if (resp.StatusCode == 200) return {};
  return base::Fail(isHTTPError(what, resp.StatusCode, resp.Body));
}

// Calls `fn` with each element of the object list `key` (a null element as an empty object).
template <typename F>
base::Result<> eachObject(const Value& obj, std::string_view key, F&& fn) {
  // objectList fails when `key` is not a list of objects. For example, "name":{...} gives "cannot
  // unmarshal object into field name of type []object".
  auto list = objectList(obj, key);
  if (!list) return base::Fail(list.error());
  for (const auto& e : *list) {
    // A null element becomes an empty object, so its string fields read as "". The first element
    // whose callback fails stops the loop and its error is returned.
    if (auto r = fn(e.is_null() ? Value::object() : e); !r) return r;
  }
  return {};
}

base::Result<> readStrings(const Value& obj, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Fields are read in the order given. On the first failure the error is returned, and the
  // outputs read before it have already been written.
  for (auto [key, out] : fields) {
    if (auto r = json::ReadString(obj, key, *out); !r) return r;
  }
  return {};
}

base::Result<std::vector<std::string>> readStringList(const Value& obj, std::string_view key) {
  std::optional<std::vector<std::string>> list;
  // An absent or null list becomes an empty vector, so callers never need to tell "missing" from
  // "empty".
  if (auto r = json::ReadOptStringList(obj, key, list); !r) return base::Fail(r.error());
  return list.value_or(std::vector<std::string>{});
}

// A search reply {"entry":[{"resource":{...}}]}, read one entry at a time: each resource of
// type `type` read by `read` (entries of another type, and entries without a resource, are
// none), the first `keep` kept. One holding an OperationOutcome error fails as a refused
// status does ("<what> HTTP <code>: <outcome>"); one that is not a Bundle cannot be read
// ("parse: ..."). Its entries' own failures are left to searchEntries.
template <typename T, typename F>
base::Result<SearchRecords<T>> parseSearch(const http::Response& resp, std::string_view what, std::string_view type,
                                           F&& read, size_t keep = std::numeric_limits<size_t>::max()) {
  // Per entry, the lambda returns nullopt to skip the entry, a record to keep it, or an error that
  // readSearch records for entriesRead to report later.
  auto reply = readSearch<T>(
      resp.Body,
      [&](Value&& e) -> base::Result<std::optional<T>> {
        Value resource;
        // An entry without "resource" leaves `resource` null and is skipped on the next line
        // rather than failing.
        if (auto r = readObject(e, "resource", resource); !r) return base::Fail(r.error());
        // In the tests, a resource with no resourceType at all (such as "{}") is still read and
        // gives a record with empty fields.
        if (resource.is_null() || !entryResource(e, type)) return std::nullopt;
        T res;
        if (auto r = read(resource, res); !r) return base::Fail(r.error());
        return res;
      },
      keep);
  // A body that is not JSON fails here, e.g. "<html>" gives "parse: invalid character '<' at
  // offset 0".
  if (!reply) return base::Fail(base::Wrap(reply.error(), "parse"));
  // The status put in the text is the reply's own, so an OperationOutcome in a 200 reply reads as
  // "<what> HTTP 200: ...".
  if (reply->Failure) return base::Fail(isHTTPError(what, resp.StatusCode, *reply->Failure));
  // Both checks look at the reply's members outside "entry". In the tests, replies without a
  // resourceType, such as {"total":0} and {"entry":[]}, pass.
  for (auto r : {requireReplyType(reply->Rest, {"Bundle"}, "Bundle"), json::RequireObject(reply->Rest, "reply")}) {
    if (!r) return base::Fail(base::Wrap(r.error(), "parse"));
  }
  return reply;
}

// The records of a search reply's entries: the first entry that is no object (or null), else
// the first that could not be read, fails ("parse: ...").
template <typename T>
base::Result<std::vector<T>> searchEntries(SearchRecords<T>& reply) {
  if (auto r = entriesRead(reply); !r) return base::Fail(base::Wrap(r.error(), "parse"));
  return std::move(reply.Records);
}

// A reply object of which only the members `keep` names are read.
base::Result<Value> parseObject(std::string_view body, std::initializer_list<std::string_view> keep) {
  // Only the named members are kept. Others, such as an extra "extra":true beside "oid", are
  // skipped without being checked.
  auto v = json::ParseMembers(body, keep);
  if (!v) return base::Fail(v.error());
  if (auto r = json::RequireObject(*v, "reply"); !r) return base::Fail(r.error());
  // A body of "null" becomes an empty object. The OID list then reads as empty, and GenerateOIDs
  // reports "server vratio 0 OID-ova".
  return v->is_null() ? Value::object() : *v;
}

// Holds the parts of an Organization resource before they are copied into McsdOrgInfo. HasAddress
// and HasType record that the first address or type has already been taken, so later ones cannot
// overwrite it.
struct OrgResource {
  std::string ID, Name, Line, City, PostalCode, Phone, Type;
  bool HasAddress = false, HasType = false;
};

base::Result<> readOrg(const Value& res, OrgResource& o) {
  if (auto r = readStrings(res, {{"id", &o.ID}, {"name", &o.Name}}); !r) return r;
  // Every address is read, so a malformed later address still fails the resource. Only the first
  // address sets City, PostalCode and Line, and Line is its first line: ["Ulica 1","kat 2"] gives
  // "Ulica 1", and a second address "Split" is ignored.
  auto r = eachObject(res, "address", [&](const Value& a) -> base::Result<> {
    std::string city, postal;
    if (auto r = readStrings(a, {{"city", &city}, {"postalCode", &postal}}); !r) return r;
    auto lines = readStringList(a, "line");
    if (!lines) return base::Fail(lines.error());
    if (!o.HasAddress) {
      o.HasAddress = true;
      o.City = city;
      o.PostalCode = postal;
      if (!lines->empty()) o.Line = lines->front();
    }
    return {};
  });
  if (!r) return r;
  // Phone is the first telecom whose system is "phone" and whose value is non-empty. In the test,
  // email, then phone "", then phone "01 234", then phone "099" gives "01 234".
  r = eachObject(res, "telecom", [&](const Value& t) -> base::Result<> {
    std::string system, value;
    if (auto r = readStrings(t, {{"system", &system}, {"value", &value}}); !r) return r;
    if (o.Phone.empty() && system == "phone" && !value.empty()) o.Phone = value;
    return {};
  });
  if (!r) return r;
  // Only the first "type" element counts, and from it only its first coding. That coding's display
  // is used, or its code when the display is empty: {"code":"dz","display":""} gives "dz". HasType
  // is set even if that element had no codings, so later types never fill Type.
  return eachObject(res, "type", [&](const Value& t) -> base::Result<> {
    bool first = true;
    auto r = eachObject(t, "coding", [&](const Value& c) -> base::Result<> {
      std::string display, code;
      if (auto r = readStrings(c, {{"display", &display}, {"code", &code}}); !r) return r;
      if (!o.HasType && first) o.Type = display.empty() ? code : display;
      first = false;
      return {};
    });
    o.HasType = true;
    return r;
  });
}

base::Result<> readPractitioner(const Value& res, McsdPractitionerInfo& p) {
  if (auto r = json::ReadString(res, "id", p.ID); !r) return r;
  bool named = false;
  // Every name is validated, and only the first sets the name fields.
  auto r = eachObject(res, "name", [&](const Value& n) -> base::Result<> {
    std::string family;
    if (auto r = json::ReadString(n, "family", family); !r) return r;
    auto given = readStringList(n, "given");
    if (!given) return base::Fail(given.error());
    if (!named) {
      named = true;
      p.FamilyName = family;
      // The given names are joined with single spaces: ["Ana","Marija"] gives "Ana Marija".
      for (size_t i = 0; i < given->size(); ++i) p.GivenName += (i ? " " : "") + (*given)[i];
      // TrimSpace drops the joining space when one part is empty. Family "Kovač" alone gives
      // "Kovač"; given names alone give "Prvo Drugo".
      p.FullName = base::TrimSpace(p.GivenName + " " + p.FamilyName);
    }
    return {};
  });
  if (!r) return r;
  bool qualified = false;
  // Specialty is the display of the first coding of the first qualification only. A qualification
  // without "code", or with an empty code, leaves Specialty empty but still counts as the first.
  return eachObject(res, "qualification", [&](const Value& q) -> base::Result<> {
    Value code;
    if (auto r = readObject(q, "code", code); !r) return r;
    bool first = true;
    // A null or absent code is read as an empty object, so it has no codings rather than failing.
    auto r = eachObject(code.is_null() ? Value::object() : code, "coding", [&](const Value& c) -> base::Result<> {
      std::string display;
      if (auto r = json::ReadString(c, "display", display); !r) return r;
      if (!qualified && first) p.Specialty = display;
      first = false;
      return {};
    });
    qualified = true;
    return r;
  });
}

base::Result<> readTerminologyEntry(const Value& res, TerminologyEntry& e) {
  if (auto r = readStrings(res, {{"id", &e.ID}, {"url", &e.URL}, {"name", &e.Name}, {"title", &e.Title},
                                 {"status", &e.Status}, {"description", &e.Description}});
      !r) {
    return r;
  }
  // Concepts are appended in reply order. A concept without "display" keeps Display "".
  return eachObject(res, "concept", [&](const Value& c) -> base::Result<> {
    TerminologyConcept tc;
    if (auto r = readStrings(c, {{"code", &tc.Code}, {"display", &tc.Display}}); !r) return r;
    e.Concepts.push_back(std::move(tc));
    return {};
  });
}

}  // namespace

base::Result<std::string> fetchISBearerToken(const base::Context& ctx) {
  // Held across the request, so tasks that need a token together cause one request.
  std::lock_guard lk(isTokenMu);
  // Both conditions are needed: forgetISToken empties the token and sets the expiry to the epoch,
  // and a failed refresh leaves an expired token in place that must not be served.
  if (!cachedISToken.empty() && std::chrono::steady_clock::now() < cachedISExpiry) return cachedISToken;
  // Read on every fetch, so credentials changed in the environment apply to the next token
  // request.
  const std::string id = env("CEZIH_IS_CLIENT_ID"), secret = env("CEZIH_IS_CLIENT_SECRET");
  // Without both credentials no request is sent. The cache is left as it is.
  if (id.empty() || secret.empty()) {
    return base::Fail(base::Error("IS token: CEZIH_IS_CLIENT_ID/CEZIH_IS_CLIENT_SECRET nisu postavljeni"));
  }
  std::string url = env("CEZIH_IS_TOKEN_URL");
  if (url.empty()) url = kISTokenURL;
  // The id and secret are query-escaped. The field order is fixed, and the tests compare the exact
  // form.
  std::string form = "client_id=" + base::QueryEscape(id) + "&client_secret=" + base::QueryEscape(secret) +
                     "&grant_type=client_credentials";
  auto req = http::NewRequest(ctx, "POST", url, std::move(form));
  if (!req) return base::Fail(req.error());
  // The form carries the client secret, and the request is flagged with SecretBody.
  req->SecretBody = true;
  req->Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  auto resp = isHTTPClient()->Do(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "IS token http"));
  if (resp->StatusCode != 200) {
    // Uses quoteBody with cachedISToken directly instead of redactIS, because isTokenMu is already
    // held here and redactIS would lock it a second time.
    return base::Fail(
        base::Errorf("IS token HTTP {}: {}", resp->StatusCode,
                     quoteBody(resp->Body, {id, secret, cachedISToken})));
  }
  auto reply = parseTokenReply(resp->Body);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "IS token parse"));
  // An empty access_token is refused before the cache is touched, so the previous token and expiry
  // stay as they were.
  if (reply->AccessToken.empty()) return base::Fail(base::Error("IS token response empty"));
  cachedISToken = reply->AccessToken;
  // The 30 s is taken off whatever tokenExpiry returns. An expires_in of 20 gives an expiry 10 s
  // in the past, so the token serves only this call. An expires_in of 31 makes it reusable for 1
  // s.
  cachedISExpiry = tokenExpiry(std::chrono::steady_clock::now(), reply->ExpiresIn) - 30s;
  return cachedISToken;
}

void forgetISToken() {
  std::lock_guard lk(isTokenMu);
  cachedISToken.clear();
  cachedISExpiry = {};
}

std::string ISGateway(std::string_view apiBase) {
  std::string base(apiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Only the first occurrence is replaced (5 is the length of ":8443"), so "h:8443/a:8443" keeps
  // its second ":8443". A base without ":8443" keeps its port.
  if (auto at = base.find(":8443"); at != std::string::npos) base.replace(at, 5, ":9443");
  return base + "/services-router/gateway";
}

void McsdOrgInfo::Write(json::Writer& w) const {
  // Every field is written, including empty ones, in this fixed key order.
  w.BeginObject()
      .Key("id").String(ID)
      .Key("name").String(Name)
      .Key("address").String(Address)
      .Key("city").String(City)
      .Key("postal_code").String(PostalCode)
      .Key("phone").String(Phone)
      .Key("type").String(Type)
      .EndObject();
}

std::string McsdOrgInfo::JSON() const { return json::WriteJSON(*this); }

void McsdPractitionerInfo::Write(json::Writer& w) const {
  w.BeginObject()
      .Key("id").String(ID)
      .Key("given_name").String(GivenName)
      .Key("family_name").String(FamilyName)
      .Key("full_name").String(FullName)
      .Key("specialty").String(Specialty)
      .EndObject();
}

std::string McsdPractitionerInfo::JSON() const { return json::WriteJSON(*this); }

void TerminologyResult::Write(json::Writer& w) const {
  // "entries" is always written, so a result with no entries reads "entries":[].
  w.BeginObject().Key("resource_type").String(ResourceType).Field("total", Total).Key("entries").BeginArray();
  for (const auto& e : Entries) {
    w.BeginObject()
        .Key("id").String(e.ID)
        .Key("url").String(e.URL)
        .Key("name").String(e.Name)
        .Key("title").String(e.Title)
        .Key("status").String(e.Status);
    if (!e.Description.empty()) w.Key("description").String(e.Description);
    if (!e.Concepts.empty()) {
      w.Key("concepts").BeginArray();
      for (const auto& c : e.Concepts) w.BeginObject().Key("code").String(c.Code).Key("display").String(c.Display).EndObject();
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
}

std::string TerminologyResult::JSON() const { return json::WriteJSON(*this); }

base::Result<std::vector<std::string>> Client::GenerateOIDs(const base::Context& ctx, int count) const {
  // The mock branch comes before the count check. A count of 0 or less gives an empty list, and
  // 150 gives 150 ids ending "MOCK0" to "MOCK149".
  if (Mock) {
    std::vector<std::string> oids;
    for (int i = 0; i < count; ++i) oids.push_back(fmt::format("2.16.840.1.113883.2.7.50.2.1.MOCK{}", i));
    return oids;
  }
  // The range 1..100 is inclusive. It is checked before the token fetch, so a refused count sends
  // nothing at all.
  if (count < 1 || count > 100) return base::Fail(base::Errorf("OID count mora biti 1..100, dobiven {}", count));
  const Value body = {{"oidType", {{"code", "1"}, {"system", std::string(kEHealthCodeSystemBase) + "ehe-oid-types"}}},
                     {"quantity", count}};
  // The request body is the JSON above. With count 2 the tests expect exactly
  // {"oidType":{...},"quantity":2}.
  auto resp = isRequest(ctx, "POST", ISGateway(APIBase) + "/identifier-registry-services/api/v1/oid/generateOIDBatch",
                        json::Marshal(body));
  if (!resp) return base::Fail(resp.error());
  if (auto r = require200(*resp, "CEZIH OID generator"); !r) return base::Fail(r.error());
  // The body is quoted (which reads the token under its lock) only for an error, so a good
  // reply never waits for another task's token request.
  auto reply = parseObject(resp->Body, {"oid"});
  // A body that is not an object and an "oid" that is not a list of strings both end up in the
  // single "parse OID response: ..." message below.
  auto oids = reply ? readStringList(*reply, "oid") : base::Result<std::vector<std::string>>(base::Fail(reply.error()));
  if (!oids) {
    return base::Fail(base::Errorf("parse OID response: {} (body={})", oids.error().Text(), redactIS(resp->Body)));
  }
  // The number of ids must match exactly. One too few and one too many both fail, and the body is
  // quoted in either case.
  if (oids->size() != static_cast<size_t>(count)) {
    return base::Fail(base::Errorf("server vratio {} OID-ova, traženo {} (body={})", oids->size(), count,
                                   redactIS(resp->Body)));
  }
  return std::move(*oids);
}

base::Result<McsdOrgInfo> Client::SearchOrgByID(const base::Context& ctx, const std::string& hzzoCode) const {
  if (Mock) {
    McsdOrgInfo mock;
    mock.ID = "mock-org";
    mock.Name = "Mock Tamsilo " + hzzoCode;
    return mock;
  }
  // _count=1 asks the service for one match, and the code is query-escaped so "a&b #+" travels as
  // a single value.
  auto resp = isRequest(ctx, "GET",
                        ISGateway(APIBase) + "/mcsd/api/Organization?identifier=" + base::QueryEscape(hzzoCode) +
                            "&_count=1");
  if (!resp) return base::Fail(resp.error());
  if (auto r = require200(*resp, "mCSD"); !r) return base::Fail(r.error());
  // keep=1 keeps only the first Organization that was read. Entries of other types are skipped and
  // do not count towards it.
  auto reply = parseSearch<OrgResource>(*resp, "mCSD", "Organization", readOrg, 1);
  if (!reply) return base::Fail(reply.error());
  auto orgs = searchEntries(*reply);
  if (!orgs) return base::Fail(orgs.error());
  // A reply with no entries, or none of type Organization, ends here. The searched code is put
  // into the message.
  if (orgs->empty()) return base::Fail(base::Errorf("ustanova nije pronađena (HZZO {})", hzzoCode));
  const OrgResource& o = orgs->front();
  // The first address line becomes Address. The flags HasAddress and HasType are not carried over.
  return McsdOrgInfo{.ID = o.ID, .Name = o.Name, .Address = o.Line, .City = o.City, .PostalCode = o.PostalCode,
                     .Phone = o.Phone, .Type = o.Type};
}

base::Result<McsdPractitionerInfo> Client::SearchPractitionerByID(const base::Context& ctx,
                                                                  const std::string& identifier) const {
  if (Mock) {
    McsdPractitionerInfo mock;
    mock.ID = "mock";
    mock.FullName = "Dr. Mock " + identifier;
    return mock;
  }
  auto resp = isRequest(ctx, "GET",
                        ISGateway(APIBase) + "/mcsd/api/Practitioner?identifier=" + base::QueryEscape(identifier) +
                            "&_count=1");
  if (!resp) return base::Fail(resp.error());
  if (auto r = require200(*resp, "mCSD"); !r) return base::Fail(r.error());
  // McsdPractitionerInfo is filled directly by readPractitioner, so no intermediate struct is
  // needed.
  auto reply = parseSearch<McsdPractitionerInfo>(*resp, "mCSD", "Practitioner", readPractitioner, 1);
  if (!reply) return base::Fail(reply.error());
  auto found = searchEntries(*reply);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(base::Errorf("liječnik nije pronađen (ID {})", identifier));
  return std::move(found->front());
}

base::Result<TerminologyResult> Client::SearchCodeSystem(const base::Context& ctx, const std::string& urlFilter,
                                                         std::int64_t count) const {
  return searchTerminology(ctx, "CodeSystem", urlFilter, count);
}

base::Result<TerminologyResult> Client::SearchValueSet(const base::Context& ctx, const std::string& urlFilter,
                                                       std::int64_t count) const {
  return searchTerminology(ctx, "ValueSet", urlFilter, count);
}

base::Result<TerminologyResult> Client::searchTerminology(const base::Context& ctx, std::string_view resourceType,
                                                          const std::string& urlFilter, std::int64_t count) const {
  TerminologyResult out;
  out.ResourceType = std::string(resourceType);
  if (Mock) return out;
  // A count of zero or less becomes 10: -5 and 0 both send "_count=10". Positive counts are passed
  // through without an upper limit.
  if (count <= 0) count = 10;
  std::string query = "_count=" + std::to_string(count);
  // Without a filter the query is only "_count=N". With one, the filter's colons, slashes and
  // spaces are escaped into a single query value.
  if (!urlFilter.empty()) query += "&url=" + base::QueryEscape(urlFilter);
  auto resp = isRequest(ctx, "GET",
                        ISGateway(APIBase) + "/terminology-services/api/v1/" + out.ResourceType + "?" + query);
  if (!resp) return base::Fail(resp.error());
  if (auto r = require200(*resp, "CEZIH terminology"); !r) return base::Fail(r.error());
  // No `keep` is given, so every entry of this type is kept.
  auto reply = parseSearch<TerminologyEntry>(*resp, "CEZIH terminology", resourceType, readTerminologyEntry);
  if (!reply) return base::Fail(reply.error());
  // "total" comes from the reply outside its entries. An absent total leaves 0, and a string such
  // as "5" fails with "parse: ...".
  if (auto r = json::ReadInt(reply->Rest, "total", out.Total); !r) return base::Fail(base::Wrap(r.error(), "parse"));
  auto entries = searchEntries(*reply);
  if (!entries) return base::Fail(entries.error());
  out.Entries = std::move(*entries);
  return out;
}

}  // namespace cezih
