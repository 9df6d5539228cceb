// JSON Canonicalization Scheme (RFC 8785): object members sorted by their names' UTF-16
// code units, numbers in the ECMAScript form, strings with JSON.stringify's escaping,
// no whitespace.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace signing::jcs {

// The canonical form of a JSON text. Of duplicate member names the last one counts, as
// in JSON.parse.
base::Result<std::string> Transform(std::string_view json);

// Appends a finite number in the ECMAScript Number-to-String form ("1e+21", "0.002", "-0" as "0").
void AppendNumber(std::string& out, double d);

}  // namespace signing::jcs
