// Replies that CEZIH answers with a success status but that report a failure, or hold
// another kind of data than asked for, against every operation that reads a reply.
#include "cezih/reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/json.h"
#include "base/timefmt.h"
#include "base/timestamp.h"
#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using nlohmann::json;
using cezihtest::EchoSigner;
using cezihtest::Env;

// The gateway base that every scripted path starts with.
const std::string kGW = cezihtest::kGateway;

// Builds a fresh client with fixed test credentials against the test token URL and API base.
std::shared_ptr<cezih::Client> client() {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, false);
}

// Builds one scripted response: the status, body and headers returned for the scripted method and
// path, wrapped in the one-element array that Script takes.
json answer(int status, const std::string& body, json headers = json::object()) {
  return json::array({{{"status", status}, {"body", body}, {"headers", std::move(headers)}}});
}

// Turns a result into the id held in member `id`, or passes its error on. This lets every write be
// compared as a Result<std::string>.
template <typename T>
base::Result<std::string> idOr(const base::Result<T>& r, std::string T::*id) {
  if (!r) return base::Fail(r.error());
  return (*r).*id;
}

// Serves writes that return PostResult, whose error sits in a field rather than in a failed
// Result.
base::Result<std::string> idOr(const cezih::PostResult& r) {
  if (r.Error) return base::Fail(*r.Error);
  return r.Result->ResourceID;
}

// One writing operation: where it posts, whether its status errors name the signed length,
// and the id it reports.
struct Write {
  const char* name;
  // The URL the write posts to; the server is scripted on the same path.
  std::string path;
  // Whether the refusal text also names the length of the signed body, as "signed=N B".
  bool signedText;
  // Whether the id comes from the Location header. Only these writes run in the versioned-Location
  // test.
  bool readsLocation;
  std::function<base::Result<std::string>(cezih::Client&)> run;
};

// The order is relied on: the first test takes the foreign patient write by index 10, so inserting
// or moving an entry breaks that check.
std::vector<Write> writes() {
  auto bg = base::Context::Background();
  // A fixed encounter start time, captured by copy into the encounter lambda.
  auto start = base::timefmt::InItsZone(*base::ParseRFC3339("2026-03-01T09:30:00+01:00"));
  return {
      {"organization", kGW + "/mcsd/api/Organization", false, true,
       [=](cezih::Client& c) {
         cezih::OrgRegistration org;
         org.Name = "Poliklinika";
         return idOr(c.RegisterOrganization(bg, org));
       }},
      {"practitioner", kGW + "/mcsd/api/Practitioner", false, true,
       [=](cezih::Client& c) {
         cezih::PractitionerRegistration p;
         p.FamilyName = "Horvat";
         return idOr(c.RegisterPractitioner(bg, p));
       }},
      {"role", kGW + "/mcsd/api/PractitionerRole", false, true,
       [=](cezih::Client& c) { return idOr(c.RegisterPractitionerRole(bg, "p1", "o1", "1010")); }},
      {"immunization", kGW + "/immunization-registry/api/v1/Immunization", false, true,
       [=](cezih::Client& c) {
         return idOr(c.CreateImmunization(bg, {.PatientID = "p", .VaccineName = "V"}),
                     &cezih::ImmunizationResult::ImmunizationID);
       }},
      {"prescription", kGW + "/medication-request-services/api/v1/MedicationRequest", false, true,
       [=](cezih::Client& c) {
         return idOr(c.CreatePrescription(bg, {.PatientID = "p", .MedicationName = "M"}),
                     &cezih::PrescriptionResult::PrescriptionID);
       }},
      {"referral", kGW + "/sgp-referral-services/api/v1/$process-message", false, true,
       [=](cezih::Client& c) {
         return idOr(c.CreateReferral(bg, {.PatientID = "p"}), &cezih::ReferralResult::ReferralID);
       }},
      {"pregnancy", kGW + "/pregnancy-registry/api/v1/$process-message", false, true,
       [=](cezih::Client& c) {
         cezih::PregnancyRegistration p{.PatientID = "p", .LMPDate = *base::ParseDateOnly("2026-03-01")};
         return idOr(c.RegisterPregnancy(bg, p), &cezih::PregnancyResult::PregnancyID);
       }},
      {"finding", kGW + "/doc-mhd-svc/api/v1/iti-65-service", false, true,
       [=](cezih::Client& c) {
         return idOr(c.RegisterNalaz(bg, {.PatientID = "p", .PDFContent = "x"}), &cezih::NalazResult::DocumentID);
       }},
      {"condition", kGW + "/health-issue-services/api/v1/$process-message", false, false,
       [=](cezih::Client& c) {
         // The condition, encounter and foreign patient writes take a signer. Only the encounter
         // and document writes set signedText.
         EchoSigner signer;
         cezih::ConditionRegistration in;
         in.PatientMBO = "123456789";
         in.PractitionerID = "7654321";
         in.OrganizationID = "999001";
         in.Code = "J06.9";
         return idOr(c.RegisterCondition(bg, &signer, in), &cezih::ConditionResult::GlobalID);
       }},
      {"encounter", kGW + "/encounter-services/api/v1/$process-message", true, false,
       [=](cezih::Client& c) {
         EchoSigner signer;
         cezih::EncounterRegistration e;
         e.PatientMBO = "123456789";
         e.PractitionerID = "7654321";
         e.OrganizationID = "999001";
         e.StartTime = start;
         return idOr(c.RegisterEncounter(bg, &signer, e), &cezih::EncounterResult::EncounterID);
       }},
      {"foreign patient", kGW + "/patient-registry-services/api/iti93", false, false,
       [=](cezih::Client& c) {
         EchoSigner signer;
         cezih::ForeignPatientRegistration f;
         f.PractitionerID = "7654321";
         f.PassportNumber = "P-77";
         f.FamilyName = "Doe";
         // This write reports a Status rather than an id, and the first test expects "exists" from
         // it.
         return idOr(c.RegisterForeignPatient(bg, &signer, f), &cezih::ForeignPatientResult::Status);
       }},
      {"document", kGW + "/doc-mhd-svc/api/v1/iti-65-service", true, false,
       [=](cezih::Client& c) {
         return idOr(c.PostClinicalDocument(bg, R"({"resourceType":"Bundle"})"), &cezih::ClinicalDocResult::DocRefID);
       }},
  };
}

