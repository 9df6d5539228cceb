/*
 * Decides whether a reply answered with a success status still reports a failure, and reads search
 * replies without holding their entries as one tree. Bodies are streamed through
 * base::json::ParseEach into ElementSink subclasses, which see each element of one named array as
 * it is parsed and keep the first finding of each kind. Begin wipes those findings when a later
 * array of the same name starts. The top-level members kept beside the array decide afterwards
 * which finding counts. documentOutcomeError adds a SAX pass that stops at the first top-level
 * "resourceType", so a large document is never built into a tree.
 */
#include "cezih/reply.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cezih/patient.h"

namespace cezih {

namespace json = base::json;
using J = nlohmann::json;

namespace {

// Gives the member's text, or "" when `obj` is no object, lacks `key`, or holds another JSON type
// there. Callers compare the result against a type or severity name, so "" simply matches none.
std::string textAt(const J& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Points into `obj` itself, so the pointer is valid only while `obj` lives unchanged. It is null
// when `obj` is no object or has no such member.
const J* memberAt(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? &*it : nullptr;
}

// Whether a transaction entry's response status ("201 Created", "400") names a failure.
bool failedStatus(const J& response) {
  // from_chars reads the leading digits and stops at the first non-digit, so "422 Unprocessable
  // Entity" gives 422 and counts as a failure, while "201 Created" gives 201. An empty, wordy or
  // out-of-range status leaves ec set and counts as no failure.
  const std::string status = base::TrimSpace(textAt(response, "status"));
  int code = 0;
  auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
  return ec == std::errc() && end != status.data() && code >= 400;
}

// Finds the top-level "resourceType" text of a JSON object without keeping anything else.
class ResourceTypeScan : public nlohmann::json_sax<J> {
 public:
  // Holds the string value met right after the outer object's "resourceType" key. It stays empty
  // when there is none or when the scan stopped before reaching it.
  std::optional<std::string> found;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  // Returning false ends sax_parse at once, so the rest of a large body is never read once the
  // type is known.
  bool string(string_t& s) override {
    if (depth_ == 1 && typeKey_) {
      found = s;
      return false;  // nothing more is needed
    }
    return scalar();
  }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // A nested "resourceType", such as one inside "meta", is met at depth 2 and clears the flag. It
  // is therefore never taken for the resource's own type.
  bool key(string_t& k) override {
    typeKey_ = depth_ == 1 && k == "resourceType";
    return true;
  }
  // A malformed body stops the scan. Whatever was found before the error stands.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Any value other than the expected string drops the pending key, for example a number under
  // "resourceType". Without this, a later string could be taken as the type.
  bool scalar() {
    typeKey_ = false;
    return true;
  }
  bool open() {
    typeKey_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool typeKey_ = false;
};

// Whether an OperationOutcome's issue reports a failure.
bool errorIssue(const J& issue) {
  const std::string severity = textAt(issue, "severity");
  return severity == "error" || severity == "fatal";
}

// Looks at an OperationOutcome's issues one at a time, for one that reports a failure.
struct ErrorIssues final : json::ElementSink {
  bool error = false;
  void Begin() override { error = false; }
  // Once an error issue is seen, the || short-circuits and later issues are not examined. Begin
  // clears the flag if a second "issue" array starts, so only the last array counts.
  void Element(J&& issue) override { error = error || errorIssue(issue); }
};

// isOutcomeError for a body that may be large.
bool outcomeErrorIn(std::string_view body) {
  ErrorIssues issues;
  // Only the top-level "resourceType" is kept, while the issues stream into `issues`. Because the
  // type is checked after all issues are seen, the order of members in the body does not matter.
  auto v = json::ParseEach(body, "issue", issues, {"resourceType"});
  return v && textAt(*v, "resourceType") == "OperationOutcome" && issues.error;
}

}  // namespace

// Works on a whole tree. An "issue" that is missing or no array gives false, and issues that are
// no objects have no severity, so they count as no error.
bool isOutcomeError(const J& v) {
  if (textAt(v, "resourceType") != "OperationOutcome") return false;
  const J* issues = memberAt(v, "issue");
  if (!issues || !issues->is_array()) return false;
  return std::any_of(issues->begin(), issues->end(), errorIssue);
}

std::optional<std::string> writeReplyFailure(std::string_view body) {
  // A body of only whitespace (including \v and \f) counts as success.
  if (body.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return std::nullopt;  // blank, and not copied
  // What the entries report, found as they are read.
  struct Sink final : json::ElementSink {
    // Each of these is set once, to the first match: the first error outcome, the first outcome of
    // any severity, the first failing MessageHeader response, and the first entry response with a
    // status of 400 or more.
    std::optional<std::string> failure, outcome, headerResponse, failedResponse;
    void Begin() override {
      for (auto* found : {&failure, &outcome, &headerResponse, &failedResponse}) found->reset();
    }
    void Element(J&& e) override {
      if (const J* res = memberAt(e, "resource"); res && res->is_object()) {
        const std::string type = textAt(*res, "resourceType");
        if (type == "OperationOutcome") {
          // An outcome of any severity is kept, because a failing MessageHeader quotes the
          // Bundle's outcome whether it holds an error or only a warning.
          if (!outcome) outcome = json::Marshal(*res);
          if (!failure && isOutcomeError(*res)) failure = json::Marshal(*res);
        } else if (type == "MessageHeader" && !headerResponse) {
          const J* response = memberAt(*res, "response");
          const std::string code = response ? textAt(*response, "code") : "";
          // Only a header whose code is an error is kept, so a header answered "ok" leaves room
          // for a later failing one.
          if (code == "transient-error" || code == "fatal-error") headerResponse = json::Marshal(*response);
        }
      }
      // The response sits beside the resource in the entry, so it is checked on every entry
      // whatever its resource type.
      if (const J* response = memberAt(e, "response"); response && !failedResponse && failedStatus(*response)) {
        failedResponse = json::Marshal(*response);
      }
    }
  } sink;
  // Of the top level only "resourceType" and "type" are kept. The entries are judged by the sink
  // while the parse runs.
  auto v = json::ParseEach(body, "entry", sink, {"resourceType", "type"});
  // A body that is no JSON, or JSON other than an object (null, [], a number), is quoted whole.
  if (!v || !v->is_object()) return std::string(body);
  // The first parse streamed "entry", not "issue", so a top-level OperationOutcome is parsed once
  // more for its issues. Its body is then quoted verbatim rather than rewritten.
  if (textAt(*v, "resourceType") == "OperationOutcome" && outcomeErrorIn(body)) return std::string(body);
  // Any other lone resource is taken as success, for example one without "id" or an informational
  // outcome.
  if (textAt(*v, "resourceType") != "Bundle") return std::nullopt;
  if (sink.failure) return sink.failure;
  // A failing header yields the Bundle's outcome even when it holds only a warning. Without an
  // outcome, the header's response is rewritten from the tree, so
  // {"identifier":"m2","code":"transient-error"} is quoted as
  // {"code":"transient-error","identifier":"m2"}.
  if (sink.headerResponse) return sink.outcome ? sink.outcome : sink.headerResponse;
  // Failing entry statuses count only in a transaction-response Bundle. Such statuses in other
  // Bundle types are ignored.
  if (textAt(*v, "type") == "transaction-response") return sink.failedResponse;
  return std::nullopt;
}

namespace detail {

// Clears both the reply's findings and the records already taken, so that a later "entry" array
// replaces an earlier one entirely.
void EntrySink::Begin() {
  out_.Failure.reset();
  out_.ShapeError.reset();
  out_.EntryError.reset();
  clear();
}

void EntrySink::Element(J&& entry) {
  // The resource is looked at before `take` moves the entry away. Only the first error outcome
  // among entries is kept, and readSearchReply replaces it with the reply's own outcome error when
  // the reply itself is one.
  if (const J* res = memberAt(entry, "resource"); !out_.Failure && res && isOutcomeError(*res)) {
    out_.Failure = json::Marshal(*res);
  }
  // Null entries are allowed and passed on. Any other non-object is recorded once, with its JSON
  // type name in the text.
  if (!entry.is_object() && !entry.is_null() && !out_.ShapeError) {
    out_.ShapeError = base::Errorf("json: cannot unmarshal {} into field entry of type object", json::TypeName(entry));
  }
  // Every entry still goes through `take`, but only the first refusal is recorded.
  if (auto r = take(std::move(entry)); !r && !out_.EntryError) {
    out_.EntryError = r.error();
    clear();  // nothing of a refused reply is used
  }
  // Once the shape is wrong, every later call clears again, so records taken after the bad entry
  // are dropped too.
  if (out_.ShapeError) clear();
}

base::Result<> readSearchReply(std::string_view body, EntrySink& sink, SearchReply& out,
                               std::span<const std::string_view> members) {
  // Only a body that does not parse fails here. Shape and entry errors stay in `out` for
  // entriesRead.
  auto rest = json::ParseEach(body, "entry", sink, members);
  if (!rest) return base::Fail(rest.error());
  out.Rest = std::move(*rest);
  // An outcome is read once more, written out for the error as its issues are looked at.
  if (textAt(out.Rest, "resourceType") == "OperationOutcome") {
    ErrorIssues issues;
    if (auto whole = json::MarshalEach(body, "issue", &issues); whole && issues.error) out.Failure = std::move(*whole);
  }
  return {};
}

}  // namespace detail

// Checks in a fixed order. For example, a Patient with a numeric id followed by the entry "x"
// reports the "x", because the shape error is checked before the refusal.
base::Result<> entriesRead(const SearchReply& reply) {
  if (auto list = objectList(reply.Rest, "entry"); !list) return base::Fail(list.error());
  if (reply.ShapeError) return base::Fail(*reply.ShapeError);
  if (reply.EntryError) return base::Fail(*reply.EntryError);
  return {};
}

base::Result<std::int64_t> searchTotal(const SearchReply& reply) {
  const J& v = reply.Rest;
  if (auto r = json::RequireObject(v, "search reply"); !r) return base::Fail(r.error());
  // A null reply has a total of 0, and its entries are not checked.
  if (v.is_null()) return 0;
  std::string resourceType;
  std::int64_t total = 0;
  // Both reads run before the loop looks at either. The first failure, with "resourceType" before
  // "total", is the one returned.
  for (auto r : {json::ReadString(v, "resourceType", resourceType), json::ReadInt(v, "total", total)}) {
    if (!r) return base::Fail(r.error());
  }
  if (auto r = entriesRead(reply); !r) return base::Fail(r.error());
  return total;
}

// Example: with types {"Bundle","Coverage"} and a Patient reply, the result is "expected a Bundle
// or Coverage, got Patient". An array, or an object without a string "resourceType", passes.
base::Result<> requireReplyType(const J& reply, std::initializer_list<std::string_view> types, std::string_view what) {
  std::string got;
  if (reply.is_null()) {
    got = "null";
  } else if (const J* type = memberAt(reply, "resourceType"); type && type->is_string()) {
    const std::string& name = type->get_ref<const std::string&>();
    for (std::string_view t : types) {
      if (name == t) return {};
    }
    got = name;
  } else {
    return {};
  }
  return base::Fail(base::Errorf("expected a {}, got {}", what, got));
}

const J* entryResource(const J& entry, std::string_view type) {
  const J* res = memberAt(entry, "resource");
  if (!res || !res->is_object()) return nullptr;
  const J* named = memberAt(*res, "resourceType");
  // A missing or non-string "resourceType" keeps the resource, so the record's reader decides
  // about it.
  if (named && named->is_string() && named->get_ref<const std::string&>() != type) return nullptr;
  return res;
}

std::optional<std::string> documentOutcomeError(std::string_view body) {
  // Leading spaces, tabs and line breaks are skipped. An all-blank body becomes empty, and it
  // fails the '{' check just as PDF or HTML bodies do.
  const std::string_view start = body.substr(std::min(body.find_first_not_of(" \t\r\n"), body.size()));
  if (!start.starts_with('{')) return std::nullopt;
  ResourceTypeScan scan;
  (void)J::sax_parse(body.begin(), body.end(), &scan, nlohmann::json::input_format_t::json, false);
  // A body with no top-level type leaves `found` empty, which also differs from
  // "OperationOutcome". Only a matching type leads to the full streaming parse of the issues.
  if (scan.found != "OperationOutcome" || !outcomeErrorIn(body)) return std::nullopt;
  // The body is quoted verbatim, leading whitespace included.
  return std::string(body);
}

std::string locationID(std::string_view location) {
  if (auto h = location.rfind("/_history/"); h != std::string_view::npos) location = location.substr(0, h);
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so "imm-79" is returned whole. A
  // trailing '/' gives "".
  return std::string(location.substr(location.rfind('/') + 1));
}

}  // namespace cezih
