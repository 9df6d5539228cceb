/*
 * Reads and writes the patient and insurance-coverage resources of the CEZIH patient registry and
 * looks them up by OIB. Helpers validate members that hold an object or a list of objects, either
 * copying them or moving them out of a mutable tree, and the fromJSON overloads build Patient and
 * Coverage records with them. GetPatientByOIB and CheckCoverage send the search and check the
 * reply's type and total before returning the first record. coverageToResult and LocalRFC3339Nano
 * turn a Coverage into the flat CoverageResult JSON.
 */
#include "cezih/patient.h"

#include <time.h>

#include <fmt/format.h>

#include "base/text.h"
#include "cezih/client.h"

namespace cezih {

namespace json = base::json;

namespace {

// Builds the error text for a member of the wrong JSON kind, naming the actual type, the member
// key and the expected type.
base::Error typeError(const nlohmann::json& v, std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", json::TypeName(v), key, want);
}

// The records of a search reply's entries of resource type `type`, read as T (entries of
// another type are no result), the first `keep` of them kept. Each resource's members move
// into its record, so that the entry is not held twice.
template <typename T>
base::Result<SearchRecords<T>> readRecords(std::string_view body, std::string_view type, size_t keep,
                                           std::span<const std::string_view> members = kSearchMembers) {
  // The lambda is called once per entry, with the entry moved in, and entryResource picks out a
  // resource of the wanted type. For Patient the rvalue fromJSON overload is chosen, so its lists
  // are moved, not copied.
  return readSearch<T>(
      body,
      [type](nlohmann::json&& entry) -> base::Result<std::optional<T>> {
        nlohmann::json* resource = entryResource(entry, type);
        if (!resource) return std::nullopt;
        T res;
        if (auto r = fromJSON(std::move(*resource), res); !r) return base::Fail(r.error());
        return res;
      },
      keep, members);
}

}  // namespace

// With omitEmpty set, an empty list writes nothing, not even its key. Otherwise an empty list is
// written as [].
void writeList(json::Writer& w, std::string_view key, const std::vector<nlohmann::json>& list, bool omitEmpty) {
  if (omitEmpty && list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& e : list) w.Value(e);
  w.EndArray();
}

// Yields an empty string when obj is not an object, the key is absent or its value is not a
// string, so lookups can be chained without checks.
std::string textOf(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing or null member gives an empty span. Otherwise the member must be an array whose
// elements are objects or null, and one bad element fails the whole list. The span points into
// obj's array, so it stays valid only while obj is unchanged.
base::Result<std::span<const nlohmann::json>> objectList(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(typeError(*it, key, "[]object"));
  const auto& list = it->get_ref<const nlohmann::json::array_t&>();
  for (const auto& e : list) {
    if (!e.is_object() && !e.is_null()) return base::Fail(typeError(e, key, "object"));
  }
  return std::span<const nlohmann::json>(list);
}

base::Result<> readObjectList(const nlohmann::json& obj, std::string_view key, std::vector<nlohmann::json>& out) {
  if (auto it = obj.find(key); it == obj.end() || it->is_null()) return {};
  auto list = objectList(obj, key);
  if (!list) return base::Fail(list.error());
  out.assign(list->begin(), list->end());
  return {};
}

// Validates through objectList before anything moves, so on failure both obj and out are
// unchanged. On success the array is moved out, and obj keeps a moved-from value under the key.
base::Result<> takeObjectList(nlohmann::json& obj, std::string_view key, std::vector<nlohmann::json>& out) {
  if (auto it = obj.find(key); it == obj.end() || it->is_null()) return {};
  if (auto list = objectList(obj, key); !list) return base::Fail(list.error());
  out = std::move(obj.find(key)->get_ref<nlohmann::json::array_t&>());
  return {};
}

base::Result<> readObject(const nlohmann::json& obj, std::string_view key, nlohmann::json& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Fail(typeError(*it, key, "object"));
  out = *it;
  return {};
}

// resourceType is always written, while id, birthDate and gender are written only when not empty.
void Patient::Write(json::Writer& w) const {
  w.BeginObject().Key("resourceType").String(ResourceType);
  if (!ID.empty()) w.Key("id").String(ID);
  writeList(w, "identifier", Identifier);
  writeList(w, "name", Name);
  if (!BirthDate.empty()) w.Key("birthDate").String(BirthDate);
  if (!Gender.empty()) w.Key("gender").String(Gender);
  writeList(w, "address", Address);
  w.EndObject();
}

std::string Patient::JSON() const { return json::WriteJSON(*this); }

namespace {

// A Patient from `v`; its lists copied from a const tree and moved out of any other.
template <typename J>
base::Result<> readPatient(J& v, Patient& out) {
  // Chosen at compile time: a const tree can only be copied from, while a mutable one gives up its
  // lists.
  auto list = [&v](std::string_view key, std::vector<nlohmann::json>& to) {
    if constexpr (std::is_const_v<J>) {
      return readObjectList(v, key, to);
    } else {
      return takeObjectList(v, key, to);
    }
  };
  if (auto r = json::RequireObject(v, "cezih.Patient"); !r) return r;
  if (v.is_null()) return {};
  // Every read runs before the loop checks the results, so out may be partly filled when the first
  // failure in member order is returned.
  for (auto r : {json::ReadString(v, "resourceType", out.ResourceType), json::ReadString(v, "id", out.ID),
                 list("identifier", out.Identifier), list("name", out.Name),
                 json::ReadString(v, "birthDate", out.BirthDate), json::ReadString(v, "gender", out.Gender),
                 list("address", out.Address)}) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

base::Result<> fromJSON(const nlohmann::json& v, Patient& out) { return readPatient(v, out); }

base::Result<> fromJSON(nlohmann::json&& v, Patient& out) { return readPatient(v, out); }

// Unlike Patient, always copies. subject, beneficiary, period and type must be objects, and payor
// and class must be lists of objects.
base::Result<> fromJSON(const nlohmann::json& v, Coverage& out) {
  if (auto r = json::RequireObject(v, "cezih.Coverage"); !r) return r;
  if (v.is_null()) return {};
  for (auto r : {json::ReadString(v, "resourceType", out.ResourceType), json::ReadString(v, "id", out.ID),
                 json::ReadString(v, "status", out.Status), readObject(v, "subject", out.Subject),
                 readObject(v, "beneficiary", out.Beneficiary), readObject(v, "period", out.Period),
                 readObjectList(v, "payor", out.Payor), readObjectList(v, "class", out.Class),
                 readObject(v, "type", out.Type), json::ReadString(v, "network", out.Network)}) {
    if (!r) return r;
  }
  return {};
}

std::string LocalRFC3339Nano(std::chrono::system_clock::time_point t) {
  // Integer division truncates toward zero, so a time before the epoch gives a negative remainder.
  // For example, -1.5 s first splits into -1 s and -500000000 ns, and the correction below turns
  // that into -2 s and 500000000 ns.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Printed as nine digits with trailing zeros removed, so 500000000 ns becomes ".5". A whole
  // second gets no fraction at all.
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // tm_gmtoff is the local offset east of UTC in seconds at that instant: 7200 gives +02:00,
  // -16200 gives -04:30, and zero gives Z.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
}

void CoverageResult::Write(json::Writer& w) const {
  // valid_to and notes are the only keys left out when empty. checked_at is rendered in the
  // process's local time zone.
  w.BeginObject()
      .Key("active").Bool(Active)
      .Key("status").String(Status)
      .Key("valid_from").String(ValidFrom);
  if (!ValidTo.empty()) w.Key("valid_to").String(ValidTo);
  w.Key("payor").String(Payor).Key("payor_code").String(PayorCode).Key("plan_type").String(PlanType);
  if (!Notes.empty()) w.Key("notes").String(Notes);
  w.Key("checked_at").String(LocalRFC3339Nano(CheckedAt)).EndObject();
}

std::string CoverageResult::JSON() const { return json::WriteJSON(*this); }

Patient MockPatient(const std::string& oib) {
  using J = nlohmann::json;
  return Patient{
      .ResourceType = "Patient",
      .ID = "test-" + oib,
      .Identifier = {J{{"system", "oib"}, {"value", oib}}, J{{"system", "mbo"}, {"value", "900000001"}}},
      .Name = {J{{"family", "PACIJENTTEST01"}, {"given", J::array({"Testna"})}}},
      .BirthDate = "1985-06-15",
      .Gender = "female",
      .Address = {J{{"city", "Zagreb"}, {"country", "HR"}, {"postalCode", "10000"}}},
  };
}

CoverageResult MockCoverage() {
  return CoverageResult{
      .Active = true,
      .Status = "active",
      .ValidFrom = "2020-01-01",
      .ValidTo = "",
      .Payor = "Hrvatski zavod za zdravstveno osiguranje",
      .PayorCode = "HR-HZZO",
      .PlanType = "Obvezno zdravstveno osiguranje",
      .Notes = "Test pacijent — uvijek aktivan",
      .CheckedAt = std::chrono::system_clock::now(),
  };
}

CoverageResult coverageToResult(const Coverage& c) {
  CoverageResult r;
  // Active only for the exact status "active"; any other value, an empty one included, counts as
  // inactive.
  r.Active = c.Status == "active";
  r.Status = c.Status;
  r.CheckedAt = std::chrono::system_clock::now();
  r.ValidFrom = textOf(c.Period, "start");
  r.ValidTo = textOf(c.Period, "end");
  // Only the first payor is read: its name from display and its code from identifier.value.
  if (!c.Payor.empty()) {
    const auto& p = c.Payor.front();
    r.Payor = textOf(p, "display");
    if (p.is_object()) {
      if (auto id = p.find("identifier"); id != p.end()) r.PayorCode = textOf(*id, "value");
    }
  }
  if (c.Type.is_object()) {
    // The plan type is the display of the first coding; a missing or empty coding list leaves it
    // empty.
    if (auto coding = c.Type.find("coding"); coding != c.Type.end() && coding->is_array() && !coding->empty()) {
      r.PlanType = textOf(coding->front(), "display");
    }
  }
  return r;
}

base::Result<Patient> Client::GetPatientByOIB(const base::Context& ctx, const std::string& oib) const {
  // Mock mode returns a fixed record at once. The real search goes to APIBase with no
  // Authorization header.
  if (Mock) return MockPatient(oib);
  // The registry is joined to the API base as configured, without trimming a trailing "/".
  auto req = http::NewRequest(
      ctx, "GET",
      APIBase + "/services-router/gateway/patient-registry-services/api/v1/Patient?identifier=" + base::QueryEscape(oib));
  if (!req) return base::Fail(req.error());
  req->Header.Set("Accept", kFHIRJSON);
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  auto resp = HTTPClient()->Do(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  // Blanked out before the cut, so that no piece of a credential survives at the edge.
  if (resp->StatusCode != 200) return base::Fail(HTTPError(resp->StatusCode, Quote(resp->Body, 300)));
  // At most one Patient entry is kept; the retained members in Rest serve the type and total
  // checks below.
  auto reply = readRecords<Patient>(resp->Body, "Patient", 1);
  resp->Body = std::string();
  if (!reply) return base::Fail(base::Wrap(reply.error(), "parse bundle"));
  // A failure carried inside the reply is reported as an HTTP error with the received status,
  // quoted to 300 characters.
  if (reply->Failure) return base::Fail(HTTPError(resp->StatusCode, Quote(*reply->Failure, 300)));
  if (auto r = requireReplyType(reply->Rest, {"Bundle"}, "Bundle"); !r) return base::Fail(base::Wrap(r.error(), "parse bundle"));
  auto total = searchTotal(*reply);
  if (!total) return base::Fail(base::Wrap(total.error(), "parse bundle"));
  // A total of zero and a reply with no Patient entry both mean the OIB was not found.
  if (*total == 0 || reply->Records.empty()) {
    return base::Fail(base::Errorf("pacijent s OIB-om {} nije pronađen", oib));
  }
  return std::move(reply->Records.front());
}

base::Result<CoverageResult> Client::CheckCoverage(const base::Context& ctx, const std::string& oib) {
  if (Mock) return MockCoverage();
  // The token is obtained before the request is built; if that fails, the error is wrapped as a
  // token error and nothing is sent.
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  auto req = http::NewRequest(ctx, "GET",
                              Gateway() + "/patient-registry-services/api/v1/Coverage?subject=Patient/" +
                                  base::QueryEscape(oib));
  if (!req) return base::Fail(req.error());
  req->Header.Set("Authorization", Bearer());
  req->Header.Set("Accept", kFHIRJSON);
  req->MaxBodyBytes = kMaxJSONReplyBytes;
  auto resp = HTTPClient()->Do(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  if (resp->StatusCode != 200) return base::Fail(HTTPError(resp->StatusCode, resp->Body));
  // A lone Coverage is read as one too (below), so its own members are kept.
  static constexpr std::string_view kMembers[] = {"resourceType", "type",   "total", "entry", "id",    "status",
                                                  "subject",      "beneficiary", "period", "payor", "class", "network"};
  auto reply = readRecords<Coverage>(resp->Body, "Coverage", 1, kMembers);
  resp->Body = std::string();
  if (!reply) return base::Fail(base::Wrap(reply.error(), "parse"));
  if (reply->Failure) return base::Fail(HTTPError(resp->StatusCode, *reply->Failure));
  // Both a search Bundle and a single Coverage are accepted as the reply's resource type.
  if (auto r = requireReplyType(reply->Rest, {"Bundle", "Coverage"}, "Bundle or Coverage"); !r) {
    return base::Fail(base::Wrap(r.error(), "parse"));
  }
  auto total = searchTotal(*reply);
  // When the total cannot be read, Rest is read as a Coverage instead. If that also fails, the
  // error reported is the total's.
  if (!total) {
    // Some gateways answer with the Coverage itself rather than a search Bundle.
    Coverage c;
    if (!fromJSON(reply->Rest, c)) return base::Fail(base::Wrap(total.error(), "parse"));
    return coverageToResult(c);
  }
  if (*total == 0 || reply->Records.empty()) {
    // No match is not an error. The result carries status not-found with a note, and valid_from
    // and the payor fields are written as empty strings.
    CoverageResult none;
    none.Status = "not-found";
    none.Notes = "Pacijent nema aktivno osiguranje u CEZIH-u";
    none.CheckedAt = std::chrono::system_clock::now();
    return none;
  }
  return coverageToResult(reply->Records.front());
}

}  // namespace cezih
