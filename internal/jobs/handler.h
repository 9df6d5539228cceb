// The job dispatcher: the hub link hands it every job request; it puts the job's production
// switch into the job's context and runs the handler of the job's kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cezih/signer.h"

namespace cezih {
class Client;
}
namespace pkcs {
class Card;
}

namespace jobs {

struct docSendCommonParams;

// A job's result as JSON text, or nothing when the job returns none (the hub link's JobResult).
using JobResult = std::optional<std::string>;
using Result = base::Result<JobResult>;

// What a CEZIH list operation returned: the number of entries and the entries as a JSON array.
struct ListEntries {
  std::size_t count = 0;
  std::string json;
};

class Handler {
 public:
  std::shared_ptr<cezih::Client> Cezih;            // absent: every CEZIH job fails
  std::shared_ptr<pkcs::Card> Card;                // the identification slot; absent without a card
  std::shared_ptr<cezih::BundleSigner> CardSigner;   // present when the CEZIH client runs over the card
  std::shared_ptr<cezih::BundleSigner> CloudSigner;  // present when the remote signer is enabled

  // Runs one job; the shape of the hub link's job handler. The doctor id is only logged.
  Result Handle(const base::Context& ctx, const std::string& kind, const base::json::Value& params,
                std::optional<std::int64_t> doctorID) const;

  // Whether the job will wait for the card: it signs on the card (a signing kind whose
  // "signing_method" picks the card signer, or the card test). The hub link gives such jobs
  // a lane of their own. Cheap and non-blocking: the link asks on its I/O thread.
  bool WaitsForCard(const std::string& kind, const base::json::Value& params) const;
  // Whether the job does no I/O and ends in microseconds (the ping), so that the hub link
  // may run it on its I/O thread instead of handing it to a worker and back.
  bool AnswersAtOnce(const std::string& kind) const;

  // The signer chosen by the job's "signing_method": the card signer ("" or "card") or the
  // cloud signer ("cloud"), bound to this job (`ctx`) alone. Nothing is chosen without a
  // CEZIH client.
  base::Result<std::shared_ptr<cezih::BundleSigner>> selectSigner(const base::Context& ctx,
                                                                  const base::json::Value& params) const;

  // A patient-list job: the client check, the required "patient_id", one list operation, and
  // the answer {"count":n,<listKey>:[...],"patient_id":id}.
  Result patientList(const base::Context& ctx, const base::json::Value& params, std::string_view listKey,
                     const std::function<base::Result<ListEntries>(const base::Context&, const std::string&)>& op) const;

 private:
  Result ping(const base::Context& ctx) const;
  Result status(const base::Context& ctx) const;
  Result patientGet(const base::Context& ctx, const base::json::Value& params) const;
  Result cardTest(const base::Context& ctx) const;
  // Lookup and registry jobs (registry_jobs.cpp).
  Result coverageCheck(const base::Context& ctx, const base::json::Value& params) const;
  Result mcsdFindOrg(const base::Context& ctx, const base::json::Value& params) const;
  Result mcsdFindPractitioner(const base::Context& ctx, const base::json::Value& params) const;
  Result mcsdRegisterOrg(const base::Context& ctx, const base::json::Value& params) const;
  Result mcsdRegisterPractitioner(const base::Context& ctx, const base::json::Value& params) const;
  Result mcsdRegisterRole(const base::Context& ctx, const base::json::Value& params) const;
  Result terminologyCodeSystem(const base::Context& ctx, const base::json::Value& params) const;
  Result terminologyValueSet(const base::Context& ctx, const base::json::Value& params) const;
  // Document search and fetch (documents.cpp).
  Result documentSearch(const base::Context& ctx, const base::json::Value& params) const;
  Result documentFetch(const base::Context& ctx, const base::json::Value& params) const;
  // Encounters, conditions and foreign patients.
  Result encounterCreate(const base::Context& ctx, const base::json::Value& params) const;
  Result encounterList(const base::Context& ctx, const base::json::Value& params) const;
  Result conditionCreate(const base::Context& ctx, const base::json::Value& params) const;
  Result conditionList(const base::Context& ctx, const base::json::Value& params) const;
  Result pmirForeignPatient(const base::Context& ctx, const base::json::Value& params) const;
  Result pmirSearchForeignPatient(const base::Context& ctx, const base::json::Value& params) const;
  // The card keys of the status answer.
  void cardStatus(base::json::Value& out) const;

  // Clinical records: prescriptions, referrals and immunizations.
  Result receptCreate(const base::Context& ctx, const base::json::Value& params) const;
  Result receptList(const base::Context& ctx, const base::json::Value& params) const;
  Result uputnicaCreate(const base::Context& ctx, const base::json::Value& params) const;
  Result uputnicaList(const base::Context& ctx, const base::json::Value& params) const;
  Result cijepljenjeCreate(const base::Context& ctx, const base::json::Value& params) const;
  Result cijepljenjeList(const base::Context& ctx, const base::json::Value& params) const;
  // Pregnancy registration and clinical finding (pregnancy_nalaz.cpp).
  Result trudnocaRegister(const base::Context& ctx, const base::json::Value& params) const;
  Result nalazRegister(const base::Context& ctx, const base::json::Value& params) const;
  // The first checks of every clinical record write: the client, the signer choice (nothing
  // is signed, yet a job whose signer is missing fails) and "patient_id" with "practitioner_id".
  base::Result<> recordWriteChecks(const base::json::Value& params) const;
  // Clinical documents (clinical_docs.cpp). The job's signer is passed along, never stored.
  Result documentSend(const base::Context& ctx, const base::json::Value& params) const;
  Result documentReplace(const base::Context& ctx, const base::json::Value& params) const;
  Result documentCancel(const base::Context& ctx, const base::json::Value& params) const;
  // The parent's master identifier; fills the empty fields of `p` from the parent.
  base::Result<std::string> resolveParent(const base::Context& ctx, docSendCommonParams& p,
                                          const base::json::Value& params) const;
  // Two registry OIDs, the document (built unless the job brought one) signed, the provide
  // bundle around it signed: both with `signer`.
  base::Result<std::string> buildAndSignITI65(const base::Context& ctx, const std::shared_ptr<cezih::BundleSigner>& signer,
                                              const docSendCommonParams& p) const;
};

// A dispatcher over the CEZIH client and the identification card (either may be absent);
// start-up sets the two signers afterwards.
Handler New(std::shared_ptr<cezih::Client> cezih, std::shared_ptr<pkcs::Card> card);

// The job's context as every handler gets it: `ctx` carrying the job's production switch
// ("cezih_produkcija", only a JSON true turns it on).
base::Context JobContext(const base::Context& ctx, const base::json::Value& params);

// The answer of a patient-list job, keys in byte order.
std::string PatientListResult(std::string_view patientID, std::string_view listKey, const ListEntries& entries);

// The rows of a list operation as a patient-list job answers them; each row writes itself.
template <typename Row>
ListEntries ListOf(const std::vector<Row>& rows) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& row : rows) row.Write(w);
  w.EndArray();
  return ListEntries{.count = rows.size(), .json = w.Take()};
}

// "CEZIH klijent nije inicijaliziran".
base::Error ErrNoClient();

}  // namespace jobs
