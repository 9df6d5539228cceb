// The FHIR document: a Composition and the eight resources it points to. Apart from the
// identifiers, the document type and the title, the content is the same in every build.
#include <chrono>

#include "base/json.h"
#include "base/timefmt.h"
#include "iti65/fhir.h"

namespace iti65 {

namespace {

// The four fullUrls that the Composition's sections point to.
struct compositionSectionRefs {
  // Filled from hcsFullURL, so it names the HealthcareService entry, the only entry of the
  // "Djelatnost" section.
  std::string djelatnost;
  // This field and the next two become the three entries of the "Medicinska informacija" section,
  // in field order.
  std::string anamneza;
  std::string slucaj;
  std::string ishod;
};

std::string hl7(std::string_view codeSystem) { return std::string(kHL7CodeSystems) + std::string(codeSystem); }
// Built through cezih::FHIRURL on each call; the observation codes "15" and "24" are drawn from
// this system.
std::string observations() { return cezih::FHIRURL("/specifikacije/CodeSystem/observations"); }
// The system of the section codes "12" and "18" that composition writes.
std::string documentSections() { return cezih::FHIRURL("/specifikacije/CodeSystem/document-section"); }

// The coding's display is the title itself, so the section's title and its code's display cannot
// disagree.
Json section(std::string_view title, std::string_view code, Json entries) {
  return {{"title", title}, {"code", codeable(documentSections(), code, title)}, {"entry", std::move(entries)}};
}

// Every reference here is a bundle fullUrl, so it resolves to an entry of the same bundle. The
// practitioner appears both as first author and as professional attester, and the organization as
// second author and official attester.
Json composition(const std::string& patientURL, const std::string& encURL, const std::string& pracURL,
                 const std::string& orgURL, const DocumentOptions& o, const std::string& now,
                 const compositionSectionRefs& refs) {
  return {
      {"resourceType", "Composition"},
      {"status", "final"},
      {"type", codeable(systemDocumentType(), o.DocumentTypeCode, o.DocumentTypeDisplay)},
      {"subject", reference(patientURL)},
      {"encounter", reference(encURL)},
      {"date", now},
      {"author", Json::array({reference(pracURL), reference(orgURL)})},
      {"title", o.DocumentTitle},
      {"attester", Json::array({{{"mode", "professional"}, {"party", reference(pracURL)}},
                                {{"mode", "official"}, {"party", reference(orgURL)}}})},
      {"section", Json::array({section("Djelatnost", "12", Json::array({reference(refs.djelatnost)})),
                               section("Medicinska informacija", "18",
                                       Json::array({reference(refs.anamneza), reference(refs.slucaj),
                                                    reference(refs.ishod)}))})},
  };
}

// Unlike the Composition, this points to the patient, practitioner, case and organization by
// system and identifier value from the options, not by fullUrl. The caller passes the period's
// start and end.
Json encounter(const DocumentOptions& o, const std::string& start, const std::string& end) {
  return {
      {"resourceType", "Encounter"},
      {"identifier", identifierList(cezih::kSystemVisit, o.EncounterID)},
      {"status", "finished"},
      {"class", {{"system", cezih::FHIRURL("/specifikacije/CodeSystem/nacin-prijema")}, {"code", "9"}, {"display", "Interna uputnica"}}},
      {"type", Json::array({codeable(cezih::FHIRURL("/specifikacije/CodeSystem/vrsta-posjete"), "1")})},
      {"priority", codeable(hl7("v3-ActPriority"), "R")},
      {"subject", logicalReference("Patient", cezih::kSystemMBO, o.PatientMBO)},
      {"participant", Json::array({{{"individual", logicalReference("Practitioner", cezih::kSystemHZJZ, o.PractitionerHZJZ)}}})},
      {"period", {{"start", start}, {"end", end}}},
      {"diagnosis", Json::array({{{"condition", logicalReference("Condition", cezih::kSystemCase, o.ConditionGlobalID)}}})},
      {"serviceProvider", logicalReference("Organization", cezih::kSystemHZZO, o.OrgHZZO)},
  };
}

// Practitioner, Organization and Patient carry nothing but one identifier, under the same systems
// that encounter uses for its logical references.
Json practitioner(const std::string& hzjz) {
  return {{"resourceType", "Practitioner"}, {"identifier", identifierList(cezih::kSystemHZJZ, hzjz)}};
}
Json organization(const std::string& hzzo) {
  return {{"resourceType", "Organization"}, {"identifier", identifierList(cezih::kSystemHZZO, hzzo)}};
}
Json patient(const std::string& mbo) {
  return {{"resourceType", "Patient"}, {"identifier", identifierList(cezih::kSystemMBO, mbo)}};
}

// Identifier and name are fixed; only providedBy varies, and it is the organization entry's
// fullUrl.
Json healthcareService(const std::string& orgRef) {
  return {
      {"resourceType", "HealthcareService"},
      {"identifier", identifierList(cezih::FHIRURL("/specifikacije/identifikatori/ID-djelatnosti"), "1060000")},
      {"providedBy", reference(orgRef)},
      {"name", "Hitna medicina"},
  };
}

// The two observations differ in their code and in their value.
Json observation(std::string_view code, std::string_view display, const std::string& patRef, std::string_view valueKey,
                 Json value) {
  // valueKey becomes the key itself, so each caller names the FHIR value element that matches its
  // value, for example "valueString" for text.
  return {
      {"resourceType", "Observation"},
      {"status", "final"},
      {"code", codeable(observations(), code, display)},
      {"subject", reference(patRef)},
      {valueKey, std::move(value)},
  };
}

Json anamnezaObservation(const std::string& patRef) {
  return observation("15", "Anamneza", patRef, "valueString", "Tekstualna anamneza");
}

Json ishodPregledaObservation(const std::string& patRef) {
  return observation("24", "Ishod pregleda", patRef, "valueCodeableConcept",
                     codeable(cezih::FHIRURL("/specifikacije/CodeSystem/sifrarnik-zavrsetaka-pregleda"), "1",
                              "Pregled završen uspješno"));
}

// Its identifier uses the same system and ConditionGlobalID as the Encounter's diagnosis, so both
// name the same case. Recorder and asserter are both the practitioner entry.
Json dokumentiraniSlucaj(const DocumentOptions& o, const std::string& patRef, const std::string& encRef,
                         const std::string& pracRef) {
  return {
      {"resourceType", "Condition"},
      {"identifier", identifierList(cezih::kSystemCase, o.ConditionGlobalID)},
      {"clinicalStatus", codeable(hl7("condition-clinical"), "active")},
      {"verificationStatus", codeable(hl7("condition-ver-status"), "confirmed")},
      {"category", Json::array({codeable(hl7("condition-category"), "problem-list-item")})},
      {"code", codeable(cezih::FHIRURL("/specifikacije/CodeSystem/icd10-hr"), "Z00")},
      {"subject", reference(patRef)},
      {"encounter", reference(encRef)},
      {"recorder", reference(pracRef)},
      {"asserter", reference(pracRef)},
  };
}

}  // namespace

// Builds the nine-entry document Bundle and returns its JSON text. It fails only when
// innerIdentifierValue does, and that call can wait on the OID cache locks until ctx ends.
base::Result<std::string> BuildDocumentBundle(const DocumentOptions& o, const base::Context& ctx) {
  using std::chrono::system_clock;
  // This value serves as the Bundle timestamp, the Composition date and the Encounter start.
  const std::string now = base::timefmt::UTCDateTimeZ(system_clock::now());
  // A second clock read, so the period lasts at least one hour.
  const std::string periodEnd = base::timefmt::UTCDateTimeZ(system_clock::now() + std::chrono::hours(1));
  // A bare UUID, unlike the entries' fullUrls, which carry the "urn:uuid:" prefix.
  const std::string bundleID = newUUID();
  // Each call draws a fresh UUID, so all nine entries get distinct fullUrls.
  auto urn = [] { return "urn:uuid:" + newUUID(); };
  // Drawn in entry order.
  const std::string compFullURL = urn(), encFullURL = urn(), pracFullURL = urn(), orgFullURL = urn(),
                    patFullURL = urn(), hcsFullURL = urn(), anamnezaFullURL = urn(), condFullURL = urn(),
                    ishodFullURL = urn();
  // With a non-empty IdentifierOID this is "urn:oid:" plus it; otherwise a new local suffix is
  // drawn and recorded in the cache file.
  auto identifier = innerIdentifierValue(ctx, o.IdentifierOID);
  if (!identifier) return base::Fail(identifier.error());

  // Aggregate order follows the struct: djelatnost, anamneza, slucaj, ishod.
  const compositionSectionRefs refs{hcsFullURL, anamnezaFullURL, condFullURL, ishodFullURL};
  auto entry = [](const std::string& url, Json resource) { return Json{{"fullUrl", url}, {"resource", std::move(resource)}}; };
  // The Composition comes first, as a FHIR document bundle requires; the other entries follow in
  // the order their fullUrls were drawn.
  Json bundle = {
      {"resourceType", "Bundle"},
      {"id", bundleID},
      {"identifier", {{"system", kRFC3986}, {"value", *identifier}}},
      {"type", "document"},
      {"timestamp", now},
      {"entry", Json::array({
                    entry(compFullURL, composition(patFullURL, encFullURL, pracFullURL, orgFullURL, o, now, refs)),
                    entry(encFullURL, encounter(o, now, periodEnd)),
                    entry(pracFullURL, practitioner(o.PractitionerHZJZ)),
                    entry(orgFullURL, organization(o.OrgHZZO)),
                    entry(patFullURL, patient(o.PatientMBO)),
                    entry(hcsFullURL, healthcareService(orgFullURL)),
                    entry(anamnezaFullURL, anamnezaObservation(patFullURL)),
                    entry(condFullURL, dokumentiraniSlucaj(o, patFullURL, encFullURL, pracFullURL)),
                    entry(ishodFullURL, ishodPregledaObservation(patFullURL)),
                })},
  };
  return base::json::Marshal(bundle);
}

}  // namespace iti65
