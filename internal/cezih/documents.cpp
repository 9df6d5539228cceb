#include "cezih/documents.h"

#include <time.h>

#include <fmt/format.h>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/systems.h"

namespace cezih {

namespace json = base::json;

namespace {

constexpr std::string_view kMHD = "/doc-mhd-svc/api/v1";

// Today's local date moved back by `days` calendar days, as YYYY-MM-DD.
std::string localDateDaysAgo(int days) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  tm.tm_mday -= days;
  tm.tm_hour = 12;  // noon: no daylight-saving change moves it to another day
  tm.tm_isdst = -1;
  ::mktime(&tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// One entry of a transaction response as extractDocRefID reads it.
struct ReplyEntry {
  std::string Location;
  std::string ResourceType;
  std::string ID;
};

std::optional<std::string> docRefFromLocation(std::string_view location);

// The DocumentReference id that an entry names, if it names one: after "DocumentReference/"
// in its location (an empty one too), else its resource's id when that is a DocumentReference.
std::optional<std::string> entryDocRefID(const ReplyEntry& e) {
  if (e.Location.find("DocumentReference/") != std::string::npos) {
    if (auto id = docRefFromLocation(e.Location)) return id;
  }
  if (e.ResourceType == "DocumentReference" && !e.ID.empty()) return e.ID;
  return std::nullopt;
}

// The DocumentReference id each entry of a transaction response names (entryDocRefID);
// nothing when a member read has another JSON type.
std::optional<std::vector<std::optional<std::string>>> readReplyEntries(std::string_view body) {
  using ID = std::optional<std::string>;
  return replyEntries<ID>(body, [](const nlohmann::json& e) -> std::optional<ID> {
    ReplyEntry entry;
    if (!e.is_object()) return ID();
    nlohmann::json response, resource;
    std::string status;
    if (!readObject(e, "response", response) || !readObject(e, "resource", resource)) return std::nullopt;
    if (response.is_object() &&
        (!json::ReadString(response, "location", entry.Location) || !json::ReadString(response, "status", status))) {
      return std::nullopt;
    }
    if (resource.is_object() && (!json::ReadString(resource, "resourceType", entry.ResourceType) ||
                                 !json::ReadString(resource, "id", entry.ID))) {
      return std::nullopt;
    }
    return entryDocRefID(entry);
  });
}

// The id after the first whole "DocumentReference" segment of a location, if any.
std::optional<std::string> docRefFromLocation(std::string_view location) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    size_t slash = location.find('/', from);
    parts.push_back(location.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "DocumentReference") return std::string(parts[i + 1]);
  }
  return std::nullopt;
}

// A search entry's resource when it reads as a DocumentReference.
std::optional<DocumentReference> documentReference(const nlohmann::json& resource) {
  DocumentReference d;
  if (!jsonRemarshal(resource, d) || d.ResourceType != "DocumentReference") return std::nullopt;
  return d;
}

}  // namespace

void ClinicalDocResult::Write(json::Writer& w) const {
  w.BeginObject();
  if (!DocRefID.empty()) w.Key("doc_ref_id").String(DocRefID);
  if (!FullResponse.empty() && FullResponse != "null") w.Key("full_response").Raw(FullResponse);
  w.Key("status").String(Status);
  if (!Message.empty()) w.Key("message").String(Message);
  w.EndObject();
}

std::string ClinicalDocResult::JSON() const { return json::WriteJSON(*this); }

void DocumentContent::Write(json::Writer& w) const {
  w.BeginObject().Key("attachment").Value(Attachment);
  if (!Format.is_null()) w.Key("format").Value(Format);
  w.EndObject();
}

