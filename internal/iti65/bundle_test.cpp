// The three bundles, element by element: the ITI-65 provide and cancel bundles and the FHIR
// document, for full and sparse inputs, and against the FHIR R4 JSON schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "extsigner/testing/standin.h"
#include "iti65/ids.h"
#include "iti65/iti65.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The expected values are spelled out by hand, not taken from the builders' constants, so a wrong
// constant in the builders shows up as a mismatch.
const std::string kBase = "http://fhir.cezih.hr/specifikacije/";
const std::string kMBO = kBase + "identifikatori/MBO";
const std::string kHZJZ = kBase + "identifikatori/HZJZ-broj-zdravstvenog-djelatnika";
const std::string kHZZO = kBase + "identifikatori/HZZO-sifra-zdravstvene-organizacije";
const std::string kCase = kBase + "identifikatori/identifikator-slucaja";
const std::string kVisit = kBase + "identifikatori/identifikator-posjete";
// The prefix of locally made OIDs. In DocumentBundleFullAndSparse it is followed by six digits
// that are also written to the cache file.
const std::string kLocalArc = "urn:oid:2.16.840.1.113883.2.7.50.2.1.";

iti65::Options fullOptions() {
  return {
      .PatientMBO = "123456789",
      .PatientDisplay = "Ana Anić <&>",
      .PractitionerHZJZ = "7654321",
      .PractitionerDisplay = "dr. Ivo Ivić",
      .OrgHZZO = "999001",
      .OrgDisplay = "Ordinacija Tamsilo",
      .EncounterID = "enc-1",
      .ConditionGlobalID = "case-1",
      .DocumentTypeCode = "011",
      .DocumentTypeDisplay = "Nalaz",
      .PracticeSettingCode = "1060000",
      .InnerDocument = R"({"resourceType":"Bundle","type":"document"})",
      .MasterIdentifierOID = "1.2.3.4",
      .RelatesToIdentifier = "urn:oid:9.8.7",
  };
}

// Aggregate initialisation by position, so the argument order must follow the field order of
// CancelOptions, with the OID last.
iti65::CancelOptions cancelOptions(const iti65::Options& o, std::string oid) {
  return {o.PatientMBO, o.PatientDisplay, o.PractitionerHZJZ, o.PractitionerDisplay, o.OrgHZZO, o.OrgDisplay,
          o.EncounterID, o.ConditionGlobalID, o.DocumentTypeCode, o.DocumentTypeDisplay, o.PracticeSettingCode,
          std::move(oid)};
}

