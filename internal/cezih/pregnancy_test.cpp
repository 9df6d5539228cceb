#include "cezih/pregnancy.h"

#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using cezihtest::Env;

const std::string kPath = std::string(cezihtest::kGateway) + "/pregnancy-registry/api/v1/$process-message";

std::shared_ptr<cezih::Client> client(bool mock = false) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, mock);
}

base::Timestamp day(std::string_view text) { return *base::ParseDateOnly(text); }

// Runs the test in the Zagreb zone, so that local times carry an offset.
struct ZagrebTime {
  ZagrebTime() { ::setenv("TZ", "Europe/Zagreb", 1), ::tzset(); }
  ~ZagrebTime() { ::unsetenv("TZ"), ::tzset(); }
};

// `body` with the value of "recordedDate" (the moment of the post) replaced by "T".
std::string withoutRecorded(std::string body, std::string* recorded) {
  const std::string key = "\"recordedDate\":\"";
  size_t from = body.find(key);
  if (from == std::string::npos) return body;
  from += key.size();
  size_t to = body.find('"', from);
  *recorded = body.substr(from, to - from);
  return body.replace(from, to - from, "T");
}

TEST(CezihPregnancy, DueDateAndWeek) {
  ZagrebTime tz;
  struct Due {
    base::Timestamp lmp;
    std::optional<base::Timestamp> edd;
    std::string want;
  } dues[] = {
      {day("2026-01-01"), {}, "2026-10-08"},
      {day("2024-05-20"), {}, "2025-02-24"},
      // A given due date stands, also when it is not 280 days on.
      {day("2026-01-01"), day("2026-09-30"), "2026-09-30"},
      // The calendar date in the LMP's own zone: late evening of a zone east of UTC.
      {*base::ParseRFC3339("2026-03-29T23:30:00+05:00"), {}, "2027-01-03"},
      // Local time (the Zagreb offset of that day) keeps its calendar date.
      {*base::ParseRFC3339("2026-01-10T00:30:00+01:00"), {}, "2026-10-17"},
      // 0001-01-01 is a given date like any other, as an LMP and as a due date.
      {day("0001-01-01"), {}, "0001-10-08"},
      {day("2026-01-01"), day("0001-01-01"), "0001-01-01"},
      // Past 9999 the date is worked out whole; the operation refuses to write it.
      {day("9999-12-31"), {}, "10000-10-06"},
  };
  for (const auto& d : dues) {
    auto due = cezih::pregnancyDueDate({.LMPDate = d.lmp, .EDDDate = d.edd});
    ASSERT_TRUE(due) << d.lmp.DateTime();
    EXPECT_EQ(due->Date(), d.want) << d.lmp.DateTime();
  }
  EXPECT_FALSE(cezih::pregnancyDueDate({}));

  const auto now = system_clock::now();
  struct Week {
    system_clock::duration sinceLMP;
    std::int64_t want;
  } weeks[] = {
      {days(13), 1}, {days(6), 0},         {days(14) - 1s, 1},   {days(14), 2},       {days(280), 40},
      {-days(6), 0}, {-days(7) + 1s, 0},   {-days(7), -1},       {-days(20), -2},     {-days(21), -3},
  };
  for (const auto& w : weeks) {
    EXPECT_EQ(cezih::gestationalWeek(base::Timestamp::UTC(now - w.sinceLMP), now), w.want)
        << duration_cast<seconds>(w.sinceLMP).count();
  }
  EXPECT_EQ(cezih::gestationalWeek({}, now), 0);
  // An LMP of 0001-01-01 is counted from, not taken for none.
  EXPECT_EQ(cezih::gestationalWeek(day("0001-01-01"), now),
            base::Timestamp::UTC(now).DaysSince(day("0001-01-01")) / 7);
  EXPECT_GT(cezih::gestationalWeek(day("0001-01-01"), now), 100000);
}

