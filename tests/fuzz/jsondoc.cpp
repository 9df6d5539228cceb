// The one-pass reader of bundles to sign against the generic reader: both accept the same
// texts and read the same values (numbers as doubles); its generic form is what
// base::json::Marshal writes of that value; its RFC 8785 form is jcs::Transform's, reads
// back to the same value and lists every object's names in UTF-16 order. Keeping nested
// containers as text changes none of it. The generic form written in pieces, and a member
// put into a text in the generic form, come out as the writer writes them whole.
#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "signing/jcs.h"
#include "signing/jsondoc.h"

namespace {

using nlohmann::json;

// Numbers as the doubles a bundle's generic reading makes of them.
json asDoubles(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_structured()) {
    json out = v;
    for (auto& e : out) e = asDoubles(e);
    return out;
  }
  return v;
}

// UTF-8 as UTF-16 code units; only ever given the valid UTF-8 that both readers accept.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

// Every object's names strictly rising in UTF-16 code units, in the order they were written.
void checkNameOrder(const nlohmann::ordered_json& v, const std::string& jcs) {
  if (v.is_array()) {
    for (const auto& e : v) checkNameOrder(e, jcs);
  } else if (v.is_object()) {
    std::u16string last;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto name = utf16(it.key());
      if (!first && !(last < name)) fuzz::Fail("RFC 8785 form does not sort names by UTF-16 code units", jcs);
      last = std::move(name);
      first = false;
      checkNameOrder(it.value(), jcs);
    }
  }
}

// Compact JSON text with each number "-0" written "0": the generic reader takes the token
// "-0" for the integer 0, where a bundle's reading keeps the negative zero (as JavaScript
// and Go do), so only this sign may differ between the two forms.
std::string zeroUnsigned(std::string_view json) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\') out.push_back(json[i++]);
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (json.substr(i, 2) == "-0" &&
               (i + 2 == json.size() || std::string_view(",]}").find(json[i + 2]) != std::string_view::npos)) {
      continue;  // the "0" follows
    }
    out.push_back(json[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  auto doc = signing::jsondoc::Document::Parse(text);
  auto generic = base::json::Parse(text);
  if (doc.has_value() != generic.has_value()) {
    fuzz::Fail("the signing reader and the generic reader disagree on whether the text is JSON",
               doc ? "signing reader: accepted" : "signing reader: " + doc.error().Text(),
               generic ? "generic reader: accepted" : "generic reader: " + generic.error().Text());
  }
  // Read with containers below the root kept as text where they are in both forms: the
  // same answer, the same error text, the same forms.
  auto kept = signing::jsondoc::Document::Parse(text, 1);
  if (kept.has_value() != doc.has_value() || (!kept && kept.error().Text() != doc.error().Text())) {
    fuzz::Fail("keeping containers as text changes the reading", doc ? "whole: accepted" : "whole: " + doc.error().Text(),
               kept ? "kept: accepted" : "kept: " + kept.error().Text());
  }
  if (!doc) return 0;

  json expected = asDoubles(*generic);
  if (!fuzz::SameValue(doc->ToJSON(doc->Root()), expected)) {
    fuzz::Fail("the signing reader reads another value", base::json::Marshal(doc->ToJSON(doc->Root())),
               base::json::Marshal(expected));
  }

  std::string marshal;
  doc->WriteMarshal(marshal);
  fuzz::Same(zeroUnsigned(marshal), zeroUnsigned(base::json::Marshal(expected)),
             "generic form differs from base::json::Marshal");

  struct Pieces final : signing::jsondoc::Sink {
    std::string text;
    void Write(std::string_view piece) override { text += piece; }
  } pieces;
  doc->WriteMarshal(pieces);
  fuzz::Same(pieces.text, marshal, "generic form written in pieces differs from the whole");

  std::string jcs;
  doc->WriteJCS(jcs);
  std::string keptMarshal, keptJCS;
  kept->WriteMarshal(keptMarshal);
  kept->WriteJCS(keptJCS);
  fuzz::Same(keptMarshal, marshal, "generic form differs when containers are kept as text");
  fuzz::Same(keptJCS, jcs, "RFC 8785 form differs when containers are kept as text");
  if (!fuzz::SameValue(kept->ToJSON(kept->Root()), expected))
    fuzz::Fail("containers kept as text read as another value", base::json::Marshal(kept->ToJSON(kept->Root())));
  auto transformed = signing::jcs::Transform(text);
  fuzz::Check(transformed.has_value(), "jcs::Transform refuses a text the signing reader accepts");
  fuzz::Same(jcs, *transformed, "RFC 8785 form differs from jcs::Transform");
  auto back = base::json::Parse(jcs);
  if (!back) fuzz::Fail("RFC 8785 form does not read back: " + back.error().Text(), jcs);
  if (!fuzz::SameValue(*back, expected)) fuzz::Fail("RFC 8785 form reads back to another value", jcs);
  // A text in the generic form that takes a root member in its own place comes out as the
  // writer writes it.
  if (doc->Root().kind == signing::jsondoc::Value::Kind::Object) {
    const signing::jsondoc::RootOverride sig{"signature", "{}", R"({"data":"QQ=="})"};
    std::string owned = marshal, written;
    auto again = signing::jsondoc::Document::Parse(owned, 1);
    fuzz::Check(again.has_value(), "the generic form does not read back");
    again->WriteMarshal(written, &sig);
    if (again->SpliceMarshal(owned, sig)) fuzz::Same(owned, written, "a member put in place differs from the writer's");
  }
  try {
    checkNameOrder(nlohmann::ordered_json::parse(jcs), jcs);
  } catch (const nlohmann::json::exception& e) {
    // Depth is bounded by both readers; nlohmann's own parser reads what base::json read.
    fuzz::Fail(std::string("RFC 8785 form does not read as ordered JSON: ") + e.what(), jcs);
  }
  return 0;
}