void DocumentReference::Write(json::Writer& w) const {
  auto optObject = [&w](std::string_view key, const nlohmann::json& v) {
    if (!v.is_null()) w.Key(key).Value(v);
  };
  w.BeginObject().Key("resourceType").String(ResourceType);
  if (!ID.empty()) w.Key("id").String(ID);
  optObject("masterIdentifier", MasterIdentifier);
  w.Key("status").String(Status);
  if (!DocStatus.empty()) w.Key("docStatus").String(DocStatus);
  optObject("type", Type);
  writeList(w, "category", Category);
  w.Key("subject").Value(Subject).Key("date").String(Date);
  writeList(w, "author", Author);
  optObject("custodian", Custodian);
  if (!Description.empty()) w.Key("description").String(Description);
  w.Key("content");
  if (Content.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : Content) c.Write(w);
    w.EndArray();
  }
  optObject("context", Context);
  w.EndObject();
}

std::string DocumentReference::JSON() const { return json::WriteJSON(*this); }

base::Result<> fromJSON(const nlohmann::json& v, DocumentReference& out) {
  if (auto r = json::RequireObject(v, "cezih.DocumentReference"); !r) return r;
  if (v.is_null()) return {};
  std::vector<nlohmann::json> content;
  for (auto r : {json::ReadString(v, "resourceType", out.ResourceType), json::ReadString(v, "id", out.ID),
                 readObject(v, "masterIdentifier", out.MasterIdentifier), json::ReadString(v, "status", out.Status),
                 json::ReadString(v, "docStatus", out.DocStatus), readObject(v, "type", out.Type),
                 readObjectList(v, "category", out.Category), readObject(v, "subject", out.Subject),
                 json::ReadString(v, "date", out.Date), readObjectList(v, "author", out.Author),
                 readObject(v, "custodian", out.Custodian), json::ReadString(v, "description", out.Description),
                 readObjectList(v, "content", content), readObject(v, "context", out.Context)}) {
    if (!r) return r;
  }
  for (const auto& c : content) {
    DocumentContent dc;
    if (c.is_object()) {
      if (auto r = readObject(c, "attachment", dc.Attachment); !r) return r;
      if (auto r = readObject(c, "format", dc.Format); !r) return r;
    }
    out.Content.push_back(std::move(dc));
  }
  return {};
}

void DocumentSummary::Write(json::Writer& w) const {
  w.BeginObject().Key("id").String(ID).Key("type").String(Type);
  if (!TypeCode.empty()) w.Key("type_code").String(TypeCode);
  w.Key("date").String(Date).Key("author").String(Author);
  if (!Institution.empty()) w.Key("institution").String(Institution);
  if (!Description.empty()) w.Key("description").String(Description);
  w.Key("content_type").String(ContentType);
  if (!URL.empty()) w.Key("url").String(URL);
  w.Key("status").String(Status).EndObject();
}

std::string DocumentSummary::JSON() const { return json::WriteJSON(*this); }

std::string DocumentSummariesJSON(const std::vector<DocumentSummary>& rows) {
  json::Writer w;
  w.BeginArray();
  for (const auto& r : rows) r.Write(w);
  w.EndArray();
  return w.Take();
}

DocumentSearchOpt WithType(std::string code) {
  return [code = std::move(code)](std::vector<std::string>& terms) {
    terms.push_back("type=" + base::QueryEscape(code));
  };
}

DocumentSearchOpt WithDateRange(std::string from, std::string to) {
  // The comparison prefixes stay outside the encoded value.
  return [from = std::move(from), to = std::move(to)](std::vector<std::string>& terms) {
    if (!from.empty()) terms.push_back("date=ge" + base::QueryEscape(from));
    if (!to.empty()) terms.push_back("date=le" + base::QueryEscape(to));
  };
}

std::string extractDocRefID(std::string_view body) {
  auto ids = readReplyEntries(body);
  if (!ids) return "";
  for (const auto& id : *ids) {
    if (id) return *id;
  }
  return "";
}