// A date that the registration would write outside the years 0001-9999 (one worked out past
// 9999, or one given in 0000) fails it, in mock mode too, naming the job parameter it comes
// from; nothing is sent, and no date is ever written cut. So does a registration without an
// LMP, which every date of it stands on: none is made up in its place.
TEST(CezihPregnancy, DatesOutsideFourDigitYearsAreRefused) {
  auto env = Env::Get();
  struct {
    cezih::PregnancyRegistration p;
    std::string want;
  } cases[] = {
      {{.LMPDate = day("9999-12-31")}, "lmp_date: izračunati termin poroda 10000-10-06T00:00:00Z izvan raspona godina 0001-9999"},
      {{.LMPDate = day("9999-03-27")}, "lmp_date: izračunati termin poroda 10000-01-01T00:00:00Z izvan raspona godina 0001-9999"},
      {{.LMPDate = day("0000-12-31")}, "lmp_date: datum 0000-12-31T00:00:00Z izvan raspona godina 0001-9999"},
      {{.LMPDate = day("2026-01-01"), .EDDDate = day("0000-10-08")},
       "edd_date: datum 0000-10-08T00:00:00Z izvan raspona godina 0001-9999"},
      {{.PatientID = "p", .PractitionerID = "d"}, "lmp_date obavezan (YYYY-MM-DD ili RFC3339)"},
      {{.EDDDate = day("2026-10-08")}, "lmp_date obavezan (YYYY-MM-DD ili RFC3339)"},
  };
  for (const auto& c : cases) {
    for (bool mock : {false, true}) {
      auto r = client(mock)->RegisterPregnancy(base::Context::Background(), c.p);
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  EXPECT_TRUE(env.server->Requests().empty());
  // The last LMP whose due date still lies in 9999, and a given due date in 9999 after it.
  auto r = client(true)->RegisterPregnancy(base::Context::Background(), {.LMPDate = day("9999-03-26")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->EDDDate, "9999-12-31");
  r = client(true)->RegisterPregnancy(base::Context::Background(),
                                      {.LMPDate = day("9999-12-31"), .EDDDate = day("9999-12-31")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->EDDDate, "9999-12-31");
}

TEST(CezihPregnancy, PostsTheConditionBare) {
  ZagrebTime tz;
  auto env = Env::Get();
  env.server->Script("POST", kPath,
                     json::array({{{"status", 201}, {"headers", {{"Location", "https://registry/Condition/preg-7"}}}},
                                  {{"status", 200}, {"body", R"({"resourceType":"Condition","id":"preg-8"})"}}}));
  const cezih::PregnancyRegistration full{
      .PatientID = "p-1", .PractitionerID = "dr-2", .OrganizationID = "org-3", .LMPDate = day("2026-01-01"),
      .EDDDate = {}, .Gravida = 3, .Para = 1, .Abortus = 1, .RiskFactors = {"dijabetes"}, .Status = "active",
      .Notes = "Uredan <nalaz> & \"bez\" tegoba"};
  const auto week = cezih::gestationalWeek(full.LMPDate, system_clock::now());
  auto r = client()->RegisterPregnancy(base::Context::Background(), full);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JSON(), R"({"pregnancy_id":"preg-7","status":"active","edd_date":"2026-10-08","ga_week":)" +
                           std::to_string(week) + "}");

  auto reqs = env.server->RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");
  std::string recorded;
  const std::string body = reqs[0]["body"];
  EXPECT_EQ(withoutRecorded(body, &recorded),
            R"({"category":[{"coding":[{"code":"encounter-diagnosis","display":"Encounter Diagnosis",)"
            R"("system":"http://terminology.hl7.org/CodeSystem/condition-category"}]}],)"
            R"("clinicalStatus":{"coding":[{"code":"active","system":"http://terminology.hl7.org/CodeSystem/condition-clinical"}]},)"
            R"("code":{"coding":[{"code":"Z34.0","display":"Supervision of normal first pregnancy",)"
            R"("system":"urn:oid:2.16.840.1.113883.6.3"}],"text":"Trudnoća — redovni nadzor"},)"
            R"("note":[{"text":"LMP: 2026-01-01, EDD: 2026-10-08, G3 P1 A1. Uredan \u003cnalaz\u003e \u0026 \"bez\" tegoba"}],)"
            R"("onsetDateTime":"2026-01-01T00:00:00Z","recordedDate":"T","recorder":{"reference":"Practitioner/dr-2"},)"
            R"("resourceType":"Condition","subject":{"reference":"Patient/p-1"},)"
            R"("verificationStatus":{"coding":[{"code":"confirmed","system":"http://terminology.hl7.org/CodeSystem/condition-ver-status"}]}})");
  EXPECT_TRUE(standin::MatchesShape(recorded, "dddd-dd-ddTdd:dd:dd+dd:dd")) << recorded;
  EXPECT_EQ(standin::FhirSchemaErrors(body), "");

  // Sparse: zeros are still written, an empty note leaves ". " at the end, a given due date
  // stands; an offset LMP keeps its offset. The id comes from the reply's body.
  const cezih::PregnancyRegistration sparse{.LMPDate = *base::ParseRFC3339("2026-03-01T08:30:00+05:30"),
                                            .EDDDate = day("2026-11-11")};
  r = client()->RegisterPregnancy(base::Context::Background(), sparse);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PregnancyID, "preg-8");
  EXPECT_EQ(r->EDDDate, "2026-11-11");
  auto cond = json::parse(env.server->RequestsTo(kPath).at(1)["body"].get<std::string>());
  EXPECT_EQ(cond["note"][0]["text"], "LMP: 2026-03-01, EDD: 2026-11-11, G0 P0 A0. ");
  EXPECT_EQ(cond["onsetDateTime"], "2026-03-01T08:30:00+05:30");
  EXPECT_EQ(cond["subject"]["reference"], "Patient/");
  EXPECT_EQ(cond["recorder"]["reference"], "Practitioner/");
  EXPECT_EQ(cond.size(), 10u);
}