// The text a write's refused status would carry, quoting `quote`.
std::string refusal(const Env& env, const Write& w, const std::string& quote) {
  // An unsigned write quotes the reply after the status. A signed one also names the byte size of
  // the last body sent to its path, so this must be called after `run`.
  if (!w.signedText) return "CEZIH HTTP 200: " + quote;
  const std::string sent = env.server->RequestsTo(w.path).back()["body"];
  return "CEZIH HTTP 200 (signed=" + std::to_string(sent.size()) + " B): " + quote;
}

// The keys are already in the order a rewritten quote has ("issue" before "resourceType"; "code",
// "diagnostics", "severity" inside). The same text therefore serves as the body and as the
// expected quote when an entry's outcome is rewritten.
const std::string kOutcomeError =
    R"({"issue":[{"code":"processing","diagnostics":"Pacijent nije pronađen","severity":"error"}],)"
    R"("resourceType":"OperationOutcome"})";

// Runs every write against every case. Each must turn a 200 body that reports failure into an
// error quoting the part writeReplyFailure picks.
TEST(CezihReplies, AWriteWhoseSuccessReplyReportsAFailureFails) {
  auto env = Env::Get();
  // An outcome with only a warning. The fatal-error message case quotes it instead of the header's
  // response, which shows that the Bundle's outcome wins whatever its severity.
  const std::string warning =
      R"({"id":"oo1","issue":[{"diagnostics":"Neispravan potpis","severity":"warning"}],"resourceType":"OperationOutcome"})";
  // A top-level outcome, HTML, plain text, null and " [] " come back verbatim, spaces included.
  // Parts taken from entries come back rewritten with sorted keys, as in the transient-error and
  // transaction cases.
  struct Case {
    const char* name;
    std::string body, quote;
  } cases[] = {
      {"outcome error", kOutcomeError, kOutcomeError},
      {"outcome fatal among warnings",
       R"({"resourceType":"OperationOutcome","issue":[{"severity":"warning"},{"severity":"fatal","diagnostics":"DB"}]})",
       R"({"resourceType":"OperationOutcome","issue":[{"severity":"warning"},{"severity":"fatal","diagnostics":"DB"}]})"},
      {"HTML page", "<html><body><h1>Greška</h1></body></html>", "<html><body><h1>Greška</h1></body></html>"},
      {"plain text", "Service temporarily unavailable", "Service temporarily unavailable"},
      {"null", "null", "null"},
      {"array", " [] ", " [] "},
      // The message's answer quotes its OperationOutcome, or the header's response without one.
      {"message answered fatal-error",
       R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"MessageHeader",)"
       R"("response":{"code":"fatal-error","identifier":"m1","details":{"reference":"OperationOutcome/oo1"}}}},)"
       R"({"resource":)" + warning + "}]}",
       warning},
      {"message answered transient-error",
       R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"MessageHeader",)"
       R"("response":{"identifier":"m2","code":"transient-error"}}}]})",
       R"({"code":"transient-error","identifier":"m2"})"},
      {"message answered ok with an outcome error",
       R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"MessageHeader",)"
       R"("response":{"identifier":"m3","code":"ok"}}},{"resource":)" + kOutcomeError + "}]}",
       kOutcomeError},
      {"transaction entry refused",
       R"({"resourceType":"Bundle","type":"transaction-response","entry":[)"
       R"({"response":{"status":"201 Created","location":"Binary/b1"}},)"
       R"({"response":{"status":"422 Unprocessable Entity","outcome":{"resourceType":"OperationOutcome",)"
       R"("issue":[{"severity":"error","diagnostics":"x"}]}}}]})",
       R"({"outcome":{"issue":[{"diagnostics":"x","severity":"error"}],"resourceType":"OperationOutcome"},)"
       R"("status":"422 Unprocessable Entity"})"},
  };
  // One client serves all runs, and the path is scripted anew before each run.
  auto c = client();
  for (const auto& w : writes()) {
    for (const auto& k : cases) {
      env.server->Script("POST", w.path, answer(200, k.body));
      auto r = w.run(*c);
      // The streamed message is evaluated only when the assertion fails, so *r is read only when r
      // unexpectedly holds an id.
      ASSERT_FALSE(r) << w.name << ", " << k.name << ": " << *r;
      EXPECT_EQ(r.error().Text(), refusal(env, w, k.quote)) << w.name << ", " << k.name;
    }
  }

  // A foreign patient's registration that the registry refuses because it exists is "exists"
  // also when the refusal comes with 200.
  env.server->Script("POST", kGW + "/patient-registry-services/api/iti93",
                     answer(200, R"({"resourceType":"OperationOutcome","issue":[{"severity":"error",)"
                                 R"("details":{"coding":[{"code":"ERR_FOREIGNPATIENT_1002"}]}}]})"));
  // writes()[10] is "foreign patient". A 200 reply whose error outcome carries this detail code is
  // reported as the status "exists", not as a failure.
  EXPECT_EQ(*writes()[10].run(*c), "exists");
}

