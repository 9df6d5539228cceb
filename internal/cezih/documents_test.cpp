#include "cezih/documents.h"

#include <time.h>

#include <chrono>

#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"
#include "http/testpeer.h"

namespace {

using nlohmann::json;
using cezihtest::Env;

const std::string kMHD = std::string(cezihtest::kGateway) + "/doc-mhd-svc/api/v1";
const std::string kITI65 = kMHD + "/iti-65-service";
const std::string kDocRef = kMHD + "/DocumentReference";
const std::string kITI68 = kMHD + "/iti-68-service";

std::shared_ptr<cezih::Client> client() {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, false);
}

std::string bundleOf(const std::vector<std::string>& resources) {
  std::string out = R"({"resourceType":"Bundle","type":"searchset","total":)" + std::to_string(resources.size()) +
                    R"(,"entry":[)";
  for (size_t i = 0; i < resources.size(); ++i) out += std::string(i ? "," : "") + R"({"resource":)" + resources[i] + "}";
  return out + "]}";
}

TEST(CezihDocuments, ExtractDocRefID) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"entry":[{"response":{"location":"List/l1/_history/1","status":"201"}},)"
       R"({"response":{"location":"https://x/fhir/DocumentReference/d7/_history/2","status":"201 Created"}}]})",
       "d7"},
      {R"({"entry":[{"response":{"status":"201"},"resource":{"resourceType":"DocumentReference","id":"r1"}}]})", "r1"},
      {R"({"entry":[{"response":{"location":"DocumentReference/d1"}}]})", "d1"},
      // The first whole "DocumentReference" segment counts; one ending the location gives "".
      {R"({"entry":[{"response":{"location":"a/DocumentReference/"}},{"resource":{"resourceType":"DocumentReference","id":"x"}}]})",
       ""},
      {R"({"entry":[{"response":{"location":"xDocumentReference/1"},"resource":{"resourceType":"DocumentReference","id":"r2"}}]})",
       "r2"},
      {R"({"entry":[{"resource":{"resourceType":"Binary","id":"b"}},{"resource":{"resourceType":"DocumentReference","id":""}}]})",
       ""},
      {R"({"entry":[null,{"resource":{"resourceType":"DocumentReference","id":"r3"}}]})", "r3"},
      // A member of another JSON type spoils the whole reading.
      {R"({"entry":[{"resource":{"resourceType":"DocumentReference","id":"r4"}},{"response":{"location":5}}]})", ""},
      {R"({"entry":[{"resource":{"resourceType":"DocumentReference","id":7}}]})", ""},
      {R"({"entry":{}})", ""},
      {R"({"resourceType":"Bundle"})", ""},
      {"<html>ok</html>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cezih::extractDocRefID(c.body), c.want) << c.body;
}

TEST(CezihDocuments, PostSendsTheSignedBytesAsTheyAre) {
  auto env = Env::Get();
  const std::string reply =
      R"({"resourceType":"Bundle","type":"transaction-response","entry":[{"response":{"status":"201",)"
      R"("location":"List/1"}},{"response":{"status":"201","location":"DocumentReference/abc/_history/1"}}]})";
  env.server->Script("POST", kITI65, json::array({{{"status", 201}, {"body", reply}}}));
  const std::string signedBundle = "{ \"resourceType\" : \"Bundle\", \"z\":1, \"a\":\"<&>\" }";
  auto r = client()->PostClinicalDocument(base::Context::Background(), signedBundle);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JSON(),
            R"({"doc_ref_id":"abc","full_response":{"entry":[{"response":{"location":"List/1","status":"201"}},)"
            R"({"response":{"location":"DocumentReference/abc/_history/1","status":"201"}}],"resourceType":"Bundle",)"
            R"("type":"transaction-response"},"status":"created","message":"Klinički dokument poslan u CEZIH"})");
  auto reqs = env.server->RequestsTo(kITI65);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["raw_url"], kITI65);
  EXPECT_EQ(reqs[0]["body"], signedBundle);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");
  EXPECT_EQ(reqs[0]["headers"]["content-length"], std::to_string(signedBundle.size()));
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
}

