// The remote signing service's wire records: the submission written in field order, and
// the replies read by key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace extsigner {

struct Document {
  std::string DocumentType;
  std::string MimeType;
  std::string MessageID;
  std::string Base64Document;
  std::string ReferenceElementID;  // left out when empty
};

struct SignRequest {
  std::vector<Document> Documents;
  std::string OIB;
  std::string SourceSystem;
  std::string RequestID;
};

struct SignResponse {
  std::string TransactionCode;
  std::string OIB;
  std::int64_t Documents = 0;
};

struct SignedDocument {
  std::string MessageID;
  std::string MimeType;
  std::string DocumentType;
  std::string Base64Document;
};

struct GetSignedResponse {
  std::string TransactionCode;
  std::string RequestID;
  std::string SignatureStatus;
  std::string ErrorCode;
  std::vector<SignedDocument> SignedDocuments;
};

std::string Marshal(const SignRequest& r);
base::Result<SignResponse> ParseSignResponse(std::string_view body);
base::Result<GetSignedResponse> ParseGetSignedResponse(std::string_view body);

// "XML" for the document types that the service signs as XML, "JSON" for every other.
std::string MimeTypeFor(std::string_view documentType);

// `s` when it has at most `n` bytes, else its first `n` bytes and "..." (a multi-byte
// character may be cut).
std::string truncate(std::string_view s, size_t n);

}  // namespace extsigner