TEST(CezihReplies, ValidSuccessRepliesOfEveryWriteStillSucceed) {
  auto env = Env::Get();
  // Each body must pass for every write: blank, a resource without id, an informational outcome,
  // an ok message with a warning outcome, and a transaction-response whose statuses are 201, 200
  // and absent.
  const char* bodies[] = {
      "",
      " \r\n",
      R"({"resourceType":"Organization","name":"no id"})",
      R"({"resourceType":"OperationOutcome","issue":[{"severity":"information","diagnostics":"created"}]})",
      R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"MessageHeader",)"
      R"("response":{"identifier":"m1","code":"ok"}}},{"resource":{"resourceType":"OperationOutcome",)"
      R"("issue":[{"severity":"warning"}]}}]})",
      R"({"resourceType":"Bundle","type":"transaction-response","entry":[{"response":{"status":"201 Created"}},)"
      R"({"response":{"status":"200"}},{"response":{}}]})",
  };
  auto c = client();
  for (const auto& w : writes()) {
    for (const char* body : bodies) {
      env.server->Script("POST", w.path, answer(200, body));
      auto r = w.run(*c);
      // As above, the message is evaluated only on failure, so r.error() is reached only when r
      // holds an error.
      EXPECT_TRUE(r) << w.name << ", " << body << ": " << r.error().Text();
    }
  }
}

