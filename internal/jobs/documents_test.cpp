// The document search and fetch jobs through the dispatcher, over a real CEZIH client and
// the CEZIH stand-in.
#include <gtest/gtest.h>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/client_testing.h"
#include "jobs/handler.h"

namespace {

using base::json::Value;
using cezihtest::Env;

// The search goes to DocumentReference and the fetch to iti-68-service, both under the gateway's
// document service path; tests script and inspect these two paths.
const std::string kMHD = std::string(cezihtest::kGateway) + "/doc-mhd-svc/api/v1";
const std::string kDocRef = kMHD + "/DocumentReference";
const std::string kITI68 = kMHD + "/iti-68-service";

// A dispatcher with a real client pointed at the test token and API URLs and no card; with `mock`
// set the client answers from its built-in rows.
jobs::Handler handler(bool mock = false) {
  return jobs::New(cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, mock), nullptr);
}

// No doctor id, and a background context, so only the job's own parameters can turn production on.
jobs::Result run(const jobs::Handler& h, const std::string& kind, const Value& params) {
  return h.Handle(base::Context::Background(), kind, params, std::nullopt);
}

TEST(DocumentJobs, ParameterRules) {
  auto env = Env::Get();
  // One empty Bundle answers every search case below, so each success answers count 0.
  env.server->Script("GET", kDocRef, Value::array({{{"status", 200}, {"body", R"({"resourceType":"Bundle"})"}}}));
  // The query every search sends before its optional terms: the patient, current documents only,
  // up to 100, newest date first.
  const std::string fixed = "patient=p&status=current&_count=100&_sort=-date";
  struct Case {
    std::string kind;
    Value params;
    bool client;
    // A case counts as a successful search exactly when `want` starts with "patient=".
    std::string want;  // the error text, or the query the search sent
  } cases[] = {
      // The client check comes first, also when the required parameter is missing too.
      {"cezih.document.search", Value::object(), false, "CEZIH klijent nije inicijaliziran"},
      {"cezih.document.fetch", nullptr, false, "CEZIH klijent nije inicijaliziran"},
      {"cezih.document.search", Value::object(), true, "patient_id obavezan"},
      {"cezih.document.search", {{"patient_id", 5}}, true, "patient_id obavezan"},
      {"cezih.document.search", {{"patient_id", ""}}, true, "patient_id obavezan"},
      {"cezih.document.fetch", {{"doc_id", nullptr}}, true, "doc_id obavezan"},
      {"cezih.document.fetch", {{"doc_id", Value::array({"d"})}}, true, "doc_id obavezan"},
      {"cezih.document.fetch", {{"doc_id", ""}}, true, "doc_id obavezan"},
      {"cezih.document.search", {{"patient_id", "p"}}, true, fixed},
      {"cezih.document.search", {{"patient_id", "p"}, {"type", ""}, {"date_from", 2024}}, true, fixed},
      {"cezih.document.search", {{"patient_id", "p"}, {"type", 7}, {"date_to", nullptr}}, true, fixed},
      {"cezih.document.search", {{"patient_id", "p"}, {"date_from", "2024-01-01"}}, true, fixed + "&date=ge2024-01-01"},
      {"cezih.document.search", {{"patient_id", "p"}, {"date_to", "2024-12-31"}}, true, fixed + "&date=le2024-12-31"},
      // Only the empty text is no bound: 0001-01-01 is one like any other.
      {"cezih.document.search", {{"patient_id", "p"}, {"date_from", "0001-01-01"}, {"date_to", "0001-01-01"}}, true,
       fixed + "&date=ge0001-01-01&date=le0001-01-01"},
      {"cezih.document.search",
       {{"patient_id", "p"}, {"date_to", "2024-12-31"}, {"type", "11506-3"}, {"date_from", "2024-01-01"}},
       true,
       fixed + "&type=11506-3&date=ge2024-01-01&date=le2024-12-31"},
  };
  const jobs::Handler withClient = handler();
  // A dispatcher with no client at all, for the cases whose `client` is false.
  const jobs::Handler withoutClient = jobs::New(nullptr, nullptr);
  for (const auto& c : cases) {
    auto r = run(c.client ? withClient : withoutClient, c.kind, c.params);
    if (c.want.starts_with("patient=")) {
      ASSERT_TRUE(r) << c.params.dump() << ": " << r.error().Text();
      // An empty Bundle yields zero rows, and the patient id is echoed back.
      EXPECT_EQ(**r, R"({"count":0,"documents":[],"patient_id":"p"})");
      // The last request shows which terms reached the query: an empty type, a numeric type or
      // date, and a null date were all dropped like missing ones.
      EXPECT_EQ(env.server->RequestsTo(kDocRef).back()["query"], c.want) << c.params.dump();
    } else {
      ASSERT_FALSE(r) << c.kind << " " << c.params.dump();
      EXPECT_EQ(r.error().Text(), c.want) << c.kind << " " << c.params.dump();
    }
  }
}

