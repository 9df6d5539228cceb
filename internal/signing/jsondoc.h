// A read-only JSON tree made for signing large bundles quickly: one pass over the text,
// strings left in place unless they hold escapes, numbers read as double-precision values
// (the generic reading every bundle gets), object members kept sorted by name with the
// last of duplicate names winning. It writes the two forms a signature needs: RFC 8785
// and the agent's own generic JSON (base::json::Marshal's rules).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace signing::jsondoc {

struct Value {
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  double number = 0;
  std::string_view text;  // a string's decoded text
  std::uint32_t first = 0, count = 0;  // an array's elements or an object's members
};

struct Member {
  std::string_view name;
  std::uint32_t value;
};

// One member of the root object written in place of the one with the same name (or added):
// its value already written in each form.
struct RootOverride {
  std::string_view name;
  std::string_view jcs;
  std::string_view marshal;
};

class Document {
 public:
  // Parses `text`, which must outlive the document.
  static base::Result<Document> Parse(std::string_view text);

  const Value& Root() const { return values_[root_]; }
  // The member `name` of an object, or nullptr.
  const Value* Get(const Value& object, std::string_view name) const;
  const Value& Element(const Value& array, std::uint32_t i) const { return values_[elements_[array.first + i]]; }
  const Member& MemberAt(const Value& object, std::uint32_t i) const { return members_[object.first + i]; }
  const Value& At(std::uint32_t index) const { return values_[index]; }

  // RFC 8785; fails on nothing that Parse accepted.
  void WriteJCS(std::string& out, const RootOverride* override = nullptr) const;
  // Compact, names in byte order, <>& and U+2028/U+2029 escaped, numbers as base::json writes them.
  void WriteMarshal(std::string& out, const RootOverride* override = nullptr) const;
  // A subtree as a generic nlohmann tree.
  nlohmann::json ToJSON(const Value& v) const;

 private:
  friend class Parser;
  template <bool JCS>
  void write(std::string& out, const Value& v, const RootOverride* override) const;

  std::vector<Value> values_;
  std::vector<std::uint32_t> elements_;
  std::vector<Member> members_;
  std::deque<std::string> decoded_;  // strings that held escapes
  std::uint32_t root_ = 0;
};

// The JCS string form (JSON.stringify's escaping).
void AppendJCSString(std::string& out, std::string_view s);
// Name order of RFC 8785: UTF-16 code units.
bool UTF16Less(std::string_view a, std::string_view b);

}  // namespace signing::jsondoc
