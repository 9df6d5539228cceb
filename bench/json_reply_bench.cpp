// The memory a large JSON reply from CEZIH costs: a search Bundle of N MiB (Patient entries)
// served over HTTPS on loopback (bench/document_server.js), read by the patient lookup and by
// the search read under every list, each beside the reading they had before in the same run
// (the whole reply as one tree, the records moved out of it); the transaction response
// that a document send keeps for its job result; and two replies with their bulk outside
// their entries, as the patient lookup reads them. Also a reply over the JSON
// bound, which now fails at the bound (at once when its length is announced). Figures: peak
// resident growth as a multiple of the reply.
//
//   json_reply_bench [MiB] [rounds]   (default 30 MiB, 3 rounds)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "document_server.h"
#include "proc_status.h"
#include "cezih/client.h"
#include "cezih/guard.h"
#include "http/testpeer.h"
#include "logger/logger.h"

namespace {

// A searchset of Patient entries as a registry would page them, `bytes` long or a little more.
std::string patientBundle(size_t bytes) {
  std::string entries;
  size_t n = 0;
  while (entries.size() < bytes) {
    if (n) entries += ",";
    entries += fmt::format(
        R"({{"fullUrl":"https://cezih.hr/fhir/Patient/p{0}","resource":{{"resourceType":"Patient","id":"p{0}",)"
        R"("meta":{{"versionId":"3","lastUpdated":"2024-01-0{1}T10:11:12.000+01:00","profile":[)"
        R"("http://fhir.cezih.hr/specifikacije/StructureDefinition/hr-pacijent"]}},"identifier":[)"
        R"({{"system":"http://fhir.cezih.hr/specifikacije/identifikatori/OIB","value":"{2}"}},)"
        R"({{"system":"http://fhir.cezih.hr/specifikacije/identifikatori/MBO","value":"{3}"}}],"active":true,)"
        R"("name":[{{"use":"official","family":"Horvat{0}","given":["Ana","Marija"]}}],)"
        R"("telecom":[{{"system":"phone","value":"+385 1 234 {0}","use":"home"}}],"gender":"female",)"
        R"("birthDate":"1985-06-15","address":[{{"use":"home","line":["Ilica {0}"],"city":"Zagreb",)"
        R"("postalCode":"10000","country":"HR"}}]}},"search":{{"mode":"match"}}}})",
        n, n % 9 + 1, 10000000000 + n, 100000000 + n);
    ++n;
  }
  return fmt::format(R"({{"resourceType":"Bundle","type":"searchset","total":{},"entry":[{}]}})", n, entries);
}

// A transaction response of entries as the document send receives it, `bytes` long or a
// little more.
std::string transactionResponse(size_t bytes) {
  std::string entries;
  size_t n = 0;
  while (entries.size() < bytes) {
    if (n) entries += ",";
    entries += fmt::format(
        R"({{"fullUrl":"urn:uuid:{0:08}-aaaa-bbbb-cccc-dddddddddddd","response":{{"status":"201 Created",)"
        R"("location":"List/l{0}/_history/1","lastModified":"2024-01-01T10:11:12.000+01:00"}},)"
        R"("resource":{{"resourceType":"List","id":"l{0}","status":"current","mode":"working"}}}})",
        n);
    ++n;
  }
  return fmt::format(R"({{"resourceType":"Bundle","type":"transaction-response","entry":[{}]}})", entries);
}

// Peak resident growth of `run` as a multiple of `bytes`, the worst of `rounds`, and its median
// time; memory that the allocator keeps from earlier rounds is handed back first, so that it
// cannot hide a peak. A failed run gives a negative peak.
struct Figure {
  double peak = 0;
  double ms = 0;
};
Figure growth(size_t bytes, int rounds, const std::function<bool()>& run) {
  Figure f;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    malloc_trim(0);
    bench::ResetPeak();
    const long before = bench::ProcStatus("VmHWM");
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return {-1, 0};
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    f.peak = std::max(f.peak, double(bench::ProcStatus("VmHWM") - before) * 1024 / double(bytes));
  }
  f.ms = bench::Median(std::move(times));
  return f;
}

// The body as the client's own HTTP client reads it.
std::optional<std::string> fetch(const cezih::Client& c, const std::string& url) {
  auto req = http::NewRequest(cezih::SaProdukcijom(base::Context::Background(), true), "GET", url);
  if (!req) return std::nullopt;
  auto resp = c.HTTPClient()->Do(*req);
  if (!resp || resp->StatusCode != 200) return std::nullopt;
  return std::move(resp->Body);
}

