// A read-only JSON tree made for signing large bundles quickly: one pass over the text,
// strings left in place unless they hold escapes, numbers read as double-precision values
// (the generic reading every bundle gets), object members kept sorted by name with the
// last of duplicate names winning. It writes the two forms a signature needs: RFC 8785
// and the agent's own generic JSON (base::json::Marshal's rules).
//
// The reading also notes, for every value, whether its text is already in each written
// form (compact, names in order, numbers and escapes as the writer makes them); a writer
// copies such a value's text whole. A bundle the agent built itself is in the generic form
// throughout, so writing it again is mostly copying.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace signing::jsondoc {

struct Value {
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool jcsForm = false;      // its text is its RFC 8785 form
  bool marshalForm = false;  // its text is its generic JSON form
  bool utf16Names : 1 = false;  // an object with a name whose UTF-16 order may differ from its byte order
  // A container kept as its text alone (see Document::Parse): it has no elements or
  // members here, and is in both forms.
  bool kept : 1 = false;
  // An array's elements or an object's members. (A string with escapes keeps the place of
  // its text here instead.)
  std::uint32_t count = 0;
  union {
    double number = 0;
    std::uint32_t first;
  };
  std::string_view text;  // a string's decoded text; of any other value, its text
};

struct Member {
  std::string_view name;
  std::uint32_t value;
  // Whether the member's text `"name":value` is how each form writes it (the name without
  // escapes, no space by the colon, the value in that form): a writer copies it whole.
  bool jcsForm = false;
  bool marshalForm = false;
  // Whether its text follows the previous member's with only a comma between.
  bool joined = false;
};

// One member of the root object written in place of the one with the same name (or added):
// its value already written in each form.
struct RootOverride {
  std::string_view name;
  std::string_view jcs;
  std::string_view marshal;
};

// Takes a written form a piece at a time, for a form that is hashed as it is made rather
// than held whole.
class Sink {
 public:
  // `piece` is valid only during the call.
  virtual void Write(std::string_view piece) = 0;

 protected:
  ~Sink() = default;
};

// Room that is not filled in when it is made: the parser makes each value and member in
// place, once.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class Document {
 public:
  static constexpr int kWholeTree = 1 << 30;
  // Parses `text`, which must outlive the document. Containers nested deeper than `wholeTo`
  // levels (the root is level 1) whose text is already in both written forms are kept as
  // their text alone: the writers copy it, ToJSON reads it again, and Get, Element and
  // MemberAt find nothing in it.
  static base::Result<Document> Parse(std::string_view text, int wholeTo = kWholeTree);

  const Value& Root() const { return values_[root_]; }
  // The member `name` of an object, or nullptr.
  const Value* Get(const Value& object, std::string_view name) const;
  const Value& Element(const Value& array, std::uint32_t i) const { return values_[elements_[array.first + i]]; }
  const Member& MemberAt(const Value& object, std::uint32_t i) const { return members_[object.first + i]; }
  const Value& At(std::uint32_t index) const { return values_[index]; }

  // RFC 8785; fails on nothing that Parse accepted.
  void WriteJCS(std::string& out, const RootOverride* override = nullptr) const;
  void WriteJCS(Sink& out, const RootOverride* override = nullptr) const;
  // Compact, names in byte order, <>& and U+2028/U+2029 escaped, numbers as base::json writes them.
  void WriteMarshal(std::string& out, const RootOverride* override = nullptr) const;
  void WriteMarshal(Sink& out, const RootOverride* override = nullptr) const;
  // What WriteMarshal writes with `override`, made in `text` itself, the string this
  // document was read from, when that text is already the root object in the generic form:
  // the output is then the text with the one member put in. False, `text` unchanged,
  // otherwise. The document's views into `text` are not to be used after a change.
  bool SpliceMarshal(std::string& text, const RootOverride& override) const;
  // A subtree as a generic nlohmann tree.
  nlohmann::json ToJSON(const Value& v) const;

 private:
  friend class Parser;
  template <bool JCS, typename Out>
  void write(Out& out, const Value& v, const RootOverride* override) const;
  template <bool JCS, typename Out>
  void writeArray(Out& out, const Value& v) const;
  template <bool JCS, typename Out>
  void writeObject(Out& out, const Value& v, const RootOverride* override) const;
  // The text a value was read from.
  std::string_view source(const Value& v) const;
  nlohmann::json keptToJSON(const Value& v) const;

  std::string_view text_;
  std::vector<Value, UnfilledAllocator<Value>> values_;
  std::vector<std::uint32_t> elements_;
  std::vector<Member, UnfilledAllocator<Member>> members_;
  std::unique_ptr<char[]> decoded_;  // strings that held escapes, one after another
  size_t decodedUsed_ = 0;
  std::uint32_t root_ = 0;
};

// The JCS string form (JSON.stringify's escaping).
void AppendJCSString(std::string& out, std::string_view s);
// Name order of RFC 8785: UTF-16 code units.
bool UTF16Less(std::string_view a, std::string_view b);

}  // namespace signing::jsondoc
