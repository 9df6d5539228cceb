// The ITI-65 provide and cancel bundles.
#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "iti65/fhir.h"

namespace iti65 {

namespace {

// The clock read now (plus `later`), in UTC with the text "+00:00".
std::string clockPlus00(std::chrono::seconds later = std::chrono::seconds(0)) {
  // Each call reads the clock anew, so two calls made across a second boundary differ by `later`
  // plus one second; the tests accept 3600 or 3601 seconds between a period's start and end for
  // this reason.
  return base::timefmt::UTCDateTimePlus00(std::chrono::system_clock::now() + later);
}

// Every identifier in a bundle gets its own call, and the tests expect all of them to be distinct
// version-4 UUIDs, within one build and across builds.
std::string urnUUID() { return "urn:uuid:" + newUUID(); }

// Wraps a resource as a transaction entry that is POSTed under its type name. For example, type
// "List" gives the request {"method":"POST","url":"List"}, and `fullURL` is the name other entries
// use to point at this one.
Json transactionEntry(const std::string& fullURL, Json resource, std::string_view type) {
  return {{"fullUrl", fullURL}, {"resource", std::move(resource)}, {"request", {{"method", "POST"}, {"url", type}}}};
}

// Gives the meta object with a single profile, the CEZIH URL built from `path`.
Json profile(std::string_view path) { return {{"profile", Json::array({cezih::FHIRURL(path)})}}; }

// These three refer to the patient, practitioner and organization by business identifier (system
// and value) with a display text, not by a fullUrl, so the bundle needs no entries for those
// resources.
Json patientRef(const Options& o) { return logicalReference("Patient", cezih::kSystemMBO, o.PatientMBO, o.PatientDisplay); }
Json practitionerRef(const Options& o) {
  return logicalReference("Practitioner", cezih::kSystemHZJZ, o.PractitionerHZJZ, o.PractitionerDisplay);
}
Json organizationRef(const Options& o) { return logicalReference("Organization", cezih::kSystemHZZO, o.OrgHZZO, o.OrgDisplay); }

// The RFC 3986 system requires `value` to be a URI, such as the "urn:uuid:" and "urn:oid:" values
// the builders pass in.
Json rfc3986Identifier(std::string_view use, std::string_view value) {
  return {{"use", use}, {"system", kRFC3986}, {"value", value}};
}

}  // namespace

// Builds the submission set. Its single entry item points at `docRefURL`, the fullUrl of the
// DocumentReference entry, so the two must be the same string. `identUnique` becomes the
// "official" identifier and `identEntry` the "usual" one.
Json submissionSetEntry(const std::string& fullURL, const std::string& docRefURL, const std::string& identUnique,
                        const std::string& identEntry, const std::string& sourceID, const Options& opts,
                        const std::string& now, const buildFlags&) {
  Json list = {
      {"resourceType", "List"},
      {"meta", profile("/specifikacije/StructureDefinition/HRMinimalSubmissionSet")},
      {"extension", Json::array({{{"url", std::string(kMHDBase) + "/StructureDefinition/ihe-sourceId"},
                                  {"valueIdentifier", {{"system", kRFC3986}, {"value", sourceID}}}}})},
      {"identifier", Json::array({rfc3986Identifier("official", identUnique), rfc3986Identifier("usual", identEntry)})},
      {"status", "current"},
      {"mode", "working"},
      {"code", codeable(std::string(kMHDBase) + "/CodeSystem/MHDlistTypes", "submissionset")},
      {"subject", patientRef(opts)},
      {"date", now},
      {"source", practitionerRef(opts)},
      {"entry", Json::array({{{"item", reference(docRefURL)}}})},
  };
  return transactionEntry(fullURL, std::move(list), "List");
}

// Builds the DocumentReference. Its attachment URL is `binaryURL`, which must equal the Binary
// entry's fullUrl in the provide bundle. `masterID` is used exactly as given, with any prefix
// already included.
Json documentReferenceEntry(const std::string& fullURL, const std::string& binaryURL, const std::string& masterID,
                            const std::string& ident, const Options& opts, const std::string& now,
                            const std::string& periodEnd, const buildFlags& flags) {
  Json context = {
      {"encounter", Json::array({logicalReference("Encounter", cezih::kSystemVisit, opts.EncounterID)})},
      {"practiceSetting", codeable(cezih::FHIRURL("/specifikacije/CodeSystem/djelatnosti-zz"), opts.PracticeSettingCode,
                                   opts.PracticeSettingCode)},
      {"related", Json::array({logicalReference("Condition", cezih::kSystemCase, opts.ConditionGlobalID)})},
  };
  // The period runs from `now` to `periodEnd`. It is omitted when the loaded flags ask for that;
  // the tests show SKIP_DOC_PERIOD="1" doing so, while "true", "yes" and " 1" leave the period in.
  if (!flags.skipDocPeriod) context["period"] = {{"start", now}, {"end", periodEnd}};
  Json doc = {
      {"resourceType", "DocumentReference"},
      {"meta", profile("/specifikacije/StructureDefinition/HR.MinimalDocumentReference")},
      {"masterIdentifier", rfc3986Identifier("usual", masterID)},
      {"identifier", Json::array({rfc3986Identifier("official", ident)})},
      {"status", "current"},
      {"type", codeable(systemDocumentType(), opts.DocumentTypeCode, opts.DocumentTypeDisplay)},
      {"subject", patientRef(opts)},
      {"date", now},
      {"author", Json::array({practitionerRef(opts), organizationRef(opts)})},
      {"authenticator", practitionerRef(opts)},
      {"custodian", organizationRef(opts)},
      {"description", opts.DocumentTypeDisplay},
      {"content", Json::array({{{"attachment",
                                 {{"contentType", "application/fhir+json"}, {"language", "hr"}, {"url", binaryURL}}}}})},
      {"context", std::move(context)},
  };
  // relatesTo is written only for a non-empty identifier. The identifier goes into the target
  // exactly as given, with no prefix and no checking.
  if (!opts.RelatesToIdentifier.empty()) {
    doc["relatesTo"] = Json::array(
        {{{"code", "replaces"},
          {"target", logicalReference("DocumentReference", kRFC3986, opts.RelatesToIdentifier)}}});
  }
  return transactionEntry(fullURL, std::move(doc), "DocumentReference");
}

// In BuildBundle, `dataB64` is the marker and not real data; the base64 text is put in its place
// after marshalling.
Json binaryEntry(const std::string& fullURL, const std::string& dataB64, const buildFlags&) {
  Json binary = {{"resourceType", "Binary"}, {"contentType", "application/fhir+json"}, {"data", dataB64}};
  return transactionEntry(fullURL, std::move(binary), "Binary");
}

// Hands over the whole inner document as a single piece. Its size is passed only so the output
// buffer can be reserved up front.
base::Result<std::string> BuildBundle(const Options& opts, const base::Context& ctx) {
  return BuildBundleAround(
      opts, opts.InnerDocument.size(),
      [&](const PieceFunc& write) -> base::Result<> {
        write(opts.InnerDocument);
        return {};
      },
      ctx);
}

// `writeDocument` may call `write` any number of times, and the pieces are encoded in call order.
// `documentSize` is used only to size the reservation. If `writeDocument` fails, its error is
// returned and the partly built text is dropped.
base::Result<std::string> BuildBundleAround(const Options& opts, size_t documentSize,
                                            const std::function<base::Result<>(const PieceFunc& write)>& writeDocument,
                                            const base::Context& ctx) {
  const buildFlags flags = loadFlags();
  const std::string now = clockPlus00();
  const std::string periodEnd = clockPlus00(std::chrono::hours(1));
  const std::string listFullURL = urnUUID(), docRefFullURL = urnUUID(), binaryFullURL = urnUUID();
  const std::string listIdentUnique = urnUUID(), listIdentEntry = urnUUID(), listSourceID = urnUUID();
  // This is the only step before the tree is built that can fail, so a failure returns before any
  // JSON is made.
  auto docMaster = masterIdentifierValue(ctx, flags.oidVariant, opts.MasterIdentifierOID);
  if (!docMaster) return base::Fail(docMaster.error());
  const std::string docIdent = urnUUID();
  // A document of megabytes is not copied into the tree and scanned by the writer: base64
  // needs no escaping, so it is encoded afterwards straight into the text, in place of a marker.
  const std::string marker = "iti65-binary-data";

  Json bundle = {
      {"resourceType", "Bundle"},
      {"meta", profile("/specifikacije/StructureDefinition/HRMinimalProvideDocumentBundle")},
      {"type", "transaction"},
      {"entry", Json::array({submissionSetEntry(listFullURL, docRefFullURL, listIdentUnique, listIdentEntry,
                                                listSourceID, opts, now, flags),
                             documentReferenceEntry(docRefFullURL, binaryFullURL, *docMaster, docIdent, opts, now,
                                                    periodEnd, flags),
                             binaryEntry(binaryFullURL, marker, flags)})},
  };
  // The tests show this output to be compact with keys sorted, so "entry" comes first and "type"
  // last.
  const std::string text = base::json::Marshal(bundle);
  // The Binary is the last entry and everything written after its data is fixed text, so
  // the last occurrence of the marker is the data, whatever the options hold.
  const std::string quoted = "\"" + marker + "\"";
  // The +1 points just past the opening quote. The prefix therefore ends with `"` and the suffix,
  // taken from `at + marker.size()`, starts at the closing quote. With the 17-character marker,
  // `..."data":"iti65-binary-data","resourceType"...` splits into `..."data":"` and
  // `","resourceType"...`.
  const size_t at = text.rfind(quoted) + 1;
  std::string out;
  // With room for the signature it is given next, which the card writes into this text.
  constexpr size_t kSignatureRoom = 64 * 1024;
  // Base64 needs 4 characters for every started group of 3 bytes. For example, a 44-byte document
  // gives (44+2)/3*4 = 60 characters, added to the marshalled text and the signature room.
  out.reserve(text.size() + (documentSize + 2) / 3 * 4 + kSignatureRoom);
  out.append(text, 0, at);
  // The appender writes the encoded characters straight into `out`, right after the prefix.
  base::Base64Appender data(out, base::Base64Appender::Alphabet::Std);
  if (auto r = writeDocument([&](std::string_view piece) { data.Write(piece); }); !r) return base::Fail(r.error());
  // Must come before the suffix is appended, so that the last partial group and its padding land
  // inside the quotes.
  data.Finish();
  out.append(text, at + marker.size());
  return out;
}

// Builds the cancel bundle: a submission set and a DocumentReference marked entered-in-error, with
// no Binary entry and no bundle-level meta profile.
base::Result<std::string> BuildCancelBundle(const CancelOptions& c) {
  const buildFlags flags = loadFlags();
  const std::string now = clockPlus00();
  const std::string listFullURL = urnUUID(), docRefFullURL = urnUUID();
  const std::string listIdentUnique = urnUUID(), listIdentEntry = urnUUID(), listSourceID = urnUUID();
  // An empty OID is rejected, because the cancel has to name the original document's master
  // identifier.
  if (c.MasterIdentifierOID.empty()) {
    return base::Fail(
        base::Error("BuildCancelBundle: MasterIdentifierOID je obavezan (mora biti isti kao originalni dokument)"));
  }
  // The "urn:oid:" prefix is always added. A value that already has it comes out doubled, as the
  // tests show with "urn:oid:urn:oid:1.2".
  const std::string docMaster = "urn:oid:" + c.MasterIdentifierOID;
  const std::string docIdent = urnUUID();

  // The tests expect no relatesTo in the cancel, so the options built from CancelOptions leave
  // RelatesToIdentifier empty.
  const Options opts = CommonFields<Options>(c);

  Json list = submissionSetEntry(listFullURL, docRefFullURL, listIdentUnique, listIdentEntry, listSourceID, opts, now,
                                 flags);
  const std::string periodEnd = clockPlus00(std::chrono::hours(1));
  // The attachment names a Binary that the cancel does not carry.
  const std::string dummyBinaryURL = urnUUID();
  Json doc = documentReferenceEntry(docRefFullURL, dummyBinaryURL, docMaster, docIdent, opts, now, periodEnd, flags);
  // The status is overwritten after the shared builder sets "current"; the path goes through the
  // entry's "resource" member.
  doc["resource"]["status"] = "entered-in-error";

  Json bundle = {{"resourceType", "Bundle"}, {"type", "transaction"}, {"entry", Json::array({list, doc})}};
  return base::json::Marshal(bundle);
}

}  // namespace iti65
