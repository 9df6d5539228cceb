// The readers that turn CEZIH's replies into records and rows: a search Bundle read as the
// list operations read it, each entry through every record reader (the list operations pick
// one by resourceType; here every reader meets every shape). A record that reads is written,
// and the written record reads back to one that is written the same; every row is JSON.
#include <string>

#include "cezih/client.h"
#include "cezih/documents.h"
#include "cezih/immunization.h"
#include "cezih/messages.h"
#include "cezih/nalaz.h"
#include "cezih/patient.h"
#include "cezih/pregnancy.h"
#include "cezih/prescription.h"
#include "fuzz.h"

namespace {

void isJSON(const std::string& text, std::string_view what) {
  if (!base::json::Parse(text)) fuzz::Fail(std::string(what) + " is not JSON", text);
}

// Reads `resource` as a Record the way a list reads an entry; returns whether it read.
template <typename Record>
bool read(const nlohmann::json& resource, Record& r, std::string_view what) {
  if (!cezih::jsonRemarshal(resource, r)) return false;
  if constexpr (requires(base::json::Writer& w) { r.Write(w); }) {
    std::string written = base::json::WriteJSON(r);
    auto v = base::json::Parse(written);
    if (!v) fuzz::Fail(std::string(what) + ": a written record is not JSON", written);
    Record back;
    if (auto ok = cezih::fromJSON(*v, back); !ok) {
      fuzz::Fail(std::string(what) + ": a written record does not read back: " + ok.error().Text(), written);
    }
    fuzz::Same(base::json::WriteJSON(back), written, std::string(what) + ": a written record reads back to another");
  }
  return true;
}

template <typename Record, typename Summary>
void row(const nlohmann::json& resource, std::string_view what, Summary (*toSummary)(const Record&)) {
  Record r;
  if (read(resource, r, what)) isJSON(base::json::WriteJSON(toSummary(r)), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view body = fuzz::View(data, size);
  (void)cezih::extractDocRefID(body);
  (void)cezih::parseTokenReply(body);
  auto reply = cezih::readSearch<nlohmann::json>(body, [](nlohmann::json&& e) -> base::Result<std::optional<nlohmann::json>> {
    auto res = cezih::bundleResource(std::move(e));
    if (!res) return base::Fail(res.error());
    return std::move(*res);
  });
  if (!reply) return 0;
  cezih::Bundle b;
  if (!cezih::fromJSON(reply->Rest, b) || reply->EntryError) return 0;
  for (const auto& res : reply->Records) {
    row(res, "DocumentReference", &cezih::documentToSummary);
    row(res, "MedicationRequest", &cezih::mrToSummary);
    row(res, "ServiceRequest", &cezih::srToSummary);
    row(res, "Condition", &cezih::conditionToSummary);
    isJSON(base::json::WriteJSON(cezih::immunizationToSummary(res)), "Immunization");
    cezih::Encounter enc;
    cezih::Patient patient;
    cezih::Coverage coverage;
    cezih::NalazResult nalaz;
    cezih::PregnancyResult pregnancy;
    read(res, enc, "Encounter");
    read(res, patient, "Patient");
    read(res, coverage, "Coverage");
    read(res, nalaz, "NalazResult");
    read(res, pregnancy, "PregnancyResult");
  }
  return 0;
}
