/*
 * Registers a pregnancy with CEZIH. The registration's dates are checked, the due date and
 * gestational week are worked out from the LMP, and then either a mock result is built or a FHIR
 * Condition is posted to the pregnancy registry. RegisterPregnancy needs pregnancyDates to run
 * first, since afterwards it dereferences the LMP and the due date without checks. PregnancyResult
 * is written and read as JSON under the keys pregnancy_id, status, edd_date, ga_week and message.
 */
#include "cezih/pregnancy.h"

#include <fmt/format.h>

#include "cezih/client.h"
#include "cezih/systems.h"

namespace cezih {

namespace json = base::json;
using J = nlohmann::json;

namespace {

// 40 weeks of 7 days, added to the LMP when no due date is given.
constexpr int kPregnancyDays = 280;

// A coding with only system and code; the category coding, which also needs a display, is written
// out in full.
J coding(std::string_view system, std::string_view code) { return J{{"system", system}, {"code", code}}; }

// Every date that the answer and the Condition carry, the worked-out due date included. The
// onset, the note and the week all stand on the LMP: a registration without one is refused,
// as the job refuses it, rather than written with a made-up date.
base::Result<> pregnancyDates(const PregnancyRegistration& p) {
  if (!p.LMPDate) return base::Fail(base::Error("lmp_date obavezan (YYYY-MM-DD ili RFC3339)"));
  if (auto r = checkYears(*p.LMPDate, "lmp_date"); !r) return r;
  // A given due date is checked in place of the worked-out one, which is then not computed here.
  if (p.EDDDate) return checkYears(*p.EDDDate, "edd_date");
  // The worked-out date is reported under lmp_date, the parameter it comes from. 9999-03-26 plus
  // 280 days is 9999-12-31 and passes; one day later gives 10000-01-01 and fails.
  return checkYears(p.LMPDate->AddDays(kPregnancyDays), "lmp_date", "izračunati termin poroda");
}

}  // namespace

void PregnancyResult::Write(json::Writer& w) const {
  w.BeginObject()
      .Key("pregnancy_id").String(PregnancyID)
      .Key("status").String(Status)
      .Key("edd_date").String(EDDDate)
      .Field("ga_week", GAWeek);
  // Message is the only member left out when empty; ga_week is written even when it is 0.
  if (!Message.empty()) w.Key("message").String(Message);
  w.EndObject();
}

std::string PregnancyResult::JSON() const { return json::WriteJSON(*this); }

base::Result<> fromJSON(const J& v, PregnancyResult& out) {
  if (auto r = json::RequireObject(v, "cezih.PregnancyResult"); !r) return r;
  // A null value passes RequireObject and leaves `out` as it was.
  if (v.is_null()) return {};
  // The list is built first, so all five reads run before the loop; the first failure in list
  // order is the one returned.
  for (auto r : {json::ReadString(v, "pregnancy_id", out.PregnancyID), json::ReadString(v, "status", out.Status),
                 json::ReadString(v, "edd_date", out.EDDDate), json::ReadInt(v, "ga_week", out.GAWeek),
                 json::ReadString(v, "message", out.Message)}) {
    if (!r) return r;
  }
  return {};
}

std::optional<base::Timestamp> pregnancyDueDate(const PregnancyRegistration& p) {
  // A given due date wins even when it is not 280 days after the LMP.
  if (p.EDDDate) return p.EDDDate;
  if (p.LMPDate) return p.LMPDate->AddDays(kPregnancyDays);
  return std::nullopt;
}

std::int64_t gestationalWeek(const std::optional<base::Timestamp>& lmp, std::chrono::system_clock::time_point now) {
  // An absent LMP gives 0, the same as an LMP less than a week ago. For example, 13 days gives 13
  // / 7 = 1, and an LMP 7 days ahead gives -1.
  if (!lmp) return 0;
  // Integer division truncates toward zero, so a future LMP counts down in whole weeks too.
  return base::Timestamp::UTC(now).DaysSince(*lmp) / 7;
}

J pregnancyCondition(const PregnancyRegistration& p, const base::Timestamp& lmp, const base::Timestamp& due,
                     const base::Timestamp& recorded) {
  // The onset keeps the LMP's own offset through DateTime, while the note uses only calendar
  // dates. Empty patient or practitioner ids still give the bare "Patient/" and "Practitioner/"
  // references.
  return J{
      {"resourceType", "Condition"},
      {"clinicalStatus", {{"coding", J::array({coding("http://terminology.hl7.org/CodeSystem/condition-clinical", "active")})}}},
      {"verificationStatus",
       {{"coding", J::array({coding("http://terminology.hl7.org/CodeSystem/condition-ver-status", "confirmed")})}}},
      {"category", J::array({{{"coding", J::array({{{"system", "http://terminology.hl7.org/CodeSystem/condition-category"},
                                                     {"code", "encounter-diagnosis"},
                                                     {"display", "Encounter Diagnosis"}}})}}})},
      {"code",
       {{"coding", J::array({{{"system", kOIDSystemICD10},
                              {"code", "Z34.0"},
                              {"display", "Supervision of normal first pregnancy"}}})},
        {"text", "Trudnoća — redovni nadzor"}}},
      {"subject", {{"reference", "Patient/" + p.PatientID}}},
      {"onsetDateTime", lmp.DateTime()},
      {"recordedDate", recorded.DateTime()},
      {"recorder", {{"reference", "Practitioner/" + p.PractitionerID}}},
      {"note", J::array({{{"text", fmt::format("LMP: {}, EDD: {}, G{} P{} A{}. {}", lmp.Date(), due.Date(), p.Gravida,
                                               p.Para, p.Abortus, p.Notes)}}})},
  };
}

// Dates are checked before the mock branch, so mock mode refuses the same registrations and sends
// no request for a refused one.
base::Result<PregnancyResult> Client::RegisterPregnancy(const base::Context& ctx, const PregnancyRegistration& p) {
  // The mock answer writes the due date too.
  if (auto r = pregnancyDates(p); !r) return base::Fail(r.error());
  const base::Timestamp& lmp = *p.LMPDate;
  const base::Timestamp due = *pregnancyDueDate(p);
  // The week counts up to the current system time, not to the recorded date written into the
  // Condition.
  const std::int64_t week = gestationalWeek(lmp, std::chrono::system_clock::now());
  if (Mock) {
    // The mock id carries the current Unix seconds, so two mock registrations within the same
    // second share it.
    return PregnancyResult{.PregnancyID = fmt::format("mock-preg-{}", base::Timestamp::Now().Unix()),
                           .Status = "active",
                           .EDDDate = due.Date(),
                           .GAWeek = week,
                           .Message = fmt::format("Mock trudnoća registrirana, {}. tjedan", week)};
  }
  // The Condition is recorded at the moment of the post; a failed token or HTTP reply comes back
  // unchanged as the error.
  auto created = createFHIR(ctx, Gateway() + "/pregnancy-registry/api/v1/$process-message",
                            json::Marshal(pregnancyCondition(p, lmp, due, base::Timestamp::Now())), "Pregnancy");
  if (!created) return base::Fail(created.error());
  // Status, due date and week are the ones worked out locally; only the id and the message come
  // from the reply.
  return PregnancyResult{.PregnancyID = created->ResourceID,
                         .Status = "active",
                         .EDDDate = due.Date(),
                         .GAWeek = week,
                         .Message = created->Message};
}

}  // namespace cezih
