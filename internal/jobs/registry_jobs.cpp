// Lookup and registry jobs: insurance coverage, the mCSD directory searches and
// registrations, and the terminology searches. None signs anything; each checks its
// parameters, calls one client operation and returns its record or its error unchanged.
#include "cezih/client.h"
#include "jobs/handler.h"
#include "jobs/params.h"

namespace jobs {

using base::json::Value;

namespace {

Result fail(std::string text) { return base::Fail(base::Error(std::move(text))); }

template <typename T>
Result recordOf(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return JobResult(r->JSON());
}

// A refused registration fails the job; its record is not returned.
Result registered(const cezih::PostResult& r) {
  if (r.Error) return base::Fail(*r.Error);
  return JobResult(r.Result->JSON());
}

// The first of the parameters that reads as a non-empty text, or "".
std::string firstText(const Value& params, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto v = RequiredParam(params, key)) return *v;
  }
  return "";
}

// The url filter and the count of a terminology search: 10 unless "count" is a number
// above zero, which is then truncated (0.5 passes 0, which the search turns into 10).
std::int64_t terminologyCount(const Value& params) {
  if (params.is_object()) {
    if (auto it = params.find("count"); it != params.end() && it->is_number() && it->get<double>() > 0) {
      return NumberParam(params, "count");
    }
  }
  return 10;
}

}  // namespace

Result Handler::coverageCheck(const base::Context& ctx, const Value& params) const {
  // The one job of its family that looks at its parameter before the client.
  auto oib = RequiredParam(params, "oib");
  if (!oib) return fail("params.oib obavezan");
  if (!Cezih) return base::Fail(ErrNoClient());
  return recordOf(Cezih->CheckCoverage(ctx, *oib));
}

Result Handler::mcsdFindOrg(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  std::string code = firstText(params, {"hzzo", "identifier"});
  if (code.empty()) return fail("hzzo (ili identifier) obavezan");
  return recordOf(Cezih->SearchOrgByID(ctx, code));
}

Result Handler::mcsdFindPractitioner(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  std::string id = firstText(params, {"hzjz", "mbo", "identifier"});
  if (id.empty()) return fail("hzjz/mbo/identifier obavezan");
  return recordOf(Cezih->SearchPractitionerByID(ctx, id));
}

Result Handler::mcsdRegisterOrg(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  cezih::OrgRegistration org{.Name = TextParam(params, "name"),
                             .OIB = TextParam(params, "oib"),
                             .Code = TextParam(params, "code"),
                             .Type = TextParam(params, "type"),
                             .Phone = TextParam(params, "phone"),
                             .Email = TextParam(params, "email"),
                             .Address = TextParam(params, "address"),
                             .City = TextParam(params, "city"),
                             .PostalCode = TextParam(params, "postal_code")};
  if (org.Name.empty() || org.OIB.empty()) return fail("name i oib obavezni");
  return registered(Cezih->RegisterOrganization(ctx, org));
}

Result Handler::mcsdRegisterPractitioner(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  cezih::PractitionerRegistration p{.GivenName = TextParam(params, "given_name"),
                                    .FamilyName = TextParam(params, "family_name"),
                                    .OIB = TextParam(params, "oib"),
                                    .MBO = TextParam(params, "mbo"),
                                    .Specialty = TextParam(params, "specialty"),
                                    .Phone = TextParam(params, "phone"),
                                    .Email = TextParam(params, "email")};
  if (p.GivenName.empty() || p.FamilyName.empty() || p.MBO.empty()) return fail("given_name, family_name i mbo obavezni");
  return registered(Cezih->RegisterPractitioner(ctx, p));
}

Result Handler::mcsdRegisterRole(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  std::string practitioner = TextParam(params, "practitioner_id"), organization = TextParam(params, "organization_id");
  if (practitioner.empty() || organization.empty()) return fail("practitioner_id i organization_id obavezni");
  return registered(
      Cezih->RegisterPractitionerRole(ctx, practitioner, organization, TextParam(params, "specialty_code")));
}

Result Handler::terminologyCodeSystem(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  return recordOf(Cezih->SearchCodeSystem(ctx, TextParam(params, "url"), terminologyCount(params)));
}

Result Handler::terminologyValueSet(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  return recordOf(Cezih->SearchValueSet(ctx, TextParam(params, "url"), terminologyCount(params)));
}

}  // namespace jobs