// "2026-12-12T10:00:00+00:00" or "...Z" as seconds since the epoch.
std::time_t seconds(const std::string& s) {
  // Only the first 19 characters are parsed and timegm reads them as UTC. This works for both the
  // "+00:00" and "Z" endings because both are UTC.
  std::tm tm{};
  std::istringstream in(s.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  return timegm(&tm);
}

// The end of a period: one hour after its start, a second more when the clock passed one.
void expectHourLater(const std::string& start, const std::string& end) {
  // A difference of 3601 covers a clock read that crossed a second boundary between the builder's
  // two reads.
  auto d = seconds(end) - seconds(start);
  EXPECT_TRUE(d == 3600 || d == 3601) << start << " .. " << end;
}

// Checks the prefix and that the rest is a v4 UUID. The min keeps substr from throwing when the
// string is shorter than the prefix.
std::string urnUUID(const Json& v) {
  std::string s = v.get<std::string>();
  EXPECT_EQ(s.rfind("urn:uuid:", 0), 0u) << s;
  EXPECT_TRUE(standin::IsUUIDv4(s.substr(std::min<size_t>(9, s.size())))) << s;
  return s;
}

// Mirrors the logical reference the builders write: type plus identifier, with display only in the
// four-argument form.
Json ref(const std::string& type, const std::string& system, const std::string& value) {
  return {{"type", type}, {"identifier", {{"system", system}, {"value", value}}}};
}
Json ref(const std::string& type, const std::string& system, const std::string& value, const std::string& display) {
  Json r = ref(type, system, value);
  r["display"] = display;
  return r;
}

// What the builders drew: the "urn:uuid:" values and the times, read from a built bundle.
struct Drawn {
  // The seven identifiers plus `now` and `periodEnd`; they are random or time-based, so they are
  // read back from the bundle rather than predicted.
  std::string list, docRef, binary, identUnique, identEntry, sourceID, docIdent, now, periodEnd;

  // Relies on the fixed entry order: entry 0 is the List and entry 1 the DocumentReference. The
  // Binary URL is taken from the attachment, so this also works on the cancel bundle, which has no
  // Binary entry.
  static Drawn From(const Json& b) {
    Drawn d;
    const Json& list = b["entry"][0]["resource"];
    const Json& doc = b["entry"][1]["resource"];
    d.list = urnUUID(b["entry"][0]["fullUrl"]);
    d.docRef = urnUUID(b["entry"][1]["fullUrl"]);
    d.binary = urnUUID(doc["content"][0]["attachment"]["url"]);
    d.identUnique = urnUUID(list["identifier"][0]["value"]);
    d.identEntry = urnUUID(list["identifier"][1]["value"]);
    d.sourceID = urnUUID(list["extension"][0]["valueIdentifier"]["value"]);
    d.docIdent = urnUUID(doc["identifier"][0]["value"]);
    d.now = list["date"];
    // Left empty when the period is switched off, and then neither its shape nor its one-hour
    // length is checked.
    d.periodEnd = doc["context"].contains("period") ? doc["context"]["period"]["end"].get<std::string>() : "";
    EXPECT_TRUE(standin::MatchesShape(d.now, "dddd-dd-ddTdd:dd:dd+00:00")) << d.now;
    if (!d.periodEnd.empty()) {
      EXPECT_TRUE(standin::MatchesShape(d.periodEnd, "dddd-dd-ddTdd:dd:dd+00:00")) << d.periodEnd;
      expectHourLater(d.now, d.periodEnd);
    }
    std::set<std::string> all = {d.list, d.docRef, d.binary, d.identUnique, d.identEntry, d.sourceID, d.docIdent};
    // A set of seven means no two of the drawn identifiers are the same.
    EXPECT_EQ(all.size(), 7u);
    return d;
  }
};

// The provide or cancel bundle as it must be, spelled out independently of the builders.
Json expectedITI65(const iti65::Options& o, const Drawn& d, const std::string& master, bool cancel, bool period) {
  Json patient = ref("Patient", kMBO, o.PatientMBO, o.PatientDisplay);
  Json practitioner = ref("Practitioner", kHZJZ, o.PractitionerHZJZ, o.PractitionerDisplay);
  Json org = ref("Organization", kHZZO, o.OrgHZZO, o.OrgDisplay);
  Json list = {
      {"resourceType", "List"},
      {"meta", {{"profile", {kBase + "StructureDefinition/HRMinimalSubmissionSet"}}}},
      {"extension", Json::array({{{"url", "https://profiles.ihe.net/ITI/MHD/StructureDefinition/ihe-sourceId"},
                                  {"valueIdentifier", {{"system", "urn:ietf:rfc:3986"}, {"value", d.sourceID}}}}})},
      {"identifier", Json::array({{{"use", "official"}, {"system", "urn:ietf:rfc:3986"}, {"value", d.identUnique}},
                                  {{"use", "usual"}, {"system", "urn:ietf:rfc:3986"}, {"value", d.identEntry}}})},
      {"status", "current"},
      {"mode", "working"},
      {"code", {{"coding", Json::array({{{"system", "https://profiles.ihe.net/ITI/MHD/CodeSystem/MHDlistTypes"},
                                         {"code", "submissionset"}}})}}},
      {"subject", patient},
      {"date", d.now},
      {"source", practitioner},
      {"entry", Json::array({{{"item", {{"reference", d.docRef}}}}})},
  };
  Json context = {
      {"encounter", Json::array({ref("Encounter", kVisit, o.EncounterID)})},
      {"practiceSetting", {{"coding", Json::array({{{"system", kBase + "CodeSystem/djelatnosti-zz"},
                                                    {"code", o.PracticeSettingCode},
                                                    {"display", o.PracticeSettingCode}}})}}},
      {"related", Json::array({ref("Condition", kCase, o.ConditionGlobalID)})},
  };
  if (period) context["period"] = {{"start", d.now}, {"end", d.periodEnd}};
  Json doc = {
      {"resourceType", "DocumentReference"},
      {"meta", {{"profile", {kBase + "StructureDefinition/HR.MinimalDocumentReference"}}}},
      {"masterIdentifier", {{"use", "usual"}, {"system", "urn:ietf:rfc:3986"}, {"value", master}}},
      {"identifier", Json::array({{{"use", "official"}, {"system", "urn:ietf:rfc:3986"}, {"value", d.docIdent}}})},
      {"status", cancel ? "entered-in-error" : "current"},
      {"type", {{"coding", Json::array({{{"system", kBase + "CodeSystem/document-type"},
                                         {"code", o.DocumentTypeCode},
                                         {"display", o.DocumentTypeDisplay}}})}}},
      {"subject", patient},
      {"date", d.now},
      {"author", Json::array({practitioner, org})},
      {"authenticator", practitioner},
      {"custodian", org},
      {"description", o.DocumentTypeDisplay},
      {"content", Json::array({{{"attachment",
                                 {{"contentType", "application/fhir+json"}, {"language", "hr"}, {"url", d.binary}}}}})},
      {"context", context},
  };
  // The cancel never carries relatesTo, even when the options hold one.
  if (!cancel && !o.RelatesToIdentifier.empty()) {
    doc["relatesTo"] = Json::array(
        {{{"code", "replaces"}, {"target", ref("DocumentReference", "urn:ietf:rfc:3986", o.RelatesToIdentifier)}}});
  }
  auto entry = [](const std::string& url, Json r, const char* type) {
    return Json{{"fullUrl", url}, {"resource", std::move(r)}, {"request", {{"method", "POST"}, {"url", type}}}};
  };
  if (cancel) {
    return {{"resourceType", "Bundle"},
            {"type", "transaction"},
            {"entry", Json::array({entry(d.list, list, "List"), entry(d.docRef, doc, "DocumentReference")})}};
  }
  // The data member is left out here because the caller knows what it should be; each test either
  // sets it or copies it from the result.
  Json binary = {{"resourceType", "Binary"}, {"contentType", "application/fhir+json"}};
  return {{"resourceType", "Bundle"},
          {"meta", {{"profile", {kBase + "StructureDefinition/HRMinimalProvideDocumentBundle"}}}},
          {"type", "transaction"},
          {"entry", Json::array({entry(d.list, list, "List"), entry(d.docRef, doc, "DocumentReference"),
                                 entry(d.binary, binary, "Binary")})}};
}

// Each test runs without the format switches and with a cache file of its own.
class Bundles : public ::testing::Test {
 protected:
  // Clears every format switch so that settings from the environment or an earlier test cannot
  // affect the result. The cache path includes the process id so concurrent runs do not share a
  // file, and the OID cache is pointed at it.
  void SetUp() override {
    for (const char* v : {"SKIP_RESOURCE_PROFILE", "SKIP_DOC_PERIOD", "SKIP_BINARY_REQUEST", "OID_VARIANT"}) ::unsetenv(v);
    cache = fs::temp_directory_path() / ("iti65-bundles-" + std::to_string(::getpid()) + ".txt");
    fs::remove(cache);
    iti65::resetOIDCacheForTest(cache.string());
  }
  void TearDown() override {
    // Only these two switches are set by the tests in this file, so only they are cleared again.
    for (const char* v : {"SKIP_DOC_PERIOD", "OID_VARIANT"}) ::unsetenv(v);
    fs::remove(cache);
  }
  fs::path cache;
};

// "sparse" sets only the master OID. "marker-like values" puts the marker text, bare and quoted,
// into earlier fields; they come before the Binary in the text, so the split at the last
// occurrence still lands in the Binary's data.
TEST_F(Bundles, ProvideBundleFullAndSparse) {
  struct Case {
    const char* name;
    iti65::Options opts;
    std::string master;
  } cases[] = {
      {"full", fullOptions(), "urn:oid:1.2.3.4"},
      {"sparse", {.MasterIdentifierOID = "5.6"}, "urn:oid:5.6"},
      // Values that look like what the builder puts in place of the document.
      {"marker-like values",
       {.PatientDisplay = "iti65-binary-data", .OrgDisplay = "\"iti65-binary-data\"", .MasterIdentifierOID = "5.6"},
       "urn:oid:5.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = iti65::BuildBundle(c.opts);
    ASSERT_TRUE(text) << text.error().Text();
    Json got = Json::parse(*text);
    Drawn d = Drawn::From(got);
    Json want = expectedITI65(c.opts, d, c.master, false, true);
    // The Binary carries the document in standard base64; an empty one gives empty data.
    want["entry"][2]["resource"]["data"] = c.opts.InnerDocument.empty() ? "" : "eyJyZXNvdXJjZVR5cGUiOiJCdW5kbGUiLCJ0eXBlIjoiZG9jdW1lbnQifQ==";
    EXPECT_EQ(got, want) << *text;
    // Compact, sorted at every level, <>& escaped.
    EXPECT_EQ(base::json::Marshal(got), *text);
    // With sorted keys, the bundle's "entry" comes first and "type" last, which fixes where the
    // text begins and ends.
    EXPECT_EQ(text->rfind(R"({"entry":[{"fullUrl":)", 0), 0u);
    EXPECT_TRUE(text->ends_with(R"(,"type":"transaction"})"));
  }
  auto text = *iti65::BuildBundle(fullOptions());
  EXPECT_NE(text.find(R"("Ana Anić \u003c\u0026\u003e")"), std::string::npos) << text;
  // Each case gives a master OID, so no local OID is made and no cache file appears.
  EXPECT_FALSE(fs::exists(cache));  // registry OIDs only
}

TEST_F(Bundles, DocumentPeriodSwitchAndReplacementLink) {
  struct Case {
    const char* skip;  // SKIP_DOC_PERIOD, nullptr unset
    bool period;
  } cases[] = {{"1", false}, {nullptr, true}, {"true", true}, {"yes", true}, {" 1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip ? c.skip : "unset");
    if (c.skip) ::setenv("SKIP_DOC_PERIOD", c.skip, 1); else ::unsetenv("SKIP_DOC_PERIOD");
    iti65::Options o = fullOptions();
    o.RelatesToIdentifier = "";
    Json got = Json::parse(*iti65::BuildBundle(o));
    Drawn d = Drawn::From(got);
    Json want = expectedITI65(o, d, "urn:oid:1.2.3.4", false, c.period);
    // The data is copied over because this test compares only the structure, not the encoding.
    want["entry"][2]["resource"]["data"] = got["entry"][2]["resource"]["data"];
    EXPECT_EQ(got, want);
    EXPECT_FALSE(got["entry"][1]["resource"].contains("relatesTo"));
  }
  ::unsetenv("SKIP_DOC_PERIOD");
  // relatesTo names the replaced document exactly as given; OID_VARIANT gives way to a registry OID.
  ::setenv("OID_VARIANT", "uuid", 1);
  iti65::Options o = fullOptions();
  o.RelatesToIdentifier = "urn:oid:1.1 <x>";
  Json doc = Json::parse(*iti65::BuildBundle(o))["entry"][1]["resource"];
  EXPECT_EQ(doc["relatesTo"], Json::parse(R"([{"code":"replaces","target":{"type":"DocumentReference",
      "identifier":{"system":"urn:ietf:rfc:3986","value":"urn:oid:1.1 <x>"}}}])"));
  EXPECT_EQ(doc["masterIdentifier"]["value"], "urn:oid:1.2.3.4");
}

// With no master OID given, the variant chooses the local form. An empty value or an unknown one,
// including "UUID" in capitals, gives a local OID that is recorded in the cache. "uuid" and "2.25"
// give their own prefixes and write no cache.
TEST_F(Bundles, LocalMasterIdentifiers) {
  struct Case {
    const char* variant;
    const char* prefix;
    bool recorded;
  } cases[] = {{"", "urn:oid:2.16.840.1.113883.2.7.50.2.1.", true},
               {"uuid", "urn:uuid:", false},
               {"2.25", "urn:oid:2.25.", false},
               {"UUID", "urn:oid:2.16.840.1.113883.2.7.50.2.1.", true}};
  for (const auto& c : cases) {
    ::setenv("OID_VARIANT", c.variant, 1);
    // The file is removed before each build so that its existence reflects this build alone.
    fs::remove(cache);
    // Default options leave MasterIdentifierOID empty, which makes the builder draw a local master
    // identifier.
    Json got = Json::parse(*iti65::BuildBundle({}));
    std::string master = got["entry"][1]["resource"]["masterIdentifier"]["value"];
    EXPECT_EQ(master.rfind(c.prefix, 0), 0u) << c.variant << ": " << master;
    EXPECT_EQ(fs::exists(cache), c.recorded) << c.variant;
  }
}

TEST_F(Bundles, TwoBuildsShareNoUUID) {
  std::string a = *iti65::BuildBundle(fullOptions()), b = *iti65::BuildBundle(fullOptions());
  Drawn x = Drawn::From(Json::parse(a)), y = Drawn::From(Json::parse(b));
  std::set<std::string> all = {x.list, x.docRef, x.binary, x.identUnique, x.identEntry, x.sourceID, x.docIdent,
                               y.list, y.docRef, y.binary, y.identUnique, y.identEntry, y.sourceID, y.docIdent};
  // Fourteen distinct values means the second build repeats nothing from the first.
  EXPECT_EQ(all.size(), 14u);
}

TEST_F(Bundles, CancelBundle) {
  const iti65::Options o = fullOptions();
  auto text = iti65::BuildCancelBundle(cancelOptions(o, "1.2.3.4"));
  ASSERT_TRUE(text) << text.error().Text();
  Json got = Json::parse(*text);
  Drawn d = Drawn::From(got);
  // Two entries only: the attachment names a full URL that no entry has.
  ASSERT_EQ(got["entry"].size(), 2u);
  // The attachment URL still gets its own UUID, distinct from both entries' fullUrls.
  EXPECT_NE(d.binary, d.list);
  EXPECT_NE(d.binary, d.docRef);
  EXPECT_EQ(got, expectedITI65(o, d, "urn:oid:1.2.3.4", true, true)) << *text;
  EXPECT_EQ(base::json::Marshal(got), *text);

  // The prefix is always put before the OID, so callers pass it bare.
  EXPECT_EQ(Json::parse(*iti65::BuildCancelBundle(cancelOptions(o, "urn:oid:1.2")))["entry"][1]["resource"]
                        ["masterIdentifier"]["value"],
            "urn:oid:urn:oid:1.2");
  ::setenv("SKIP_DOC_PERIOD", "1", 1);
  EXPECT_FALSE(Json::parse(*iti65::BuildCancelBundle(cancelOptions(o, "1.2")))["entry"][1]["resource"]["context"]
                   .contains("period"));

  auto missing = iti65::BuildCancelBundle(cancelOptions(o, ""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "BuildCancelBundle: MasterIdentifierOID je obavezan (mora biti isti kao originalni dokument)");
}

// The document as it must be, given what the build drew.
Json expectedDocument(const iti65::DocumentOptions& o, const std::vector<std::string>& u, const std::string& id,
                      const std::string& identifier, const std::string& now, const std::string& end) {
  const std::string &comp = u[0], &enc = u[1], &prac = u[2], &org = u[3], &pat = u[4], &hcs = u[5], &anamneza = u[6],
                    &cond = u[7], &ishod = u[8];
  auto r = [](const std::string& url) { return Json{{"reference", url}}; };
  auto cc = [](const std::string& system, const std::string& code, const std::string& display) {
    return Json{{"coding", Json::array({{{"system", system}, {"code", code}, {"display", display}}})}};
  };
  auto bare = [](const std::string& system, const std::string& code) {
    return Json{{"coding", Json::array({{{"system", system}, {"code", code}}})}};
  };
  auto ids = [](const std::string& system, const std::string& value) {
    return Json::array({{{"system", system}, {"value", value}}});
  };
  const std::string hl7 = "http://terminology.hl7.org/CodeSystem/";
  const std::string sections = kBase + "CodeSystem/document-section";
  Json composition = {
      {"resourceType", "Composition"},
      {"status", "final"},
      {"type", cc(kBase + "CodeSystem/document-type", o.DocumentTypeCode, o.DocumentTypeDisplay)},
      {"subject", r(pat)},
      {"encounter", r(enc)},
      {"date", now},
      {"author", Json::array({r(prac), r(org)})},
      {"title", o.DocumentTitle},
      {"attester", Json::array({{{"mode", "professional"}, {"party", r(prac)}}, {{"mode", "official"}, {"party", r(org)}}})},
      {"section", Json::array({{{"title", "Djelatnost"}, {"code", cc(sections, "12", "Djelatnost")}, {"entry", Json::array({r(hcs)})}},
                               {{"title", "Medicinska informacija"},
                                {"code", cc(sections, "18", "Medicinska informacija")},
                                {"entry", Json::array({r(anamneza), r(cond), r(ishod)})}}})},
  };
  Json encounter = {
      {"resourceType", "Encounter"},
      {"identifier", ids(kVisit, o.EncounterID)},
      {"status", "finished"},
      {"class", {{"system", kBase + "CodeSystem/nacin-prijema"}, {"code", "9"}, {"display", "Interna uputnica"}}},
      {"type", Json::array({bare(kBase + "CodeSystem/vrsta-posjete", "1")})},
      {"priority", bare(hl7 + "v3-ActPriority", "R")},
      {"subject", ref("Patient", kMBO, o.PatientMBO)},
      {"participant", Json::array({{{"individual", ref("Practitioner", kHZJZ, o.PractitionerHZJZ)}}})},
      {"period", {{"start", now}, {"end", end}}},
      {"diagnosis", Json::array({{{"condition", ref("Condition", kCase, o.ConditionGlobalID)}}})},
      {"serviceProvider", ref("Organization", kHZZO, o.OrgHZZO)},
  };
  Json condition = {
      {"resourceType", "Condition"},
      {"identifier", ids(kCase, o.ConditionGlobalID)},
      {"clinicalStatus", bare(hl7 + "condition-clinical", "active")},
      {"verificationStatus", bare(hl7 + "condition-ver-status", "confirmed")},
      {"category", Json::array({bare(hl7 + "condition-category", "problem-list-item")})},
      {"code", bare(kBase + "CodeSystem/icd10-hr", "Z00")},
      {"subject", r(pat)},
      {"encounter", r(enc)},
      {"recorder", r(prac)},
      {"asserter", r(prac)},
  };
  const std::string observations = kBase + "CodeSystem/observations";
  auto e = [](const std::string& url, Json res) { return Json{{"fullUrl", url}, {"resource", std::move(res)}}; };
  return {
      {"resourceType", "Bundle"},
      {"id", id},
      {"identifier", {{"system", "urn:ietf:rfc:3986"}, {"value", identifier}}},
      {"type", "document"},
      {"timestamp", now},
      {"entry",
       Json::array({
           e(comp, composition),
           e(enc, encounter),
           e(prac, {{"resourceType", "Practitioner"}, {"identifier", ids(kHZJZ, o.PractitionerHZJZ)}}),
           e(org, {{"resourceType", "Organization"}, {"identifier", ids(kHZZO, o.OrgHZZO)}}),
           e(pat, {{"resourceType", "Patient"}, {"identifier", ids(kMBO, o.PatientMBO)}}),
           e(hcs, {{"resourceType", "HealthcareService"},
                   {"identifier", ids(kBase + "identifikatori/ID-djelatnosti", "1060000")},
                   {"providedBy", r(org)},
                   {"name", "Hitna medicina"}}),
           e(anamneza, {{"resourceType", "Observation"},
                        {"status", "final"},
                        {"code", cc(observations, "15", "Anamneza")},
                        {"subject", r(pat)},
                        {"valueString", "Tekstualna anamneza"}}),
           e(cond, condition),
           e(ishod, {{"resourceType", "Observation"},
                     {"status", "final"},
                     {"code", cc(observations, "24", "Ishod pregleda")},
                     {"subject", r(pat)},
                     {"valueCodeableConcept",
                      cc(kBase + "CodeSystem/sifrarnik-zavrsetaka-pregleda", "1", "Pregled završen uspješno")}}),
       })},
  };
}

iti65::DocumentOptions fullDocument() {
  return {.PatientMBO = "123456789",
          .PractitionerHZJZ = "7654321",
          .OrgHZZO = "999001",
          .EncounterID = "enc-1",
          .ConditionGlobalID = "case-1",
          .DocumentTypeCode = "011",
          .DocumentTypeDisplay = "Nalaz",
          .DocumentTitle = "Nalaz & mišljenje",
          .IdentifierOID = "1.2.3"};
}

// Each build has nine entry URLs plus a bundle id, so two builds with no repeats give 20 distinct
// values.
TEST_F(Bundles, DocumentBundleFullAndSparse) {
  struct Case {
    const char* name;
    iti65::DocumentOptions opts;
  } cases[] = {{"full", fullDocument()}, {"sparse", {}}};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = iti65::BuildDocumentBundle(c.opts);
    ASSERT_TRUE(text) << text.error().Text();
    Json got = Json::parse(*text);
    std::vector<std::string> urls;
    for (const auto& e : got["entry"]) urls.push_back(urnUUID(e["fullUrl"]));
    ASSERT_EQ(urls.size(), 9u);
    std::string id = got["id"], now = got["timestamp"];
    EXPECT_TRUE(standin::IsUUIDv4(id)) << id;
    // The document bundle writes times with "Z", unlike the "+00:00" form in the provide and
    // cancel bundles.
    EXPECT_TRUE(standin::MatchesShape(now, "dddd-dd-ddTdd:dd:ddZ")) << now;
    std::string end = got["entry"][1]["resource"]["period"]["end"];
    EXPECT_TRUE(standin::MatchesShape(end, "dddd-dd-ddTdd:dd:ddZ")) << end;
    expectHourLater(now, end);
    std::string identifier = got["identifier"]["value"];
    // With no IdentifierOID given, the identifier is a local OID whose six-digit suffix is written
    // as the first line of the cache file.
    if (c.opts.IdentifierOID.empty()) {
      // A local OID, recorded in the cache file.
      ASSERT_EQ(identifier.rfind(kLocalArc, 0), 0u) << identifier;
      std::string suffix = identifier.substr(kLocalArc.size());
      EXPECT_TRUE(standin::MatchesShape(suffix, "dddddd")) << identifier;
      std::ifstream in(cache);
      std::string line;
      std::getline(in, line);
      EXPECT_EQ(line, suffix);
    } else {
      // A given OID is prefixed with "urn:oid:" and leaves the cache untouched.
      EXPECT_EQ(identifier, "urn:oid:1.2.3");
      EXPECT_FALSE(fs::exists(cache));
    }
    EXPECT_EQ(got, expectedDocument(c.opts, urls, id, identifier, now, end)) << *text;
    EXPECT_EQ(base::json::Marshal(got), *text);
    EXPECT_EQ(text->rfind(R"({"entry":[{"fullUrl":)", 0), 0u);
    EXPECT_NE(text->find(R"(,"id":")"), std::string::npos);
    // The ending depends on sorted keys: "type" comes last, and the value before it ends with a
    // quote.
    EXPECT_TRUE(text->ends_with(R"(","type":"document"})"));
    // Plain UTF-8 for letters, escapes for <>&.
    EXPECT_NE(text->find("Pregled završen uspješno"), std::string::npos);
    // The sparse case has no title, so the escape check runs only on the full one.
    if (!c.opts.DocumentTitle.empty()) {
      EXPECT_NE(text->find(R"("title":"Nalaz \u0026 mišljenje")"), std::string::npos);
    }
    seen.insert(urls.begin(), urls.end());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// The three bundles as the FHIR R4 JSON schema reads them, in one call.
TEST_F(Bundles, BundlesAreValidFHIR) {
  // The built document becomes the provide bundle's inner document, so its base64 form is what the
  // Binary carries.
  iti65::Options o = fullOptions();
  auto document = iti65::BuildDocumentBundle(fullDocument());
  ASSERT_TRUE(document);
  o.InnerDocument = *document;
  auto provide = iti65::BuildBundle(o);
  auto cancel = iti65::BuildCancelBundle(cancelOptions(o, "1.2.3.4"));
  ASSERT_TRUE(provide && cancel);
  // All three bundles go to the schema check in one array; an empty result means no errors were
  // found.
  EXPECT_EQ(standin::FhirSchemaErrors("[" + *provide + "," + *cancel + "," + *document + "]"), "");
}

}  // namespace