TEST(CezihDocuments, PostStatuses) {
  auto env = Env::Get();
  struct Case {
    json response;
    std::string want;  // result JSON, or the error text
    bool ok;
  } cases[] = {
      {{{"status", 200}, {"body", R"({"entry":[{"resource":{"resourceType":"DocumentReference","id":"r1"}}]})"}},
       R"({"doc_ref_id":"r1","full_response":{"entry":[{"resource":{"id":"r1","resourceType":"DocumentReference"}}]},)"
       R"("status":"created","message":"Klinički dokument poslan u CEZIH"})",
       true},
      // A reply that names no document, or is empty, still succeeds.
      {{{"status", 201}, {"body", R"({"resourceType":"OperationOutcome"})"}},
       R"({"full_response":{"resourceType":"OperationOutcome"},"status":"created","message":"Klinički dokument poslan u CEZIH"})",
       true},
      {{{"status", 201}, {"body", ""}}, R"({"status":"created","message":"Klinički dokument poslan u CEZIH"})", true},
      // A page that is no JSON is no created document, whatever its status.
      {{{"status", 200}, {"body", "<html><body>Gateway OK</body></html>"}},
       "CEZIH HTTP 200 (signed=2 B): <html><body>Gateway OK</body></html>", false},
      {{{"status", 202}, {"body", "accepted"}}, "CEZIH HTTP 202 (signed=2 B): accepted", false},
      {{{"status", 400}, {"body", R"({"issue":"bad bridge-secret"})"}},
       R"(CEZIH HTTP 400 (signed=2 B): {"issue":"bad ***"})", false},
  };
  for (const auto& c : cases) {
    env.server->Script("POST", kITI65, json::array({c.response}));
    auto r = client()->PostClinicalDocument(base::Context::Background(), "{}");
    ASSERT_EQ(r.has_value(), c.ok) << c.response.dump();
    EXPECT_EQ(r ? r->JSON() : r.error().Text(), c.want) << c.response.dump();
  }

  // An empty bundle fails before anything is sent.
  env.server->Reset();
  auto empty = client()->PostClinicalDocument(base::Context::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "signedBundle prazan");
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihDocuments, FindCurrentDocumentByIdentifierOrId) {
  auto env = Env::Get();
  const std::string doc =
      R"({"resourceType":"DocumentReference","id":"d2","meta":{"versionId":"1"},"masterIdentifier":{"value":"urn:oid:1.2.3"},)"
      R"("status":"current","type":{"coding":[{"code":"011"}]},"subject":{"reference":"Patient/1"},"date":"2024-05-01",)"
      R"("content":[{"attachment":{"contentType":"application/pdf"},"format":{"code":"x"}},null]})";
  env.server->Script("GET", kDocRef,
                     json::array({{{"status", 200},
                                   {"body", bundleOf({R"({"resourceType":"Patient","id":"p"})",
                                                      R"({"resourceType":"DocumentReference","id":"bad","author":"x"})",
                                                      doc, R"({"resourceType":"DocumentReference","id":"d3"})"})}}}));
  auto c = client();
  auto byOID = c->FindCurrentDocument(base::Context::Background(), "123456789", "urn:oid:1.2.3");
  ASSERT_TRUE(byOID) << byOID.error().Text();
  EXPECT_EQ(byOID->JSON(),
            R"({"resourceType":"DocumentReference","id":"d2","masterIdentifier":{"value":"urn:oid:1.2.3"},)"
            R"("status":"current","type":{"coding":[{"code":"011"}]},"subject":{"reference":"Patient/1"},)"
            R"("date":"2024-05-01","content":[{"attachment":{"contentType":"application/pdf"},"format":{"code":"x"}},)"
            R"({"attachment":null}]})");
  ASSERT_TRUE(c->FindCurrentDocument(base::Context::Background(), "123456789", "doc 1&x"));

  auto reqs = env.server->RequestsTo(kDocRef);
  ASSERT_EQ(reqs.size(), 2u);
  const std::string patient =
      "&patient.identifier=http%3A%2F%2Ffhir.cezih.hr%2Fspecifikacije%2Fidentifikatori%2FMBO%7C123456789&status=current";
  EXPECT_EQ(reqs[0]["query"], "identifier=urn%3Aoid%3A1.2.3" + patient);
  EXPECT_EQ(reqs[1]["query"], "_id=doc+1%26x" + patient);
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");

  // Nothing current, or nothing that reads as a DocumentReference: the reference is named.
  for (const std::string& body : {bundleOf({}), bundleOf({R"({"resourceType":"DocumentReference","status":1})"})}) {
    env.server->Script("GET", kDocRef, json::array({{{"status", 200}, {"body", body}}}));
    auto none = c->FindCurrentDocument(base::Context::Background(), "1", "urn:oid:9.9");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(),
              "dokument urn:oid:9.9 nije pronađen među aktivnim dokumentima pacijenta (možda je već zamijenjen ili storniran)");
  }
  env.server->Script("GET", kDocRef, json::array({{{"status", 503}, {"body", "down"}}}));
  auto down = c->FindCurrentDocument(base::Context::Background(), "1", "d");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "CEZIH HTTP 503: down");
}

