// The generic JSON reader (hub frames, CEZIH and remote-signer replies, the configuration):
// what it accepts reads the same as its first value alone, and what it writes reads back
// to the same value.
#include "base/json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  auto whole = base::json::Parse(text);
  auto first = base::json::ParseFirst(text);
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
