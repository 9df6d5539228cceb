// The hub frame decoder: at its own in-place threshold, and with the threshold lowered so
// that small frames take long strings straight from the frame, every frame decodes exactly
// as through the generic reader alone (the same message, or the same error text).
#include <limits>

#include <fmt/format.h>

#include "fuzz.h"
#include "ws/message.h"

namespace {

std::string describe(const base::Result<ws::Message>& m) {
  if (!m) return "error: " + m.error().Text();
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", m->kind, m->jobUUID, m->type, base::json::Marshal(m->params),
                     m->doctorID ? std::to_string(*m->doctorID) : "-", m->status, base::json::Marshal(m->data),
                     m->error, m->reason, m->bridgeID, m->orgID);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view frame = fuzz::View(data, size);
  auto generic = ws::DecodeMessageInPlaceFrom(frame, std::numeric_limits<std::size_t>::max());
  auto expected = describe(generic);
  // 0 lifts every plain string value, empty ones too; 4 lifts some and leaves others; the
  // decoder's own threshold (DecodeMessage) lifts those of 64 KiB and more.
  for (int run = 0; run < 3; ++run) {
    auto inPlace = run == 2 ? ws::DecodeMessage(frame) : ws::DecodeMessageInPlaceFrom(frame, run == 0 ? 0 : 4);
    fuzz::Same(describe(inPlace), expected, "the in-place decoder disagrees with the generic reader");
    // Trees compared whole too: Marshal writes invalid UTF-8 and lone surrogates alike.
    if (generic && inPlace) {
      fuzz::Check(inPlace->params == generic->params && inPlace->data == generic->data,
                  "the in-place decoder reads other params or data");
    }
  }
  return 0;
}