TEST(CezihDocuments, MockAnswersWithoutRequests) {
  auto env = Env::Get();
  auto mock = cezih::New("", "", cezihtest::kTokenURL, cezihtest::kAPIBase, true);
  auto post = mock->PostClinicalDocument(base::Context::Background(), "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->JSON(), R"({"doc_ref_id":"mock-doc-ref-12345","status":"created","message":"Mock klinički dokument poslan"})");
  auto found = mock->FindCurrentDocument(base::Context::Background(), "", "urn:oid:1.2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->JSON(),
            R"({"resourceType":"DocumentReference","id":"urn:oid:1.2","masterIdentifier":)"
            R"({"value":"urn:oid:2.16.840.1.113883.2.7.50.2.1.0"},"status":"current","type":{"coding":[{"code":"011"}]},)"
            R"("subject":null,"date":"","content":null})");
  EXPECT_TRUE(env.server->Requests().empty());
}

// Every operation needs the service token first; without one nothing reaches the document service.
TEST(CezihDocuments, TokenFailureSendsNothing) {
  auto env = Env::Get();
  env.server->Token({{"status", 500}, {"body", "sso down"}});
  auto c = client();
  auto ctx = base::Context::Background();
  std::vector<std::string> errors = {
      c->PostClinicalDocument(ctx, "{}").error().Text(),
      c->FindCurrentDocument(ctx, "1", "d").error().Text(),
      c->SearchDocuments(ctx, "1").error().Text(),
      c->FetchDocument(ctx, "d").error().Text(),
  };
  for (const auto& e : errors) EXPECT_EQ(e, "token: token HTTP 500: sso down");
  EXPECT_EQ(env.server->Requests().size(), errors.size()) << "token requests only";
}

TEST(CezihDocuments, SearchURLForEachCombinationOfOptions) {
  auto env = Env::Get();
  env.server->Script("GET", kDocRef, json::array({{{"status", 200}, {"body", bundleOf({})}}}));
  const std::string fixed = "status=current&_count=100&_sort=-date";
  struct Case {
    std::string patient;
    std::vector<cezih::DocumentSearchOpt> opts;
    std::string want;
  } cases[] = {
      {"p1", {}, "patient=p1&" + fixed},
      {"p1", {cezih::WithType("11506-3")}, "patient=p1&" + fixed + "&type=11506-3"},
      {"p1", {cezih::WithType("")}, "patient=p1&" + fixed + "&type="},
      {"p1", {cezih::WithType("t"), cezih::WithDateRange("2024-01-01", "2024-12-31")},
       "patient=p1&" + fixed + "&type=t&date=ge2024-01-01&date=le2024-12-31"},
      {"p1", {cezih::WithDateRange("", "2024-12-31")}, "patient=p1&" + fixed + "&date=le2024-12-31"},
      {"p1", {cezih::WithDateRange("2024-01-01", "")}, "patient=p1&" + fixed + "&date=ge2024-01-01"},
      {"p1", {cezih::WithDateRange("", "")}, "patient=p1&" + fixed},
      // Values are encoded as query components; the comparison prefixes are not.
      {"a&b c#", {cezih::WithType("x&y=1"), cezih::WithDateRange("2024-01-01T10:00:00+01:00", "2024 12")},
       "patient=a%26b+c%23&" + fixed + "&type=x%26y%3D1&date=ge2024-01-01T10%3A00%3A00%2B01%3A00&date=le2024+12"},
  };
  auto c = client();
  for (const auto& cs : cases) {
    auto rows = c->SearchDocuments(base::Context::Background(), cs.patient, cs.opts);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(cezih::DocumentSummariesJSON(*rows), "[]");
    auto reqs = env.server->RequestsTo(kDocRef);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back()["raw_url"], kDocRef + "?" + cs.want);
    EXPECT_EQ(reqs.back()["headers"]["accept"], "application/fhir+json");
    EXPECT_EQ(reqs.back()["headers"]["authorization"], "Bearer tok-1");
  }
}

