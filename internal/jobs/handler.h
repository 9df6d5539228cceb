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

  // The signer chosen by the job's "signing_method": the card signer ("" or "card") or the
  // cloud signer ("cloud"), bound to this job alone. Nothing is chosen without a CEZIH client.
  base::Result<std::shared_ptr<cezih::BundleSigner>> selectSigner(const base::json::Value& params) const;

  // A patient-list job: the client check, the required "patient_id", one list operation, and
  // the answer {"count":n,<listKey>:[...],"patient_id":id}.
  Result patientList(const base::Context& ctx, const base::json::Value& params, std::string_view listKey,
                     const std::function<base::Result<ListEntries>(const base::Context&, const std::string&)>& op) const;

 private:
  Result ping(const base::Context& ctx) const;
  Result status(const base::Context& ctx) const;
  Result patientGet(const base::Context& ctx, const base::json::Value& params) const;
  Result cardTest(const base::Context& ctx) const;
  // Encounters, conditions and foreign patients.
  Result encounterCreate(const base::Context& ctx, const base::json::Value& params) const;
  Result encounterList(const base::Context& ctx, const base::json::Value& params) const;
  Result conditionCreate(const base::Context& ctx, const base::json::Value& params) const;
  Result conditionList(const base::Context& ctx, const base::json::Value& params) const;
  Result pmirForeignPatient(const base::Context& ctx, const base::json::Value& params) const;
  Result pmirSearchForeignPatient(const base::Context& ctx, const base::json::Value& params) const;
  // The card keys of the status answer.
  void cardStatus(base::json::Value& out) const;
};

// A dispatcher over the CEZIH client and the identification card (either may be absent);
// start-up sets the two signers afterwards.
Handler New(std::shared_ptr<cezih::Client> cezih, std::shared_ptr<pkcs::Card> card);

// The job's context as every handler gets it: `ctx` carrying the job's production switch
// ("cezih_produkcija", only a JSON true turns it on).
base::Context JobContext(const base::Context& ctx, const base::json::Value& params);

// The answer of a patient-list job, keys in byte order.
std::string PatientListResult(std::string_view patientID, std::string_view listKey, const ListEntries& entries);

// "CEZIH klijent nije inicijaliziran".
base::Error ErrNoClient();

}  // namespace jobs
