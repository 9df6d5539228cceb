#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"
#include "jobs/handler.h"
#include "jobs/params.h"

namespace jobs {
namespace {

using namespace std::chrono;
using base::json::Value;
using cezihtest::Env;

const std::string kPregnancyPath = std::string(cezihtest::kGateway) + "/pregnancy-registry/api/v1/$process-message";
const std::string kNalazPath = std::string(cezihtest::kGateway) + "/doc-mhd-svc/api/v1/iti-65-service";
const char* kCardMissing = "Kartični potpis (TC04) nije konfiguriran — Sign slot nije otvoren";
const char* kCloudMissing = "Cloud potpis (TC05) nije konfiguriran — provjerite extsigner_enabled u config-u";

struct PlainSigner : cezih::BundleSigner {
  base::Result<std::string> SignBundle(std::string_view b, std::string_view) override { return std::string(b); }
};

Handler withCard(std::shared_ptr<cezih::Client> c) {
  Handler h = New(std::move(c), nullptr);
  h.CardSigner = std::make_shared<PlainSigner>();
  return h;
}

std::shared_ptr<cezih::Client> mockClient() { return cezih::New("", "", "", cezihtest::kAPIBase, true); }
std::shared_ptr<cezih::Client> realClient() {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, false);
}

base::Result<Value> run(const Handler& h, const std::string& kind, const Value& params) {
  auto r = h.Handle(base::Context::Background(), kind, params, std::nullopt);
  if (!r) return base::Fail(r.error());
  return Value::parse(r->value());
}

struct ZagrebTime {
  ZagrebTime() { ::setenv("TZ", "Europe/Zagreb", 1), ::tzset(); }
  ~ZagrebTime() { ::unsetenv("TZ"), ::tzset(); }
};

TEST(PregnancyNalazJobs, ParameterRules) {
  const Handler none = New(nullptr, nullptr);
  const Handler noSigner = New(mockClient(), nullptr);
  const Handler card = withCard(mockClient());
  const Value who = {{"patient_id", "p"}, {"practitioner_id", "d"}};
  auto with = [&](Value extra) {
    Value p = who;
    p.update(extra);
    return p;
  };
  const std::string badDate = "01.03.2026";
  const std::string unpadded = "JVBERi0xLjQ";
  struct Case {
    const Handler* h;
    std::string kind;
    Value params;
    std::string want;
  } cases[] = {
      // The client, then the signer choice, before any parameter is looked at.
      {&none, "cezih.trudnoca.register", with({{"lmp_date", "2026-01-01"}}), "CEZIH klijent nije inicijaliziran"},
      {&none, "cezih.nalaz.register", Value(), "CEZIH klijent nije inicijaliziran"},
      {&noSigner, "cezih.trudnoca.register", Value(), kCardMissing},
      {&noSigner, "cezih.nalaz.register", with({{"pdf_base64", "JVBERi0xLjQK"}, {"signing_method", "card"}}), kCardMissing},
      {&card, "cezih.trudnoca.register", {{"signing_method", "cloud"}}, kCloudMissing},
      {&card, "cezih.nalaz.register", {{"signing_method", "Card"}},
       "nepoznata signing_method vrijednost: \"Card\" (očekuje 'card' ili 'cloud')"},
      // Patient and practitioner, then the job's own requirement.
      {&card, "cezih.trudnoca.register", Value(), "patient_id i practitioner_id obavezni"},
      {&card, "cezih.nalaz.register", {{"patient_id", "p"}, {"practitioner_id", 7}}, "patient_id i practitioner_id obavezni"},
      {&card, "cezih.trudnoca.register", who, "lmp_date obavezan (YYYY-MM-DD ili RFC3339)"},
      {&card, "cezih.trudnoca.register", with({{"lmp_date", 20260101}}), "lmp_date obavezan (YYYY-MM-DD ili RFC3339)"},
      {&card, "cezih.trudnoca.register", with({{"lmp_date", badDate}}),
       "invalid lmp_date: " + parseDate(badDate).error().Text()},
      {&card, "cezih.trudnoca.register", with({{"lmp_date", "2026-02-30"}}),
       "invalid lmp_date: " + parseDate("2026-02-30").error().Text()},
      // A URL pasted in by mistake is quoted with its password hidden, whatever it holds.
      {&card, "cezih.trudnoca.register", with({{"lmp_date", "https://ana:p\"w<\n@host/"}}),
       "invalid lmp_date: parsing time \"https://ana:***@host/\" as RFC 3339 (YYYY-MM-DDThh:mm:ssZ or ±hh:mm): "
       "expected YYYY-MM-DD"},
      {&card, "cezih.nalaz.register", who, "pdf_base64 obavezan"},
      {&card, "cezih.nalaz.register", with({{"pdf_base64", ""}}), "pdf_base64 obavezan"},
      {&card, "cezih.nalaz.register", with({{"pdf_base64", unpadded}}),
       "invalid pdf_base64: " + DecodeStdBase64(unpadded).error().Text()},
      {&card, "cezih.nalaz.register", with({{"pdf_base64", "JVBE-i0x"}}),
       "invalid pdf_base64: " + DecodeStdBase64("JVBE-i0x").error().Text()},
  };
  for (const auto& c : cases) {
    auto r = run(*c.h, c.kind, c.params);
    ASSERT_FALSE(r) << c.kind << " " << c.params;
    EXPECT_EQ(r.error().Text(), c.want) << c.kind << " " << c.params;
  }

  // Past the checks the mock answers; a cloud choice with a cloud signer passes too.
  Handler cloud = New(mockClient(), nullptr);
  cloud.CloudSigner = std::make_shared<PlainSigner>();
  auto preg = run(cloud, "cezih.trudnoca.register",
                  with({{"lmp_date", "2026-01-01"}, {"edd_date", "2026-13-01"}, {"signing_method", "cloud"}}));
  ASSERT_TRUE(preg) << preg.error().Text();
  EXPECT_EQ((*preg)["edd_date"], "2026-10-08");
  EXPECT_EQ((*preg)["status"], "active");
  auto nalaz = run(card, "cezih.nalaz.register", with({{"pdf_base64", "JVBE\r\nRi0xLjQK"}, {"nalaz_type", "CTG"}}));
  ASSERT_TRUE(nalaz) << nalaz.error().Text();
  EXPECT_EQ((*nalaz)["message"], "Mock nalaz registriran (9 bytes PDF, type=CTG)");
}

TEST(PregnancyNalazJobs, PregnancyRecordFromParameters) {
  auto env = Env::Get();
  env.server->Script("POST", kPregnancyPath, Value::array({{{"status", 201}, {"headers", {{"Location", "Condition/c1"}}}}}));
  const Handler h = withCard(realClient());
  struct Case {
    Value params;
    std::string onset, note;
  } cases[] = {
      {{{"lmp_date", "2026-03-01"}, {"gravida", 2.7}, {"para", "3"}, {"abortus", -1.9}, {"notes", "ok"},
        {"risk_factors", {"a", 1, "b"}}, {"status", "x"}, {"organization_id", "o"}},
       "2026-03-01T00:00:00Z", "LMP: 2026-03-01, EDD: 2026-12-06, G2 P0 A-1. ok"},
      // An unreadable due date counts as none; a given one stands.
      {{{"lmp_date", "2026-03-01T08:30:00-03:00"}, {"edd_date", "6.12.2026"}, {"gravida", true}},
       "2026-03-01T08:30:00-03:00", "LMP: 2026-03-01, EDD: 2026-12-06, G0 P0 A0. "},
      {{{"lmp_date", "2026-03-01T23:30:00.25Z"}, {"edd_date", "2026-12-01"}, {"notes", 5}},
       "2026-03-01T23:30:00Z", "LMP: 2026-03-01, EDD: 2026-12-01, G0 P0 A0. "},
      // Dates far from today are used as given, not taken for absent.
      {{{"lmp_date", "2026-03-01"}, {"edd_date", "2500-01-01"}}, "2026-03-01T00:00:00Z",
       "LMP: 2026-03-01, EDD: 2500-01-01, G0 P0 A0. "},
      {{{"lmp_date", "2602-03-01"}}, "2602-03-01T00:00:00Z", "LMP: 2602-03-01, EDD: 2602-12-06, G0 P0 A0. "},
      {{{"lmp_date", "1600-03-01T08:00:00+01:00"}, {"edd_date", "9999-12-31T23:00:00-05:00"}},
       "1600-03-01T08:00:00+01:00", "LMP: 1600-03-01, EDD: 9999-12-31, G0 P0 A0. "},
      // 0001-01-01 is a given date, not an absent one: the due date is worked out from such
      // an LMP, and such a due date stands.
      {{{"lmp_date", "0001-01-01"}}, "0001-01-01T00:00:00Z", "LMP: 0001-01-01, EDD: 0001-10-08, G0 P0 A0. "},
      {{{"lmp_date", "2026-03-01"}, {"edd_date", "0001-01-01T00:00:00Z"}}, "2026-03-01T00:00:00Z",
       "LMP: 2026-03-01, EDD: 0001-01-01, G0 P0 A0. "},
  };
  for (auto c : cases) {
    env.server->Reset();
    env.server->Script("POST", kPregnancyPath, Value::array({{{"status", 201}, {"headers", {{"Location", "Condition/c1"}}}}}));
    c.params.update({{"patient_id", "p-1"}, {"practitioner_id", "d-1"}});
    auto r = run(h, "cezih.trudnoca.register", c.params);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)["pregnancy_id"], "c1");
    EXPECT_EQ((*r)["edd_date"], c.note.substr(std::string_view("LMP: 2026-03-01, EDD: ").size(), 10)) << c.params;
    // The week counts from the LMP as given, 0001-01-01 too.
    const auto lmp = *parseDate(c.params["lmp_date"].get<std::string>());
    EXPECT_EQ((*r)["ga_week"], base::Timestamp::Now().DaysSince(lmp) / 7) << c.params;
    auto reqs = env.server->RequestsTo(kPregnancyPath);
    ASSERT_EQ(reqs.size(), 1u);
    auto cond = Value::parse(reqs[0]["body"].get<std::string>());
    EXPECT_EQ(cond["onsetDateTime"], c.onset) << c.params;
    EXPECT_EQ(cond["note"][0]["text"], c.note) << c.params;
    EXPECT_EQ(cond["subject"]["reference"], "Patient/p-1");
    EXPECT_EQ(cond["recorder"]["reference"], "Practitioner/d-1");
  }

  // The operation's failure reaches the hub unchanged.
  env.server->Script("POST", kPregnancyPath, Value::array({{{"status", 500}, {"body", "pao"}}}));
  auto r = run(h, "cezih.trudnoca.register", {{"patient_id", "p"}, {"practitioner_id", "d"}, {"lmp_date", "2026-01-01"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "CEZIH HTTP 500: pao");
}

// A date that a job would write outside the years 0001-9999, whether worked out (a due date
// past 9999) or given (the year 0000, which reads), fails the job with the parameter's name;
// nothing is sent, and no date is written cut ("10000-10-0").
TEST(PregnancyNalazJobs, DatesOutsideFourDigitYearsFailTheJob) {
  ZagrebTime tz;
  auto env = Env::Get();
  const Value who = {{"patient_id", "p-1"}, {"practitioner_id", "d-1"}};
  struct Case {
    const char* kind;
    Value params;
    std::string want;
  } cases[] = {
      {"cezih.trudnoca.register", {{"lmp_date", "9999-12-31"}, {"gravida", 1}},
       "lmp_date: izračunati termin poroda 10000-10-06T00:00:00Z izvan raspona godina 0001-9999"},
      // Summer time in Zagreb: the due date keeps the wall-clock time in winter's offset.
      {"cezih.trudnoca.register", {{"lmp_date", "9999-06-01T10:00:00+02:00"}},
       "lmp_date: izračunati termin poroda 10000-03-07T10:00:00+01:00 izvan raspona godina 0001-9999"},
      {"cezih.trudnoca.register", {{"lmp_date", "0000-12-31"}},
       "lmp_date: datum 0000-12-31T00:00:00Z izvan raspona godina 0001-9999"},
      {"cezih.trudnoca.register", {{"lmp_date", "2026-01-01"}, {"edd_date", "0000-10-08"}},
       "edd_date: datum 0000-10-08T00:00:00Z izvan raspona godina 0001-9999"},
      {"cezih.nalaz.register", {{"pdf_base64", "JVBERi0xLjQK"}, {"date", "0000-02-03T10:00:00Z"}},
       "date: datum 0000-02-03T10:00:00Z izvan raspona godina 0001-9999"},
  };
  const Handler real = withCard(realClient());
  const Handler mock = withCard(mockClient());
  for (auto c : cases) {
    c.params.update(who);
    env.server->Reset();
    auto r = run(real, c.kind, c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(env.server->Requests().empty()) << c.params;
  }
  // The mock answer of a pregnancy carries the due date, so it refuses the same dates.
  for (const auto& c : cases) {
    if (std::string_view(c.kind) != "cezih.trudnoca.register") continue;
    Value p = c.params;
    p.update(who);
    auto r = run(mock, c.kind, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The last days that still fit.
  env.server->Script("POST", kPregnancyPath, Value::array({{{"status", 201}, {"headers", {{"Location", "Condition/c9"}}}}}));
  Value last = who;
  last.update({{"lmp_date", "9999-03-26"}});
  auto r = run(real, "cezih.trudnoca.register", last);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["edd_date"], "9999-12-31");
  auto cond = Value::parse(env.server->RequestsTo(kPregnancyPath).at(0)["body"].get<std::string>());
  EXPECT_EQ(cond["note"][0]["text"], "LMP: 9999-03-26, EDD: 9999-12-31, G0 P0 A0. ");
}

TEST(PregnancyNalazJobs, NalazRecordFromParameters) {
  ZagrebTime tz;
  auto env = Env::Get();
  const Handler h = withCard(realClient());
  const Value who = {{"patient_id", "p-1"}, {"practitioner_id", "d-1"}};
  env.server->Script("POST", kNalazPath, Value::array({{{"status", 200}, {"body", R"({"id":"doc-1"})"}}}));
  Value full = who;
  full.update({{"pdf_base64", "JVBERi0xLjQK\n/wAB"}, {"nalaz_type", "PAPA"}, {"title", "T"}, {"description", "D"},
               {"encounter_id", "e-1"}, {"status", "amended"}, {"date", "2026-02-03T10:00:00Z"}, {"organization_id", "o"}});
  auto r = run(h, "cezih.nalaz.register", full);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Value::parse(R"({"document_id":"doc-1","status":"created"})"));
  auto b = Value::parse(env.server->RequestsTo(kNalazPath).at(0)["body"].get<std::string>());
  EXPECT_EQ(b["entry"][0]["resource"]["data"], "JVBERi0xLjQK/wAB");
  const auto& doc = b["entry"][1]["resource"];
  EXPECT_EQ(doc["date"], "2026-02-03T10:00:00Z");
  EXPECT_EQ(doc["docStatus"], "amended");
  EXPECT_EQ(doc["type"]["coding"][0]["code"], "47527-7");
  EXPECT_EQ(doc["description"], "D");
  EXPECT_EQ(doc["content"][0]["attachment"]["title"], "T");
  EXPECT_EQ(doc["content"][0]["attachment"]["size"], 12);
  EXPECT_EQ(doc["context"]["encounter"][0]["reference"], "Encounter/e-1");

  // A date far from today is used as given.
  env.server->Reset();
  env.server->Script("POST", kNalazPath, Value::array({{{"status", 201}}}));
  full["date"] = "2300-05-06T07:08:09+02:00";
  ASSERT_TRUE(run(h, "cezih.nalaz.register", full));
  auto far = Value::parse(env.server->RequestsTo(kNalazPath).at(0)["body"].get<std::string>());
  EXPECT_EQ(far["entry"][1]["resource"]["date"], "2300-05-06T07:08:09+02:00");

  // So is 0001-01-01 at midnight UTC: it is no absent date to be replaced by now.
  env.server->Reset();
  env.server->Script("POST", kNalazPath, Value::array({{{"status", 201}}}));
  full["date"] = "0001-01-01T00:00:00Z";
  ASSERT_TRUE(run(h, "cezih.nalaz.register", full));
  auto first = Value::parse(env.server->RequestsTo(kNalazPath).at(0)["body"].get<std::string>());
  EXPECT_EQ(first["entry"][1]["resource"]["date"], "0001-01-01T00:00:00Z");

  // A date given as a day only, or as nothing readable, is the current local time.
  for (const Value& date : {Value("2026-02-03"), Value(20260203), Value()}) {
    env.server->Reset();
    env.server->Script("POST", kNalazPath, Value::array({{{"status", 201}}}));
    Value p = who;
    p.update({{"pdf_base64", "JVBERi0xLjQK"}, {"date", date}});
    const auto before = system_clock::now();
    ASSERT_TRUE(run(h, "cezih.nalaz.register", p));
    auto sent = Value::parse(env.server->RequestsTo(kNalazPath).at(0)["body"].get<std::string>());
    const std::string when = sent["entry"][1]["resource"]["date"];
    EXPECT_TRUE(standin::MatchesShape(when, "dddd-dd-ddTdd:dd:dd+0d:00")) << when;
    auto parsed = base::ParseRFC3339(when);
    ASSERT_TRUE(parsed);
    EXPECT_LE(abs((parsed->Seconds() - floor<seconds>(before)).count()), 5) << when;
  }
}

}  // namespace
}  // namespace jobs