TEST(CezihDocuments, SearchRowsSkipWhatIsNoDocumentReference) {
  auto env = Env::Get();
  const std::string full =
      R"({"resourceType":"DocumentReference","id":"d1","status":"current","date":"2024-03-01T10:00:00+01:00",)"
      R"("type":{"coding":[{"code":"11506-3","display":"Nalaz"}],"text":"ignored"},"author":[{"display":"Dr. Ana"},{"display":"b"}],)"
      R"("description":"UZV","content":[{"attachment":{"contentType":"application/pdf","url":"https://x/1"}}],)"
      R"("context":{"encounter":[{"display":"Pregled"}],"facilityType":{"text":"Bolnica"}}})";
  const std::string textOnly =
      R"({"resourceType":"DocumentReference","id":"d2","status":"current","type":{"coding":[{"code":"c"}],"text":"Tekst"},)"
      R"("context":{"encounter":[{"display":"Pregled 2"}]}})";
  env.server->Script("GET", kDocRef,
                     json::array({{{"status", 200},
                                   {"body", bundleOf({full, R"({"resourceType":"Patient","id":"p"})",
                                                      R"({"resourceType":"DocumentReference","id":"bad","type":[]})",
                                                      R"({"resourceType":"documentreference","id":"case"})", "null",
                                                      textOnly})}}}));
  auto rows = client()->SearchDocuments(base::Context::Background(), "p1");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(cezih::DocumentSummariesJSON(*rows),
            R"([{"id":"d1","type":"Nalaz","type_code":"11506-3","date":"2024-03-01T10:00:00+01:00","author":"Dr. Ana",)"
            R"("institution":"Bolnica","description":"UZV","content_type":"application/pdf","url":"https://x/1","status":"current"},)"
            R"({"id":"d2","type":"Tekst","type_code":"c","date":"","author":"","institution":"Pregled 2","content_type":"",)"
            R"("status":"current"}])");

  // The search errors come back as getFHIRBundle words them.
  struct Case {
    json response;
    std::string want;
  } failures[] = {
      {{{"status", 500}, {"body", "boom"}}, "CEZIH HTTP 500: boom"},
      {{{"status", 200}, {"body", "<html>"}}, "parse bundle: invalid character '<' at offset 0"},
  };
  for (const auto& f : failures) {
    env.server->Script("GET", kDocRef, json::array({f.response}));
    auto r = client()->SearchDocuments(base::Context::Background(), "p1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), f.want);
  }
}

TEST(CezihDocuments, SummaryOfOddlyTypedMembers) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      // No display in the coding: the type's text; a facility type's text wins, also when empty.
      {R"({"type":{"coding":[{"code":1}],"text":"T"},"context":{"encounter":[{"display":"E"}],"facilityType":{"text":""}}})",
       R"({"id":"","type":"T","date":"","author":"","content_type":"","status":""})"},
      {R"({"type":{"coding":[1],"text":5},"author":[null],"content":[{"attachment":null}],)"
       R"("context":{"encounter":{"display":"E"},"facilityType":{"text":7}}})",
       R"({"id":"","type":"","date":"","author":"","content_type":"","status":""})"},
      {R"({"type":{"coding":[]},"author":[{"display":9}],"content":[{"attachment":{"url":"u","contentType":1}}],)"
       R"("context":{"encounter":[{"display":"E"}],"facilityType":"F"}})",
       R"({"id":"","type":"","date":"","author":"","institution":"E","content_type":"","url":"u","status":""})"},
  };
  for (const auto& c : cases) {
    cezih::DocumentReference d;
    ASSERT_TRUE(cezih::fromJSON(json::parse(c.doc), d)) << c.doc;
    EXPECT_EQ(cezih::documentToSummary(d).JSON(), c.want) << c.doc;
  }
}