// The reading as it was: the reply as one tree, after `extra` whole readings that kept
// nothing (the document send read its reply three times); the text is dropped once read.
std::optional<nlohmann::json> treeAsBefore(const cezih::Client& c, const std::string& url, int extra = 0) {
  auto body = fetch(c, url);
  if (!body) return std::nullopt;
  for (int pass = 0; pass < extra; ++pass) {
    if (!base::json::Parse(*body)) return std::nullopt;
  }
  auto v = base::json::Parse(*body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The patient lookup's reading as it was: each Patient's lists moved out of the tree.
bool lookupAsBefore(const cezih::Client& c, const std::string& url) {
  auto v = treeAsBefore(c, url);
  if (!v) return false;
  std::vector<cezih::Patient> patients;
  for (auto& e : (*v)["entry"]) {
    cezih::Patient p;
    if (!cezih::fromJSON(std::move(e["resource"]), p)) return false;
    patients.push_back(std::move(p));
  }
  return !patients.empty();
}

// The search read as it was: each resource moved out of the tree.
bool bundleAsBefore(const cezih::Client& c, const std::string& url) {
  auto v = treeAsBefore(c, url);
  if (!v) return false;
  std::vector<nlohmann::json> resources;
  for (auto& e : (*v)["entry"]) resources.push_back(std::move(e["resource"]));
  return !resources.empty();
}

// The search read now, each entry made a row by `row` and kept.
template <typename Row>
bool bundleNow(const cezih::Client& c, const std::string& url, std::optional<Row> (*row)(nlohmann::json&&)) {
  auto rows = c.getFHIRBundle<Row>(cezih::SaProdukcijom(base::Context::Background(), true), url, row);
  return bool(rows);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  logger::SetLevel("error");
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

  const auto& pki = http::testpeer::TestPKI();
  const std::string under = pki.dir + "/bundle.json", over = pki.dir + "/bundle-over.json";
  const std::string reply = patientBundle(mib << 20);
  const size_t overBytes = cezih::kMaxJSONReplyBytes + (cezih::kMaxJSONReplyBytes >> 1);
  const std::string sendFile = pki.dir + "/transaction-response.json", sendReply = transactionResponse(mib << 20);
  std::ofstream(sendFile, std::ios::binary) << sendReply;
  std::ofstream(under, std::ios::binary) << reply;
  std::ofstream(over, std::ios::binary) << patientBundle(overBytes);
  auto small = bench::DocumentServer::Start(under);
  auto large = bench::DocumentServer::Start(over);
  // Replies with their bulk elsewhere than in their entries: in a member no reader takes,
  // and in the issues of an outcome error (which the error quotes).
  const std::string entries = reply.substr(reply.find("\"entry\":") + 8);
  const std::string asideFile = pki.dir + "/aside.json", outcomeFile = pki.dir + "/outcome.json";
  const std::string aside = R"({"resourceType":"Bundle","total":0,"link":)" + entries;
  std::string issues = R"({"resourceType":"OperationOutcome","issue":[)";
  for (size_t i = 0; issues.size() < reply.size(); ++i) {
    issues += fmt::format(R"({}{{"severity":"{}","code":"processing","diagnostics":"Pacijent {} nije pronađen"}})",
                          i ? "," : "", i % 2 ? "error" : "warning", i);
  }
  issues += "]}";
  std::ofstream(asideFile, std::ios::binary) << aside;
  std::ofstream(outcomeFile, std::ios::binary) << issues;
  auto sender = bench::DocumentServer::Start(sendFile), asideServer = bench::DocumentServer::Start(asideFile), outcomeServer = bench::DocumentServer::Start(outcomeFile);
  if (!small || !large || !sender || !asideServer || !outcomeServer) return 1;

  // The loopback address is a production host: the test CA stands in for CEZIH's chain.
  if (auto r = cezih::PostaviCALanac(pki.caCert); !r) {
    std::fprintf(stderr, "CA chain: %s\n", r.error().Text().c_str());
    return 1;
  }
  const auto ctx = cezih::SaProdukcijom(base::Context::Background(), true);
  auto client = [](int port) { return cezih::New("", "", "", fmt::format("https://127.0.0.1:{}", port), false); };
  auto c = client(small->port), cOver = client(large->port), cSend = client(sender->port);
  const std::string search = c->Gateway() + "/x/Patient?identifier=1";
  const std::string lookup = c->APIBase + "/services-router/gateway/patient-registry-services/api/v1/Patient";
  if (!fetch(*c, search)) {
    std::fprintf(stderr, "the server does not answer\n");
    return 1;
  }

  const Figure lookupBefore = growth(reply.size(), rounds, [&] { return lookupAsBefore(*c, lookup); });
  const Figure lookupNow = growth(reply.size(), rounds, [&] { return bool(c->GetPatientByOIB(ctx, "1")); });
  const Figure bundleBefore = growth(reply.size(), rounds, [&] { return bundleAsBefore(*c, search); });
  // A list keeps a small row of each entry (here none), or a record holding parts of it.
  const Figure rowsNow = growth(reply.size(), rounds, [&] {
    return bundleNow<int>(*c, search, [](nlohmann::json&&) -> std::optional<int> { return std::nullopt; });
  });
  const Figure recordsNow = growth(reply.size(), rounds, [&] {
    return bundleNow<cezih::Patient>(*c, search, [](nlohmann::json&& r) -> std::optional<cezih::Patient> {
      cezih::Patient p;
      if (!cezih::fromJSON(std::move(r), p)) return std::nullopt;
      return p;
    });
  });
  const std::string sendURL = cSend->Gateway() + "/doc-mhd-svc/api/v1/iti-65-service";
  const Figure sendBefore = growth(sendReply.size(), rounds, [&] { return bool(treeAsBefore(*cSend, sendURL, 2)); });
  auto cAside = client(asideServer->port), cOutcome = client(outcomeServer->port);
  const Figure asideBefore = growth(aside.size(), rounds, [&] { return bool(treeAsBefore(*cAside, lookup)); });
  const Figure asideNow = growth(aside.size(), rounds, [&] { return !cAside->GetPatientByOIB(ctx, "1"); });
  const Figure outcomeBefore = growth(issues.size(), rounds, [&] { return bool(treeAsBefore(*cOutcome, lookup)); });
  const Figure outcomeNow = growth(issues.size(), rounds, [&] { return !cOutcome->GetPatientByOIB(ctx, "1"); });
  const Figure sendNow = growth(sendReply.size(), rounds, [&] {
    auto r = cSend->PostClinicalDocument(ctx, R"({"resourceType":"Bundle"})");
    if (!r) std::fprintf(stderr, "document send: %s\n", r.error().Text().substr(0, 300).c_str());
    return r && !r->FullResponse.empty();
  });
  std::string refusal;
  const Figure overNow = growth(overBytes, rounds, [&] {
    auto r = cOver->GetPatientByOIB(ctx, "1");
    if (r) return false;
    refusal = r.error().Text();
    return true;
  });
  std::filesystem::remove(under);
  std::filesystem::remove(over);
  for (const auto& f : {sendFile, asideFile, outcomeFile}) std::filesystem::remove(f);

  std::printf("%zu MiB search Bundle of Patient entries, %d rounds (peak resident growth, worst round; median time)\n",
              reply.size() >> 20, rounds);
  std::printf("%-44s %8s %8s %9s %9s\n", "", "before", "now", "before", "now");
  auto row = [](const char* what, const Figure& before, const Figure& now) {
    std::printf("%-44s %7.2fx %7.2fx %6.0f ms %6.0f ms\n", what, before.peak, now.peak, before.ms, now.ms);
  };
  row("patient lookup", lookupBefore, lookupNow);
  row("search read (every list), small rows", bundleBefore, rowsNow);
  row("search read, every entry kept as a record", bundleBefore, recordsNow);
  row("document send reply (kept for the job result)", sendBefore, sendNow);
  row("lookup, bulk in a member no reader takes", asideBefore, asideNow);
  row("lookup, outcome error of many issues", outcomeBefore, outcomeNow);
  std::printf("%-44s %8s %5.1f MiB\n", fmt::format("{} MiB reply over the bound", overBytes >> 20).c_str(), "",
              overNow.peak * double(overBytes) / double(1 << 20));
  std::printf("  %s\n", refusal.c_str());
  for (const auto& f : {lookupBefore, lookupNow, bundleBefore, rowsNow, recordsNow, sendBefore, sendNow, asideBefore,
                        asideNow, outcomeBefore, outcomeNow}) {
    if (f.peak <= 0) return 1;
  }
  return overNow.peak >= 0 ? 0 : 1;
}
