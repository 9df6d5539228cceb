// What a reply that CEZIH answered with a success status really says. A 2xx reply may
// still report a failure, and a search reply may hold resources of another kind than the
// one searched for; every operation reads its reply through these, so that neither is
// handed on as data. They look at the parsed tree (or the body) only; each operation
// quotes a failure in its own status-error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace cezih {

// Whether `v` is an OperationOutcome with an issue of severity "error" or "fatal".
bool isOutcomeError(const nlohmann::json& v);

// The part of a write's 2xx reply that reports a failure, as its error quotes it; none
// when the reply reports success, a blank body or a resource without "id" included:
//  - the body itself when it is not a JSON object (plain text, an HTML page, null, []) or
//    is an OperationOutcome error;
//  - a Bundle entry's resource that is an OperationOutcome error;
//  - a MessageHeader whose response code is "transient-error" or "fatal-error": the
//    Bundle's OperationOutcome when it has one, else the header's "response";
//  - a transaction-response entry whose response status is 400 or above: its "response".
std::optional<std::string> writeReplyFailure(std::string_view body);

// The members of a search reply that its readers take besides its entries.
inline constexpr std::string_view kSearchMembers[] = {"resourceType", "type", "total", "entry"};

// A search reply read one entry at a time (base::json::ParseEach), so that a large reply is
// never held as one tree: what the reply says besides the records made of its entries.
struct SearchReply {
  nlohmann::json Rest;                     // the members read, an "entry" array empty
  // The OperationOutcome error of the reply itself, else of the first entry's resource, written
  // out as the error quotes it.
  std::optional<std::string> Failure;
  std::optional<base::Error> ShapeError;   // the first entry that is no object or null
  std::optional<base::Error> EntryError;   // the first entry the caller's reader refused
};

template <typename T>
struct SearchRecords : SearchReply {
  std::vector<T> Records;  // in order; none kept once an entry is refused
};

namespace detail {

// Takes the entries of one reply; Begin starts over (a later "entry" array replaces one before).
class EntrySink : public base::json::ElementSink {
 public:
  explicit EntrySink(SearchReply& out) : out_(out) {}
  void Begin() override;
  void Element(nlohmann::json&& entry) override;

 protected:
  virtual void clear() = 0;
  // Reads one entry; an error is kept as the reply's EntryError.
  virtual base::Result<> take(nlohmann::json&& entry) = 0;
  SearchReply& out_;
};

// ParseEach over the body, keeping the members `members` names, then the reply's own
// OperationOutcome error (before any entry's).
base::Result<> readSearchReply(std::string_view body, EntrySink& sink, SearchReply& out,
                               std::span<const std::string_view> members);

}  // namespace detail

// The failure of a search reply's entries as a whole reading finds it: an "entry" that is no
// list, else the first entry that is no object (or null), else the first the reader refused.
base::Result<> entriesRead(const SearchReply& reply);
// A search reply's own members (an object or null, "search reply"; "resourceType" text,
// "total" a number), then entriesRead; its total.
base::Result<std::int64_t> searchTotal(const SearchReply& reply);

// Reads a search reply's body: `read(nlohmann::json&& entry)` turns each entry into
// base::Result<std::optional<T>> (a record, none when the entry is no result, or an error),
// and the first `keep` records are kept; the later ones are still read, so that every entry
// is checked. Of the reply's own members only `members` are kept (in Rest). Fails only when
// the body is no JSON.
template <typename T, typename Read>
base::Result<SearchRecords<T>> readSearch(std::string_view body, Read&& read,
                                          std::size_t keep = std::numeric_limits<std::size_t>::max(),
                                          std::span<const std::string_view> members = kSearchMembers) {
  struct Sink final : detail::EntrySink {
    Sink(SearchRecords<T>& out, Read& read, std::size_t keep) : EntrySink(out), records(out), read(read), keep(keep) {}
    void clear() override { records.Records.clear(); }
    base::Result<> take(nlohmann::json&& entry) override {
      auto r = read(std::move(entry));
      if (!r) return base::Fail(r.error());
      if (*r && !out_.EntryError && !out_.ShapeError && records.Records.size() < keep) {
        records.Records.push_back(std::move(**r));
      }
      return {};
    }
    SearchRecords<T>& records;
    Read& read;
    std::size_t keep;
  };
  SearchRecords<T> out;
  Sink sink(out, read, keep);
  if (auto r = detail::readSearchReply(body, sink, out, members); !r) return base::Fail(r.error());
  return out;
}

// The entries of a write's reply, each made a T by `read(const nlohmann::json& entry)` (an
// entry may be null) as it is read; nothing else of the reply is kept. None when the body is
// no JSON, is no object (or null), has an "entry" that is no list of objects (or nulls), or
// has an entry that `read` gives none for (a member of another JSON type).
template <typename T, typename Read>
std::optional<std::vector<T>> replyEntries(std::string_view body, Read&& read) {
  struct Sink final : base::json::ElementSink {
    Read& read;
    std::vector<T> out;
    bool bad = false;
    explicit Sink(Read& r) : read(r) {}
    void Begin() override {
      out.clear();
      bad = false;
    }
    void Element(nlohmann::json&& e) override {
      if (bad) return;
      std::optional<T> t;
      if (e.is_object() || e.is_null()) t = read(std::as_const(e));
      if (t) {
        out.push_back(std::move(*t));
      } else {
        bad = true;
        out.clear();
      }
    }
  } sink(read);
  auto v = base::json::ParseEach(body, "entry", sink, {"entry"});
  if (!v || !(v->is_object() || v->is_null()) || sink.bad) return std::nullopt;
  if (auto e = v->is_object() ? v->find("entry") : v->end(); v->is_object() && e != v->end() && !e->is_null()) {
    if (!e->is_array()) return std::nullopt;
  }
  return std::move(sink.out);
}

// Fails with "expected a <what>, got <kind>" when `reply` is null, or an object whose
// "resourceType" text is none of `types` (`what` names them); other JSON types are left to
// the record's own reader, and a reply that names no type passes.
base::Result<> requireReplyType(const nlohmann::json& reply, std::initializer_list<std::string_view> types,
                                std::string_view what);

// The resource of a search entry when it is of `type`; null for an entry of another type,
// a null entry and one without a resource. A resource that names no type is taken as one
// of the type searched for (a "resourceType" that is no text is left to the record's reader).
const nlohmann::json* entryResource(const nlohmann::json& entry, std::string_view type);
// The same, for a caller that moves the resource out of its own copy of the entry.
inline nlohmann::json* entryResource(nlohmann::json& entry, std::string_view type) {
  return const_cast<nlohmann::json*>(entryResource(std::as_const(entry), type));
}

// The body of a fetched document when it is an OperationOutcome error (a JSON object whose
// "resourceType" is "OperationOutcome"); found without building a tree of any other body,
// since a document's content may be a large JSON document.
std::optional<std::string> documentOutcomeError(std::string_view body);

// The id in a create's Location header: its last path segment, or for a versioned
// Location ".../<type>/<id>/_history/<version>" the segment before "_history".
std::string locationID(std::string_view location);

}  // namespace cezih