TEST(CezihDocuments, MockRowsAreDatedBackFromToday) {
  auto env = Env::Get();
  auto mock = cezih::New("", "", "", cezihtest::kAPIBase, true);
  auto rows = mock->SearchDocuments(base::Context::Background(), "any", {cezih::WithType("x")});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  auto daysAgo = [](int days) {
    time_t now = ::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    tm.tm_mday -= days;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    ::mktime(&tm);
    char buf[16];
    ::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  EXPECT_EQ((*rows)[0].JSON(),
            R"({"id":"mock-doc-1","type":"Ginekološki nalaz UZV","type_code":"11506-3","date":")" + daysAgo(30) +
                R"(","author":"Ginekolog specijalist","institution":"Privatna ginekološka ordinacija",)"
                R"("description":"Transvaginalni UZV — uredan nalaz","content_type":"application/pdf",)"
                R"("url":"/api/cezih/document/mock-doc-1","status":"current"})");
  struct Want {
    const char* id;
    const char* type;
    const char* code;
    int days;
    const char* author;
    const char* institution;
    const char* description;
  } want[] = {
      {"mock-doc-1", "Ginekološki nalaz UZV", "11506-3", 30, "Ginekolog specijalist", "Privatna ginekološka ordinacija",
       "Transvaginalni UZV — uredan nalaz"},
      {"mock-doc-2", "PAPA test rezultat", "47527-7", 90, "Citološki laboratorij", "Klinička bolnica", "PAPA NILM (uredan)"},
      {"mock-doc-3", "Otpusna pisma", "18842-5", 365, "Liječnik opće prakse", "Dom zdravlja", "Kontrolni godišnji pregled"},
      {"mock-doc-4", "Lab rezultat (KKS)", "58410-2", 180, "Medicinski laboratorij", "Laboratorij",
       "Kompletna krvna slika — uredna"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.ID, want[i].id);
    EXPECT_EQ(r.Type, want[i].type);
    EXPECT_EQ(r.TypeCode, want[i].code);
    EXPECT_EQ(r.Date, daysAgo(want[i].days)) << r.ID;
    EXPECT_EQ(r.Author, want[i].author);
    EXPECT_EQ(r.Institution, want[i].institution);
    EXPECT_EQ(r.Description, want[i].description);
    EXPECT_EQ(r.ContentType, "application/pdf");
    EXPECT_EQ(r.URL, std::string("/api/cezih/document/") + want[i].id);
    EXPECT_EQ(r.Status, "current");
  }
  auto fetched = mock->FetchDocument(base::Context::Background(), "http://x/1");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->ContentType, "application/pdf");
  EXPECT_EQ(fetched->Data, "Mock PDF document content for http://x/1");
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihDocuments, FetchByID) {
  auto env = Env::Get();
  struct Case {
    std::string arg;
    json response;
    std::string wantQuery, wantType, wantData;
  } cases[] = {
      {"doc-1", {{"status", 200}, {"headers", {{"Content-Type", "application/pdf"}}}, {"body", "%PDF-1.7"}},
       "docId=doc-1", "application/pdf", "%PDF-1.7"},
      {"a b&c#d", {{"status", 200}, {"body", "raw"}}, "docId=a+b%26c%23d", "application/octet-stream", "raw"},
      {"x", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", ""}}, "docId=x", "text/plain", ""},
      // Only the exact lower-case prefixes name a URL.
      {"HTTPS://certws2.cezih.hr/d", {{"status", 200}, {"body", "u"}}, "docId=HTTPS%3A%2F%2Fcertws2.cezih.hr%2Fd",
       "application/octet-stream", "u"},
  };
  auto c = client();
  for (const auto& cs : cases) {
    env.server->Script("GET", kITI68, json::array({cs.response}));
    auto r = c->FetchDocument(base::Context::Background(), cs.arg);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ContentType, cs.wantType);
    EXPECT_EQ(r->Data, cs.wantData);
    auto reqs = env.server->RequestsTo(kITI68);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back()["query"], cs.wantQuery);
    EXPECT_FALSE(reqs.back()["headers"].contains("accept"));
    EXPECT_EQ(reqs.back()["headers"]["authorization"], "Bearer tok-1");
  }
  for (int status : {201, 404}) {
    env.server->Script("GET", kITI68, json::array({{{"status", status}, {"body", "nope"}}}));
    auto r = c->FetchDocument(base::Context::Background(), "doc-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("CEZIH HTTP {}: nope", status));
  }
}

