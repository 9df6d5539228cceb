/*
 * Registers a clinical finding with the CEZIH document service. A finding type is mapped to a
 * LOINC code through a fixed table, and nalazBundle builds the PDF and its fields into a two-entry
 * FHIR transaction Bundle. Client::RegisterNalaz posts that Bundle and turns the reply into a
 * NalazResult. In mock mode no Bundle is built and no request is made. NalazResult writes itself
 * as JSON and reads itself back through fromJSON under the same keys.
 */
#include "cezih/nalaz.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "cezih/client.h"

namespace cezih {

namespace json = base::json;
using J = nlohmann::json;

namespace {

// One row of the finding-type table: a lookup key plus the LOINC code and display it maps to.
// Several keys share one code and display.
struct Loinc {
  std::string_view key, code, display;
};

// Searched front to back with an exact comparison against an already lower-cased key. Every key is
// therefore written in lower case, with English and Croatian aliases repeating the same row
// values.
constexpr std::array<Loinc, 18> kLoinc = {{
    {"uzv", "11506-3", "Ginekološki nalaz UZV"},
    {"ultrasound", "11506-3", "Ginekološki nalaz UZV"},
    {"uzv_ginekoloski", "11506-3", "Ginekološki nalaz UZV"},
    {"uzv_trudnoca", "11525-3", "UZV pregled u trudnoći"},
    {"uzv_pregnancy", "11525-3", "UZV pregled u trudnoći"},
    {"papa", "47527-7", "Cervikalni razmaz (PAPA)"},
    {"cervix", "47527-7", "Cervikalni razmaz (PAPA)"},
    {"papa_test", "47527-7", "Cervikalni razmaz (PAPA)"},
    {"kolposkopija", "33747-0", "Kolposkopija"},
    {"colposcopy", "33747-0", "Kolposkopija"},
    {"kks", "58410-2", "Kompletna krvna slika"},
    {"lab", "58410-2", "Kompletna krvna slika"},
    {"krvna_slika", "58410-2", "Kompletna krvna slika"},
    {"otpusno_pismo", "18842-5", "Otpusna pisma"},
    {"discharge", "18842-5", "Otpusna pisma"},
    {"specijalisticki", "11488-4", "Specijalistički pregled"},
    {"consultation", "11488-4", "Specijalistički pregled"},
    {"ctg", "11522-0", "Kardiotokografija (CTG)"},
}};

// The two entries point at each other through these fixed names.
constexpr const char* kBinaryURL = "urn:uuid:nalaz-binary";
constexpr const char* kDocRefURL = "urn:uuid:nalaz-docref";

}  // namespace

void NalazResult::Write(json::Writer& w) const {
  // Keys come out in a fixed order: document_id, the optional binary_id, status, then the optional
  // message.
  w.BeginObject().Key("document_id").String(DocumentID);
  if (!BinaryID.empty()) w.Key("binary_id").String(BinaryID);
  w.Key("status").String(Status);
  if (!Message.empty()) w.Key("message").String(Message);
  w.EndObject();
}

std::string NalazResult::JSON() const { return json::WriteJSON(*this); }

// A null value gets past RequireObject and leaves `out` untouched. All four reads run before any
// result is checked, so `out` may be partly filled when the first failure in key order is
// returned.
base::Result<> fromJSON(const J& v, NalazResult& out) {
  if (auto r = json::RequireObject(v, "cezih.NalazResult"); !r) return r;
  if (v.is_null()) return {};
  for (auto r : {json::ReadString(v, "document_id", out.DocumentID), json::ReadString(v, "binary_id", out.BinaryID),
                 json::ReadString(v, "status", out.Status), json::ReadString(v, "message", out.Message)}) {
    if (!r) return r;
  }
  return {};
}

std::pair<std::string, std::string> loincForNalazType(std::string_view nalazType) {
  // Only case is folded. "Uzv_Trudnoca" becomes "uzv_trudnoca" and finds 11525-3, while " uzv" or
  // a spelling with "č" matches no row and falls through to the general finding.
  const std::string key = base::ToLower(nalazType);
  for (const auto& l : kLoinc) {
    if (l.key == key) return {std::string(l.code), std::string(l.display)};
  }
  return {"11506-3", "Medicinski nalaz"};
}

J nalazBundle(const NalazRegistration& n, const base::Timestamp& date) {
  auto [code, display] = loincForNalazType(n.NalazType);
  // The patient reference is sent twice, as subject and as the context's source patient. An empty
  // PatientID still yields the bare "Patient/".
  J context = {{"sourcePatientInfo", {{"reference", "Patient/" + n.PatientID}}},
               {"facilityType", {{"text", "Privatna ginekološka ordinacija"}}}};
  // With no EncounterID the encounter member is left out entirely rather than sent as an empty
  // list.
  if (!n.EncounterID.empty()) context["encounter"] = J::array({{{"reference", "Encounter/" + n.EncounterID}}});
  // The attachment holds no data of its own. Its url is the Binary entry's fullUrl, which a FHIR
  // transaction resolves to the Binary created in the same request. Its size is the raw PDF byte
  // count, taken before Base64.
  J docRef = {
      {"resourceType", "DocumentReference"},
      {"status", "current"},
      {"docStatus", n.StatusCode.empty() ? "final" : n.StatusCode},
      {"type", {{"coding", J::array({{{"system", "http://loinc.org"}, {"code", code}, {"display", display}}})}}},
      {"category", J::array({{{"coding", J::array({{{"system", "http://hl7.org/fhir/document-classification"},
                                                     {"code", "clinical-note"},
                                                     {"display", "Clinical Note"}}})}}})},
      {"subject", {{"reference", "Patient/" + n.PatientID}}},
      {"date", date.DateTime()},
      {"author", J::array({{{"reference", "Practitioner/" + n.PractitionerID}}})},
      {"description", n.Description},
      {"content", J::array({{{"attachment",
                              {{"contentType", "application/pdf"},
                               {"url", kBinaryURL},
                               {"title", n.Title},
                               {"size", static_cast<std::int64_t>(n.PDFContent.size())}}}}})},
      {"context", std::move(context)},
  };
  // The Binary entry comes first and the DocumentReference second, both created by POST. The PDF
  // bytes travel once, Base64-encoded in the Binary's data.
  return J{
      {"resourceType", "Bundle"},
      {"type", "transaction"},
      {"entry", J::array({
                    {{"fullUrl", kBinaryURL},
                     {"resource",
                      {{"resourceType", "Binary"}, {"contentType", "application/pdf"}, {"data", base::Base64Std(n.PDFContent)}}},
                     {"request", {{"method", "POST"}, {"url", "Binary"}}}},
                    {{"fullUrl", kDocRefURL},
                     {"request", {{"method", "POST"}, {"url", "DocumentReference"}}},
                     {"resource", std::move(docRef)}},
                })},
  };
}

base::Result<NalazResult> Client::RegisterNalaz(const base::Context& ctx, const NalazRegistration& n) {
  // Mock mode answers at once without sending anything. Both IDs carry the same Unix-seconds
  // value, and the message reports the PDF size and the finding type as given, not lower-cased.
  if (Mock) {
    const auto now = base::Timestamp::Now().Unix();
    return NalazResult{.DocumentID = fmt::format("mock-doc-{}", now),
                       .BinaryID = fmt::format("mock-bin-{}", now),
                       .Status = "created",
                       .Message = fmt::format("Mock nalaz registriran ({} bytes PDF, type={})", n.PDFContent.size(),
                                              n.NalazType)};
  }
  // The defaulted date goes through checkYears before the Bundle is built, so a rejected date
  // fails with no request sent.
  const base::Timestamp date = n.Date.value_or(base::Timestamp::Now());
  if (auto r = checkYears(date, "date"); !r) return base::Fail(r.error());
  auto created = createFHIR(ctx, Gateway() + "/doc-mhd-svc/api/v1/iti-65-service",
                            json::Marshal(nalazBundle(n, date)), "DocumentBundle");
  if (!created) return base::Fail(created.error());
  // Only the created resource's ID, status and message are taken from the reply.
  return NalazResult{.DocumentID = created->ResourceID,
                     .BinaryID = "",
                     .Status = created->Status,
                     .Message = created->Message};
}

}  // namespace cezih
