// The CEZIH client over the card: mutual TLS with SoftHSM tokens against the stand-in,
// which requires a client certificate from the tokens' CA.
#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"
#include "pkcs/pkcs.h"

namespace {

using nlohmann::json;
using pkcs::testing::TokenSet;

struct CardCase {
  const char* set;
  // The token spec handed to TokenSet::Get, naming the key kind the set's identification token
  // holds.
  const char* token;
  const char* tls;
};

// The test's name in listings (ctest's names come from them): the token set, not raw bytes.
void PrintTo(const CardCase& k, std::ostream* os) { *os << k.set; }

// Fixture with no state of its own; each instance receives one CardCase.
class CezihCard : public ::testing::TestWithParam<CardCase> {};

TEST_P(CezihCard, MutualTLSThroughTheCard) {
  const CardCase& k = GetParam();
  auto set = TokenSet::Get(k.set, {k.token});
  set.Use();
  standin::Standin server(set, {.clientCA = set.CAPath(), .requireClientCert = true});
  // The CA chain is set before NewWithCard, because cezihTLS reads it when the client is built.
  ASSERT_TRUE(cezih::PostaviCALanac(set.CAPath()));
  auto card = pkcs::Open(pkcs::testing::kModule, pkcs::testing::kPin);
  ASSERT_TRUE(card) << card.error().Text();

  testing::internal::CaptureStdout();
  // The trailing slashes check that NewWithCard trims APIBase: "<base>///" has to come back as
  // "<base>".
  auto c = cezih::NewWithCard(*card, server.baseURL() + "///");
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_NE(log.find("[INFO] ✅ CEZIH card klijent kreiran (cert subject: Ana Anić)"), std::string::npos) << log;
  EXPECT_EQ((*c)->APIBase, server.baseURL());
  EXPECT_FALSE((*c)->Mock);

  // No service token: Ping contacts nothing.
  ASSERT_TRUE((*c)->Ping(base::Context::Background()));
  EXPECT_TRUE(server.Requests().empty());

  const std::string gw = std::string(cezihtest::kGateway);
  server.Script("GET", gw + "/x/Condition", json::array({{{"status", 200}, {"body", "{\"resourceType\":\"Bundle\"}"}}}));
  server.Script("POST", gw + "/x/Organization", json::array({{{"status", 201}, {"body", "{\"id\":\"o1\"}"}}}));
  server.Script("POST", gw + "/x/Encounter",
                json::array({{{"status", 302}, {"headers", {{"Location", gw + "/x/done"}, {"Set-Cookie", "JSESSIONID=j1"}}}},
                             {{"status", 200}, {"body", "ok"}}}));
  server.Script("GET", gw + "/x/done", json::array({{{"status", 200}}}));

  auto b = cezihtest::SearchResources(**c, cezihtest::ProdCtx(), (*c)->Gateway() + "/x/Condition");
  ASSERT_TRUE(b) << b.error().Text();
  auto post = (*c)->postFHIR(cezihtest::ProdCtx(), (*c)->Gateway() + "/x/Organization", json::object(), "Organization");
  ASSERT_FALSE(post.Error) << post.Error->Text();
  EXPECT_EQ(post.Result->ResourceID, "o1");
  auto req = http::NewRequest(cezihtest::ProdCtx(), "POST", (*c)->Gateway() + "/x/Encounter", "{\"b\":1}");
  ASSERT_TRUE(req);
  // The 302 turns the POST into a GET of /x/done, so doWrite sends the POST once more, and the
  // second reply, "ok", is its result.
  auto w = (*c)->doWrite(*req);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->Body, "ok");

  auto all = server.Requests();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& r : all) {
    ASSERT_TRUE(r["client_cert"].is_object()) << r.dump();
    EXPECT_EQ(r["client_cert"]["cn"], "Ana Anić");
    EXPECT_TRUE(r["client_cert"]["authorized"].get<bool>());
    EXPECT_EQ(r["tls_version"], k.tls);
  }
  // postFHIR sends Bearer() unconditionally, and with no token cached the header is the scheme
  // alone.
  EXPECT_EQ(all[1]["headers"]["authorization"], "Bearer");
  EXPECT_EQ(all[4]["method"], "POST");
  // The repeated write carries the cookie that the 302 set, taken from the card client's cookie
  // jar.
  EXPECT_EQ(all[4]["headers"]["cookie"], "JSESSIONID=j1");
  EXPECT_EQ(all[4]["body"], "{\"b\":1}");

  // Without the job's production switch nothing leaves the agent.
  server.Reset();
  b = cezihtest::SearchResources(**c, base::Context::Background(), (*c)->Gateway() + "/x/Condition");
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), cezih::ErrProdukcijaNijeUkljucena()));
  EXPECT_TRUE(server.Requests().empty());
  (*card)->Close();
}

// Worked example for the name generator: "TLSv1.2"[6] is '2', which gives "RSA", and "TLSv1.3"
// gives "EC".
INSTANTIATE_TEST_SUITE_P(Keys, CezihCard,
                         ::testing::Values(CardCase{"cezih-card-rsa", "Iden RSA=rsa2048", "TLSv1.2"},
                                           CardCase{"cezih-card-ec", "Iden EC=p384", "TLSv1.3"}),
                         [](const auto& info) { return std::string(info.param.tls[6] == '2' ? "RSA" : "EC"); });

// A null card is refused before any certificate or transport is touched.
TEST(CezihCardClient, NeedsACard) {
  auto c = cezih::NewWithCard(nullptr, "https://x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "card je nil");
}

}  // namespace