// Runs only the writes whose id comes from Location. Each one is answered 201 with an empty body.
TEST(CezihReplies, AVersionedLocationGivesTheIDNotTheVersion) {
  auto env = Env::Get();
  // The expected ids follow locationID: the text is cut at "/_history/", then after the last '/',
  // and a value with no '/' is the id itself.
  struct Case {
    std::string location, id;
  } cases[] = {
      {"https://h/fhir/R/imm-77/_history/1", "imm-77"},
      {"R/imm-77/_history/", "imm-77"},
      {"https://h/fhir/R/imm-78", "imm-78"},
      {"imm-79", "imm-79"},
  };
  auto c = client();
  for (const auto& w : writes()) {
    if (!w.readsLocation) continue;
    for (const auto& k : cases) {
      env.server->Script("POST", w.path, answer(201, "", {{"Location", k.location}}));
      auto r = w.run(*c);
      ASSERT_TRUE(r) << w.name << ": " << r.error().Text();
      EXPECT_EQ(*r, k.id) << w.name << ", " << k.location;
    }
  }
}

// One search that lists records: where it searches and how many rows it found.
struct List {
  const char* name;
  std::string path;
  // Runs the search and gives the number of rows found.
  std::function<base::Result<size_t>(cezih::Client&)> run;
};

template <typename T>
base::Result<size_t> rows(const base::Result<std::vector<T>>& r) {
  if (!r) return base::Fail(r.error());
  return r->size();
}

// Every search is for the patient "p". Each entry's path is where the GET is scripted.
std::vector<List> lists() {
  auto bg = base::Context::Background();
  return {
      {"encounters", kGW + "/ihe-qedm-services/api/v1/Encounter",
       [=](cezih::Client& c) { return rows(c.ListEncounters(bg, "p")); }},
      {"conditions", kGW + "/ihe-qedm-services/api/v1/Condition",
       [=](cezih::Client& c) { return rows(c.ListConditions(bg, "p")); }},
      {"documents", kGW + "/doc-mhd-svc/api/v1/DocumentReference",
       [=](cezih::Client& c) { return rows(c.SearchDocuments(bg, "p")); }},
      {"prescriptions", kGW + "/medication-request-services/api/v1/MedicationRequest",
       [=](cezih::Client& c) { return rows(c.ListPrescriptions(bg, "p")); }},
      {"referrals", kGW + "/sgp-referral-services/api/v1/ServiceRequest",
       [=](cezih::Client& c) { return rows(c.ListReferrals(bg, "p")); }},
      {"immunizations", kGW + "/immunization-registry/api/v1/Immunization",
       [=](cezih::Client& c) { return rows(c.ListImmunizations(bg, "p")); }},
  };
}