TEST(DocumentJobs, SearchAnswersWithTheRows) {
  auto env = Env::Get();
  env.server->Script(
      "GET", kDocRef,
      Value::array({{{"status", 200},
                     {"body", R"({"entry":[{"resource":{"resourceType":"DocumentReference","id":"d1","status":"current",)"
                              R"("type":{"text":"Nalaz"},"content":[{"attachment":{"contentType":"application/pdf"}}]}},)"
                              R"({"resource":{"resourceType":"Patient"}}]})"}}}));
  auto r = run(handler(), "cezih.document.search", {{"patient_id", "p<1>"}});
  ASSERT_TRUE(r) << r.error().Text();
  // The Patient entry in the Bundle is skipped; the missing date and author become empty texts.
  EXPECT_EQ(**r, R"({"count":1,"documents":[{"id":"d1","type":"Nalaz","date":"","author":"",)"
                 R"("content_type":"application/pdf","status":"current"}],"patient_id":"p\u003c1\u003e"})");

  // The client's error reaches the hub unchanged.
  env.server->Script("GET", kDocRef, Value::array({{{"status", 500}, {"body", "boom"}}}));
  auto failed = run(handler(), "cezih.document.search", {{"patient_id", "p"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "CEZIH HTTP 500: boom");

  // The mock client answers without the server: four rows, the last with id "mock-doc-4".
  auto mock = run(handler(true), "cezih.document.search", {{"patient_id", "p"}});
  ASSERT_TRUE(mock);
  auto rows = Value::parse(**mock);
  EXPECT_EQ(rows["count"], 4);
  EXPECT_EQ(rows["documents"].size(), 4u);
  EXPECT_EQ(rows["documents"][3]["id"], "mock-doc-4");
}

// The Content-Type header becomes "content_type", and its absence gives application/octet-stream;
// the 4 bytes "%PDF" encode to "JVBERg==", and an empty body gives an empty string with size 0.
TEST(DocumentJobs, FetchAnswersWithBase64) {
  auto env = Env::Get();
  struct Case {
    Value response;
    std::string want;
  } cases[] = {
      {{{"status", 200}, {"headers", {{"Content-Type", "application/pdf"}}}, {"body", "%PDF"}},
       R"({"content_type":"application/pdf","data_base64":"JVBERg==","doc_id":"d 1","size":4})"},
      {{{"status", 200}, {"body", ""}}, R"({"content_type":"application/octet-stream","data_base64":"","doc_id":"d 1","size":0})"},
  };
  for (const auto& c : cases) {
    env.server->Script("GET", kITI68, Value::array({c.response}));
    auto r = run(handler(), "cezih.document.fetch", {{"doc_id", "d 1"}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(**r, c.want);
  }
  // The space in "d 1" goes into the query encoded as '+'.
  EXPECT_EQ(env.server->RequestsTo(kITI68).back()["query"], "docId=d+1");

  env.server->Script("GET", kITI68, Value::array({{{"status", 404}, {"body", "nema"}}}));
  auto failed = run(handler(), "cezih.document.fetch", {{"doc_id", "d"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "CEZIH HTTP 404: nema");

  // A document URL on a production host is reached only by a job that switched production on.
  env.server->Script("GET", "/files/1", Value::array({{{"status", 200}, {"body", "x"}}}));
  // A doc_id that is a full URL on the production host is fetched from that URL directly; without
  // the flag the job fails before any request is sent.
  auto off = run(handler(), "cezih.document.fetch", {{"doc_id", env.ProdBase() + "/files/1"}});
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().Text().find("CEZIH produkcija nije uključena za ovu kliniku"), std::string::npos);
  auto on = run(handler(), "cezih.document.fetch", {{"doc_id", env.ProdBase() + "/files/1"}, {"cezih_produkcija", true}});
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_EQ(Value::parse(**on)["data_base64"], "eA==");
  // One request in total shows the refused run reached nothing and only the run with
  // "cezih_produkcija" true did.
  EXPECT_EQ(env.server->RequestsTo("/files/1").size(), 1u);
}

// The answer is written by hand into one buffer; it must equal the generic object's form,
// escapes and all.
TEST(DocumentJobs, FetchAnswerEqualsTheGenericForm) {
  // The cases cover quotes, backslashes, angle brackets, ampersands and bytes outside plain ASCII
  // in both the id and the content type, and bodies of 1, 2 and 5 bytes, so base64 padding of
  // every length is tested.
  auto env = Env::Get();
  struct Case {
    std::string docID, contentType, body;
  } cases[] = {
      {"d", "application/pdf", "a"},
      {"d<&>\"\\ \xE2\x80\xA8 \xC5\xA1 \xFF", "text/plain; x=\"<&>\"", "ab"},
      {"urn:oid:1.2.3", "image/png", "abcde"},
  };
  for (const auto& c : cases) {
    env.server->Script("GET", kITI68, Value::array({{{"status", 200}, {"headers", {{"Content-Type", c.contentType}}}, {"body", c.body}}}));
    auto r = run(handler(), "cezih.document.fetch", {{"doc_id", c.docID}});
    ASSERT_TRUE(r) << r.error().Text();
    const Value generic = {{"content_type", c.contentType},
                           {"data_base64", base::Base64Std(c.body)},
                           {"doc_id", c.docID},
                           {"size", c.body.size()}};
    // Equal text means the hand-built answer escapes every field and orders its keys the same way
    // the generic writer does.
    EXPECT_EQ(**r, base::json::Marshal(generic));
  }
}

}  // namespace