// A document URL is fetched as it is, with the service token, and so only over TLS that the
// production guard holds to the chain.
TEST(CezihDocuments, FetchByAbsoluteURL) {
  auto env = Env::Get();
  auto c = client();
  const std::string path = "/files/doc%201?v=2&x=a+b";
  env.server->Script("GET", "/files/doc%201", json::array({{{"status", 200}, {"body", "content"}}}));
  auto r = c->FetchDocument(cezihtest::ProdCtx(), env.ProdBase() + path);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data, "content");
  auto reqs = env.server->RequestsTo("/files/doc%201");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["raw_url"], path);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");

  // Without the job's production switch the host is not reached.
  auto off = c->FetchDocument(base::Context::Background(), env.ProdBase() + path);
  ASSERT_FALSE(off);
  EXPECT_TRUE(base::Is(off.error(), cezih::ErrProdukcijaNijeUkljucena()));
  EXPECT_EQ(env.server->RequestsTo("/files/doc%201").size(), 1u);

  // A server whose certificate another CA issued fails the handshake and gets no request.
  http::testpeer::Server other;
  auto foreign = c->FetchDocument(cezihtest::ProdCtx(), other.URL("/doc"));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Text().starts_with("http: Get \"" + other.URL("/doc") + "\": ")) << foreign.error().Text();
  EXPECT_NE(foreign.error().Text().find("SSL certificate problem"), std::string::npos) << foreign.error().Text();
  EXPECT_TRUE(other.Requests().empty());

  // A plain-HTTP URL is refused before anything is sent, the token request included.
  http::testpeer::Server plain({.tls = false});
  const int tcpBefore = plain.Seen()["tcp"].get<int>();
  auto fresh = client();
  env.server->Reset();
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/doc";
  auto clear = fresh->FetchDocument(cezihtest::ProdCtx(), url);
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().Text(), "dokument se dohvaća samo preko HTTPS-a, odbijen URL " + url);
  // A password in the refused URL does not reach the error text, which the job log shows.
  const std::string port = std::to_string(plain.Port());
  auto withPassword = fresh->FetchDocument(cezihtest::ProdCtx(), "http://ana:tajna@127.0.0.1:" + port + "/doc");
  ASSERT_FALSE(withPassword);
  EXPECT_EQ(withPassword.error().Text(),
            "dokument se dohvaća samo preko HTTPS-a, odbijen URL http://ana:***@127.0.0.1:" + port + "/doc");
  // Also when the URL does not parse.
  auto unparsed = fresh->FetchDocument(cezihtest::ProdCtx(), "http://ana:tajna@127.0.0.1:" + port + "x/doc");
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().Text(),
            "dokument se dohvaća samo preko HTTPS-a, odbijen URL http://ana:***@127.0.0.1:" + port + "x/doc");
  EXPECT_EQ(plain.Seen()["tcp"].get<int>(), tcpBefore) << "not even a connection was opened";
  EXPECT_TRUE(env.server->Requests().empty());
}

