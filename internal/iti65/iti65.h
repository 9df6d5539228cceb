// The document bundles of the clinical-document jobs: the FHIR document (a Composition and
// the resources it points to), and the ITI-65 provide and cancel transaction bundles that
// CEZIH's document service takes. Builders only: the jobs sign what they return.
//
// Every builder returns the JSON text of a generic tree (compact, keys sorted, <>& escaped),
// draws fresh UUIDs and time stamps on every call, and keeps no state of its own; they may
// be called from any number of job tasks at once. The one shared thing they can reach is the
// cache of locally made OID suffixes (ids.h), which holds its own lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace iti65 {

// The input of the provide bundle. (Every field of these records starts empty, so that a
// designated initializer may name only some.)
struct Options {
  std::string PatientMBO = {};
  std::string PatientDisplay = {};
  std::string PractitionerHZJZ = {};
  std::string PractitionerDisplay = {};
  std::string OrgHZZO = {};
  std::string OrgDisplay = {};
  std::string EncounterID = {};          // visit identifier of the encounter
  std::string ConditionGlobalID = {};    // global case identifier of the condition
  std::string DocumentTypeCode = {};     // "011", "012", "013", ...
  std::string DocumentTypeDisplay = {};
  std::string PracticeSettingCode = {};  // code in CEZIH's "djelatnosti-zz" code system
  std::string InnerDocument = {};        // bytes: the signed FHIR document bundle the Binary carries
  std::string MasterIdentifierOID = {};  // a bare registry OID; empty: a locally made identifier
  std::string RelatesToIdentifier = {};  // the replaced document's master identifier, as CEZIH holds it
};

// The input of the cancel bundle: the eleven common fields of Options, then the bare OID of
// the cancelled document's master identifier (required).
struct CancelOptions {
  std::string PatientMBO = {};
  std::string PatientDisplay = {};
  std::string PractitionerHZJZ = {};
  std::string PractitionerDisplay = {};
  std::string OrgHZZO = {};
  std::string OrgDisplay = {};
  std::string EncounterID = {};
  std::string ConditionGlobalID = {};
  std::string DocumentTypeCode = {};
  std::string DocumentTypeDisplay = {};
  std::string PracticeSettingCode = {};
  std::string MasterIdentifierOID = {};
};

// A record of type T (Options or CancelOptions) holding the eleven common fields of `from`,
// which names them alike.
template <typename T, typename From>
T CommonFields(const From& from) {
  T o;
  o.PatientMBO = from.PatientMBO;
  o.PatientDisplay = from.PatientDisplay;
  o.PractitionerHZJZ = from.PractitionerHZJZ;
  o.PractitionerDisplay = from.PractitionerDisplay;
  o.OrgHZZO = from.OrgHZZO;
  o.OrgDisplay = from.OrgDisplay;
  o.EncounterID = from.EncounterID;
  o.ConditionGlobalID = from.ConditionGlobalID;
  o.DocumentTypeCode = from.DocumentTypeCode;
  o.DocumentTypeDisplay = from.DocumentTypeDisplay;
  o.PracticeSettingCode = from.PracticeSettingCode;
  return o;
}

// The input of the FHIR document bundle.
struct DocumentOptions {
  std::string PatientMBO = {};
  std::string PractitionerHZJZ = {};
  std::string OrgHZZO = {};
  std::string EncounterID = {};
  std::string ConditionGlobalID = {};
  std::string DocumentTypeCode = {};
  std::string DocumentTypeDisplay = {};
  std::string DocumentTitle = {};
  std::string IdentifierOID = {};  // a bare OID, used unchecked; empty: a locally made one
};

// The provide bundle: SubmissionSet, DocumentReference and a Binary with the document.
// `ctx` (the job's) bounds the wait for the OID cache when an identifier is made locally,
// here and in BuildBundleAround and BuildDocumentBundle.
base::Result<std::string> BuildBundle(const Options& opts, const base::Context& ctx = base::Context::Background());
// Takes a document a piece at a time.
using PieceFunc = std::function<void(std::string_view piece)>;
// The same with the document (in place of opts.InnerDocument) written by `writeDocument`
// straight into the Binary's data as it comes; `documentSize` is about its size, for the
// room made once. Fails with writeDocument's failure.
base::Result<std::string> BuildBundleAround(const Options& opts, size_t documentSize,
                                            const std::function<base::Result<>(const PieceFunc& write)>& writeDocument,
                                            const base::Context& ctx = base::Context::Background());
// The cancel bundle: SubmissionSet and a DocumentReference "entered-in-error" naming
// "urn:oid:" + MasterIdentifierOID. Fails when that OID is empty.
base::Result<std::string> BuildCancelBundle(const CancelOptions& opts);
// The FHIR document: a Bundle of type "document" with a Composition and eight resources.
base::Result<std::string> BuildDocumentBundle(const DocumentOptions& opts,
                                              const base::Context& ctx = base::Context::Background());

}  // namespace iti65
