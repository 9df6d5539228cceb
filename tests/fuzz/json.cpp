// The generic JSON reader (hub frames, CEZIH and remote-signer replies, the configuration):
// what it accepts reads the same as its first value alone, and what it writes reads back
// to the same value. The readers of one array at a time and of some members accept and
// refuse what it does, with the same error, and read the same value (or its members); the
// writer of one array at a time writes what Marshal writes.
#include <vector>

#include "base/json.h"
#include "fuzz.h"

namespace {

struct Collect : base::json::ElementSink {
  std::vector<base::json::Value> got;
  bool begun = false;
  void Begin() override { got.clear(), begun = true; }
  void Element(base::json::Value&& v) override { got.push_back(std::move(v)); }
};

void sameAsEach(std::string_view text, const base::Result<base::json::Value>& whole) {
  Collect sink;
  auto each = base::json::ParseEach(text, "entry", sink);
  if (!whole) {
    if (each) fuzz::Fail("ParseEach accepts a text that Parse refuses", std::string(text));
    fuzz::Same(each.error().Text(), whole.error().Text(), "ParseEach refuses with another error");
    auto some = base::json::ParseMembers(text, {"id"});
    if (some) fuzz::Fail("ParseMembers accepts a text that Parse refuses", std::string(text));
    fuzz::Same(some.error().Text(), whole.error().Text(), "ParseMembers refuses with another error");
    auto written = base::json::MarshalEach(text, "entry");
    if (written) fuzz::Fail("MarshalEach accepts a text that Parse refuses", std::string(text));
    fuzz::Same(written.error().Text(), whole.error().Text(), "MarshalEach refuses with another error");
    return;
  }
  auto written = base::json::MarshalEach(text, "entry");
  if (!written) fuzz::Fail("MarshalEach refuses a text that Parse accepts: " + written.error().Text(), std::string(text));
  fuzz::Same(*written, base::json::Marshal(*whole), "MarshalEach writes another text than Marshal");
  if (!each) fuzz::Fail("ParseEach refuses a text that Parse accepts: " + each.error().Text(), std::string(text));
  if (whole->is_array()) {
    fuzz::Check(*each == base::json::Value::array() && sink.got.empty(), "ParseEach keeps a top-level array");
  } else {
    if (auto e = each->is_object() ? each->find("entry") : each->end(); sink.begun && e->is_array()) {
      fuzz::Check(e->empty(), "ParseEach keeps the elements it hands out");
      *e = base::json::Value(std::move(sink.got));
    }
    fuzz::Check(*each == *whole, "ParseEach reads another value than Parse");
  }

  auto some = base::json::ParseMembers(text, {"id", "entry"});
  if (!some) fuzz::Fail("ParseMembers refuses a text that Parse accepts: " + some.error().Text(), std::string(text));
  base::json::Value want = whole->is_array() ? base::json::Value::array() : *whole;
  if (want.is_object()) {
    for (auto it = want.begin(); it != want.end();) it = it.key() == "id" || it.key() == "entry" ? std::next(it) : want.erase(it);
  }
  fuzz::Check(*some == want, "ParseMembers reads another value than Parse's members");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  auto whole = base::json::Parse(text);
  auto first = base::json::ParseFirst(text);
  sameAsEach(text, whole);
  if (!whole) return 0;
  fuzz::Check(first.has_value(), "ParseFirst refuses a text that Parse accepts");
  fuzz::Check(*first == *whole, "ParseFirst reads another value than Parse");

  std::string written = base::json::Marshal(*whole);
  auto again = base::json::Parse(written);
  if (!again) fuzz::Fail("Marshal's output does not read back: " + again.error().Text(), written);
  if (!fuzz::SameValue(*whole, *again)) {
    fuzz::Fail("Marshal's output reads back to another value", written, base::json::Marshal(*again));
  }
  return 0;
}
