// The encounter, condition and foreign-patient jobs against the CEZIH stand-in: how they
// read their parameters, and that each job's message is signed by the signer it chose,
// also while other jobs sign with another one.
#include <gtest/gtest.h>

#include <thread>

#include "cezih/client.h"
#include "cezih/guard.h"
#include "extsigner/testing/standin.h"
#include "jobs/handler.h"

namespace {

using base::json::Value;
using namespace std::chrono_literals;

// Gateway prefix shared by every path the test server is scripted for.
const std::string kGW = "/services-router/gateway";
const std::string kEncounterPath = kGW + "/encounter-services/api/v1/$process-message";
const std::string kConditionPath = kGW + "/health-issue-services/api/v1/$process-message";
// The foreign-patient registration is posted here, while the search reads kSearchPath with GET.
const std::string kFeedPath = kGW + "/patient-registry-services/api/iti93";
const std::string kSearchPath = kGW + "/patient-registry-services/api/v1/Patient";

// Wraps the bundle in {"by": name, "bundle": ...}, so the posted body tells who signed it.
struct TagSigner : cezih::BundleSigner {
  // Written into every signed body as "by"; it is the only way the tests tell the two signers
  // apart.
  std::string name;
  explicit TagSigner(std::string n) : name(std::move(n)) {}
  // The second argument is ignored. The bundle must be JSON, since it is parsed back and nested
  // whole under "bundle".
  base::Result<std::string> SignBundle(std::string_view b, std::string_view) override {
    std::this_thread::sleep_for(5ms);  // long enough for concurrent jobs to overlap
    return base::json::Marshal(Value{{"by", name}, {"bundle", Value::parse(b)}});
  }
};

// Fixture with one handler that holds both signers, so each case chooses by signing_method alone,
// and a test server that answers every write path.
class MessageJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is shared across tests, which is why later tests Reset it before counting
    // requests.
    shared_ = &standin::Shared::Get();
    // The CA chain must load first, or no HTTPS call to the test server can succeed.
    ASSERT_TRUE(cezih::PostaviCALanac(shared_->certs.CAPath()));
    // The last argument false leaves mock mode off (MockModeAndMissingPieces passes true), so jobs
    // really post to the test server.
    h_ = jobs::New(cezih::New("bridge-id", "bridge-secret", "https://certsso.cezih.hr:8443/token",
                              "https://certws2.cezih.hr:8443", false),
                   nullptr);
    h_.CardSigner = std::make_shared<TagSigner>("card");
    h_.CloudSigner = std::make_shared<TagSigner>("cloud");
    // Every write path answers 200 with "{}", so writing jobs succeed and their bodies are
    // recorded.
    for (const auto& p : {kEncounterPath, kConditionPath, kFeedPath}) shared_->server->Script("POST", p, ok("{}"));
    shared_->server->Script("GET", kSearchPath, ok("{}"));
  }

  // A one-answer script: status 200 with the given body.
  static Value ok(std::string body) { return Value::array({{{"status", 200}, {"body", std::move(body)}}}); }

  // Runs a job with a background context and no value for the last argument.
  base::Result<jobs::JobResult> run(const std::string& kind, const Value& params) const {
    return h_.Handle(base::Context::Background(), kind, params, std::nullopt);
  }
  // The bundle last posted to `path` and who signed it.
  std::pair<std::string, Value> posted(const std::string& path) const {
    auto reqs = shared_->server->RequestsTo(path);
    if (reqs.empty()) return {"<none>", Value()};
    // The last request is the one the job just made, and its body is TagSigner's wrapper.
    Value body = Value::parse(reqs.back()["body"].get<std::string>());
    return {body["by"], body["bundle"]};
  }

  standin::Shared* shared_ = nullptr;
  jobs::Handler h_;
};

