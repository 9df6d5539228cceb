// The lookup and registry jobs over a real client and the CEZIH stand-in (at 127.0.0.1, so
// every job asks for production): what each parameter rule sends, and the texts of refusal.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cezih/client.h"
#include "cezih/guard.h"
#include "extsigner/testing/standin.h"
#include "jobs/handler.h"

namespace {

using base::json::Value;

const std::string kGW = "/services-router/gateway";
const std::string kOrg = kGW + "/mcsd/api/Organization";
const std::string kPrac = kGW + "/mcsd/api/Practitioner";
const std::string kRole = kGW + "/mcsd/api/PractitionerRole";
const std::string kCS = kGW + "/terminology-services/api/v1/CodeSystem";
const std::string kVS = kGW + "/terminology-services/api/v1/ValueSet";
const std::string kCoverage = kGW + "/patient-registry-services/api/v1/Coverage";

class RegistryJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& shared = standin::Shared::Get();
    server = shared.server.get();
    ASSERT_TRUE(cezih::PostaviCALanac(shared.certs.CAPath()));
    cezih::forgetISToken();
    setenv("CEZIH_IS_CLIENT_ID", "bridge-id", 1);
    setenv("CEZIH_IS_CLIENT_SECRET", "bridge-secret", 1);
    setenv("CEZIH_IS_TOKEN_URL", (server->baseURL() + "/token").c_str(), 1);
    withClient = jobs::New(cezih::New("bridge-id", "bridge-secret", server->baseURL() + "/token", server->baseURL(), false),
                           nullptr);
  }
  void TearDown() override {
    for (const char* name : {"CEZIH_IS_CLIENT_ID", "CEZIH_IS_CLIENT_SECRET", "CEZIH_IS_TOKEN_URL"}) unsetenv(name);
  }

  // The job's result, or its error text.
  std::string run(const jobs::Handler& h, const std::string& kind, Value params) const {
    if (params.is_object()) params["cezih_produkcija"] = true;
    auto r = h.Handle(base::Context::Background(), kind, params, std::nullopt);
    if (!r) return "error: " + r.error().Text();
    return r->value_or("<none>");
  }

  standin::Standin* server = nullptr;
  jobs::Handler withClient;
  jobs::Handler withoutClient;
};

