// mCSD registrations against the stand-in: the exact resources posted, their FHIR validity,
// the mock results and the failures.
#include "cezih/mcsd.h"

#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using nlohmann::json;
using cezihtest::Env;

// Prefix of each mCSD endpoint on the test gateway; an endpoint is this plus the resource type.
const std::string kMcsd = std::string(cezihtest::kGateway) + "/mcsd/api/";

// A registration with only a name and OIB set; every other field stays empty, which the
// empty-input test relies on.
cezih::OrgRegistration org(std::string name, std::string oib) {
  cezih::OrgRegistration o;
  o.Name = std::move(name);
  o.OIB = std::move(oib);
  return o;
}

cezih::PractitionerRegistration practitioner(std::string given, std::string family, std::string mbo) {
  cezih::PractitionerRegistration p;
  p.GivenName = std::move(given);
  p.FamilyName = std::move(family);
  p.MBO = std::move(mbo);
  return p;
}

// With mock true, every Register call answers from the client itself without any request.
std::shared_ptr<cezih::Client> client(bool mock = false) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, mock);
}

// The body of the one request posted to the resource type's endpoint.
std::string posted(const Env& env, const std::string& type) {
  auto reqs = env.server->RequestsTo(kMcsd + type);
  // When the endpoint got zero requests or several, this returns a marker text instead of a body,
  // so the equality check fails with the count visible.
  return reqs.size() == 1 ? reqs[0]["body"].get<std::string>() : "requests: " + std::to_string(reqs.size());
}

TEST(CezihMcsd, PostsTheResourcesAsTabled) {
  auto env = Env::Get();
  // Each endpoint answers 201 with a Location header; the IDs the results expect, such as
  // "new-Organization", are the last segment of that Location.
  for (const char* type : {"Organization", "Practitioner", "PractitionerRole"}) {
    env.server->Script("POST", kMcsd + type,
                       json::array({{{"status", 201}, {"headers", {{"Location", kMcsd + type + "/new-" + type}}}}}));
  }
  auto c = client();
  const base::Context ctx = base::Context::Background();
  auto o = c->RegisterOrganization(ctx, {.Name = "Poliklinika <A&B>", .OIB = "12345678901", .Code = "0123",
                                           .Type = "dz", .Phone = "+385 1 234", .Email = "a@b.hr",
                                           .Address = "Ilica 1", .City = "Zagreb", .PostalCode = "10000"});
  auto prac = c->RegisterPractitioner(ctx, {.GivenName = "Ana Marija", .FamilyName = "Horvat", .OIB = "98765432109",
                                            .MBO = "123456789", .Specialty = "Obiteljska medicina",
                                            .Phone = "091", .Email = "ana@b.hr"});
  auto role = c->RegisterPractitionerRole(ctx, "p-1", "o-1", "1010");
  // Errors are checked first, so a failed call stops the test before its Result is read.
  for (const auto* r : {&o, &prac, &role}) {
    ASSERT_FALSE(r->Error) << r->Error->Text();
  }
  // Results from real posts carry no message member, unlike the mock results.
  EXPECT_EQ(o.Result->JSON(), R"({"resource_id":"new-Organization","resource_type":"Organization","status":"created"})");
  EXPECT_EQ(prac.Result->JSON(), R"({"resource_id":"new-Practitioner","resource_type":"Practitioner","status":"created"})");
  EXPECT_EQ(role.Result->JSON(),
            R"({"resource_id":"new-PractitionerRole","resource_type":"PractitionerRole","status":"created"})");

  // The bodies are expected byte for byte. Top-level member order follows Write, and nested object
  // keys come out sorted, as in city, country, line, postalCode.
  const std::string orgJSON =
      R"({"resourceType":"Organization","active":true,"name":"Poliklinika \u003cA\u0026B\u003e",)"
      R"("identifier":[{"system":"urn:oid:2.16.840.1.113883.4.155.1","value":"12345678901"},)"
      R"({"system":"urn:oid:2.16.840.1.113883.4.155.5","value":"0123"}],)"
      R"("telecom":[{"system":"phone","value":"+385 1 234"},{"system":"email","value":"a@b.hr"}],)"
      R"("address":[{"city":"Zagreb","country":"HR","line":["Ilica 1"],"postalCode":"10000"}],)"
      R"("type":[{"coding":[{"code":"dz","display":"dz","system":"urn:oid:2.16.840.1.113883.4.155.10"}]}]})";
  const std::string pracJSON =
      R"({"resourceType":"Practitioner","active":true,"name":[{"family":"Horvat","given":["Ana Marija"],"use":"official"}],)"
      R"("identifier":[{"system":"urn:oid:2.16.840.1.113883.4.155.20","value":"123456789"},)"
      R"({"system":"urn:oid:2.16.840.1.113883.4.155.1","value":"98765432109"}],)"
      R"("telecom":[{"system":"phone","value":"091"},{"system":"email","value":"ana@b.hr"}],)"
      R"("qualification":[{"code":{"text":"Obiteljska medicina"}}]})";
  const std::string roleJSON =
      R"({"resourceType":"PractitionerRole","active":true,"practitioner":{"reference":"Practitioner/p-1"},)"
      R"("organization":{"reference":"Organization/o-1"},)"
      R"("specialty":[{"coding":[{"code":"1010","display":"1010","system":"urn:oid:2.16.840.1.113883.4.155.30"}]}]})";
  EXPECT_EQ(posted(env, "Organization"), orgJSON);
  EXPECT_EQ(posted(env, "Practitioner"), pracJSON);
  EXPECT_EQ(posted(env, "PractitionerRole"), roleJSON);
  // An empty text from the schema check means all three bodies pass FHIR validation.
  EXPECT_EQ(standin::FhirSchemaErrors("[" + orgJSON + "," + pracJSON + "," + roleJSON + "]"), "");

  for (const char* type : {"Organization", "Practitioner", "PractitionerRole"}) {
    auto req = env.server->RequestsTo(kMcsd + type)[0];
    // Every post carries the same bearer token from the token endpoint, plus FHIR JSON content and
    // accept headers.
    EXPECT_EQ(req["headers"]["authorization"], "Bearer tok-1") << type;
    EXPECT_EQ(req["headers"]["content-type"], "application/fhir+json");
    EXPECT_EQ(req["headers"]["accept"], "application/fhir+json");
  }
  // Only one token request is made for three registrations, so the client reuses the token across
  // calls.
  EXPECT_EQ(env.server->RequestsTo("/token").size(), 1u);
}

