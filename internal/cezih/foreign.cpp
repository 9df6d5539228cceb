/*
 * Registers foreign patients in the CEZIH patient registry and searches for them there by
 * identifier, and turns the results into JSON. RegisterForeignPatient builds a signed PMIR message
 * with pmirMessage, posts it, and then calls SearchForeignPatient to learn the identifiers the
 * registry assigned. SearchForeignPatient turns a short identifier key into a system URI with
 * mapIDSystemURL, sends a FHIR Patient query, and reads each returned Patient into a hit through
 * readHit. Both methods skip the network entirely when Mock is set and return made-up results.
 */
#include "cezih/foreign.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timestamp.h"
#include "base/timefmt.h"
#include "cezih/client.h"
#include "cezih/systems.h"

namespace cezih {

namespace json = base::json;

namespace {

constexpr std::string_view kPMIR = "https://profiles.ihe.net/ITI/PMIR";
constexpr std::string_view kUniqueIDSuffix = "/jedinstveni-identifikator-pacijenta";

std::string identifierSystem(std::string_view segment) {
  return FHIRURL("/specifikacije/identifikatori/" + std::string(segment));
}

void writeProfile(json::Writer& w, std::string_view profile) {
  w.Key("meta").BeginObject().Key("profile").BeginArray().String(profile).EndArray().EndObject();
}

// The PMIR message: a MessageHeader and a history Bundle holding the new Patient.
std::string pmirMessage(const ForeignPatientRegistration& in, std::string_view organization, std::string_view idSystem,
                        std::string_view gender, std::string_view country) {
  // Four fresh UUIDs per call: the outer message, the header entry, the history bundle and the
  // patient entry, each addressed as urn:uuid.
  const std::string bundleID = base::NewUUID(), headerID = base::NewUUID(), historyID = base::NewUUID(),
                    patientID = base::NewUUID();
  json::Writer w;
  w.BeginObject().Field("resourceType", "Bundle").Field("id", bundleID);
  writeProfile(w, FHIRURL("/specifikacije/StructureDefinition/HRRegisterPatient"));
  w.Field("type", "message")
      .Field("timestamp", base::timefmt::UTCDateTimeZ(std::chrono::system_clock::now()))
      .Key("entry").BeginArray();

  w.BeginObject().Field("fullUrl", "urn:uuid:" + headerID).Key("resource").BeginObject()
      .Field("resourceType", "MessageHeader");
  writeProfile(w, std::string(kPMIR) + "/StructureDefinition/IHE.PMIR.MessageHeader");
  w.Field("eventUri", "urn:ihe:iti:pmir:2019:patient-feed")
      .Key("destination").BeginArray().BeginObject().Field("endpoint", "http://www.cezih.hr/primjer").EndObject().EndArray()
      .Key("sender");
  writeReference(w, "Organization", kSystemHZZO, organization);
  w.Key("author");
  writeReference(w, "Practitioner", kSystemHZJZ, in.PractitionerID);
  // focus points at the history bundle's fullUrl, so the header and its payload stay tied only
  // through historyID.
  w.Key("source").BeginObject().Field("endpoint", "https://app.tamsilo.hr").EndObject()
      .Key("focus").BeginArray().BeginObject().Field("reference", "urn:uuid:" + historyID).EndObject().EndArray()
      .EndObject().EndObject();

  w.BeginObject().Field("fullUrl", "urn:uuid:" + historyID).Key("resource").BeginObject()
      .Field("resourceType", "Bundle");
  writeProfile(w, std::string(kPMIR) + "/StructureDefinition/IHE.PMIR.Bundle.History");
  // The segment is appended to the identifier path exactly as given, so "putovnica" yields the
  // putovnica identifier URL; it does not go through mapIDSystemURL.
  w.Field("type", "history").Key("entry").BeginArray().BeginObject()
      .Field("fullUrl", "urn:uuid:" + patientID)
      .Key("resource").BeginObject()
      .Field("resourceType", "Patient")
      .Key("identifier").BeginArray().BeginObject().Field("system", identifierSystem(idSystem))
      .Field("value", in.PassportNumber).EndObject().EndArray()
      .Field("active", true)
      .Key("name").BeginArray().BeginObject().Field("use", "official").Field("family", in.FamilyName)
      .Key("given").BeginArray().String(in.GivenName).EndArray().EndObject().EndArray()
      .Field("gender", gender)
      .Field("birthDate", in.BirthDate)
      .Key("address").BeginArray().BeginObject().Field("country", country).EndObject().EndArray()
      .EndObject()
      .Key("request").BeginObject().Field("method", "POST").Field("url", "Patient").EndObject()
      .Key("response").BeginObject().Field("status", "201").EndObject()
      .EndObject().EndArray().EndObject().EndObject();

  w.EndArray().EndObject();
  return w.Take();
}

// Reads a list member whose elements are objects (or null), failing on any other type; the
// elements stay in `obj`.
base::Result<std::span<const nlohmann::json>> objects(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  return objectList(obj, key);
}

// Reads only while ok still holds and obj is an object, so the first error is kept and later calls
// return "" without reading; a null list element also gives "" without failing.
std::string text(const nlohmann::json& obj, std::string_view key, base::Result<>& ok) {
  std::string out;
  if (ok && obj.is_object()) ok = json::ReadString(obj, key, out);
  return out;
}

// One registry Patient as a hit; a member of another JSON type than the search reads fails.
base::Result<ForeignPatientSearchHit> readHit(const nlohmann::json& res, std::string_view key, std::string_view value,
                                              const std::string& systemURI) {
  ForeignPatientSearchHit hit;
  base::Result<> ok;
  // Every name, address and identifier element is still read so that a badly typed member fails
  // the hit, but only the first name and first address fill fields.
  hit.PatientID = text(res, "id", ok);
  hit.Gender = text(res, "gender", ok);
  hit.BirthDate = text(res, "birthDate", ok);
  if (!ok) return base::Fail(ok.error());
  auto names = objects(res, "name");
  if (!names) return base::Fail(names.error());
  for (size_t i = 0; i < names->size(); ++i) {
    const auto& n = (*names)[i];
    std::string family = text(n, "family", ok);
    std::optional<std::vector<std::string>> given;
    if (ok && n.is_object()) ok = json::ReadOptStringList(n, "given", given);
    if (!ok) return base::Fail(ok.error());
    if (i == 0) {
      hit.FamilyName = family;
      // Only the first given name is kept; an absent or empty "given" list leaves GivenName empty.
      if (given && !given->empty()) hit.GivenName = given->front();
    }
  }
  auto addresses = objects(res, "address");
  if (!addresses) return base::Fail(addresses.error());
  for (size_t i = 0; i < addresses->size(); ++i) {
    std::string country = text((*addresses)[i], "country", ok);
    if (!ok) return base::Fail(ok.error());
    if (i == 0) hit.CountryISO = country;
  }
  auto ids = objects(res, "identifier");
  if (!ids) return base::Fail(ids.error());
  for (const auto& id : *ids) {
    std::string system = text(id, "system", ok), idValue = text(id, "value", ok);
    if (!ok) return base::Fail(ok.error());
    // The checks run in order, so a system ending in the unique-ID suffix is never taken as MBO
    // even if it contains "mbo", and a later identifier of the same kind overwrites an earlier
    // one.
    if (system.ends_with(kUniqueIDSuffix)) {
      hit.JedinstveniID = idValue;
    } else if (system.find("mbo") != std::string::npos || system.find("MBO") != std::string::npos) {
      hit.MBO = idValue;
    } else if (system == systemURI) {
      // The caller's key (for example "ehic") is stored, not the system URI it was mapped to.
      hit.IDSystem = std::string(key);
      hit.IDValue = idValue;
    }
  }
  // When no identifier matched the searched system, the hit echoes the searched key and value.
  if (hit.IDSystem.empty()) {
    hit.IDSystem = std::string(key);
    hit.IDValue = std::string(value);
  }
  return hit;
}

// The hits of a search reply read one entry at a time (its failures are found by then).
base::Result<ForeignPatientSearchResult> searchResult(SearchRecords<ForeignPatientSearchHit>& reply) {
  // One unreadable entry fails the whole reply.
  auto total = searchTotal(reply);
  if (!total) return base::Fail(total.error());
  // Records are moved out, so reply must not be used afterwards.
  return ForeignPatientSearchResult{.Total = *total, .Hits = std::move(reply.Records)};
}

}  // namespace

std::string mapIDSystemURL(std::string_view key) {
  // Key matching ignores case and surrounding spaces: " EHIC " becomes "ehic" and maps to the
  // europska-kartica URL. Any unknown or empty key falls back to putovnica.
  const std::string k = base::ToLower(base::TrimSpace(key));
  if (k == "oib") return std::string(kOIDSystemOIB);
  if (k == "ehic" || k == "europska-kartica") return identifierSystem("europska-kartica");
  if (k == "id" || k == "foreign-id") return identifierSystem("foreign-id");
  return identifierSystem("putovnica");
}

void ForeignPatientResult::Write(json::Writer& w) const {
  w.BeginObject().Field("patient_id", PatientID);
  // Optional fields are left out when empty, while patient_id and status are always written, even
  // when empty.
  if (!JedinstveniID.empty()) w.Field("jedinstveni_id", JedinstveniID);
  if (!MBO.empty()) w.Field("mbo", MBO);
  w.Field("status", Status);
  if (!Message.empty()) w.Field("message", Message);
  w.EndObject();
}

std::string ForeignPatientResult::JSON() const { return json::WriteJSON(*this); }

void ForeignPatientSearchHit::Write(json::Writer& w) const {
  w.BeginObject().Field("patient_id", PatientID);
  if (!MBO.empty()) w.Field("mbo", MBO);
  if (!JedinstveniID.empty()) w.Field("jedinstveni_id", JedinstveniID);
  // Names and the id pair are always written; only gender, birth date, country and the two
  // registry IDs are optional.
  w.Field("family_name", FamilyName).Field("given_name", GivenName);
  if (!Gender.empty()) w.Field("gender", Gender);
  if (!BirthDate.empty()) w.Field("birth_date", BirthDate);
  if (!CountryISO.empty()) w.Field("country_iso", CountryISO);
  w.Field("id_system", IDSystem).Field("id_value", IDValue).EndObject();
}

void ForeignPatientSearchResult::Write(json::Writer& w) const {
  w.BeginObject().Field("total", Total).Key("hits").BeginArray();
  for (const auto& h : Hits) h.Write(w);
  w.EndArray().EndObject();
}

std::string ForeignPatientSearchResult::JSON() const { return json::WriteJSON(*this); }

base::Result<ForeignPatientResult> Client::RegisterForeignPatient(const base::Context& ctx, BundleSigner* signer,
                                                                  const ForeignPatientRegistration& in) {
  // Mock returns before the signer and the required fields are checked, so it never fails.
  if (Mock) {
    return ForeignPatientResult{.PatientID = fmt::format("mock-pmir-{}", base::Timestamp::Now().Unix()), .JedinstveniID = "", .MBO = "",
                                .Status = "created", .Message = "Mock stranac registriran"};
  }
  if (!signer) return base::Fail(base::Error("signer nije postavljen — write operacije zahtijevaju karticu"));
  if (in.PractitionerID.empty() || in.PassportNumber.empty() || in.FamilyName.empty()) {
    return base::Fail(base::Error("PractitionerID, PassportNumber, FamilyName obavezni"));
  }
  // Empty optional inputs get defaults: a fixed organization code, the putovnica system, gender
  // "unknown" and country HRV.
  const std::string organization = in.OrganizationID.empty() ? "999001463" : in.OrganizationID;
  const std::string idSystem = in.IDSystem.empty() ? "putovnica" : in.IDSystem;
  const std::string gender = in.Gender.empty() ? "unknown" : in.Gender;
  const std::string country = in.CountryISO.empty() ? "HRV" : in.CountryISO;

  // The message is signed in the practitioner's name before posting; a signing failure stops the
  // call before any request is sent.
  auto signedMsg = signBundle(*signer, pmirMessage(in, organization, idSystem, gender, country), in.PractitionerID);
  if (!signedMsg) return base::Fail(signedMsg.error());
  auto resp = postSigned(ctx, Gateway() + "/patient-registry-services/api/iti93", std::move(*signedMsg));
  if (!resp) return base::Fail(resp.error());
  ForeignPatientResult out;
  // A 200 whose reply reports a failure is a refusal too, "exists" included.
  std::optional<std::string> failure;
  if (resp->StatusCode == 200) failure = writeReplyFailure(resp->Body);
  if (resp->StatusCode == 200 && !failure) {
    out.Status = "created";
    out.Message = "Stranac registriran u CEZIH PMIR";
  } else if (resp->Body.find("ERR_FOREIGNPATIENT_1002") != std::string::npos) {
    out.Status = "exists";
    out.Message = "Stranac je već registriran u CEZIH PMIR";
  } else {
    // For a 200 the reply's own failure text is reported; for any other status it is the raw body.
    return base::Fail(HTTPError(resp->StatusCode, failure ? *failure : resp->Body));
  }
  // What CEZIH calls the patient now; a failed search leaves these empty and fails nothing.
  if (auto found = SearchForeignPatient(ctx, idSystem, in.PassportNumber); found && !found->Hits.empty()) {
    const auto& hit = found->Hits.front();
    out.PatientID = hit.PatientID;
    out.MBO = hit.MBO;
    out.JedinstveniID = hit.JedinstveniID;
  }
  return out;
}

base::Result<ForeignPatientSearchResult> Client::SearchForeignPatient(const base::Context& ctx, const std::string& idSystem,
                                                                      const std::string& idValue) {
  // An empty idValue is refused before the Mock branch, so mocks reject it too.
  if (idValue.empty()) return base::Fail(base::Error("idValue obavezan"));
  if (Mock) {
    ForeignPatientSearchResult mock;
    mock.Total = 1;
    // The mock hit echoes the requested system and value so that callers can check the round trip.
    mock.Hits.push_back({.PatientID = fmt::format("mock-pmir-search-{}", base::Timestamp::Now().Unix()), .MBO = "", .JedinstveniID = "",
                         .FamilyName = "Mock", .GivenName = "Stranac", .Gender = "unknown", .BirthDate = "",
                         .CountryISO = "DE", .IDSystem = idSystem, .IDValue = idValue});
    return mock;
  }
  const std::string systemURI = mapIDSystemURL(idSystem);
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  // The query is system|value escaped as one unit; for key "oib" and value "123" it is
  // kOIDSystemOIB followed by "|123".
  auto req = http::NewRequest(ctx, "GET",
                              Gateway() + "/patient-registry-services/api/v1/Patient?identifier=" +
                                  base::QueryEscape(systemURI + "|" + idValue));
  if (!req) return base::Fail(req.error());
  req->Header.Set("Accept", kFHIRJSON);
  SetBearerIfAny(*req);
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  auto resp = HTTPClient()->Do(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  if (resp->StatusCode != 200) return base::Fail(HTTPError(resp->StatusCode, resp->Body));
  auto reply = readSearch<ForeignPatientSearchHit>(
      resp->Body, [&](nlohmann::json&& e) -> base::Result<std::optional<ForeignPatientSearchHit>> {
        nlohmann::json res;
        if (e.is_object()) {
          // A non-object entry leaves res null and is skipped below; a missing or badly typed
          // resource member on an object entry fails the whole reply.
          if (auto r = readObject(e, "resource", res); !r) return base::Fail(r.error());
        }
        // A null entry, or a resource of another type, is no patient found.
        if (res.is_null() || !entryResource(e, "Patient")) return std::nullopt;
        // readHit gets the raw idSystem key, which becomes IDSystem on the hit.
        auto hit = readHit(res, idSystem, idValue, systemURI);
        if (!hit) return base::Fail(hit.error());
        return std::move(*hit);
      });
  // The body is dropped once parsed and is not read again below; the failure path uses only the
  // status code.
  resp->Body = std::string();
  if (!reply) return base::Fail(base::Wrap(reply.error(), "parse bundle"));
  // A reported failure is checked before the reply type, so an error reply is not reported as a
  // wrong type.
  if (reply->Failure) return base::Fail(HTTPError(resp->StatusCode, *reply->Failure));
  if (auto r = requireReplyType(reply->Rest, {"Bundle"}, "Bundle"); !r) return base::Fail(base::Wrap(r.error(), "parse bundle"));
  auto result = searchResult(*reply);
  if (!result) return base::Fail(base::Wrap(result.error(), "parse bundle"));
  return result;
}

}  // namespace cezih
