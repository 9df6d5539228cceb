// What the clinical-document jobs (send, replace, cancel) share: their common parameters
// and the path lookup in a parent DocumentReference.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace jobs {

// The parameters shared by the three document jobs; each job changes only its own copy.
struct docSendCommonParams {
  std::string PatientMBO;           // "patient_mbo", else "patient_id"
  std::string PatientDisplay;       // "patient_display"
  std::string PractitionerHZJZ;     // "practitioner_hzjz", else "practitioner_id"; also the signer's
  std::string PractitionerDisplay;  // "practitioner_display"
  std::string OrgHZZO;              // "organization_hzzo", else "organization_id"
  std::string OrgDisplay;           // "organization_display"
  std::string EncounterID;          // "encounter_id"
  std::string ConditionGlobalID;    // "condition_global_id"
  std::string DocumentTypeCode;     // "document_type_code"
  std::string DocumentTypeDisplay;  // "document_type_display"
  std::string DocumentTitle;        // "document_title": only for a document built here
  std::string PracticeSettingCode;  // "practice_setting_code", default "1060000"
  // "document_bundle_json", else "document_base64" decoded: a view of the job's parameters
  // (a document of megabytes is not copied) or of the decoded bytes held below.
  std::string_view InnerDocumentBytes;
  std::shared_ptr<const std::string> decodedDocument;
  std::string RelatesToIdentifier;  // set by the replace job: the replaced document's master identifier

  // Fails on the first empty one of the encounter, the case and the document type.
  base::Result<> requireDocContext() const;
};

// Reads the common parameters: the three identities are required, the ready document is
// taken as JSON text or decoded from standard base64. The result may view `params`.
base::Result<docSendCommonParams> extractCommonParams(const base::json::Value& params);

// The text at `path` under `v`, where an array on the way (and at the end) stands for its
// first item; "" when anything on the way is missing or of another type.
std::string dig(const base::json::Value& v, std::initializer_list<std::string_view> path);

}  // namespace jobs
