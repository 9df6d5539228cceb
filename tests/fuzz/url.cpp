// The URL parser, on a base URL and a reference (the input's first line and the rest): a
// parsed URL prints as a URL that parses and prints the same, and so does a reference
// resolved against an absolute base, as redirects resolve a Location against the request's
// URL. (Against a relative base a resolved path may begin with "//" and then prints as an
// authority; the agent never resolves against one.)
#include <string>

#include "fuzz.h"
#include "http/url.h"

namespace {

void printsStable(const http::URL& u, std::string_view what) {
  std::string printed = u.String();
  auto again = http::URL::Parse(printed);
  if (!again) fuzz::Fail(std::string(what) + " prints as a URL that does not parse: " + again.error().Text(), printed);
  fuzz::Same(again->String(), printed, std::string(what) + " prints differently once parsed again");
  (void)u.Redacted();
  (void)u.Hostname();
  (void)u.Port();
  (void)u.RequestURI();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  auto nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  auto base = http::URL::Parse(first);
  if (base) printsStable(*base, "a URL");
  if (nl == std::string_view::npos) return 0;
  auto ref = http::URL::Parse(text.substr(nl + 1));
  if (!ref) return 0;
  printsStable(*ref, "a reference");
  if (base && !base->Scheme.empty()) printsStable(base->ResolveReference(*ref), "a resolved reference");
  return 0;
}
