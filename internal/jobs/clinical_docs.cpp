// The clinical-document jobs: send a new document, replace the current version of one,
// and cancel one. Send and replace take two OIDs from CEZIH's registry, sign the document
// and the ITI-65 bundle around it with the job's own signer, and post; cancel names the
// parent's master identifier in a signed cancel bundle.
#include "jobs/clinical_docs.h"

#include "base/text.h"
#include "cezih/client.h"
#include "iti65/iti65.h"
#include "jobs/handler.h"
#include "jobs/params.h"
#include "logger/logger.h"

namespace jobs {

using base::json::Value;

namespace {

// This prefix turns a bare OID into a URN. It is also stripped from the parent's master identifier
// before a cancel.
constexpr std::string_view kOIDPrefix = "urn:oid:";

// The first key's text, else the second's.
std::string textOr(const Value& params, std::string_view first, std::string_view second) {
  // An empty first value counts as missing: an empty patient_mbo falls back to patient_id.
  std::string v = TextParam(params, first);
  return v.empty() ? TextParam(params, second) : v;
}

Result fail(std::string text) { return base::Fail(base::Error(std::move(text))); }

// What every document job needs after its first checks: the chosen signer and the parsed common
// parameters.
struct docJob {
  std::shared_ptr<cezih::BundleSigner> signer;
  docSendCommonParams p;
};

// The first checks of every document job, in their order: the CEZIH client, the signer
// choice, the common parameters.
base::Result<docJob> startDocJob(const Handler& h, const base::Context& ctx, const Value& params) {
  if (!h.Cezih) return base::Fail(ErrNoClient());
  auto signer = h.selectSigner(ctx, params);
  if (!signer) return base::Fail(signer.error());
  auto p = extractCommonParams(params);
  if (!p) return base::Fail(p.error());
  // Both are moved into the job record; nothing is built, signed or sent yet.
  return docJob{std::move(*signer), std::move(*p)};
}

// A posted document's result becomes the job answer as JSON. A failed post passes through
// unchanged.
Result clinicalResult(const base::Result<cezih::ClinicalDocResult>& r) {
  if (!r) return base::Fail(r.error());
  return JobResult(r->JSON());
}

}  // namespace

// Each of the three identifiers accepts its own key or the *_id key, and all three are required.
// The other texts stay empty when absent, apart from the practice setting, which defaults to
// 1060000.
base::Result<docSendCommonParams> extractCommonParams(const Value& params) {
  docSendCommonParams p;
  p.PatientMBO = textOr(params, "patient_mbo", "patient_id");
  p.PractitionerHZJZ = textOr(params, "practitioner_hzjz", "practitioner_id");
  p.OrgHZZO = textOr(params, "organization_hzzo", "organization_id");
  if (p.PatientMBO.empty() || p.PractitionerHZJZ.empty() || p.OrgHZZO.empty()) {
    return base::Fail(base::Error("patient_mbo, practitioner_hzjz, organization_hzzo obavezni"));
  }
  p.PracticeSettingCode = TextParam(params, "practice_setting_code");
  if (p.PracticeSettingCode.empty()) p.PracticeSettingCode = "1060000";
  // Reads a string value as a view into params. A params that is not an object, an absent key or a
  // non-string value each give an empty view.
  auto text = [&](std::string_view key) -> std::string_view {
    auto it = params.is_object() ? params.find(key) : params.end();
    return it != params.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : "";
  };
  // A JSON document takes precedence over a base64 one. With neither, InnerDocumentBytes stays
  // empty and buildAndSignITI65 builds the document itself.
  if (std::string_view json = text("document_bundle_json"); !json.empty()) {
    p.InnerDocumentBytes = json;
  } else if (std::string_view b64 = text("document_base64"); !b64.empty()) {
    auto bytes = base::DecodeBase64Std(b64);
    if (!bytes) {
      // Bad base64 fails the job with "illegal base64 data", wrapped as "invalid document_base64".
      return base::Fail(base::Wrap(base::Error("illegal base64 data"), "invalid document_base64"));
    }
    // The decoded bytes are kept in a shared string held by p, and InnerDocumentBytes is set from
    // that string.
    p.decodedDocument = std::make_shared<const std::string>(std::move(*bytes));
    p.InnerDocumentBytes = *p.decodedDocument;
  }
  p.PatientDisplay = TextParam(params, "patient_display");
  p.PractitionerDisplay = TextParam(params, "practitioner_display");
  p.OrgDisplay = TextParam(params, "organization_display");
  p.EncounterID = TextParam(params, "encounter_id");
  p.ConditionGlobalID = TextParam(params, "condition_global_id");
  p.DocumentTypeCode = TextParam(params, "document_type_code");
  p.DocumentTypeDisplay = TextParam(params, "document_type_display");
  p.DocumentTitle = TextParam(params, "document_title");
  return p;
}

// Checked in this order, so only the first missing field is reported.
base::Result<> docSendCommonParams::requireDocContext() const {
  if (EncounterID.empty()) return base::Fail(base::Error("encounter_id obavezan (TC12 prije TC18)"));
  if (ConditionGlobalID.empty()) return base::Fail(base::Error("condition_global_id obavezan (TC16 prije TC18)"));
  if (DocumentTypeCode.empty()) return base::Fail(base::Error("document_type_code obavezan (npr. 011, 012, 013)"));
  return {};
}

// Follows path through nested objects. An array met on the way, or at the end, stands for its
// first element. An empty array, a missing key, a non-object or a non-string end each give empty.
// For {"type":{"coding":[{"code":"011"}]}}, the path type, coding, code gives "011".
std::string dig(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (std::string_view key : path) {
    if (cur->is_array()) {
      if (cur->empty()) return "";
      cur = &cur->front();
    }
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  if (cur->is_array() && !cur->empty()) cur = &cur->front();
  return cur->is_string() ? cur->get<std::string>() : "";
}

base::Result<std::string> Handler::resolveParent(const base::Context& ctx, docSendCommonParams& p,
                                                 const Value& params) const {
  std::string ref = TextParam(params, "parent_doc_ref_id");
  if (ref.empty()) return base::Fail(base::Error("parent_doc_ref_id obavezan"));
  // A bare OID is looked up as an identifier; anything else as it is (a resource id).
  if (ref.find('.') != std::string::npos && !ref.starts_with(kOIDPrefix)) ref = std::string(kOIDPrefix) + ref;
  auto found = Cezih->FindCurrentDocument(ctx, p.PatientMBO, ref);
  if (!found) return base::Fail(base::Wrap(found.error(), "dohvat originalnog dokumenta"));
  // The found document is read back through its JSON so that its fields can be walked as a tree.
  // Both failures are wrapped the same way.
  auto parent = base::json::Parse(found->JSON());
  if (!parent) return base::Fail(base::Wrap(parent.error(), "dohvat originalnog dokumenta"));

  const Value& mi = parent->is_object() && parent->contains("masterIdentifier") ? (*parent)["masterIdentifier"] : Value();
  std::string master = mi.is_object() && mi.contains("value") && mi["value"].is_string() ? mi["value"].get<std::string>() : "";
  // Without a master identifier value the parent cannot be named. The reference is reported, as in
  // the log below, with URL passwords hidden.
  if (master.empty()) return base::Fail(base::Errorf("dokument {} nema masterIdentifier", base::HideURLPasswords(ref)));

  // Only empty fields are filled from the parent, so values given in the job win.
  auto fill = [&](std::string& field, std::initializer_list<std::string_view> path) {
    if (field.empty()) field = dig(*parent, path);
  };
  fill(p.DocumentTypeCode, {"type", "coding", "code"});
  fill(p.DocumentTypeDisplay, {"type", "coding", "display"});
  fill(p.PatientDisplay, {"subject", "display"});
  fill(p.PractitionerDisplay, {"author", "display"});
  fill(p.OrgDisplay, {"custodian", "display"});
  fill(p.EncounterID, {"context", "encounter", "identifier", "value"});
  // Each path takes the first element of every array it meets, such as the first coding or the
  // first related entry.
  fill(p.ConditionGlobalID, {"context", "related", "identifier", "value"});

  logger::Info("TC19/20: parent {} → masterIdentifier {}", base::HideURLPasswords(ref), master);
  return master;
}

base::Result<std::string> Handler::buildAndSignITI65(const base::Context& ctx,
                                                     const std::shared_ptr<cezih::BundleSigner>& signer,
                                                     const docSendCommonParams& p) const {
  // Client and signer are checked here as well, since the signer is passed in by the caller.
  if (!Cezih) return base::Fail(ErrNoClient());
  if (!signer) return base::Fail(base::Error("signer nije postavljen — pozovite selectSigner prije"));

  logger::Info("TC18/19/20: dohvaćam 2 OID-a iz HZZO Registra (TC06)");
  // Two OIDs are fetched. The first is the identifier of a document built here, and the second
  // becomes the provide bundle's master identifier.
  auto oids = Cezih->GenerateOIDs(ctx, 2);
  if (!oids) return base::Fail(base::Wrap(oids.error(), "TC06 fetch OID"));
  // A registry answer with fewer than two OIDs fails the job; OIDs beyond the first two are
  // ignored.
  if (oids->size() < 2) return base::Fail(base::Errorf("TC06 vratio {} OID-a, treba 2", oids->size()));
  const std::string& innerOID = (*oids)[0];
  const std::string& outerOID = (*oids)[1];
  logger::Info("TC06 OID-ovi: inner={} outer={}", innerOID, outerOID);

  // built owns a document made here, so the view inner stays valid until signing ends.
  std::string built;
  std::string_view inner = p.InnerDocumentBytes;
  if (inner.empty()) {
    auto document = iti65::BuildDocumentBundle({.PatientMBO = p.PatientMBO,
                                                .PractitionerHZJZ = p.PractitionerHZJZ,
                                                .OrgHZZO = p.OrgHZZO,
                                                .EncounterID = p.EncounterID,
                                                .ConditionGlobalID = p.ConditionGlobalID,
                                                .DocumentTypeCode = p.DocumentTypeCode,
                                                .DocumentTypeDisplay = p.DocumentTypeDisplay,
                                                .DocumentTitle = p.DocumentTitle,
                                                .IdentifierOID = innerOID},
                                               ctx);
    if (!document) return base::Fail(base::Wrap(document.error(), "build inner"));
    built = std::move(*document);
    inner = built;
  }
  // The eleven common fields are copied by name. RelatesToIdentifier is empty for a new document
  // and holds the parent's master identifier for a replacement.
  iti65::Options o = iti65::CommonFields<iti65::Options>(p);
  o.MasterIdentifierOID = outerOID;
  o.RelatesToIdentifier = p.RelatesToIdentifier;
  // The signed document is written straight into the provide bundle's Binary as the signer
  // writes it: it is never held whole apart.
  base::Result<> signedInner;
  // inner.size() is the size hint for the Binary's room, made once. The lambda streams the signed
  // document into it.
  auto outer = iti65::BuildBundleAround(
      o, inner.size(),
      [&](const iti65::PieceFunc& write) {
        signedInner = cezih::signBundleTo(*signer, inner, p.PractitionerHZJZ, "inner", write);
        return signedInner;
      },
      ctx);
  // A signing failure is returned as the signer reported it, ahead of the outer build's failure,
  // which carries the same failure wrapped as "build outer".
  if (!signedInner) return base::Fail(signedInner.error());
  if (!outer) return base::Fail(base::Wrap(outer.error(), "build outer"));
  // The provide bundle is handed over: the card writes its signature into it.
  auto signedOuter = cezih::signOwnedBundle(*signer, std::move(*outer), p.PractitionerHZJZ, "outer");
  if (!signedOuter) return base::Fail(signedOuter.error());
  return std::move(*signedOuter);
}

// A new document has no parent, so all the context fields must come from the job.
Result Handler::documentSend(const base::Context& ctx, const Value& params) const {
  auto job = startDocJob(*this, ctx, params);
  if (!job) return base::Fail(job.error());
  if (auto r = job->p.requireDocContext(); !r) return base::Fail(r.error());
  auto bundle = buildAndSignITI65(ctx, job->signer, job->p);
  if (!bundle) return base::Fail(bundle.error());
  return clinicalResult(Cezih->PostClinicalDocument(ctx, std::move(*bundle)));
}

Result Handler::documentReplace(const base::Context& ctx, const Value& params) const {
  auto job = startDocJob(*this, ctx, params);
  if (!job) return base::Fail(job.error());
  // The parent is resolved before the context check, so fields missing from the job can come from
  // the parent.
  auto master = resolveParent(ctx, job->p, params);
  if (!master) return base::Fail(master.error());
  // The parent's master identifier is kept as CEZIH holds it, prefix included.
  job->p.RelatesToIdentifier = *master;
  if (auto r = job->p.requireDocContext(); !r) return base::Fail(r.error());
  auto bundle = buildAndSignITI65(ctx, job->signer, job->p);
  if (!bundle) return base::Fail(bundle.error());
  return clinicalResult(Cezih->PostClinicalDocument(ctx, std::move(*bundle)));
}

Result Handler::documentCancel(const base::Context& ctx, const Value& params) const {
  auto job = startDocJob(*this, ctx, params);
  if (!job) return base::Fail(job.error());
  auto& p = job->p;
  // A cancellation always carries the parent's document type, whatever the job says.
  p.DocumentTypeCode.clear();
  p.DocumentTypeDisplay.clear();
  // With the type cleared, resolveParent always takes it from the parent. A parent without a type
  // then fails requireDocContext.
  auto master = resolveParent(ctx, p, params);
  if (!master) return base::Fail(master.error());
  if (auto r = p.requireDocContext(); !r) return base::Fail(r.error());
  // The cancel bundle writes "urn:oid:" before the OID it is given: a master identifier of
  // another form would name another document than the parent.
  if (!master->starts_with(kOIDPrefix)) {
    return fail(fmt::format("masterIdentifier {} originalnog dokumenta nije \"urn:oid:\" vrijednost — storno nije poslan",
                            base::Quote(*master)));
  }
  iti65::CancelOptions c = iti65::CommonFields<iti65::CancelOptions>(p);
  // urn:oid:2.16.1 gives 2.16.1, which the cancel bundle writes back as urn:oid:2.16.1.
  c.MasterIdentifierOID = master->substr(kOIDPrefix.size());
  auto cancel = iti65::BuildCancelBundle(c);
  if (!cancel) return base::Fail(base::Wrap(cancel.error(), "build cancel"));
  // The signer is checked only after the build. The cancel bundle is then signed whole in one
  // call, not streamed.
  if (!job->signer) return fail("signer nije postavljen — pozovite selectSigner prije");
  auto signedCancel = job->signer->SignBundle(*cancel, p.PractitionerHZJZ);
  if (!signedCancel) return base::Fail(base::Wrap(signedCancel.error(), "sign cancel"));
  // The signed cancel is posted the same way as a new document, and its result becomes the answer.
  return clinicalResult(Cezih->PostClinicalDocument(ctx, std::move(*signedCancel)));
}

}  // namespace jobs