DocumentSummary documentToSummary(const DocumentReference& d) {
  DocumentSummary s;
  s.ID = d.ID;
  s.Date = d.Date;
  s.Description = d.Description;
  s.Status = d.Status;
  if (d.Type.is_object()) {
    if (auto coding = d.Type.find("coding");
        coding != d.Type.end() && coding->is_array() && !coding->empty() && coding->front().is_object()) {
      s.TypeCode = textOf(coding->front(), "code");
      s.Type = textOf(coding->front(), "display");
    }
    if (s.Type.empty()) s.Type = textOf(d.Type, "text");
  }
  if (!d.Author.empty()) s.Author = textOf(d.Author.front(), "display");
  if (!d.Content.empty() && d.Content.front().Attachment.is_object()) {
    s.ContentType = textOf(d.Content.front().Attachment, "contentType");
    s.URL = textOf(d.Content.front().Attachment, "url");
  }
  if (d.Context.is_object()) {
    if (auto enc = d.Context.find("encounter");
        enc != d.Context.end() && enc->is_array() && !enc->empty() && enc->front().is_object()) {
      s.Institution = textOf(enc->front(), "display");
    }
    // The facility type names the institution better than the encounter does.
    if (auto ft = d.Context.find("facilityType"); ft != d.Context.end() && ft->is_object()) {
      if (auto text = ft->find("text"); text != ft->end() && text->is_string()) s.Institution = text->get<std::string>();
    }
  }
  return s;
}

std::vector<DocumentSummary> mockDocuments(const std::string&) {
  auto row = [](std::string id, std::string type, std::string code, int daysAgo, std::string author,
                std::string institution, std::string description) {
    std::string url = "/api/cezih/document/" + id;
    return DocumentSummary{.ID = std::move(id),
                           .Type = std::move(type),
                           .TypeCode = std::move(code),
                           .Date = localDateDaysAgo(daysAgo),
                           .Author = std::move(author),
                           .Institution = std::move(institution),
                           .Description = std::move(description),
                           .ContentType = "application/pdf",
                           .URL = std::move(url),
                           .Status = "current"};
  };
  return {
      row("mock-doc-1", "Ginekološki nalaz UZV", "11506-3", 30, "Ginekolog specijalist", "Privatna ginekološka ordinacija",
          "Transvaginalni UZV — uredan nalaz"),
      row("mock-doc-2", "PAPA test rezultat", "47527-7", 90, "Citološki laboratorij", "Klinička bolnica",
          "PAPA NILM (uredan)"),
      row("mock-doc-3", "Otpusna pisma", "18842-5", 365, "Liječnik opće prakse", "Dom zdravlja",
          "Kontrolni godišnji pregled"),
      row("mock-doc-4", "Lab rezultat (KKS)", "58410-2", 180, "Medicinski laboratorij", "Laboratorij",
          "Kompletna krvna slika — uredna"),
  };
}

base::Result<ClinicalDocResult> Client::PostClinicalDocument(const base::Context& ctx, std::string signedBundle) {
  if (Mock) {
    return ClinicalDocResult{.DocRefID = "mock-doc-ref-12345",
                             .FullResponse = "",
                             .Status = "created",
                             .Message = "Mock klinički dokument poslan"};
  }
  if (signedBundle.empty()) return base::Fail(base::Error("signedBundle prazan"));
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  const size_t signedBytes = signedBundle.size();
  auto resp = postSigned(ctx, Gateway() + std::string(kMHD) + "/iti-65-service", std::move(signedBundle), true);
  if (!resp) return base::Fail(resp.error());
  if (resp->StatusCode != 200 && resp->StatusCode != 201) {
    return base::Fail(HTTPError(resp->StatusCode, resp->Body, signedBytes));
  }
  if (auto failure = writeReplyFailure(resp->Body)) {
    return base::Fail(HTTPError(resp->StatusCode, *failure, signedBytes));
  }
  ClinicalDocResult out{.DocRefID = extractDocRefID(resp->Body),
                        .FullResponse = "",
                        .Status = "created",
                        .Message = "Klinički dokument poslan u CEZIH"};
  // Kept only when it is JSON, so that the job result can always be written; written out as
  // its entries are read, so that no tree of a large reply is held.
  if (auto text = json::MarshalEach(resp->Body, "entry")) out.FullResponse = std::move(*text);
  resp->Body = std::string();
  return out;
}