TEST_F(RegistryJobs, ParameterRules) {
  struct Case {
    std::string kind;
    Value params;
    std::string want;      // the result, or "error: " and the text
    std::string path;      // the CEZIH request the job made ("" for none)
    std::string sent;      // its query (GET) or body (POST)
  } cases[] = {
      // The coverage check tests its parameter before the client; the others the client first.
      {"cezih.coverage.check", Value::object(), "error: params.oib obavezan", "", ""},
      {"cezih.mcsd.find-org", Value::object(), "error: hzzo (ili identifier) obavezan", "", ""},
      {"cezih.mcsd.find-org", {{"hzzo", ""}, {"identifier", "ID 1"}},
       R"({"id":"o1","name":"Dom","address":"","city":"","postal_code":"","phone":"","type":""})", kOrg,
       "identifier=ID+1&_count=1"},
      {"cezih.mcsd.find-org", {{"hzzo", "H1"}, {"identifier", "ID1"}}, "", kOrg, "identifier=H1&_count=1"},
      {"cezih.mcsd.find-org", {{"hzzo", 5}}, "error: hzzo (ili identifier) obavezan", "", ""},
      {"cezih.mcsd.find-practitioner", {{"hzjz", 123}, {"mbo", "M1"}, {"identifier", "I1"}},
       R"({"id":"p1","given_name":"","family_name":"","full_name":"","specialty":""})", kPrac, "identifier=M1&_count=1"},
      {"cezih.mcsd.find-practitioner", {{"identifier", "I1"}}, "", kPrac, "identifier=I1&_count=1"},
      {"cezih.mcsd.find-practitioner", {{"hzjz", ""}}, "error: hzjz/mbo/identifier obavezan", "", ""},
      {"cezih.mcsd.register-org", {{"name", "N"}}, "error: name i oib obavezni", "", ""},
      {"cezih.mcsd.register-org", {{"name", "N"}, {"oib", "1"}},
       R"({"resource_id":"new","resource_type":"Organization","status":"created"})", kOrg,
       R"({"resourceType":"Organization","active":true,"name":"N","identifier":[{"system":"urn:oid:2.16.840.1.113883.4.155.1",)"
       R"("value":"1"},{"system":"urn:oid:2.16.840.1.113883.4.155.5","value":""}],"telecom":[{"system":"phone","value":""},)"
       R"({"system":"email","value":""}],"address":[{"city":"","country":"HR","line":[""],"postalCode":""}],)"
       R"("type":[{"coding":[{"code":"","display":"","system":"urn:oid:2.16.840.1.113883.4.155.10"}]}]})"},
      {"cezih.mcsd.register-org",
       {{"name", "N"}, {"oib", "1"}, {"code", "C"}, {"type", "T"}, {"phone", "P"}, {"email", "E"}, {"address", "A"},
        {"city", "Z"}, {"postal_code", "10000"}},
       "", kOrg,
       R"({"resourceType":"Organization","active":true,"name":"N","identifier":[{"system":"urn:oid:2.16.840.1.113883.4.155.1",)"
       R"("value":"1"},{"system":"urn:oid:2.16.840.1.113883.4.155.5","value":"C"}],"telecom":[{"system":"phone","value":"P"},)"
       R"({"system":"email","value":"E"}],"address":[{"city":"Z","country":"HR","line":["A"],"postalCode":"10000"}],)"
       R"("type":[{"coding":[{"code":"T","display":"T","system":"urn:oid:2.16.840.1.113883.4.155.10"}]}]})"},
      {"cezih.mcsd.register-practitioner", {{"given_name", "A"}, {"family_name", "B"}, {"oib", "1"}},
       "error: given_name, family_name i mbo obavezni", "", ""},
      {"cezih.mcsd.register-practitioner",
       {{"given_name", "A"}, {"family_name", "B"}, {"mbo", "M"}, {"oib", "O"}, {"specialty", "S"}, {"phone", "P"},
        {"email", "E"}},
       R"({"resource_id":"new","resource_type":"Practitioner","status":"created"})", kPrac,
       R"({"resourceType":"Practitioner","active":true,"name":[{"family":"B","given":["A"],"use":"official"}],)"
       R"("identifier":[{"system":"urn:oid:2.16.840.1.113883.4.155.20","value":"M"},{"system":"urn:oid:2.16.840.1.113883.4.155.1",)"
       R"("value":"O"}],"telecom":[{"system":"phone","value":"P"},{"system":"email","value":"E"}],)"
       R"("qualification":[{"code":{"text":"S"}}]})"},
      {"cezih.mcsd.register-role", {{"practitioner_id", "p"}}, "error: practitioner_id i organization_id obavezni", "", ""},
      {"cezih.mcsd.register-role", {{"practitioner_id", "p"}, {"organization_id", "o"}},
       R"({"resource_id":"new","resource_type":"PractitionerRole","status":"created"})", kRole,
       R"({"resourceType":"PractitionerRole","active":true,"practitioner":{"reference":"Practitioner/p"},)"
       R"("organization":{"reference":"Organization/o"},"specialty":[{"coding":[{"code":"","display":"",)"
       R"("system":"urn:oid:2.16.840.1.113883.4.155.30"}]}]})"},
      {"cezih.terminology.codesystem", Value::object(), R"({"resource_type":"CodeSystem","total":3,"entries":[]})", kCS,
       "_count=10"},
      {"cezih.terminology.codesystem", {{"count", 0}, {"url", "http://x y"}}, "", kCS, "_count=10&url=http%3A%2F%2Fx+y"},
      {"cezih.terminology.codesystem", {{"count", -5}}, "", kCS, "_count=10"},
      {"cezih.terminology.codesystem", {{"count", "25"}}, "", kCS, "_count=10"},
      {"cezih.terminology.codesystem", {{"count", 25.9}}, "", kCS, "_count=25"},
      {"cezih.terminology.valueset", {{"count", 0.5}}, R"({"resource_type":"ValueSet","total":3,"entries":[]})", kVS,
       "_count=10"},
      {"cezih.terminology.valueset", {{"count", 7}, {"url", ""}}, "", kVS, "_count=7"},
  };
  for (const auto& c : cases) {
    server->Reset();
    server->Script("GET", kOrg, Value::array({{{"status", 200}, {"body", R"({"entry":[{"resource":{"id":"o1","name":"Dom"}}]})"}}}));
    server->Script("GET", kPrac, Value::array({{{"status", 200}, {"body", R"({"entry":[{"resource":{"id":"p1"}}]})"}}}));
    for (const auto& path : {kCS, kVS}) server->Script("GET", path, Value::array({{{"status", 200}, {"body", R"({"total":3})"}}}));
    for (const auto& path : {kOrg, kPrac, kRole}) {
      server->Script("POST", path, Value::array({{{"status", 201}, {"body", R"({"id":"new"})"}}}));
    }
    const std::string got = run(withClient, c.kind, c.params);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.kind << " " << c.params.dump();
    }
    std::vector<Value> made;
    for (const auto& r : server->Requests()) {
      if (r["path"] != "/token") made.push_back(r);
    }
    if (c.path.empty()) {
      EXPECT_TRUE(made.empty()) << c.kind << " " << c.params.dump();
      continue;
    }
    ASSERT_EQ(made.size(), 1u) << c.kind << " " << c.params.dump() << ": " << got;
    EXPECT_EQ(made[0]["path"], c.path);
    EXPECT_EQ(made[0][made[0]["method"] == "GET" ? "query" : "body"], c.sent) << c.kind << " " << c.params.dump();
  }
}

