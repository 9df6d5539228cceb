/*
 * Encodes the submission for the remote signing service and decodes its two replies. Marshal
 * writes fields in a fixed order with json::Writer. Each parser runs json::Parse, then
 * RequireObject, then reads each key into its record and returns the first failure it finds. A
 * null value that RequireObject lets through gives an all-default record. In GetSignedResponse,
 * signedDocuments is read element by element with the same steps.
 */
#include "extsigner/wire.h"

#include "base/json.h"

namespace extsigner {

namespace json = base::json;

// The order written is documents, oib, sourceSystem, requestId. Within each document it is
// documentType, mimeType, messageId, base64Document.
std::string Marshal(const SignRequest& r) {
  json::Writer w;
  w.BeginObject().Key("documents").BeginArray();
  for (const auto& d : r.Documents) {
    w.BeginObject()
        .Key("documentType").String(d.DocumentType)
        .Key("mimeType").String(d.MimeType)
        .Key("messageId").String(d.MessageID)
        .Key("base64Document").String(d.Base64Document);
    // Only referenceElementId is left out when empty. The other fields are written even when
    // empty.
    if (!d.ReferenceElementID.empty()) w.Key("referenceElementId").String(d.ReferenceElementID);
    w.EndObject();
  }
  w.EndArray().Key("oib").String(r.OIB).Key("sourceSystem").String(r.SourceSystem).Key("requestId").String(r.RequestID).EndObject();
  return w.Take();
}

base::Result<SignResponse> ParseSignResponse(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return base::Fail(v.error());
  if (auto r = json::RequireObject(*v, "extsigner.SignResponse"); !r) return base::Fail(r.error());
  SignResponse out;
  if (v->is_null()) return out;
  // All reads in the braced list run, left to right, before the loop, and the loop then returns
  // the first failure in that order. A partly filled record is discarded.
  for (auto r : {json::ReadString(*v, "transactionCode", out.TransactionCode), json::ReadString(*v, "oib", out.OIB),
                 json::ReadInt(*v, "documents", out.Documents)}) {
    if (!r) return base::Fail(r.error());
  }
  return out;
}

namespace {

base::Result<SignedDocument> readSignedDocument(const json::Value& v) {
  SignedDocument d;
  if (auto r = json::RequireObject(v, "extsigner.SignedDocument"); !r) return base::Fail(r.error());
  // A null element yields a default SignedDocument and is still appended.
  if (v.is_null()) return d;
  for (auto r : {json::ReadString(v, "messageId", d.MessageID), json::ReadString(v, "mimeType", d.MimeType),
                 json::ReadString(v, "documentType", d.DocumentType),
                 json::ReadString(v, "base64Document", d.Base64Document)}) {
    if (!r) return base::Fail(r.error());
  }
  return d;
}

}  // namespace

base::Result<GetSignedResponse> ParseGetSignedResponse(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return base::Fail(v.error());
  if (auto r = json::RequireObject(*v, "extsigner.GetSignedResponse"); !r) return base::Fail(r.error());
  GetSignedResponse out;
  if (v->is_null()) return out;
  for (auto r : {json::ReadString(*v, "transactionCode", out.TransactionCode),
                 json::ReadString(*v, "requestId", out.RequestID),
                 json::ReadString(*v, "signatureStatus", out.SignatureStatus),
                 json::ReadString(*v, "errorCode", out.ErrorCode)}) {
    if (!r) return base::Fail(r.error());
  }
  auto docs = v->find("signedDocuments");
  // A missing or null signedDocuments leaves the list empty. Any other non-array fails with a
  // message naming its JSON type.
  if (docs == v->end() || docs->is_null()) return out;
  if (!docs->is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field signedDocuments of type []extsigner.SignedDocument",
                                   json::TypeName(*docs)));
  }
  // One bad element fails the whole response, and the elements read before it are dropped.
  for (const auto& e : *docs) {
    auto d = readSignedDocument(e);
    if (!d) return base::Fail(d.error());
    out.SignedDocuments.push_back(std::move(*d));
  }
  return out;
}

std::string MimeTypeFor(std::string_view documentType) {
  // The match is exact and case-sensitive, so "hl7_cda" gets "JSON".
  if (documentType == "HL7_CDA" || documentType == "HL7_V3" || documentType == "WS_SECURITY") return "XML";
  return "JSON";
}

std::string truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // truncate("abcdef", 3) gives "abc...", so a cut result is n + 3 bytes long.
  return std::string(s.substr(0, n)) + "...";
}

}  // namespace extsigner
