/*
 * Runs each job the hub link hands over by looking its kind up in a static table and calling the
 * matching member with the job's context and parameters. Before that, Handle logs the parameters
 * at debug level with URL passwords hidden, derives the job context carrying the production
 * switch, and scopes every card wait to that job. WaitsForCard and AnswersAtOnce let the hub link
 * pick a lane or a thread before a job runs, and selectSigner picks the card or cloud signer per
 * job. The patient-list helpers give every list job the same client check, required "patient_id"
 * and answer shape.
 */
#include "jobs/handler.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/guard.h"
#include "cezih/patient.h"
#include "jobs/params.h"
#include "logger/logger.h"
#include "pkcs/pkcs.h"

namespace jobs {

using base::json::Value;

namespace {

// The debug line shows the parameters on one line; a document inside them is cut short.
constexpr std::size_t kParamsLogMax = 2000;

// The parameters on one line, with the password of every URL among their texts and keys
// hidden. Keys stay in the order of the parameters, also where two now read alike.
void writeWithoutURLPasswords(base::json::Writer& w, const Value& v) {
  // Every text is passed through the password hiding, whatever key it sits under, so a URL is
  // caught even in an unexpected parameter.
  if (v.is_string()) {
    w.String(base::HideURLPasswords(v.get_ref<const std::string&>()));
  } else if (v.is_object()) {
    w.BeginObject();
    // Keys are hidden too; two keys that become the same text are both written, in their original
    // order, and no merging happens.
    for (const auto& [key, item] : v.items()) writeWithoutURLPasswords(w.Key(base::HideURLPasswords(key)), item);
    w.EndObject();
  } else if (v.is_array()) {
    w.BeginArray();
    for (const auto& item : v) writeWithoutURLPasswords(w, item);
    w.EndArray();
  } else {
    // Numbers, booleans and null carry no URL and are written unchanged.
    w.Value(v);
  }
}

std::string paramsForLog(const Value& params) {
  // A job sent without parameters logs as an empty object rather than "null".
  if (params.is_null()) return "{}";
  base::json::Writer w;
  writeWithoutURLPasswords(w, params);
  // A long parameter set, such as an embedded document, is cut after kParamsLogMax characters.
  return logger::Cut(w.str(), kParamsLogMax);
}

Result generic(const Value& v) { return JobResult(base::json::Marshal(v)); }

Result fail(std::string text) { return base::Fail(base::Error(std::move(text))); }

// A table entry that names a handler taking the job's context and parameters.
template <Result (Handler::*M)(const base::Context&, const Value&) const>
Result member(const Handler& h, const base::Context& ctx, const Value& params) {
  // Calls the member named by the template argument, so every table entry has one plain
  // function-pointer type.
  return (h.*M)(ctx, params);
}

}  // namespace

base::Error ErrNoClient() { return base::Error("CEZIH klijent nije inicijaliziran"); }

base::Context JobContext(const base::Context& ctx, const Value& params) {
  // Only the "cezih_produkcija" flag moves from the parameters into the context; every handler
  // sees production through this context, not through the parameters.
  return cezih::SaProdukcijom(ctx, FlagParam(params, "cezih_produkcija"));
}

Handler New(std::shared_ptr<cezih::Client> cezih, std::shared_ptr<pkcs::Card> card) {
  Handler h;
  h.Cezih = std::move(cezih);
  h.Card = std::move(card);
  return h;
}

Result Handler::Handle(const base::Context& ctx, const std::string& kind, const Value& params,
                       std::optional<std::int64_t> doctorID) const {
  // The level is checked first so that the parameters are not serialized and cleaned on jobs that
  // won't be logged.
  if (logger::CurrentLevel() <= logger::LevelDebug) {
    logger::Debug("Handling job: {} params={} doctor={}", logger::Cut(kind), paramsForLog(params),
                  doctorID ? std::to_string(*doctorID) : std::string("<nil>"));
  }
  // Handlers receive this derived context, never `ctx` itself, so the production switch and the
  // card-wait scope reach every request the job makes.
  const base::Context job = JobContext(ctx, params);
  // Every wait for the card that this job causes (its signatures, the TLS handshakes of its
  // requests) ends with the job: nothing is signed for it after a stop or its deadline.
  const pkcs::WaitScope cardWaits(job);

  using Fn = Result (*)(const Handler&, const base::Context&, const Value&);
  // Built once, on the first call, and shared read-only afterwards. Kinds that need no parameters
  // use small lambdas, and the two VPN kinds fail every time with a fixed text.
  static const std::unordered_map<std::string_view, Fn> kinds = {
      {"cezih.bridge.ping", [](const Handler& h, const base::Context& c, const Value&) { return h.ping(c); }},
      {"cezih.bridge.status", [](const Handler& h, const base::Context& c, const Value&) { return h.status(c); }},
      {"cezih.bridge.cardtest", [](const Handler& h, const base::Context& c, const Value&) { return h.cardTest(c); }},
      {"cezih.patient.get", &member<&Handler::patientGet>},
      {"cezih.coverage.check", &member<&Handler::coverageCheck>},
      {"cezih.mcsd.register-org", &member<&Handler::mcsdRegisterOrg>},
      {"cezih.mcsd.register-practitioner", &member<&Handler::mcsdRegisterPractitioner>},
      {"cezih.mcsd.register-role", &member<&Handler::mcsdRegisterRole>},
      {"cezih.mcsd.find-org", &member<&Handler::mcsdFindOrg>},
      {"cezih.mcsd.find-practitioner", &member<&Handler::mcsdFindPractitioner>},
      {"cezih.terminology.codesystem", &member<&Handler::terminologyCodeSystem>},
      {"cezih.terminology.valueset", &member<&Handler::terminologyValueSet>},
      {"cezih.encounter.create", &member<&Handler::encounterCreate>},
      {"cezih.encounter.list", &member<&Handler::encounterList>},
      {"cezih.condition.list", &member<&Handler::conditionList>},
      {"cezih.condition.create", &member<&Handler::conditionCreate>},
      {"cezih.pmir.foreign-patient", &member<&Handler::pmirForeignPatient>},
      {"cezih.pmir.search-foreign-patient", &member<&Handler::pmirSearchForeignPatient>},
      {"cezih.document.search", &member<&Handler::documentSearch>},
      {"cezih.document.fetch", &member<&Handler::documentFetch>},
      {"cezih.document.send", &member<&Handler::documentSend>},
      {"cezih.document.replace", &member<&Handler::documentReplace>},
      {"cezih.document.cancel", &member<&Handler::documentCancel>},
      {"cezih.nalaz.register", &member<&Handler::nalazRegister>},
      {"cezih.recept.create", &member<&Handler::receptCreate>},
      {"cezih.recept.list", &member<&Handler::receptList>},
      {"cezih.uputnica.create", &member<&Handler::uputnicaCreate>},
      {"cezih.uputnica.list", &member<&Handler::uputnicaList>},
      {"cezih.trudnoca.register", &member<&Handler::trudnocaRegister>},
      {"cezih.cijepljenje.create", &member<&Handler::cijepljenjeCreate>},
      {"cezih.cijepljenje.list", &member<&Handler::cijepljenjeList>},
      {"cezih.vpn.connect", [](const Handler&, const base::Context&, const Value&) { return fail("VPN connect još nije implementiran"); }},
      {"cezih.vpn.disconnect", [](const Handler&, const base::Context&, const Value&) { return fail("VPN disconnect još nije implementiran"); }},
  };
  auto it = kinds.find(kind);
  // An unknown kind fails with its name in the text, e.g. "nepoznat job tip: cezih.x".
  if (it == kinds.end()) return fail(fmt::format("nepoznat job tip: {}", kind));
  return it->second(*this, job, params);
}

bool Handler::AnswersAtOnce(const std::string& kind) const { return kind == "cezih.bridge.ping"; }

// Example: "cezih.document.send" with "signing_method" "cloud" returns false, and with "" or
// "card" returns true only if a client and a card signer are both set.
bool Handler::WaitsForCard(const std::string& kind, const Value& params) const {
  static const std::unordered_set<std::string_view> signing = {
      "cezih.encounter.create", "cezih.condition.create",  "cezih.pmir.foreign-patient",
      "cezih.document.send",    "cezih.document.replace", "cezih.document.cancel",
  };
  // The card test waits whenever a card is present, even without a CEZIH client.
  if (kind == "cezih.bridge.cardtest") return Card != nullptr;
  if (!Cezih || !CardSigner || !signing.contains(kind)) return false;
  std::string method = TextParam(params, "signing_method");
  return method.empty() || method == "card";
}

base::Result<std::shared_ptr<cezih::BundleSigner>> Handler::selectSigner(const base::Context& job,
                                                                          const Value& params) const {
  // Without a client this succeeds with an empty pointer rather than failing.
  if (!Cezih) return std::shared_ptr<cezih::BundleSigner>();
  std::string method = TextParam(params, "signing_method");
  if (method.empty() || method == "card") {
    // An empty method means the card, so a job that names no method fails here when no card signer
    // is set.
    if (!CardSigner) return base::Fail(base::Error("Kartični potpis (TC04) nije konfiguriran — Sign slot nije otvoren"));
    return CardSigner;
  }
  if (method == "cloud") {
    if (!CloudSigner) {
      return base::Fail(base::Error("Cloud potpis (TC05) nije konfiguriran — provjerite extsigner_enabled u config-u"));
    }
    logger::Info("Job koristi Cloud potpis (TC05 — Certilia ePotpis)");
    // The remote signature runs under its own time limit, not the job's deadline; only the
    // job's production switch travels with it. A signature that comes after the deadline is
    // not used.
    if (auto withCtx = std::dynamic_pointer_cast<cezih::PotpisnikSKontekstom>(CloudSigner)) {
      auto ctx = cezih::SaProdukcijom(base::Context::Background(), FlagParam(params, "cezih_produkcija"));
      return cezih::PotpisnikZaPosao(ctx, withCtx, job);
    }
    // A cloud signer that doesn't take a context is returned unbound.
    return CloudSigner;
  }
  // Any other method text fails, quoted in the message.
  return base::Fail(base::Errorf("nepoznata signing_method vrijednost: {} (očekuje 'card' ili 'cloud')", base::Quote(method)));
}

std::string PatientListResult(std::string_view patientID, std::string_view listKey, const ListEntries& entries) {
  // The map orders keys by bytes; for listKey "documents" the order is count, documents,
  // patient_id. Values are ready JSON text: the count as a number, the list as its array, the id
  // quoted and escaped.
  std::map<std::string, std::string, std::less<>> fields = {
      {"count", std::to_string(entries.count)},
      {std::string(listKey), entries.json},
      {"patient_id", base::json::QuoteString(patientID)},
  };
  base::json::Writer w;
  w.BeginObject();
  // Raw inserts each value as already-encoded JSON, so the list array is not re-parsed or
  // re-escaped.
  for (const auto& [k, v] : fields) w.Key(k).Raw(v);
  w.EndObject();
  return w.Take();
}

Result Handler::patientList(const base::Context& ctx, const Value& params, std::string_view listKey,
                            const std::function<base::Result<ListEntries>(const base::Context&, const std::string&)>& op) const {
  // The client check precedes the parameter check, so a dispatcher without a client reports that
  // even when "patient_id" is also missing.
  if (!Cezih) return base::Fail(ErrNoClient());
  auto patient = RequiredParam(params, "patient_id");
  // A missing, non-text or empty "patient_id" all end here with the same text.
  if (!patient) return fail("patient_id obavezan");
  // The operation gets the job context and the checked id; its error passes through unchanged.
  auto entries = op(ctx, *patient);
  if (!entries) return base::Fail(entries.error());
  return JobResult(PatientListResult(*patient, listKey, *entries));
}

Result Handler::ping(const base::Context&) const {
  // Milliseconds since the Unix epoch, from the system clock.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Written field by field (keys in byte order): the hub pings often, and a tree costs more
  // than the answer.
  base::json::Writer w;
  // Keys are written in byte order: card, cezih, pong, timestamp.
  w.BeginObject().Field("card", Card != nullptr).Field("cezih", Cezih != nullptr).Field("pong", true);
  w.Field("timestamp", std::int64_t(ms.count())).EndObject();
  return JobResult(w.Take());
}

Result Handler::status(const base::Context& ctx) const {
  // These defaults stand unless cardStatus or the client ping below overwrite them; "vpn" always
  // stays "unknown" here.
  Value out = {{"vpn", "unknown"}, {"card", "absent"}, {"cezih", "unknown"}};
  cardStatus(out);
  if (Cezih) {
    // A failed ping sets "cezih" to "error" and adds its text; "cezih_mode" is added only when a
    // client exists, whether or not the ping worked.
    if (auto r = Cezih->Ping(ctx); !r) {
      out["cezih"] = "error";
      out["cezih_error"] = r.error().Text();
    } else {
      out["cezih"] = "authenticated";
    }
    out["cezih_mode"] = Cezih->Mock ? "mock" : "real";
  }
  return generic(out);
}

Result Handler::patientGet(const base::Context& ctx, const Value& params) const {
  // Unlike patientList, parameters are checked before the client: non-object parameters or a
  // missing "oib" give one text, while an "oib" that is empty or not text gives "params.oib mora
  // biti string".
  if (!params.is_object() || !params.contains("oib")) return fail("params.oib obavezan");
  auto oib = RequiredParam(params, "oib");
  if (!oib) return fail("params.oib mora biti string");
  if (!Cezih) return base::Fail(ErrNoClient());
  auto patient = Cezih->GetPatientByOIB(ctx, *oib);
  if (!patient) return base::Fail(patient.error());
  base::json::Writer w;
  // The patient writes its own JSON under "fhir", and "source" follows it to tell mock answers
  // from real ones.
  w.BeginObject().Key("fhir");
  patient->Write(w);
  w.Field("source", Cezih->Mock ? "mock" : "cezih").EndObject();
  return JobResult(w.Take());
}

}  // namespace jobs