TEST_F(RegistryJobs, WithoutClientAndFailures) {
  // Without a client every kind fails with the same text, the coverage check only once
  // its parameter is there.
  for (const char* kind : {"cezih.coverage.check", "cezih.mcsd.find-org", "cezih.mcsd.find-practitioner",
                           "cezih.mcsd.register-org", "cezih.mcsd.register-practitioner", "cezih.mcsd.register-role",
                           "cezih.terminology.codesystem", "cezih.terminology.valueset"}) {
    EXPECT_EQ(run(withoutClient, kind, {{"oib", "1"}}), "error: CEZIH klijent nije inicijaliziran") << kind;
  }

  // A refused registration fails the job without its record; a search's error comes unchanged.
  server->Script("POST", kRole, Value::array({{{"status", 409}, {"body", "exists"}}}));
  EXPECT_EQ(run(withClient, "cezih.mcsd.register-role", {{"practitioner_id", "p"}, {"organization_id", "o"}}),
            "error: CEZIH HTTP 409: exists");
  server->Script("GET", kOrg, Value::array({{{"status", 200}, {"body", R"({"entry":[]})"}}}));
  EXPECT_EQ(run(withClient, "cezih.mcsd.find-org", {{"hzzo", "77"}}), "error: ustanova nije pronađena (HZZO 77)");

  // The coverage check with its parameter reaches the registry.
  server->Script("GET", kCoverage, Value::array({{{"status", 200}, {"body", R"({"total":0})"}}}));
  std::string got = run(withClient, "cezih.coverage.check", {{"oib", "12345678901"}});
  EXPECT_EQ(got.rfind(R"({"active":false,"status":"not-found",)", 0), 0u) << got;
  EXPECT_EQ(server->RequestsTo(kCoverage)[0]["query"], "subject=Patient/12345678901");
}

}  // namespace