// A doc_id that is no URL of its own but holds one goes to CEZIH as the id it is, encoded;
// an error that quotes the request shows no part of the password in that spelling either.
TEST(CezihDocuments, FetchErrorHidesAPasswordInsideTheDocID) {
  auto env = Env::Get();
  env.server->Script("GET", kITI68, json::array({{{"status", 200}, {"body", "late"}, {"delay_ms", 3000}}}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto r = client()->FetchDocument(ctx, "see https://u:p\"w<@h/d");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), std::string("http: Get \"") + cezihtest::kAPIBase + kITI68 +
                                  "?docId=see+https%3A%2F%2Fu%3A***%40h%2Fd\": context deadline exceeded");
  auto reqs = env.server->RequestsTo(kITI68);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"], "docId=see+https%3A%2F%2Fu%3Ap%22w%3C%40h%2Fd");
}

// A document that broke off, however it did, is an error: nothing partial passes for the
// document. The server holds a certificate of the CEZIH chain, so only the body fails.
TEST(CezihDocuments, FetchRefusesABodyCutShort) {
  auto env = Env::Get();
  auto [cert, key] = standin::ServerCertFor(env.certs, {});
  http::testpeer::Server peer({.cert = cert, .key = key});
  auto c = client();
  struct Case {
    const char* path;
    std::chrono::milliseconds deadline;  // the job's; zero: none
    const char* cause;
  } cases[] = {
      {"/partial", std::chrono::milliseconds(0), "transfer closed with 97 bytes remaining to read"},
      {"/chunked-cut", std::chrono::milliseconds(0), ""},
      {"/endless", std::chrono::milliseconds(1000), "context deadline exceeded"},
      // No length and no chunks: only the TLS close alert says the document is whole.
      {"/close-delimited?bytes=5000&end=drop", std::chrono::milliseconds(0),
       "connection closed without the TLS close alert (close_notify)"},
  };
  // The token and a connection beforehand, so that on a busy machine the header surely
  // arrives within the job's deadline.
  ASSERT_TRUE(c->FetchDocument(cezihtest::ProdCtx(), peer.URL("/echo")));
  for (const auto& cs : cases) {
    const std::string url = peer.URL(cs.path);
    auto [ctx, cancel] = cs.deadline.count() > 0 ? base::WithTimeout(cezihtest::ProdCtx(), cs.deadline)
                                                 : base::WithCancel(cezihtest::ProdCtx());
    auto start = std::chrono::steady_clock::now();
    auto r = c->FetchDocument(ctx, url);
    cancel();
    ASSERT_FALSE(r) << cs.path << " gave " << r->Data.size() << " bytes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000)) << cs.path;
    const std::string prefix = "http: Get \"" + url + "\": response body cut short: ";
    EXPECT_TRUE(r.error().Text().starts_with(prefix)) << r.error().Text();
    EXPECT_TRUE(r.error().Text().ends_with(cs.cause)) << r.error().Text();
  }
  auto whole = c->FetchDocument(cezihtest::ProdCtx(), peer.URL("/close-delimited?bytes=5000&end=close"));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->Data, std::string(5000, 'd'));
  EXPECT_EQ(whole->ContentType, "application/pdf");
}

}  // namespace
