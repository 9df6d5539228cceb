// The document search and fetch jobs: a patient's current documents in CEZIH as summary
// rows, and one document's content in base64.
#include "base/text.h"
#include "cezih/client.h"
#include "jobs/handler.h"
#include "jobs/params.h"

namespace jobs {

using base::json::Value;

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
  const Value out = {{"content_type", doc->ContentType},
                     {"data_base64", base::Base64Std(doc->Data)},
                     {"doc_id", *docID},
                     {"size", doc->Data.size()}};
  return JobResult(base::json::Marshal(out));
}

}  // namespace jobs