TEST(CezihMcsd, EmptyInputsStillSendEveryElement) {
  auto env = Env::Get();
  for (const char* type : {"Organization", "Practitioner", "PractitionerRole"}) {
    // Here the endpoints answer 200 with a body instead of a Location; this test checks only
    // errors and the posted bodies.
    env.server->Script("POST", kMcsd + type, json::array({{{"status", 200}, {"body", R"({"id":"x"})"}}}));
  }
  auto c = client();
  ASSERT_FALSE(c->RegisterOrganization(base::Context::Background(), org("N", "1")).Error);
  ASSERT_FALSE(c->RegisterPractitioner(base::Context::Background(), practitioner("A", "B", "2")).Error);
  // An empty specialty code still yields a coding, with empty code and display.
  ASSERT_FALSE(c->RegisterPractitionerRole(base::Context::Background(), "p", "o", "").Error);
  // Empty inputs are sent as empty strings rather than dropped, including the inner address line
  // and the coding display.
  EXPECT_EQ(posted(env, "Organization"),
            R"({"resourceType":"Organization","active":true,"name":"N",)"
            R"("identifier":[{"system":"urn:oid:2.16.840.1.113883.4.155.1","value":"1"},)"
            R"({"system":"urn:oid:2.16.840.1.113883.4.155.5","value":""}],)"
            R"("telecom":[{"system":"phone","value":""},{"system":"email","value":""}],)"
            R"("address":[{"city":"","country":"HR","line":[""],"postalCode":""}],)"
            R"("type":[{"coding":[{"code":"","display":"","system":"urn:oid:2.16.840.1.113883.4.155.10"}]}]})");
  EXPECT_EQ(posted(env, "Practitioner"),
            R"({"resourceType":"Practitioner","active":true,"name":[{"family":"B","given":["A"],"use":"official"}],)"
            R"("identifier":[{"system":"urn:oid:2.16.840.1.113883.4.155.20","value":"2"},)"
            R"({"system":"urn:oid:2.16.840.1.113883.4.155.1","value":""}],)"
            R"("telecom":[{"system":"phone","value":""},{"system":"email","value":""}],)"
            R"("qualification":[{"code":{"text":""}}]})");
  EXPECT_EQ(posted(env, "PractitionerRole"),
            R"({"resourceType":"PractitionerRole","active":true,"practitioner":{"reference":"Practitioner/p"},)"
            R"("organization":{"reference":"Organization/o"},)"
            R"("specialty":[{"coding":[{"code":"","display":"","system":"urn:oid:2.16.840.1.113883.4.155.30"}]}]})");
}

TEST(CezihMcsd, MockResults) {
  auto env = Env::Get();
  auto c = client(true);
  const base::Context ctx = base::Context::Background();
  // An empty name does not affect the mock ID, which depends only on the OIB.
  EXPECT_EQ(c->RegisterOrganization(ctx, org("", "111")).Result->JSON(),
            R"({"resource_id":"mock-org-111","resource_type":"Organization","status":"created",)"
            R"x("message":"Mock organizacija registrirana (real CEZIH bi vratio pravi UUID)"})x");
  EXPECT_EQ(c->RegisterPractitioner(ctx, practitioner("", "", "222")).Result->JSON(),
            R"({"resource_id":"mock-prac-222","resource_type":"Practitioner","status":"created",)"
            R"("message":"Mock liječnik registriran"})");
  EXPECT_EQ(c->RegisterPractitionerRole(ctx, "333", "", "").Result->JSON(),
            R"({"resource_id":"mock-role-333","resource_type":"PractitionerRole","status":"created"})");
  // In mock mode no request reaches the server at all, not even a token request.
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihMcsd, Failures) {
  auto env = Env::Get();
  // A 422 reply yields both an Error and a Result whose status is "error" and whose resource_id is
  // empty.
  env.server->Script("POST", kMcsd + "Practitioner", json::array({{{"status", 422}, {"body", "duplicate"}}}));
  auto r = client()->RegisterPractitioner(base::Context::Background(), practitioner("A", "B", "1"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Text(), "CEZIH HTTP 422: duplicate");
  ASSERT_TRUE(r.Result);
  EXPECT_EQ(r.Result->JSON(),
            R"({"resource_id":"","resource_type":"Practitioner","status":"error","message":"HTTP 422: duplicate"})");

  // No service token: nothing is posted and there is no record.
  env.server->Reset();
  // The token endpoint refuses the request. The error text shows the "token" prefix twice: once
  // from Wrap and once from the token error's own text.
  env.server->Token({{"status", 401}, {"body", "no"}});
  auto o = client()->RegisterOrganization(base::Context::Background(), org("N", "1"));
  ASSERT_TRUE(o.Error);
  EXPECT_EQ(o.Error->Text(), "token: token HTTP 401: no");
  EXPECT_FALSE(o.Result);
  // Nothing is posted to the Organization endpoint after the token failure.
  EXPECT_TRUE(env.server->RequestsTo(kMcsd + "Organization").empty());
}

}  // namespace
