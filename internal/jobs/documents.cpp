// The document search and fetch jobs: a patient's current documents in CEZIH as summary
// rows, and one document's content in base64.
#include "base/text.h"
#include "cezih/client.h"
#include "jobs/handler.h"
#include "jobs/params.h"

namespace jobs {

using base::json::Value;

namespace {

// Room a fetch answer leaves at its end for the hub link's response frame, which is built
// in the same buffer (the keys around "data" and a job id of ordinary length).
constexpr std::size_t kFrameRoom = 256;

std::string jsonString(std::string_view s) {
  base::json::Writer w;
  w.String(s);
  return w.Take();
}

// {"content_type":…,"data_base64":…,"doc_id":…,"size":…} written straight into one buffer
// sized once: a document of hundreds of megabytes is encoded once, into the text the hub
// gets, and its raw bytes are freed right after.
std::string fetchAnswer(const std::string& docID, cezih::FetchedDocument doc) {
  const std::string type = jsonString(doc.ContentType), id = jsonString(docID), size = std::to_string(doc.Data.size());
  std::string out;
  out.reserve((doc.Data.size() + 2) / 3 * 4 + type.size() + id.size() + size.size() + 64 + kFrameRoom);
  out.append(R"({"content_type":)").append(type).append(R"(,"data_base64":")");
  base::AppendBase64Std(out, doc.Data);
  std::string().swap(doc.Data);
  out.append(R"(","doc_id":)").append(id).append(R"(,"size":)").append(size).push_back('}');
  return out;
}

}  // namespace

Result Handler::documentSearch(const base::Context& ctx, const Value& params) const {
  // The type term always precedes the date terms.
  std::vector<cezih::DocumentSearchOpt> opts;
  if (std::string type = TextParam(params, "type"); !type.empty()) opts.push_back(cezih::WithType(std::move(type)));
  std::string from = TextParam(params, "date_from"), to = TextParam(params, "date_to");
  if (!from.empty() || !to.empty()) opts.push_back(cezih::WithDateRange(std::move(from), std::move(to)));
  return patientList(ctx, params, "documents",
                     [this, &opts](const base::Context& c, const std::string& patient) -> base::Result<ListEntries> {
                       auto rows = Cezih->SearchDocuments(c, patient, opts);
                       if (!rows) return base::Fail(rows.error());
                       return ListEntries{.count = rows->size(), .json = cezih::DocumentSummariesJSON(*rows)};
                     });
}

Result Handler::documentFetch(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  auto docID = RequiredParam(params, "doc_id");
  if (!docID) return base::Fail(base::Error("doc_id obavezan"));
  auto doc = Cezih->FetchDocument(ctx, *docID);
  if (!doc) return base::Fail(doc.error());
  return JobResult(fetchAnswer(*docID, std::move(*doc)));
}

}  // namespace jobs