// Each case runs one job. Error cases compare the exact error text and, when a path is named, also
// check that nothing more was posted there.
TEST_F(MessageJobs, ParameterRules) {
  // Local date, compared with the first ten characters of a start time that the job took from the
  // clock.
  const std::string today = base::timefmt::LocalDate(std::chrono::system_clock::now());
  struct Case {
    std::string name, kind;
    Value params;
    std::string error;  // empty: the job succeeds
    // Called with the posted (signer, bundle) pair; only success cases have one.
    std::function<void(const std::pair<std::string, Value>&)> check = nullptr;
    // Left empty for checks that post nothing, such as the lists and the search.
    std::string path = "";
  } cases[] = {
      {"encounter needs patient", "cezih.encounter.create", {{"practitioner_id", "P"}}, "patient_id i practitioner_id obavezni"},
      {"encounter needs practitioner", "cezih.encounter.create", {{"patient_id", "M"}, {"practitioner_id", 5}},
       "patient_id i practitioner_id obavezni"},
      {"signer choice comes first", "cezih.encounter.create", {{"signing_method", "Card"}},
       "nepoznata signing_method vrijednost: \"Card\" (očekuje 'card' ili 'cloud')"},
      {"encounter fields", "cezih.encounter.create",
       {{"patient_id", "M1"}, {"practitioner_id", "P1"}, {"organization_id", "O1"}, {"class", "1"}, {"type", "3"},
        {"status", "finished"}, {"event_code", "1.3"}, {"encounter_id", "V9"}, {"reason", "r"},
        {"start_time", "2026-01-02T03:04:05.6-01:00"}, {"end_time", "2026-01-02T04:00:00Z"}, {"signing_method", "cloud"}},
       "",
       [](const auto& p) {
         // The cloud signer was requested by name.
         EXPECT_EQ(p.first, "cloud");
         const Value& e = p.second["entry"][1]["resource"];
         EXPECT_EQ(e["subject"]["identifier"]["value"], "M1");
         // The class code "1" is turned into its display text by the client.
         EXPECT_EQ(e["class"]["display"], "Hitni prijem");
         EXPECT_EQ(e["type"][0]["coding"][0]["code"], "3");
         EXPECT_EQ(e["status"], "finished");
         EXPECT_EQ(e["identifier"][0]["value"], "V9");
         // The fraction .6 is dropped and Z is written as +00:00, while the start keeps its -01:00
         // offset.
         EXPECT_EQ(e["period"], Value({{"start", "2026-01-02T03:04:05-01:00"}, {"end", "2026-01-02T04:00:00+00:00"}}));
         // The message header, in the first entry, carries the event code and the sending
         // organization.
         EXPECT_EQ(p.second["entry"][0]["resource"]["eventCoding"]["code"], "1.3");
         EXPECT_EQ(p.second["entry"][0]["resource"]["sender"]["identifier"]["value"], "O1");
       },
       kEncounterPath},
      // Dates other than RFC 3339: the start is now, and there is no end.
      {"encounter dates", "cezih.encounter.create",
       {{"patient_id", "M1"}, {"practitioner_id", "P1"}, {"organization_id", "O1"}, {"start_time", "2020-01-01"},
        {"end_time", "2020-01-01"}},
       "",
       [&](const auto& p) {
         // With no signing_method, the card signer is used.
         EXPECT_EQ(p.first, "card");
         const Value& period = p.second["entry"][1]["resource"]["period"];
         EXPECT_FALSE(period.contains("end")) << period;
         // Only the date is compared, so the check holds however many seconds pass between reading
         // the clock and running the job.
         EXPECT_EQ(period["start"].get<std::string>().substr(0, 10), today);
       },
       kEncounterPath},
      // 0001-01-01 at midnight UTC is a given time like any other, for the end as for the
      // start: no visit loses its end to it.
      {"encounter at 0001-01-01", "cezih.encounter.create",
       {{"patient_id", "M1"}, {"practitioner_id", "P1"}, {"organization_id", "O1"},
        {"start_time", "0001-01-01T00:00:00Z"}, {"end_time", "0001-01-01T00:00:00Z"}},
       "",
       [](const auto& p) {
         // Midnight of 0001-01-01 UTC is kept as a real time, not treated as an empty one, for
         // both ends.
         EXPECT_EQ(p.second["entry"][1]["resource"]["period"],
                   Value({{"start", "0001-01-01T00:00:00+00:00"}, {"end", "0001-01-01T00:00:00+00:00"}}));
       },
       kEncounterPath},
      // A time in the year 0000 reads, but no FHIR date holds it: the job fails naming the
      // parameter, and nothing is sent.
      {"encounter starting in 0000", "cezih.encounter.create",
       {{"patient_id", "M1"}, {"practitioner_id", "P1"}, {"organization_id", "O1"},
        {"start_time", "0000-12-31T23:00:00-01:00"}},
       "start_time: datum 0000-12-31T23:00:00-01:00 izvan raspona godina 0001-9999", nullptr, kEncounterPath},
      {"encounter ending in 0000", "cezih.encounter.create",
       {{"patient_id", "M1"}, {"practitioner_id", "P1"}, {"organization_id", "O1"},
        {"start_time", "2026-01-02T03:04:05Z"}, {"end_time", "0000-06-01T00:00:00Z"}},
       "end_time: datum 0000-06-01T00:00:00+00:00 izvan raspona godina 0001-9999", nullptr, kEncounterPath},
      // Times far from today are used as given.
      {"encounter in 2300", "cezih.encounter.create",
       {{"patient_id", "M1"}, {"practitioner_id", "P1"}, {"organization_id", "O1"},
        {"start_time", "2300-01-02T03:04:05+01:00"}, {"end_time", "2300-01-02T05:00:00.5Z"}},
       "",
       [](const auto& p) {
         // "05:00:00.5Z" becomes "05:00:00+00:00": the half second is dropped.
         EXPECT_EQ(p.second["entry"][1]["resource"]["period"],
                   Value({{"start", "2300-01-02T03:04:05+01:00"}, {"end", "2300-01-02T05:00:00+00:00"}}));
       },
       kEncounterPath},
      {"condition without anything reaches the operation", "cezih.condition.create", Value::object(),
       "PatientMBO, PractitionerID, OrganizationID obavezni"},
      {"condition fields, code_display first", "cezih.condition.create",
       {{"patient_id", "M2"}, {"practitioner_id", "P2"}, {"organization_id", "O2"}, {"local_id", "L2"}, {"code", "A00"},
        {"code_display", "Kolera"}, {"display", "ne"}, {"onset_date", "jučer"}, {"clinical_status", "remission"},
        {"verification_status", "provisional"}, {"event_code", "2.6"}, {"global_id", "G2"}, {"signing_method", "card"}},
       "",
       [](const auto& p) {
         EXPECT_EQ(p.first, "card");
         const Value& c = p.second["entry"][1]["resource"];
         EXPECT_EQ(c["code"]["coding"][0]["display"], "Kolera");
         // onset_date is passed through unchecked, even when it is a word.
         EXPECT_EQ(c["onsetDateTime"], "jučer");
         EXPECT_EQ(c["clinicalStatus"]["coding"][0]["code"], "remission");
         EXPECT_EQ(c["verificationStatus"]["coding"][0]["code"], "provisional");
         // The global ID comes first, then the local one, each with its own system.
         EXPECT_EQ(c["identifier"], Value::parse(R"([{"system":"http://fhir.cezih.hr/specifikacije/identifikatori/identifikator-slucaja","value":"G2"},)"
                                                 R"({"system":"http://fhir.cezih.hr/specifikacije/identifikatori/lokalni-identifikator-slucaja","value":"L2"}])"));
       },
       kConditionPath},
      {"condition display when code_display is empty", "cezih.condition.create",
       {{"patient_id", "M2"}, {"practitioner_id", "P2"}, {"organization_id", "O2"}, {"code_display", ""}, {"display", "Tifus"}},
       "", [](const auto& p) { EXPECT_EQ(p.second["entry"][1]["resource"]["code"]["text"], "Tifus"); }, kConditionPath},
      {"foreign patient without anything reaches the operation", "cezih.pmir.foreign-patient", Value::object(),
       "PractitionerID, PassportNumber, FamilyName obavezni"},
      {"foreign patient fields", "cezih.pmir.foreign-patient",
       {{"practitioner_id", "P3"}, {"organization_id", "O3"}, {"passport_number", "X1"}, {"id_system", "foreign-id"},
        {"family_name", "Roe"}, {"given_name", "Jo"}, {"gender", "other"}, {"birth_date", "2001-02-03"},
        {"country_iso", "ITA"}, {"signing_method", "cloud"}},
       "",
       [](const auto& p) {
         EXPECT_EQ(p.first, "cloud");
         // The patient sits inside a nested bundle in the second entry.
         const Value& pat = p.second["entry"][1]["resource"]["entry"][0]["resource"];
         EXPECT_EQ(pat["identifier"][0], Value({{"system", "http://fhir.cezih.hr/specifikacije/identifikatori/foreign-id"}, {"value", "X1"}}));
         EXPECT_EQ(pat["name"][0]["given"], Value::array({"Jo"}));
         EXPECT_EQ(pat["gender"], "other");
         EXPECT_EQ(pat["birthDate"], "2001-02-03");
         EXPECT_EQ(pat["address"][0]["country"], "ITA");
         EXPECT_EQ(p.second["entry"][0]["resource"]["sender"]["identifier"]["value"], "O3");
       },
       kFeedPath},
      {"search without a value", "cezih.pmir.search-foreign-patient",
       {{"identifier", 1}, {"id_value", 2}, {"passport_number", 3}}, "identifier (passport_number / id_value) obavezan"},
      {"list jobs need the patient", "cezih.condition.list", {{"patient_id", ""}}, "patient_id obavezan"},
      {"list jobs need the patient", "cezih.encounter.list", Value::object(), "patient_id obavezan"},
  };
  // Cases run in order against the same handler and server.
  for (const auto& c : cases) {
    shared_->server->Script("POST", kEncounterPath, ok("{}"));
    // Counted before the job runs, so an error case can prove it posted nothing.
    const size_t postsBefore = c.path.empty() ? 0 : shared_->server->RequestsTo(c.path).size();
    auto r = run(c.kind, c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      if (!c.path.empty()) {
        EXPECT_EQ(shared_->server->RequestsTo(c.path).size(), postsBefore) << c.name;
      }
      continue;
    }
    // Every success case must set check, because it is called unguarded.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    c.check(posted(c.path));
  }
}

TEST_F(MessageJobs, SearchAndListAnswers) {
  // Clears scripts and requests left by earlier tests, so the single search request counted below
  // belongs to this test.
  shared_->server->Reset();
  shared_->server->Script("GET", kSearchPath, ok(R"({"total":0})"));
  // identifier is empty, so id_value V1 is searched and passport_number P1 is not.
  auto r = run("cezih.pmir.search-foreign-patient", {{"identifier", ""}, {"id_value", "V1"}, {"passport_number", "P1"}, {"id_system", "ehic"}});
  ASSERT_TRUE(r) << r.error().Text();
  // A reply with total 0 becomes an answer with an empty hits array.
  EXPECT_EQ(**r, R"({"total":0,"hits":[]})");
  auto reqs = shared_->server->RequestsTo(kSearchPath);
  ASSERT_EQ(reqs.size(), 1u);
  // The "ehic" id_system is expanded to a full identifier system, joined to V1 with "|", and
  // percent-encoded as one query value.
  EXPECT_EQ(reqs[0]["query"], "identifier=http%3A%2F%2Ffhir.cezih.hr%2Fspecifikacije%2Fidentifikatori%2Feuropska-kartica%7CV1");

  shared_->server->Script("GET", kGW + "/ihe-qedm-services/api/v1/Condition", ok(R"({"entry":[]})"));
  shared_->server->Script("GET", kGW + "/ihe-qedm-services/api/v1/Encounter",
                          ok(R"({"entry":[{"resource":{"resourceType":"Encounter","status":"planned"}}]})"));
  r = run("cezih.condition.list", {{"patient_id", "M1"}});
  ASSERT_TRUE(r) << r.error().Text();
  // The answer keys come out in alphabetical order: conditions, count, patient_id.
  EXPECT_EQ(**r, R"({"conditions":[],"count":0,"patient_id":"M1"})");
  r = run("cezih.encounter.list", {{"patient_id", "M1"}});
  ASSERT_TRUE(r) << r.error().Text();
  // Only some Encounter fields are kept, and those the reply lacks come out as null.
  EXPECT_EQ(**r, R"({"count":1,"encounters":[{"resourceType":"Encounter","status":"planned","class":null,"subject":null,"period":null}],"patient_id":"M1"})");
}

// Mock mode opens no card: the writing jobs fail at the choice of the card signer, before
// any mock answer; with the cloud signer they get the mock answer.
TEST_F(MessageJobs, MockModeAndMissingPieces) {
  // Empty credentials and true as the last argument give mock mode, with neither signer set.
  jobs::Handler mock = jobs::New(cezih::New("", "", "", "https://certws2.cezih.hr:8443", true), nullptr);
  // Empty params would fail the encounter's ID check, so getting the card error proves the signer
  // is chosen first.
  for (const char* kind : {"cezih.encounter.create", "cezih.condition.create", "cezih.pmir.foreign-patient"}) {
    auto r = mock.Handle(base::Context::Background(), kind, Value::object(), std::nullopt);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().Text(), "Kartični potpis (TC04) nije konfiguriran — Sign slot nije otvoren");
  }
  // Only the cloud signer is added; the card signer stays missing.
  mock.CloudSigner = std::make_shared<TagSigner>("cloud");
  auto r = mock.Handle(base::Context::Background(), "cezih.condition.create", {{"signing_method", "cloud"}}, std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  // The mock answer carries a generated global_id that starts with "mock-cond-".
  EXPECT_NE((*r)->find("\"global_id\":\"mock-cond-"), std::string::npos) << **r;

  // Without a client every job fails the same way, including the search and the lists, which
  // choose no signer.
  jobs::Handler none = jobs::New(nullptr, nullptr);
  for (const char* kind : {"cezih.encounter.create", "cezih.condition.create", "cezih.pmir.foreign-patient",
                           "cezih.pmir.search-foreign-patient", "cezih.condition.list", "cezih.encounter.list"}) {
    auto r = none.Handle(base::Context::Background(), kind, Value::object(), std::nullopt);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().Text(), "CEZIH klijent nije inicijaliziran") << kind;
  }
}

// Jobs that run at the same time, half choosing the card and half the cloud signer, each
// have their message signed by their own choice.
TEST_F(MessageJobs, ConcurrentJobsKeepTheirSigner) {
  shared_->server->Reset();
  for (const auto& p : {kEncounterPath, kConditionPath, kFeedPath}) shared_->server->Script("POST", p, ok("{}"));
  // 24 jobs over 3 kinds and 2 signers. Because i % 3 and i % 2 cycle independently, each kind
  // runs four times with each signer.
  constexpr int kJobs = 24;
  const char* kinds[] = {"cezih.encounter.create", "cezih.condition.create", "cezih.pmir.foreign-patient"};
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back([&, i] {
      // One parameter set serves all three kinds, and practitioner_id "P" + i marks which job a
      // posted body belongs to.
      Value p = {{"patient_id", "M"}, {"practitioner_id", "P" + std::to_string(i)}, {"organization_id", "O"},
                 {"passport_number", "X"}, {"family_name", "F"}, {"signing_method", i % 2 ? "cloud" : "card"}};
      auto r = run(kinds[i % 3], p);
      // Each thread writes only its own slot, so the vector needs no lock.
      if (!r) errors[i] = r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(errors[i], "") << i;
  int seen = 0;
  for (const auto& req : shared_->server->Requests()) {
    // Only message posts are inspected; posts to /token are skipped.
    if (req["method"] != "POST" || req["path"] == "/token") continue;
    Value body = Value::parse(req["body"].get<std::string>());
    // The practitioner ID is the message header's author, for example "P7" for job 7.
    std::string who = body["bundle"]["entry"][0]["resource"]["author"]["identifier"]["value"];
    // Strips the leading "P": "P7" gives 7, which is odd, so "cloud" is expected.
    int i = std::stoi(who.substr(1));
    EXPECT_EQ(body["by"], i % 2 ? "cloud" : "card") << who;
    ++seen;
  }
  // There must be exactly one signed post per job; a lost or duplicated post changes the count.
  EXPECT_EQ(seen, kJobs);
}

}  // namespace
