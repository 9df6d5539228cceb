#include "extsigner/client.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "extsigner/testing/standin.h"
#include "http/curl_transport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kBase = "/services-router/gateway/extsigner/api";

class ExtSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& shared = standin::Shared::Get();
    server_ = shared.server.get();
    http::TransportOptions t;
    auto pool = std::make_shared<http::CertPool>();
    pool->AppendPEM(pkcs::testing::ReadFile(shared.certs.CAPath()));
    t.TLS.Roots = pool;
    t.ProxyFromEnvironment = false;
    client_ = extsigner::NewClient(std::make_shared<http::Client>(std::make_shared<http::CurlTransport>(t)), "12345678901");
    client_->BaseURL = server_->baseURL() + kBase;
    client_->PollInterval = 50ms;
    client_->MaxPollWait = 10s;
  }

  std::vector<json> polls() const { return server_->RequestsTo(std::string(kBase) + "/getSignedDocuments"); }
  std::vector<json> submissions() const { return server_->RequestsTo(std::string(kBase) + "/sign"); }

  standin::Standin* server_ = nullptr;
  std::shared_ptr<extsigner::Client> client_;
};

TEST_F(ExtSigner, SubmissionCarriesTheRecordInFieldOrder) {
  struct Case {
    const char* type;
    const char* mime;
  } cases[] = {{"HL7_CDA", "XML"}, {"WS_SECURITY", "XML"}, {"FHIR_DOCUMENT", "JSON"}, {"FHIR_MESSAGE", "JSON"}};
  for (const auto& c : cases) {
    server_->Reset();
    auto out = client_->SignAndWait(base::Context::Background(), c.type, "{\"a\":1}");
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, "{\"a\":1}");
    auto subs = submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0]["method"], "POST");
    EXPECT_EQ(subs[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(subs[0]["headers"]["accept"], "application/json");
    std::string body = subs[0]["body"];
    json doc = json::parse(body)["documents"][0];
    std::string messageID = doc["messageId"], requestID = json::parse(body)["requestId"];
    EXPECT_EQ(body, std::string(R"({"documents":[{"documentType":")") + c.type + R"(","mimeType":")" + c.mime +
                        R"(","messageId":")" + messageID + R"(","base64Document":")" + base::Base64Std("{\"a\":1}") +
                        R"("}],"oib":"12345678901","sourceSystem":"DEV","requestId":")" + requestID + R"("})");
    EXPECT_TRUE(standin::IsUUIDv4(messageID)) << messageID;
    EXPECT_TRUE(standin::IsUUIDv4(requestID)) << requestID;
    EXPECT_NE(messageID, requestID);
  }
}

