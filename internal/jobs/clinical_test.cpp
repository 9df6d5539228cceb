/*
 * Checks the three writing jobs named recept, uputnica and cijepljenje, together with their list
 * jobs: the order in which they reject a request, their mock-mode answers, how each parameter
 * lands in the FHIR resource they post, dates outside the years 0001-9999, and a list read back
 * from the test server. The tests share the server from cezihtest::Env, script its answers per
 * path and read back the posted bodies. PlainSigner returns bundles unchanged, so a posted body
 * parses straight into the resource under test. isNow recognises times a job took from the clock
 * rather than from its parameters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/timestamp.h"
#include "cezih/client.h"
#include "cezih/client_testing.h"
#include "jobs/handler.h"

namespace jobs {
namespace {

using base::json::Value;

// The list jobs read from the same paths the writing jobs post to.
const std::string kGateway = cezihtest::kGateway;
const std::string kRxPath = kGateway + "/medication-request-services/api/v1/MedicationRequest";
const std::string kReferralPath = kGateway + "/sgp-referral-services/api/v1/$process-message";
const std::string kImmPath = kGateway + "/immunization-registry/api/v1/Immunization";

// Returns the bundle as it came, so the posted body is the bare resource.
struct PlainSigner : cezih::BundleSigner {
  base::Result<std::string> SignBundle(std::string_view b, std::string_view) override { return std::string(b); }
};

// Runs one job with a background context and no value for the last argument.
base::Result<JobResult> handle(const Handler& h, const std::string& kind, const Value& params) {
  return h.Handle(base::Context::Background(), kind, params, std::nullopt);
}

Value parseParams(const char* text) { return Value::parse(text); }

// A time the job took from the clock: within a minute of now.
bool isNow(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return false;
  // Now is floored to whole seconds because the posted times carry none. A time written in this
  // same second then gives a gap of zero, not a small negative one.
  auto gap = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - t->Seconds();
  // Up to two seconds ahead or a minute behind counts as now.
  return gap > -std::chrono::seconds(2) && gap < std::chrono::seconds(60);
}

// Index k in both arrays follows the recept, uputnica, cijepljenje order used by Case.
const char* kWrites[] = {"cezih.recept.create", "cezih.uputnica.create", "cezih.cijepljenje.create"};
const char* kLists[] = {"cezih.recept.list", "cezih.uputnica.list", "cezih.cijepljenje.list"};

// Each row gives a handler, a parameter set and the error each writing job must return. Together
// the rows show the order: client, signer, patient and practitioner, then the job's own required
// field.
TEST(ClinicalJobs, OrderOfChecks) {
  const std::string noClient = "CEZIH klijent nije inicijaliziran";
  const std::string cardMissing = "Kartični potpis (TC04) nije konfiguriran — Sign slot nije otvoren";
  const std::string cloudMissing = "Cloud potpis (TC05) nije konfiguriran — provjerite extsigner_enabled u config-u";
  const std::string bothIDs = "patient_id i practitioner_id obavezni";
  auto mock = cezih::New("", "", "", cezihtest::kAPIBase, true);
  Handler noSigner = New(mock, nullptr);
  // Same mock client as noSigner; only the card signer differs.
  Handler withCard = New(mock, nullptr);
  withCard.CardSigner = std::make_shared<PlainSigner>();

  struct Case {
    const Handler* h;
    const char* params;
    std::string recept, uputnica, cijepljenje;
  };
  Handler none = New(nullptr, nullptr);
  // "null" params read as an empty request. A non-string value (7, 5 or null) counts as missing,
  // and "CARD" in capitals is an unknown signing_method.
  const Case cases[] = {
      {&none, "{}", noClient, noClient, noClient},
      // The signer is chosen before any parameter is looked at, although nothing is signed.
      {&noSigner, "{}", cardMissing, cardMissing, cardMissing},
      {&noSigner, R"({"patient_id":"p","practitioner_id":"d","medication_name":"m","service_text":"s","vaccine_name":"v"})",
       cardMissing, cardMissing, cardMissing},
      {&withCard, R"({"signing_method":"cloud"})", cloudMissing, cloudMissing, cloudMissing},
      {&withCard, R"({"signing_method":"CARD"})", "nepoznata signing_method vrijednost: \"CARD\" (očekuje 'card' ili 'cloud')",
       "nepoznata signing_method vrijednost: \"CARD\" (očekuje 'card' ili 'cloud')",
       "nepoznata signing_method vrijednost: \"CARD\" (očekuje 'card' ili 'cloud')"},
      {&withCard, "null", bothIDs, bothIDs, bothIDs},
      {&withCard, R"({"patient_id":"p","practitioner_id":7})", bothIDs, bothIDs, bothIDs},
      {&withCard, R"({"patient_id":"p","practitioner_id":"d"})", "medication_name obavezan", "service_text obavezan",
       "vaccine_name obavezan"},
      {&withCard, R"({"patient_id":"p","practitioner_id":"d","medication_name":5,"service_text":"","vaccine_name":null})",
       "medication_name obavezan", "service_text obavezan", "vaccine_name obavezan"},
  };
  for (const auto& c : cases) {
    // The expected texts, aligned with kWrites by index.
    const std::string* want[] = {&c.recept, &c.uputnica, &c.cijepljenje};
    for (int k = 0; k < 3; ++k) {
      auto r = handle(*c.h, kWrites[k], parseParams(c.params));
      ASSERT_FALSE(r) << kWrites[k] << " " << c.params;
      EXPECT_EQ(r.error().Text(), *want[k]) << kWrites[k] << " " << c.params;
    }
  }
  for (const char* kind : kLists) {
    // Without a client, even a list fails before its parameters are read.
    EXPECT_EQ(handle(none, kind, Value::object()).error().Text(), noClient);
    // The lists choose no signer.
    EXPECT_EQ(handle(noSigner, kind, parseParams(R"({"patient_id":1})")).error().Text(), "patient_id obavezan");
  }
}

TEST(ClinicalJobs, MockAnswers) {
  Handler h = New(cezih::New("", "", "", cezihtest::kAPIBase, true), nullptr);
  h.CloudSigner = std::make_shared<PlainSigner>();
  const Value ids = {{"patient_id", "p"}, {"practitioner_id", "d"}, {"signing_method", "cloud"}};
  // Merges extra into the shared IDs; a key in extra replaces the same key.
  auto with = [&](Value extra) {
    Value p = ids;
    p.update(extra);
    return p;
  };
  auto rx = handle(h, "cezih.recept.create", with({{"medication_name", "Folna"}, {"dosage", "1x1"}}));
  ASSERT_TRUE(rx && *rx) << rx.error().Text();
  EXPECT_EQ(Value::parse(**rx)["message"], "Mock e-Recept kreiran za Folna (1x1)");
  // dose_number 2.9 becomes dose 2: the fraction is cut off, not rounded.
  auto imm = handle(h, "cezih.cijepljenje.create", with({{"vaccine_name", "HPV"}, {"dose_number", 2.9}}));
  ASSERT_TRUE(imm && *imm);
  EXPECT_EQ(Value::parse(**imm)["message"], "Mock cjepivo registrirano: HPV (doza 2)");
  auto ref = handle(h, "cezih.uputnica.create", with({{"service_text", "MR"}}));
  ASSERT_TRUE(ref && *ref);
  // The parentheses stay empty because these params give nothing for them, unlike the dosage shown
  // for the prescription.
  EXPECT_EQ(Value::parse(**ref)["message"], "Mock e-Uputnica kreirana za MR ()");

  struct {
    const char* kind;
    const char* key;
    size_t count;
  } lists[] = {{"cezih.recept.list", "prescriptions", 2}, {"cezih.uputnica.list", "referrals", 2},
               {"cezih.cijepljenje.list", "immunizations", 3}};
  // Each mock list answer has exactly count, patient_id and the rows under its own key: 2
  // prescriptions, 2 referrals and 3 immunizations.
  for (const auto& l : lists) {
    auto r = handle(h, l.kind, Value{{"patient_id", "p-1"}});
    ASSERT_TRUE(r && *r) << l.kind;
    Value v = Value::parse(**r);
    EXPECT_EQ(v["count"], l.count);
    EXPECT_EQ(v["patient_id"], "p-1");
    EXPECT_EQ(v[l.key].size(), l.count);
    EXPECT_EQ(v.size(), 3u);
  }
}

// What each job reads from its parameters, seen in what it posts to the stand-in.
TEST(ClinicalJobs, ParametersReachThePostedResource) {
  auto env = cezihtest::Env::Get();
  // The prescription reply carries its ID only in the Location header, as rx-1.
  env.server->Script("POST", kRxPath, Value::array({{{"status", 201}, {"headers", {{"Location", "MedicationRequest/rx-1"}}}}}));
  env.server->Script("POST", kReferralPath, Value::array({{{"status", 201}, {"body", R"({"id":"ref-1"})"}}}));
  // The immunization path fails once with 500 and then answers 201. The expected results show that
  // the first immunization case gets the error and every later one gets imm-1.
  env.server->Script("POST", kImmPath, Value::array({{{"status", 500}, {"body", "registar ne radi"}},
                                                      {{"status", 201}, {"headers", {{"Location", "Immunization/imm-1"}}}}}));
  // A client without a token endpoint: its posts carry the scheme word alone.
  Handler h = New(cezih::New("", "", "", cezihtest::kAPIBase, false), nullptr);
  h.CardSigner = std::make_shared<PlainSigner>();
  const Value ids = {{"patient_id", "p1"}, {"practitioner_id", "d1"}};
  // Every case adds its fields to patient p1 and practitioner d1.
  auto run = [&](const char* kind, Value extra) {
    Value p = ids;
    p.update(extra);
    return handle(h, kind, p);
  };

  struct Case {
    const char* kind;
    Value params;
    std::string path;
    std::function<void(const Value&)> check;
  };
  const Case cases[] = {
      {"cezih.recept.create",
       {{"medication_name", "Folna"}, {"quantity", 2.7}, {"refills", "3"}, {"allow_generic", "true"}, {"duration", 30},
        {"authored_on", "2026-03-01"}, {"encounter_id", "e1"}, {"ignored", "x"}},
       kRxPath,
       [](const Value& mr) {
         // quantity 2.7 is cut to 2, with the unit "kutija", and in this case no validityPeriod
         // appears.
         EXPECT_EQ(mr["dispenseRequest"], Value::parse(R"({"quantity":{"unit":"kutija","value":2}})"));
         // The string "true" does not count as true; only a JSON true does, as the next case
         // shows.
         EXPECT_EQ(mr["substitution"]["allowedBoolean"], false);
         EXPECT_EQ(mr["encounter"]["reference"], "Encounter/e1");
         EXPECT_TRUE(isNow(mr["authoredOn"])) << mr["authoredOn"];  // a date alone is no RFC 3339 time
       }},
      {"cezih.recept.create",
       {{"medication_name", "Folna"}, {"allow_generic", true}, {"duration", "7"}, {"refills", -1.5},
        {"authored_on", "2026-03-01T08:30:00+02:00"}},
       kRxPath,
       [](const Value& mr) {
         EXPECT_EQ(mr["authoredOn"], "2026-03-01T08:30:00+02:00");
         EXPECT_EQ(mr["substitution"]["allowedBoolean"], true);
         // duration "7" still gives a validity of 30 days from authoredOn, from 2026-03-01T08:30
         // to 2026-03-31T08:30, in the given +02:00 offset.
         EXPECT_EQ(mr["dispenseRequest"],
                   Value::parse(R"({"validityPeriod":{"end":"2026-03-31T08:30:00+02:00","start":"2026-03-01T08:30:00+02:00"}})"));
       }},
      {"cezih.uputnica.create",
       {{"service_text", "MR"}, {"target_specialty", "Radiologija"}, {"target_org_id", "o1"}, {"authored_on", "bad"}},
       kReferralPath,
       [](const Value& sr) {
         // With no priority parameter the referral is routine, and target_org_id becomes an
         // Organization reference.
         EXPECT_EQ(sr["priority"], "routine");
         EXPECT_EQ(sr["performer"], Value::parse(R"([{"reference":"Organization/o1"}])"));
         EXPECT_TRUE(isNow(sr["authoredOn"])) << sr["authoredOn"];
       }},
      {"cezih.cijepljenje.create",
       {{"vaccine_name", "HPV"}, {"occurrence_date", "2026-03-01"}, {"dose_number", 1.9}, {"series_doses", "3"}},
       kImmPath,
       [](const Value& imm) {
         EXPECT_EQ(imm["occurrenceDateTime"], "2026-03-01T00:00:00Z");  // a date alone is accepted here
         // dose_number 1.9 is cut to 1, while series_doses given as the string "3" becomes 0.
         EXPECT_EQ(imm["protocolApplied"], Value::parse(R"([{"doseNumberPositiveInt":1,"seriesDosesPositiveInt":0}])"));
       }},
      {"cezih.cijepljenje.create", {{"vaccine_name", "HPV"}, {"occurrence_date", "01.03.2026"}}, kImmPath,
       [](const Value& imm) { EXPECT_TRUE(isNow(imm["occurrenceDateTime"])) << imm["occurrenceDateTime"]; }},
      // Dates far from today are used as given.
      {"cezih.recept.create", {{"medication_name", "Folna"}, {"duration", "7"}, {"authored_on", "2300-01-02T03:04:05Z"}}, kRxPath,
       [](const Value& mr) {
         EXPECT_EQ(mr["authoredOn"], "2300-01-02T03:04:05Z");
         // 30 days after 2300-01-02 is 2300-02-01.
         EXPECT_EQ(mr["dispenseRequest"]["validityPeriod"]["end"], "2300-02-01T03:04:05Z");
       }},
      {"cezih.uputnica.create", {{"service_text", "MR"}, {"authored_on", "2300-01-02T03:04:05-01:00"}}, kReferralPath,
       [](const Value& sr) { EXPECT_EQ(sr["authoredOn"], "2300-01-02T03:04:05-01:00"); }},
      {"cezih.cijepljenje.create", {{"vaccine_name", "HPV"}, {"occurrence_date", "2500-01-01"}}, kImmPath,
       [](const Value& imm) { EXPECT_EQ(imm["occurrenceDateTime"], "2500-01-01T00:00:00Z"); }},
      // So is 0001-01-01 at midnight UTC: it is no absent date to be replaced by now.
      {"cezih.recept.create", {{"medication_name", "Folna"}, {"duration", "7"}, {"authored_on", "0001-01-01T00:00:00Z"}},
       kRxPath,
       [](const Value& mr) {
         EXPECT_EQ(mr["authoredOn"], "0001-01-01T00:00:00Z");
         // 30 days after 0001-01-01 is 0001-01-31.
         EXPECT_EQ(mr["dispenseRequest"]["validityPeriod"]["end"], "0001-01-31T00:00:00Z");
       }},
      {"cezih.uputnica.create", {{"service_text", "MR"}, {"authored_on", "0001-01-01T00:00:00Z"}}, kReferralPath,
       [](const Value& sr) { EXPECT_EQ(sr["authoredOn"], "0001-01-01T00:00:00Z"); }},
      {"cezih.cijepljenje.create", {{"vaccine_name", "HPV"}, {"occurrence_date", "0001-01-01"}}, kImmPath,
       [](const Value& imm) { EXPECT_EQ(imm["occurrenceDateTime"], "0001-01-01T00:00:00Z"); }},
  };
  std::map<std::string, size_t> seen;
  std::vector<std::string> results;
  for (const auto& c : cases) {
    auto r = run(c.kind, c.params);
    // Answer texts and error texts are kept in order and compared as a whole below.
    results.push_back(r ? **r : "error: " + r.error().Text());
    auto posts = env.server->RequestsTo(c.path);
    // Each case must add exactly one post to its path, so a job that sent nothing, or sent twice,
    // stops the test here.
    ASSERT_EQ(posts.size(), ++seen[c.path]) << c.kind;
    EXPECT_EQ(posts.back()["headers"]["authorization"], "Bearer");
    c.check(Value::parse(posts.back()["body"].get<std::string>()));
  }
  // Results and errors of the operations come back unchanged.
  EXPECT_EQ(results, (std::vector<std::string>{
                         R"({"prescription_id":"rx-1","status":"created"})",
                         R"({"prescription_id":"rx-1","status":"created"})",
                         R"({"referral_id":"ref-1","status":"created"})",
                         "error: CEZIH HTTP 500: registar ne radi",
                         R"({"immunization_id":"imm-1","status":"completed"})",
                         R"({"prescription_id":"rx-1","status":"created"})",
                         R"({"referral_id":"ref-1","status":"created"})",
                         R"({"immunization_id":"imm-1","status":"completed"})",
                         R"({"prescription_id":"rx-1","status":"created"})",
                         R"({"referral_id":"ref-1","status":"created"})",
                         R"({"immunization_id":"imm-1","status":"completed"})",
                     }));
}

// A date that a job would write outside the years 0001-9999, whether worked out (a validity
// that ends past 9999) or given (the year 0000, which reads), fails the job with the
// parameter's name, and nothing is sent.
TEST(ClinicalJobs, DatesOutsideFourDigitYearsFailTheJob) {
  auto env = cezihtest::Env::Get();
  Handler h = New(cezih::New("", "", "", cezihtest::kAPIBase, false), nullptr);
  h.CardSigner = std::make_shared<PlainSigner>();
  // Each row must fail with its exact text. For example, 9999-12-15 plus 30 days is 10000-01-14,
  // past 9999, so the worked-out end fails even though authored_on itself is in range.
  struct {
    const char* kind;
    Value params;
    std::string want;
  } cases[] = {
      {"cezih.recept.create", {{"medication_name", "Folna"}, {"duration", "30"}, {"authored_on", "9999-12-15T10:00:00Z"}},
       "authored_on: kraj valjanosti recepta 10000-01-14T10:00:00Z izvan raspona godina 0001-9999"},
      {"cezih.recept.create", {{"medication_name", "Folna"}, {"authored_on", "0000-12-15T10:00:00Z"}},
       "authored_on: datum 0000-12-15T10:00:00Z izvan raspona godina 0001-9999"},
      {"cezih.uputnica.create", {{"service_text", "MR"}, {"authored_on", "0000-12-31T23:59:59-01:00"}},
       "authored_on: datum 0000-12-31T23:59:59-01:00 izvan raspona godina 0001-9999"},
      {"cezih.cijepljenje.create", {{"vaccine_name", "HPV"}, {"occurrence_date", "0000-06-01"}},
       "occurrence_date: datum 0000-06-01T00:00:00Z izvan raspona godina 0001-9999"},
  };
  // Each case is copied, since the IDs are merged into its params.
  for (auto c : cases) {
    c.params.update({{"patient_id", "p1"}, {"practitioner_id", "d1"}});
    // The server is cleared per case, so an empty request log proves this case sent nothing.
    env.server->Reset();
    auto r = handle(h, c.kind, c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(env.server->Requests().empty()) << c.params;
  }
  // Without a duration there is no validity to end past 9999.
  env.server->Script("POST", kRxPath, Value::array({{{"status", 201}, {"headers", {{"Location", "MedicationRequest/rx-9"}}}}}));
  // The same 9999-12-15 authored_on without a duration stays in range and is posted as given.
  auto r = handle(h, "cezih.recept.create",
                  {{"patient_id", "p1"}, {"practitioner_id", "d1"}, {"medication_name", "Folna"},
                   {"authored_on", "9999-12-15T10:00:00Z"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Value::parse(env.server->RequestsTo(kRxPath).at(0)["body"].get<std::string>())["authoredOn"],
            "9999-12-15T10:00:00Z");
}

TEST(ClinicalJobs, ListAgainstTheStandIn) {
  auto env = cezihtest::Env::Get();
  env.server->Script(
      "GET", kImmPath,
      Value::array({{{"status", 200},
                     {"body", R"({"entry":[{"resource":{"resourceType":"Immunization","id":"i1","vaccineCode":{"text":"HPV"}}},)"
                              R"({"resource":{"resourceType":"OperationOutcome"}}]})"}}}));
  // No signer is set, because listing needs none.
  Handler h = New(cezih::New("", "", "", cezihtest::kAPIBase, false), nullptr);
  auto r = handle(h, "cezih.cijepljenje.list", Value{{"patient_id", "p/1"}});
  ASSERT_TRUE(r && *r) << r.error().Text();
  // The OperationOutcome entry is dropped, so count is 1. Fields the resource lacks come back as
  // "" and 0, and status reads "completed" although the reply had none.
  EXPECT_EQ(**r, R"({"count":1,"immunizations":[{"id":"i1","vaccine_name":"HPV","occurrence_date":"","dose_number":0,)"
                 R"("status":"completed"}],"patient_id":"p/1"})");
  // patient_id "p/1" is percent-encoded, with the slash becoming %2F.
  EXPECT_EQ(env.server->RequestsTo(kImmPath)[0]["query"], "patient=p%2F1");
}

}  // namespace
}  // namespace jobs
