// Records of CEZIH's document service (IHE MHD): the result of posting a signed ITI-65
// transaction Bundle, the DocumentReference as searches read it, and the flat summary row
// of the document list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace cezih {

// The result of PostClinicalDocument.
struct ClinicalDocResult {
  std::string DocRefID;         // "doc_ref_id", omitted when empty
  std::string FullResponse;     // "full_response": CEZIH's reply as JSON text when it is JSON; empty or null: omitted
  std::string Status;           // "status"
  std::string Message;          // "message", omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct DocumentContent {
  nlohmann::json Attachment;  // "attachment", object or null
  nlohmann::json Format;      // "format", omitted when null

  void Write(base::json::Writer& w) const;
};

// A FHIR DocumentReference with the members the bridge reads; the rest is dropped. Generic
// members are objects or null; empty members are omitted, except subject and content,
// which are written as null, and status and date, written as "".
struct DocumentReference {
  std::string ResourceType;
  std::string ID;                  // omitted when empty, like the other optional members
  nlohmann::json MasterIdentifier;
  std::string Status;
  std::string DocStatus;
  nlohmann::json Type;
  std::vector<nlohmann::json> Category;
  nlohmann::json Subject;
  std::string Date;
  std::vector<nlohmann::json> Author;
  nlohmann::json Custodian;
  std::string Description;
  std::vector<DocumentContent> Content;
  nlohmann::json Context;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};
// A member of another JSON type than the record's fails the reading.
base::Result<> fromJSON(const nlohmann::json& v, DocumentReference& out);

// One row of the document list.
struct DocumentSummary {
  std::string ID;
  std::string Type;
  std::string TypeCode;  // omitted when empty
  std::string Date;
  std::string Author;
  std::string Institution;  // omitted when empty
  std::string Description;  // omitted when empty
  std::string ContentType;
  std::string URL;  // omitted when empty
  std::string Status;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};
// The rows as one JSON array ("[]" for none).
std::string DocumentSummariesJSON(const std::vector<DocumentSummary>& rows);

// A document's content as FetchDocument returns it.
struct FetchedDocument {
  std::string ContentType;
  std::string Data;
};

// Appends the terms ("name=value", value already encoded) of one search option.
using DocumentSearchOpt = std::function<void(std::vector<std::string>& terms)>;
// "type=" and the code (also for an empty code).
DocumentSearchOpt WithType(std::string code);
// "date=ge" and `from` when it is not empty, then "date=le" and `to` when it is not empty.
DocumentSearchOpt WithDateRange(std::string from, std::string to);

// The id of the DocumentReference that a transaction response names: from the first entry
// whose location has a "DocumentReference/<id>" part or whose resource is a
// DocumentReference with an id; empty when none does or the body is not such a Bundle.
std::string extractDocRefID(std::string_view body);
DocumentSummary documentToSummary(const DocumentReference& d);
// The four rows of mock mode, dated back from today's local date.
std::vector<DocumentSummary> mockDocuments(const std::string& patientID);

}  // namespace cezih