base::Result<std::vector<DocumentSummary>> Client::SearchDocuments(const base::Context& ctx,
                                                                   const std::string& patientID,
                                                                   const std::vector<DocumentSearchOpt>& opts) {
  if (Mock) return mockDocuments(patientID);
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  std::vector<std::string> terms = {"patient=" + base::QueryEscape(patientID), "status=current", "_count=100",
                                    "_sort=-date"};
  for (const auto& opt : opts) opt(terms);
  std::string query;
  for (const auto& t : terms) query += (query.empty() ? "" : "&") + t;
  return getFHIRBundle<DocumentSummary>(ctx, Gateway() + std::string(kMHD) + "/DocumentReference?" + query,
                                        [](nlohmann::json&& resource) -> std::optional<DocumentSummary> {
                                          auto d = documentReference(resource);
                                          if (!d) return std::nullopt;
                                          return documentToSummary(*d);
                                        });
}

base::Result<DocumentReference> Client::FindCurrentDocument(const base::Context& ctx, const std::string& mbo,
                                                            const std::string& reference) {
  if (Mock) {
    DocumentReference mock;
    mock.ResourceType = "DocumentReference";
    mock.ID = reference;
    mock.MasterIdentifier = {{"value", "urn:oid:2.16.840.1.113883.2.7.50.2.1.0"}};
    mock.Status = "current";
    mock.Type = {{"coding", nlohmann::json::array({{{"code", "011"}}})}};
    return mock;
  }
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  std::string term = (reference.starts_with("urn:oid:") ? "identifier=" : "_id=") + base::QueryEscape(reference);
  auto found = getFHIRBundle<DocumentReference>(
      ctx,
      Gateway() + std::string(kMHD) + "/DocumentReference?" + term + "&patient.identifier=" +
          base::QueryEscape(std::string(kSystemMBO) + "|" + mbo) + "&status=current",
      [](nlohmann::json&& resource) { return documentReference(resource); }, 1);
  if (!found) return base::Fail(found.error());
  if (found->empty()) {
    return base::Fail(base::Errorf(
        "dokument {} nije pronađen među aktivnim dokumentima pacijenta (možda je već zamijenjen ili storniran)",
        base::HideURLPasswords(reference)));
  }
  return std::move(found->front());
}

base::Result<FetchedDocument> Client::FetchDocument(const base::Context& ctx, const std::string& docIDOrURL) {
  if (Mock) return FetchedDocument{.ContentType = "application/pdf", .Data = "Mock PDF document content for " + docIDOrURL};
  // The service token goes only over TLS: a plain-HTTP document URL is refused before any
  // request, the token request included.
  if (docIDOrURL.starts_with("http://")) {
    // The text is logged: a password in the URL is shown as "***", as transport errors show it.
    return base::Fail(
        base::Errorf("dokument se dohvaća samo preko HTTPS-a, odbijen URL {}", base::HideURLPasswords(docIDOrURL)));
  }
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  std::string url = docIDOrURL.starts_with("https://")
                        ? docIDOrURL
                        : Gateway() + std::string(kMHD) + "/iti-68-service?docId=" + base::QueryEscape(docIDOrURL);
  auto req = http::NewRequest(ctx, "GET", url);
  if (!req) return base::Fail(req.error());
  SetBearerIfAny(*req);
  // No JSON bound here: the content is a document, held to the transport's kMaxBodyBytes.
  auto resp = HTTPClient()->Do(*req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http"));
  if (resp->StatusCode != 200) return base::Fail(HTTPError(resp->StatusCode, resp->Body));
  // The bytes go on unread, so a document that broke off must not pass for the whole one.
  if (resp->BodyError) return base::Fail(base::Wrap(*resp->BodyError, "http"));
  if (auto failure = documentOutcomeError(resp->Body)) return base::Fail(HTTPError(resp->StatusCode, *failure));
  std::string type = resp->Header.Get("Content-Type");
  return FetchedDocument{.ContentType = type.empty() ? "application/octet-stream" : type, .Data = std::move(resp->Body)};
}

}  // namespace cezih
