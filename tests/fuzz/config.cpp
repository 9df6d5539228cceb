// The configuration loader on a file's text: what it reads is checked and written, and the
// written file reads back to a record that is written the same.
#include "config/config.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto c = config::Parse(fuzz::View(data, size));
  if (!c) return 0;
  (void)c->Validate();
  std::string written = c->Marshal();
  auto back = config::Parse(written);
  if (!back) fuzz::Fail("a written configuration does not read back: " + back.error().Text(), written);
  fuzz::Same(back->Marshal(), written, "a written configuration reads back to another one");
  return 0;
}
