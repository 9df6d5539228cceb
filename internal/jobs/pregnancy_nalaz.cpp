// The pregnancy registration and finding jobs.
#include "cezih/client.h"
#include "jobs/handler.h"
#include "jobs/params.h"

namespace jobs {

using base::json::Value;

Result Handler::trudnocaRegister(const base::Context& ctx, const Value& params) const {
  if (auto r = recordWriteChecks(params); !r) return base::Fail(r.error());
  auto lmpText = RequiredParam(params, "lmp_date");
  if (!lmpText) return base::Fail(base::Error("lmp_date obavezan (YYYY-MM-DD ili RFC3339)"));
  auto lmp = parseDate(*lmpText);
  if (!lmp) return base::Fail(base::Wrap(lmp.error(), "invalid lmp_date"));
  const cezih::PregnancyRegistration p{
      .PatientID = TextParam(params, "patient_id"),
      .PractitionerID = TextParam(params, "practitioner_id"),
      .OrganizationID = TextParam(params, "organization_id"),
      .LMPDate = *lmp,
      .EDDDate = DateParam(params, "edd_date", "termin poroda računa se iz lmp_date"),
      .Gravida = NumberParam(params, "gravida"),
      .Para = NumberParam(params, "para"),
      .Abortus = NumberParam(params, "abortus"),
      .RiskFactors = TextListParam(params, "risk_factors"),
      .Status = TextParam(params, "status"),
      .Notes = TextParam(params, "notes"),
  };
  auto r = Cezih->RegisterPregnancy(ctx, p);
  if (!r) return base::Fail(r.error());
  return JobResult(r->JSON());
}

Result Handler::nalazRegister(const base::Context& ctx, const Value& params) const {
  if (auto r = recordWriteChecks(params); !r) return base::Fail(r.error());
  auto pdfText = RequiredParam(params, "pdf_base64");
  if (!pdfText) return base::Fail(base::Error("pdf_base64 obavezan"));
  auto pdf = DecodeStdBase64(*pdfText);
  if (!pdf) return base::Fail(base::Wrap(pdf.error(), "invalid pdf_base64"));
  const cezih::NalazRegistration n{
      .PatientID = TextParam(params, "patient_id"),
      .PractitionerID = TextParam(params, "practitioner_id"),
      .OrganizationID = TextParam(params, "organization_id"),
      .EncounterID = TextParam(params, "encounter_id"),
      .NalazType = TextParam(params, "nalaz_type"),
      .Title = TextParam(params, "title"),
      .Description = TextParam(params, "description"),
      .PDFContent = std::move(*pdf),
      .Date = RFC3339ParamOrNow(params, "date"),
      .StatusCode = TextParam(params, "status"),
  };
  auto r = Cezih->RegisterNalaz(ctx, n);
  if (!r) return base::Fail(r.error());
  return JobResult(r->JSON());
}

}  // namespace jobs
