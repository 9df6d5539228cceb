// Clinical findings (nalaz): a PDF with a few describing fields, posted to CEZIH's document
// service as an unsigned transaction Bundle of a Binary and a DocumentReference.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace cezih {

struct NalazRegistration {
  std::string PatientID = {};  // subject and source patient
  std::string PractitionerID = {}; // author
  std::string OrganizationID = {}; // accepted, not sent
  std::string EncounterID = {}; // the context's encounter when not empty
  std::string NalazType = {};  // key of the LOINC table
  std::string Title = {};      // the attachment's title
  std::string Description = {};
  std::string PDFContent = {}; // the PDF's bytes
  std::optional<base::Timestamp> Date = {}; // none: the current time
  std::string StatusCode = {}; // docStatus; empty: "final"
};

struct NalazResult {
  std::string DocumentID;  // "document_id"
  std::string BinaryID;    // "binary_id", omitted when empty (only the mock answer fills it)
  std::string Status;      // "status"
  std::string Message;     // "message", omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};
base::Result<> fromJSON(const nlohmann::json& v, NalazResult& out);

// The LOINC code and display of a finding type; the key is lower-cased, not trimmed, and
// an unknown key is a general "Medicinski nalaz".
std::pair<std::string, std::string> loincForNalazType(std::string_view nalazType);
// The transaction Bundle that carries the finding, dated `date` (already defaulted).
nlohmann::json nalazBundle(const NalazRegistration& n, const base::Timestamp& date);

}  // namespace cezih
