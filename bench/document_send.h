// What the document-send benchmarks share: a ready FHIR document of a chosen size, and the
// floor of its send, the work no send can leave out.
#pragma once

#include <string>

#include <openssl/evp.h>

#include "base/json.h"
#include "base/text.h"
#include "iti65/iti65.h"

namespace bench {

// The options of every document the benchmarks build.
inline iti65::DocumentOptions DocumentOptions(std::string title = "Nalaz") {
  return {.PatientMBO = "123456789",
          .PractitionerHZJZ = "7654321",
          .OrgHZZO = "999001",
          .EncounterID = "enc-1",
          .ConditionGlobalID = "case-1",
          .DocumentTypeCode = "011",
          .DocumentTypeDisplay = "Nalaz",
          .DocumentTitle = std::move(title),
          .IdentifierOID = "1.2.3.1"};
}

// A FHIR document of about `bytes` bytes: the built document with further observations.
inline std::string ReadyDocument(size_t bytes) {
  using nlohmann::json;
  json doc = json::parse(*iti65::BuildDocumentBundle(DocumentOptions()));
  const std::string patient = doc["entry"][4]["fullUrl"];
  // The size grows by each entry and the comma before it.
  for (size_t size = base::json::Marshal(doc).size(), i = 0; size < bytes; ++i) {
    json entry = {{"fullUrl", "urn:uuid:" + base::NewUUID()},
                  {"resource",
                   {{"resourceType", "Observation"},
                    {"status", "final"},
                    {"code", {{"coding", json::array({{{"system", "http://loinc.org"}, {"code", "8867-4"}, {"display", "Puls"}}})}}},
                    {"subject", {{"reference", patient}}},
                    {"valueString", "Pacijentica Ana Anić — kontrolni pregled, nalaz uredan <" + std::to_string(i) + ">"}}}};
    size += base::json::Marshal(entry).size() + 1;
    doc["entry"].push_back(std::move(entry));
  }
  return base::json::Marshal(doc);
}

// The floor of a send: the document's base64 (the provide bundle carries it) and SHA-384
// over both signing inputs, the base64url of the document and of its base64.
class SendFloor {
 public:
  explicit SendFloor(const std::string& document)
      : document_(document), inner_(base::Base64URL(document)), outer_(base::Base64URL(base::Base64Std(document))) {}

  void Run() {
    encoded_.clear();
    base::AppendBase64Std(encoded_, document_);
    unsigned int n = 0;
    EVP_Digest(inner_.data(), inner_.size(), digest_, &n, EVP_sha384(), nullptr);
    EVP_Digest(outer_.data(), outer_.size(), digest_, &n, EVP_sha384(), nullptr);
  }

 private:
  const std::string& document_;
  std::string inner_, outer_, encoded_;
  unsigned char digest_[EVP_MAX_MD_SIZE];
};

}  // namespace bench
