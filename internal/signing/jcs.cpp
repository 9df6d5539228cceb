#include "signing/jcs.h"

#include "base/json.h"
#include "signing/jsondoc.h"

namespace signing::jcs {

// ECMAScript's Number-to-String and the generic form write every finite number alike but
// for negative zero.
void AppendNumber(std::string& out, double d) {
  if (d == 0) out.push_back('0');
  else base::json::AppendDouble(out, d);
}

base::Result<std::string> Transform(std::string_view json) {
  auto doc = jsondoc::Document::Parse(json);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "jcs"));
  std::string out;
  out.reserve(json.size());
  doc->WriteJCS(out);
  return out;
}

}  // namespace signing::jcs
