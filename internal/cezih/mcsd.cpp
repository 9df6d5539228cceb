/*
 * Builds FHIR Organization, Practitioner and PractitionerRole resources from registration inputs
 * and posts each one to the gateway's mCSD endpoints. Each Register call checks Mock first and, if
 * it is set, returns a synthetic created record without sending any request. Otherwise the call
 * obtains the service token and then hands the built resource to post. post serialises the
 * resource with its own JSON() and sends it through the client's FHIR post. The build helpers copy
 * every input field even when it is empty, so each element is present in the posted resource.
 */
#include "cezih/mcsd.h"

#include "cezih/client.h"
#include "cezih/systems.h"

namespace cezih {

namespace json = base::json;
using base::json::Value;

namespace {

// Identifier and coding systems used only here; the OIB and specialty systems come from the shared
// systems header.
constexpr const char* kHZZOSystem = "urn:oid:2.16.840.1.113883.4.155.5";
constexpr const char* kOrgTypeSystem = "urn:oid:2.16.840.1.113883.4.155.10";
constexpr const char* kMBOSystem = "urn:oid:2.16.840.1.113883.4.155.20";

// The value is copied even when empty, so an empty input still yields an identifier element with
// an empty value.
Value identifier(std::string_view system, const std::string& value) { return {{"system", system}, {"value", value}}; }

// Always exactly two entries, phone first and email second, whatever their values are.
std::vector<Value> telecom(const std::string& phone, const std::string& email) {
  return {{{"system", "phone"}, {"value", phone}}, {{"system", "email"}, {"value", email}}};
}

// A CodeableConcept of one coding whose display repeats its code.
Value codedAs(std::string_view system, const std::string& code) {
  // With code "dz" this gives {"coding":[{"code":"dz","display":"dz","system":...}]}; the
  // single-element array keeps the sorted key order of the nested object.
  return {{"coding", Value::array({{{"code", code}, {"display", code}, {"system", system}}})}};
}

// Identifiers go in the order OIB then Code; the single address line is wrapped in a one-element
// array, and the country is fixed to HR.
Organization buildOrganization(const OrgRegistration& in) {
  Organization o;
  o.Name = in.Name;
  o.Identifier = {identifier(kOIDSystemOIB, in.OIB), identifier(kHZZOSystem, in.Code)};
  o.Telecom = telecom(in.Phone, in.Email);
  o.Address = {{{"city", in.City}, {"country", "HR"}, {"line", Value::array({in.Address})}, {"postalCode", in.PostalCode}}};
  o.Type = {codedAs(kOrgTypeSystem, in.Type)};
  return o;
}

// Identifiers put MBO before OIB, the reverse of the organization's order. The given name stays
// one array element, so "Ana Marija" is not split.
Practitioner buildPractitioner(const PractitionerRegistration& in) {
  Practitioner p;
  p.Name = {{{"family", in.FamilyName}, {"given", Value::array({in.GivenName})}, {"use", "official"}}};
  p.Identifier = {identifier(kMBOSystem, in.MBO), identifier(kOIDSystemOIB, in.OIB)};
  p.Telecom = telecom(in.Phone, in.Email);
  // The specialty is sent as free text inside a qualification code, not as a coding.
  p.Qualification = {{{"code", {{"text", in.Specialty}}}}};
  return p;
}

// References are relative: practitionerID "p-1" gives "Practitioner/p-1". The IDs are not checked,
// so an empty ID yields "Practitioner/".
PractitionerRole buildRole(const std::string& practitionerID, const std::string& organizationID,
                           const std::string& specialtyCode) {
  PractitionerRole r;
  r.Practitioner = {{"reference", "Practitioner/" + practitionerID}};
  r.Organization = {{"reference", "Organization/" + organizationID}};
  r.Specialty = {codedAs(kOIDSystemSpecialty, specialtyCode)};
  return r;
}

// Result with status "created" and no Error. An empty message is left out of the result's JSON, as
// the role mock's output shows.
PostResult mockCreated(std::string id, std::string resourceType, std::string message) {
  return {.Result = RegistrationResult{.ResourceID = std::move(id), .ResourceType = std::move(resourceType),
                                       .Status = "created", .Message = std::move(message)},
          .Error = std::nullopt};
}

// Posts the resource written by its own typed-record writer.
template <typename T>
PostResult post(const Client& c, const base::Context& ctx, std::string_view path, const T& resource,
                std::string_view resourceType) {
  // The body is held in a local so that the string_view passed to postFHIR stays valid for the
  // whole call.
  const std::string body = resource.JSON();
  return c.postFHIR(ctx, c.Gateway() + std::string(path), std::string_view(body), resourceType);
}

}  // namespace

// Members are written in a fixed order, and id only when set. The false flag keeps identifier even
// when empty, while the lists after it are dropped when empty.
void Organization::Write(json::Writer& w) const {
  w.BeginObject().Key("resourceType").String(ResourceType);
  if (!ID.empty()) w.Key("id").String(ID);
  w.Key("active").Bool(Active).Key("name").String(Name);
  writeList(w, "identifier", Identifier, false);
  writeList(w, "telecom", Telecom);
  writeList(w, "address", Address);
  writeList(w, "type", Type);
  w.EndObject();
}

std::string Organization::JSON() const { return json::WriteJSON(*this); }

// Name and identifier are always written; telecom and qualification are omitted when empty.
void Practitioner::Write(json::Writer& w) const {
  w.BeginObject().Key("resourceType").String(ResourceType);
  if (!ID.empty()) w.Key("id").String(ID);
  w.Key("active").Bool(Active);
  writeList(w, "name", Name, false);
  writeList(w, "identifier", Identifier, false);
  writeList(w, "telecom", Telecom);
  writeList(w, "qualification", Qualification);
  w.EndObject();
}

std::string Practitioner::JSON() const { return json::WriteJSON(*this); }

void PractitionerRole::Write(json::Writer& w) const {
  w.BeginObject().Key("resourceType").String(ResourceType);
  if (!ID.empty()) w.Key("id").String(ID);
  // The practitioner and organization references are written as given, with no emptiness check.
  w.Key("active").Bool(Active).Key("practitioner").Value(Practitioner).Key("organization").Value(Organization);
  writeList(w, "code", Code);
  writeList(w, "specialty", Specialty);
  w.EndObject();
}

std::string PractitionerRole::JSON() const { return json::WriteJSON(*this); }

PostResult Client::RegisterOrganization(const base::Context& ctx, const OrgRegistration& org) {
  // Mock returns before any token request, so nothing reaches the network. The ID comes from the
  // OIB: OIB "111" gives "mock-org-111".
  if (Mock) {
    return mockCreated("mock-org-" + org.OIB, "Organization",
                       "Mock organizacija registrirana (real CEZIH bi vratio pravi UUID)");
  }
  // A token failure returns only the wrapped error with no Result, and no resource is posted.
  if (auto t = ensureToken(ctx); !t) return {.Result = std::nullopt, .Error = base::Wrap(t.error(), "token")};
  return post(*this, ctx, "/mcsd/api/Organization", buildOrganization(org), "Organization");
}

PostResult Client::RegisterPractitioner(const base::Context& ctx, const PractitionerRegistration& p) {
  // The mock practitioner ID is built from the MBO: "222" gives "mock-prac-222".
  if (Mock) return mockCreated("mock-prac-" + p.MBO, "Practitioner", "Mock liječnik registriran");
  if (auto t = ensureToken(ctx); !t) return {.Result = std::nullopt, .Error = base::Wrap(t.error(), "token")};
  return post(*this, ctx, "/mcsd/api/Practitioner", buildPractitioner(p), "Practitioner");
}

PostResult Client::RegisterPractitionerRole(const base::Context& ctx, const std::string& practitionerID,
                                            const std::string& organizationID, const std::string& specialtyCode) {
  // The mock role ID comes from the practitioner ID, and its message is empty.
  if (Mock) return mockCreated("mock-role-" + practitionerID, "PractitionerRole", "");
  if (auto t = ensureToken(ctx); !t) return {.Result = std::nullopt, .Error = base::Wrap(t.error(), "token")};
  return post(*this, ctx, "/mcsd/api/PractitionerRole", buildRole(practitionerID, organizationID, specialtyCode),
              "PractitionerRole");
}

}  // namespace cezih