// Every list must fail on an error outcome, alone or inside the Bundle, and on a reply that is no
// Bundle. It must give no rows for a Bundle that holds nothing of its type.
TEST(CezihReplies, AListFailsOnAnErrorAndOnAReplyThatIsNoBundle) {
  auto env = Env::Get();
  // An error outcome as a searchset entry with mode "outcome". It fails the search even though
  // total is 0.
  const std::string outcomeInBundle =
      R"({"resourceType":"Bundle","type":"searchset","total":0,"entry":[{"resource":)" + kOutcomeError +
      R"(,"search":{"mode":"outcome"}}]})";
  // In "an unreadable entry before an outcome error", "x" sets the shape error, yet the outcome
  // error in the next entry is what is reported. In "a later entry list replaces the first", Begin
  // clears the Failure found in the first array, so the reply lists nothing and succeeds.
  struct Case {
    const char* name;
    std::string body, want;  // want empty: an empty list
  } cases[] = {
      {"outcome error", kOutcomeError, "CEZIH HTTP 200: " + kOutcomeError},
      {"outcome error inside the Bundle", outcomeInBundle, "CEZIH HTTP 200: " + kOutcomeError},
      {"null", "null", "parse bundle: expected a Bundle, got null"},
      {"lone resource", R"({"resourceType":"Observation","id":"o1"})", "parse bundle: expected a Bundle, got Observation"},
      {"outcome without error", R"({"resourceType":"OperationOutcome","issue":[{"severity":"information"}]})",
       "parse bundle: expected a Bundle, got OperationOutcome"},
      {"empty searchset", R"({"resourceType":"Bundle","type":"searchset","total":0})", ""},
      {"warning beside no results",
       R"({"resourceType":"Bundle","type":"searchset","entry":[{"resource":{"resourceType":"OperationOutcome",)"
       R"("issue":[{"severity":"warning"}]}},{"resource":{"resourceType":"Observation"}},null]})",
       ""},
      // Entries are read as they come; the answer is still the whole reply's.
      {"type named after the entries", R"({"entry":[{"resource":{"resourceType":"Condition"}}],"resourceType":"Observation"})",
       "parse bundle: expected a Bundle, got Observation"},
      {"an unreadable entry before an outcome error",
       R"({"resourceType":"Bundle","entry":["x",{"resource":)" + kOutcomeError + "}]}", "CEZIH HTTP 200: " + kOutcomeError},
      {"an unreadable entry", R"({"resourceType":"Bundle","entry":[{},"x",7]})",
       "parse bundle: json: cannot unmarshal string into cezih.BundleEntry"},
      {"a later entry list replaces the first", R"({"resourceType":"Bundle","entry":[{"resource":)" + kOutcomeError + R"(}],"entry":[]})", ""},
      {"a list of entries alone", R"([{"resource":)" + kOutcomeError + "}]", "parse bundle: json: cannot unmarshal array into cezih.Bundle"},
      {"outcome error quoted whole, as written out",
       R"({"resourceType":"OperationOutcome","text":{"status":"generated","div":"<div>x</div>"},)"
       R"("issue":[{"severity":"information"},{"severity":"fatal","diagnostics":"d"}]})",
       R"(CEZIH HTTP 200: {"issue":[{"severity":"information"},{"diagnostics":"d","severity":"fatal"}],)"
       R"("resourceType":"OperationOutcome","text":{"div":"\u003cdiv\u003ex\u003c/div\u003e","status":"generated"}})"},
  };
  auto c = client();
  for (const auto& l : lists()) {
    for (const auto& k : cases) {
      env.server->Script("GET", l.path, answer(200, k.body));
      auto r = l.run(*c);
      // An empty `want` means success with zero rows.
      if (k.want.empty()) {
        ASSERT_TRUE(r) << l.name << ", " << k.name << ": " << r.error().Text();
        EXPECT_EQ(*r, 0u) << l.name << ", " << k.name;
      } else {
        ASSERT_FALSE(r) << l.name << ", " << k.name;
        EXPECT_EQ(r.error().Text(), k.want) << l.name << ", " << k.name;
      }
    }
  }
  // Finding the document a replacement names reads the same way.
  env.server->Script("GET", kGW + "/doc-mhd-svc/api/v1/DocumentReference", answer(200, outcomeInBundle));
  // Searches the same DocumentReference path, and must quote the entry's outcome error the same
  // way.
  auto found = c->FindCurrentDocument(base::Context::Background(), "123", "d1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "CEZIH HTTP 200: " + kOutcomeError);
}

// The patient lookup skips nulls and entries of other types, yet still reads every entry. The
// coverage check accepts a Bundle or a Coverage.
TEST(CezihReplies, PatientLookupAndCoverageReadOnlyTheirOwnResources) {
  auto env = Env::Get();
  const std::string patientPath = kGW + "/patient-registry-services/api/v1/Patient";
  const std::string coveragePath = kGW + "/patient-registry-services/api/v1/Coverage";
  // An entry of another type, which every lookup must pass over.
  const std::string observation = R"({"resource":{"resourceType":"Observation","id":"obs","status":"final"}})";
  auto c = client();
  auto bg = base::Context::Background();

  // `want` is the found Patient written as JSON, or else the error text.
  struct PatientCase {
    const char* name;
    std::string body, want;
  } patients[] = {
      {"observations only", R"({"resourceType":"Bundle","total":1,"entry":[)" + observation + "]}",
       "pacijent s OIB-om 777 nije pronađen"},
      {"the first Patient after others",
       R"({"resourceType":"Bundle","total":2,"entry":[null,)" + observation +
           R"(,{"resource":{"resourceType":"Patient","id":"pat-2"}}]})",
       R"({"resourceType":"Patient","id":"pat-2"})"},
      {"outcome error alone", R"({"resourceType":"Bundle","total":1,"entry":[{"resource":)" + kOutcomeError + "}]}",
       "CEZIH HTTP 200: " + kOutcomeError},
      {"lone resource", R"({"resourceType":"Observation"})", "parse bundle: expected a Bundle, got Observation"},
      {"null", "null", "parse bundle: expected a Bundle, got null"},
      {"an entry that is no object counts before an unreadable Patient",
       R"({"resourceType":"Bundle","total":2,"entry":[{"resource":{"resourceType":"Patient","id":5}},"x"]})",
       "parse bundle: json: cannot unmarshal string into field entry of type object"},
      {"an unreadable Patient after the first", R"({"resourceType":"Bundle","total":2,"entry":[{"resource":{"id":"p1"}},)"
                                               R"({"resource":{"resourceType":"Patient","id":5}}]})",
       "parse bundle: json: cannot unmarshal number into field id of type string"},
  };
  // In the case "an entry that is no object counts before an unreadable Patient", the Patient's
  // numeric id is refused first, but the later "x" wins because shape errors are reported before
  // refusals. In "an unreadable Patient after the first", a resource naming no type is taken as
  // the Patient, and the second one is still read and refused.
  for (const auto& k : patients) {
    env.server->Script("GET", patientPath, answer(200, k.body));
    auto r = c->GetPatientByOIB(bg, "777");
    // Both outcomes are compared as one string, the found record as JSON or the error as text.
    EXPECT_EQ(r ? base::json::WriteJSON(*r) : r.error().Text(), k.want) << k.name;
  }
  // The lookup cuts a quoted outcome as it cuts a refused status's body.
  const std::string longOutcome =
      R"({"issue":[{"diagnostics":")" + std::string(400, 'd') + R"(","severity":"error"}],"resourceType":"OperationOutcome"})";
  env.server->Script("GET", patientPath, answer(200, longOutcome));
  EXPECT_EQ(c->GetPatientByOIB(bg, "777").error().Text(), "CEZIH HTTP 200: " + longOutcome.substr(0, 300) + "...");

  // A lone Coverage passes the type check yet gives "not-found", as do Observations. Only a
  // Coverage entry inside a Bundle gives its status.
  struct CoverageCase {
    const char* name;
    std::string body, want;  // want: the status, or the error
  } coverages[] = {
      {"outcome error", kOutcomeError, "CEZIH HTTP 200: " + kOutcomeError},
      {"null", "null", "parse: expected a Bundle or Coverage, got null"},
      {"lone resource of another type", R"({"resourceType":"Patient","id":"p"})",
       "parse: expected a Bundle or Coverage, got Patient"},
      {"observations are no coverage", R"({"resourceType":"Bundle","total":1,"entry":[)" + observation + "]}",
       "not-found"},
      {"the Coverage after others",
       R"({"resourceType":"Bundle","total":2,"entry":[)" + observation +
           R"(,{"resource":{"resourceType":"Coverage","status":"active"}}]})",
       "active"},
      {"a lone Coverage", R"({"resourceType":"Coverage","status":"active"})", "not-found"},
  };
  for (const auto& k : coverages) {
    env.server->Script("GET", coveragePath, answer(200, k.body));
    auto r = c->CheckCoverage(bg, "777");
    EXPECT_EQ(r ? r->Status : r.error().Text(), k.want) << k.name;
  }
}

// The directory, terminology and foreign patient searches each skip other resource types. Each
// still fails on an error outcome inside the Bundle and on a null reply.
TEST(CezihReplies, DirectoryTerminologyAndForeignSearchesKeepTheTypeAskedFor) {
  auto env = Env::Get();
  auto c = client();
  auto bg = base::Context::Background();
  // The identifier services: their token from the stand-in, which they reach as a production host.
  cezih::forgetISToken();
  setenv("CEZIH_IS_CLIENT_ID", "bridge-id", 1);
  setenv("CEZIH_IS_CLIENT_SECRET", "bridge-secret", 1);
  // These are process-wide settings pointing the identifier-service token request at ProdBase.
  setenv("CEZIH_IS_TOKEN_URL", (env.ProdBase() + "/token").c_str(), 1);
  // This client is built with empty credentials and token URL. Its searches go through the
  // settings above.
  auto is = cezih::New("", "", "", env.ProdBase(), false);
  auto prod = cezihtest::ProdCtx();
  // Entries put before the real one in every reply: a null, an Observation and an entry without a
  // resource. Each must be skipped.
  const std::string others = R"(null,{"resource":{"resourceType":"Observation","id":"obs"}},{"fullUrl":"x"},)";
  // Every reply says total 9. As wantNone shows, that total is passed on even when no entry
  // matches.
  auto bundle = [&](const std::string& resource) {
    return R"({"resourceType":"Bundle","total":9,"entry":[)" + others + R"({"resource":)" + resource + "}]}";
  };
  const std::string outcomeInBundle = R"({"resourceType":"Bundle","entry":[{"resource":)" + kOutcomeError + "}]}";

  struct Case {
    const char* name;
    // `found` holds the searched type after the skipped entries, and `none` holds only another
    // type.
    std::string path, found, none;
    std::function<std::string()> run;
    // `what` is the prefix of the status error text that each search uses when it quotes an
    // outcome.
    std::string wantFound, wantNone, what;
  } cases[] = {
      {"organization", kGW + "/mcsd/api/Organization", bundle(R"({"resourceType":"Organization","id":"o1"})"),
       bundle(R"({"resourceType":"Practitioner","id":"p1"})"),
       [&] {
         auto r = is->SearchOrgByID(prod, "H1");
         return r ? r->ID : r.error().Text();
       },
       "o1", "ustanova nije pronađena (HZZO H1)", "mCSD"},
      {"practitioner", kGW + "/mcsd/api/Practitioner", bundle(R"({"resourceType":"Practitioner","id":"p1"})"),
       bundle(R"({"resourceType":"Organization","id":"o1"})"),
       [&] {
         auto r = is->SearchPractitionerByID(prod, "Z1");
         return r ? r->ID : r.error().Text();
       },
       "p1", "liječnik nije pronađen (ID Z1)", "mCSD"},
      {"code systems", kGW + "/terminology-services/api/v1/CodeSystem",
       bundle(R"({"resourceType":"CodeSystem","id":"cs1"})"), bundle(R"({"resourceType":"ValueSet","id":"vs1"})"),
       [&] {
         auto r = is->SearchCodeSystem(prod, "", 0);
         return r ? r->JSON() : r.error().Text();
       },
       R"({"resource_type":"CodeSystem","total":9,"entries":[{"id":"cs1","url":"","name":"","title":"","status":""}]})",
       R"({"resource_type":"CodeSystem","total":9,"entries":[]})", "CEZIH terminology"},
      {"value sets", kGW + "/terminology-services/api/v1/ValueSet", bundle(R"({"resourceType":"ValueSet","id":"vs1"})"),
       bundle(R"({"resourceType":"CodeSystem","id":"cs1"})"),
       [&] {
         auto r = is->SearchValueSet(prod, "", 0);
         return r ? r->JSON() : r.error().Text();
       },
       R"({"resource_type":"ValueSet","total":9,"entries":[{"id":"vs1","url":"","name":"","title":"","status":""}]})",
       R"({"resource_type":"ValueSet","total":9,"entries":[]})", "CEZIH terminology"},
      {"foreign patients", kGW + "/patient-registry-services/api/v1/Patient",
       bundle(R"({"resourceType":"Patient","id":"pat-1"})"), bundle(R"({"resourceType":"Person","id":"x"})"),
       [&] {
         auto r = c->SearchForeignPatient(bg, "putovnica", "P1");
         return r ? r->JSON() : r.error().Text();
       },
       R"({"total":9,"hits":[{"patient_id":"pat-1","family_name":"","given_name":"","id_system":"putovnica","id_value":"P1"}]})",
       R"({"total":9,"hits":[]})", "CEZIH"},
  };
  // Each search meets four scripted replies in turn: a match, no match, an outcome error in a
  // Bundle, and null.
  for (const auto& k : cases) {
    env.server->Script("GET", k.path, answer(200, k.found));
    EXPECT_EQ(k.run(), k.wantFound) << k.name;
    env.server->Script("GET", k.path, answer(200, k.none));
    EXPECT_EQ(k.run(), k.wantNone) << k.name;
    env.server->Script("GET", k.path, answer(200, outcomeInBundle));
    EXPECT_EQ(k.run(), k.what + " HTTP 200: " + kOutcomeError) << k.name;
    env.server->Script("GET", k.path, answer(200, "null"));
    // The foreign patient search reports its parse errors with a different prefix than the
    // identifier searches.
    const std::string prefix = std::string(k.name) == "foreign patients" ? "parse bundle: " : "parse: ";
    EXPECT_EQ(k.run(), prefix + "expected a Bundle, got null") << k.name;
  }
  // The settings are removed because environment variables outlive this test.
  for (const char* name : {"CEZIH_IS_CLIENT_ID", "CEZIH_IS_CLIENT_SECRET", "CEZIH_IS_TOKEN_URL"}) unsetenv(name);
  cezih::forgetISToken();
}

// A fetched document fails only when its top-level resource is an error outcome. Other bodies are
// returned as they came, with their content type.
TEST(CezihReplies, AFetchedDocumentThatIsAnOutcomeErrorFails) {
  auto env = Env::Get();
  const std::string path = kGW + "/doc-mhd-svc/api/v1/iti-68-service";
  // A FHIR document holding an OperationOutcome deeper down is a document.
  const std::string document =
      R"({"entry":[{"resource":{"resourceType":"OperationOutcome","issue":[{"severity":"error"}]}}],)"
      R"("resourceType":"Bundle","type":"document"})";
  // `want` is the content type on success, else the error text. The leading newline is skipped for
  // the check but kept in the quote, and the PDF holds outcome text without starting with '{', so
  // it is never parsed.
  struct Case {
    const char* name;
    std::string body, type, want;
  } cases[] = {
      {"outcome error", "\n" + kOutcomeError, "application/fhir+json", "CEZIH HTTP 200: \n" + kOutcomeError},
      {"outcome error named late",
       R"({"issue":[{"severity":"fatal"}],"meta":{"resourceType":"x"},"resourceType":"OperationOutcome"})", "",
       R"(CEZIH HTTP 200: {"issue":[{"severity":"fatal"}],"meta":{"resourceType":"x"},"resourceType":"OperationOutcome"})"},
      {"outcome without error", R"({"resourceType":"OperationOutcome","issue":[{"severity":"information"}]})",
       "application/fhir+json", "application/fhir+json"},
      {"document bundle", document, "application/fhir+json", "application/fhir+json"},
      {"HTML page", "<html>Greška</html>", "text/html", "text/html"},
      {"PDF", "%PDF-1.7 {\"resourceType\":\"OperationOutcome\"}", "application/pdf", "application/pdf"},
  };
  auto c = client();
  for (const auto& k : cases) {
    json headers = json::object();
    // The header is set only when the case names a type, so "outcome error named late" comes
    // without one and fails on its body alone.
    if (!k.type.empty()) headers["Content-Type"] = k.type;
    env.server->Script("GET", path, answer(200, k.body, headers));
    auto r = c->FetchDocument(base::Context::Background(), "doc-1");
    EXPECT_EQ(r ? r->ContentType : r.error().Text(), k.want) << k.name;
    if (r) {
      // On success the data must equal the body byte for byte.
      EXPECT_EQ(r->Data, k.body) << k.name;
    }
  }
}

}  // namespace