TEST_F(ExtSigner, PollsUntilCompletedWithItsInterval) {
  client_->PollInterval = 200ms;
  server_->Signer({{"polls",
                    json::array({{{"status", 200}, {"signatureStatus", "PENDING"}},
                                 {{"status", 404}},
                                 {{"status", 400}, {"body", "{\"code\":\"ERROR_CODE_0022\"}"}},
                                 {{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", base::Base64Std("signed!")}}})}});
  auto out = client_->SignAndWait(base::Context::Background(), "FHIR_MESSAGE", "doc");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "signed!");
  auto p = polls();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(p[0]["body"], "");
  // The first poll follows the submission at once, each later one after the interval.
  auto sub = submissions();
  EXPECT_LT(p[0]["time_ms"].get<int>() - sub[0]["time_ms"].get<int>(), 150);
  for (size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i]["time_ms"].get<int>() - p[i - 1]["time_ms"].get<int>(), 195);
}

// A service that wraps its base64 in lines or leaves the unused bits set is read as a
// standard decoder reads it.
TEST_F(ExtSigner, SignedDocumentIsDecodedLikeStandardBase64) {
  for (const char* form : {"c2lnbmVk\r\nIQ==", "c2lnbmVk\nIR==\n"}) {
    server_->Reset();
    server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", form}}})}});
    auto out = client_->SignAndWait(base::Context::Background(), "FHIR_MESSAGE", "doc");
    ASSERT_TRUE(out) << form << ": " << out.error().Text();
    EXPECT_EQ(*out, "signed!");
  }
}

TEST_F(ExtSigner, PollOutcomes) {
  std::string longBody(1000, 'x');
  struct Case {
    json poll;
    std::string want;
  } cases[] = {
      {{{"status", 400}, {"body", "EXPIRED " + std::string(400, 'e')}},
       "getSignedDocuments rejected/expired: EXPIRED " + std::string(292, 'e') + "..."},
      {{{"status", 400}, {"body", "ERROR_CODE_0023"}}, "getSignedDocuments rejected/expired: ERROR_CODE_0023"},
      {{{"status", 400}, {"body", "bad"}}, "getSignedDocuments HTTP 400: bad"},
      {{{"status", 500}, {"body", longBody}}, "getSignedDocuments HTTP 500: " + longBody.substr(0, 300) + "..."},
      {{{"status", 200}, {"signatureStatus", "REJECTED"}, {"errorCode", "E42"}}, "REJECTED: E42"},
      {{{"status", 200}, {"signatureStatus", "REJECTED"}}, "REJECTED"},
      {{{"status", 200}, {"signatureStatus", "FAILED"}}, "FAILED"},
      {{{"status", 200}, {"signatureStatus", "FULLY_SIGNED"}, {"signed", "none"}}, "nema signed documents u response-u"},
      {{{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", "!!notbase64"}},
       "base64 decode signed: illegal base64 data"},
      {{{"status", 200}, {"body", "{\"signatureStatus\":7}"}},
       "parse getSignedDocuments: json: cannot unmarshal number into field signatureStatus of type string"},
  };
  for (const auto& c : cases) {
    server_->Reset();
    server_->Signer({{"polls", json::array({c.poll})}});
    auto out = client_->SignAndWait(base::Context::Background(), "FHIR_MESSAGE", "doc");
    ASSERT_FALSE(out) << c.poll.dump();
    EXPECT_EQ(out.error().Text(), c.want);
    EXPECT_EQ(polls().size(), 1u) << c.poll.dump();
  }
}

TEST_F(ExtSigner, SubmissionOutcomes) {
  std::string longBody(1000, 'y');
  server_->Signer({{"submit", {{"status", 202}, {"body", {{"transactionCode", "tx-202"}, {"documents", 1}}}}},
                   {"transaction_code", "tx-202"}});
  auto ok = client_->SubmitSign(base::Context::Background(), "FHIR_DOCUMENT", "doc");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->first.TransactionCode, "tx-202");
  EXPECT_TRUE(standin::IsUUIDv4(ok->second));

  struct Case {
    json submit;
    std::string want;
  } cases[] = {
      {{{"status", 500}, {"body", longBody}}, "submit sign: sign HTTP 500: " + longBody.substr(0, 400) + "..."},
      {{{"status", 200}, {"body", "<html>" + std::string(300, 'h')}},
       "submit sign: parse sign response: invalid character '<' at offset 0 (body: <html>" +
           std::string(194, 'h') + "...)"},
  };
  for (const auto& c : cases) {
    server_->Reset();
    server_->Signer({{"submit", c.submit}});
    auto out = client_->SignAndWait(base::Context::Background(), "FHIR_MESSAGE", "doc");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
    EXPECT_TRUE(polls().empty());
  }
}

TEST_F(ExtSigner, TransactionCodeIsPercentEncoded) {
  server_->Signer({{"transaction_code", "a+b/c d"}});
  auto out = client_->SignAndWait(base::Context::Background(), "FHIR_MESSAGE", "doc");
  ASSERT_TRUE(out) << out.error().Text();
  auto p = polls();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["query"], "transactionId=a%2Bb%2Fc+d");
}

TEST_F(ExtSigner, GivesUpAtItsLimitOrWhenTheContextEnds) {
  server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "PENDING"}}})}});
  client_->MaxPollWait = 300ms;
  auto out = client_->SignAndWait(base::Context::Background(), "FHIR_MESSAGE", "doc");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "polling timeout (300ms) — korisnik vjerojatno nije potvrdio potpis na mobitelu");
  EXPECT_GE(polls().size(), 4u);

  server_->Reset();
  server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "IN_PROGRESS"}}})}});
  client_->MaxPollWait = 10s;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  out = client_->SignAndWait(ctx, "FHIR_MESSAGE", "doc");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded())) << out.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cancel();
}

// A reply whose body never ends fails with the body's own error: the context's deadline as
// a deadline, not as the JSON the cut body no longer is.
TEST_F(ExtSigner, ABodyThatNeverEndsFailsWithItsOwnError) {
  const std::string signURL = server_->baseURL() + kBase + "/sign";
  const std::string pollURL = server_->baseURL() + kBase + "/getSignedDocuments?transactionId=tx-1";
  struct Case {
    json signer;
    std::string want;
  } cases[] = {
      {json{{"submit", {{"status", 200}, {"partial", "{\"transactionCode\":"}}}},
       "submit sign: sign POST: Post \"" + signURL + "\": response body cut short: context deadline exceeded"},
      {json{{"polls", json::array({{{"status", 200}, {"partial", "{\"signatureStatus\":\"COMPL"}}})}},
       "getSignedDocuments: Get \"" + pollURL + "\": response body cut short: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    server_->Reset();
    server_->Signer(c.signer);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    auto out = client_->SignAndWait(ctx, "FHIR_MESSAGE", "doc");
    cancel();
    ASSERT_FALSE(out) << c.signer.dump();
    EXPECT_EQ(out.error().Text(), c.want);
    EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded())) << out.error().Text();
  }
}

TEST_F(ExtSigner, MalformedBaseURLFailsUnchanged) {
  client_->BaseURL = "http://a b";
  auto out = client_->SubmitSign(base::Context::Background(), "FHIR_MESSAGE", "doc");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "parse \"http://a b/sign\": invalid character \" \" in host name");

  // A password in the base URL is hidden in the error, which becomes the job's error.
  client_->BaseURL = "https://signer:tajna@127.0.0.1:api/x";
  out = client_->SubmitSign(base::Context::Background(), "FHIR_MESSAGE", "doc");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), R"(parse "https://signer:***@127.0.0.1:api/x/sign": invalid port ":api" after host)");
  auto poll = client_->GetSigned(base::Context::Background(), "t1");
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().Text(),
            R"(parse "https://signer:***@127.0.0.1:api/x/getSignedDocuments?transactionId=t1": invalid port ":api" after host)");
}

TEST(ExtSignerWire, Truncate) {
  EXPECT_EQ(extsigner::truncate(std::string(300, 'a'), 300), std::string(300, 'a'));
  EXPECT_EQ(extsigner::truncate(std::string(301, 'a'), 300), std::string(300, 'a') + "...");
  EXPECT_EQ(extsigner::truncate("šš", 3), "š\xC5...");
}

}  // namespace