TEST(CezihPregnancy, Failures) {
  auto env = Env::Get();
  const cezih::PregnancyRegistration p{.PatientID = "p", .PractitionerID = "d", .LMPDate = day("2026-01-01")};
  env.server->Script("POST", kPath, json::array({{{"status", 422}, {"body", "bad condition"}}}));
  auto r = client()->RegisterPregnancy(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "CEZIH HTTP 422: bad condition");

  // A refused token: nothing is posted.
  env.server->Reset();
  env.server->Token({{"status", 500}, {"body", "down"}});
  r = client()->RegisterPregnancy(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "token: token HTTP 500: down");
  EXPECT_TRUE(env.server->RequestsTo(kPath).empty());
}

TEST(CezihPregnancy, MockComputesTheSameWithoutRequests) {
  auto env = Env::Get();
  const auto lmp = base::Timestamp::UTC(system_clock::now() - days(100));
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  auto r = client(true)->RegisterPregnancy(base::Context::Background(), {.LMPDate = lmp});
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "active");
  EXPECT_EQ(r->EDDDate, lmp.AddDays(280).Date());
  EXPECT_EQ(r->GAWeek, 14);
  EXPECT_EQ(r->Message, "Mock trudnoća registrirana, 14. tjedan");
  ASSERT_EQ(r->PregnancyID.rfind("mock-preg-", 0), 0u);
  const auto stamp = std::stoll(r->PregnancyID.substr(10));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(env.server->Requests().empty());

  // The result reads back as it was written.
  cezih::PregnancyResult back;
  ASSERT_TRUE(cezih::fromJSON(json::parse(r->JSON()), back));
  EXPECT_EQ(back.JSON(), r->JSON());
}

}  // namespace
