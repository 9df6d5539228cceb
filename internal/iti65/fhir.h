// What the bundle builders share: the systems they write (CEZIH's own come from
// cezih/systems.h) and the small FHIR shapes they are made of. Every value is a generic
// JSON tree; the writer sorts the keys.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cezih/systems.h"
#include "iti65/ids.h"
#include "iti65/iti65.h"

namespace iti65 {

using Json = nlohmann::json;

// The canonical base of IHE's MHD profile.
inline constexpr std::string_view kMHDBase = "https://profiles.ihe.net/ITI/MHD";
// HL7's terminology code systems.
inline constexpr std::string_view kHL7CodeSystems = "http://terminology.hl7.org/CodeSystem/";
inline constexpr std::string_view kRFC3986 = "urn:ietf:rfc:3986";

inline std::string systemDocumentType() { return cezih::FHIRURL("/specifikacije/CodeSystem/document-type"); }

// {"coding":[{"system","code","display"}]}.
inline Json codeable(std::string_view system, std::string_view code, std::string_view display) {
  return {{"coding", Json::array({{{"system", system}, {"code", code}, {"display", display}}})}};
}
// {"coding":[{"system","code"}]}.
inline Json codeable(std::string_view system, std::string_view code) {
  return {{"coding", Json::array({{{"system", system}, {"code", code}}})}};
}
// {"reference": url}.
inline Json reference(std::string_view url) { return {{"reference", url}}; }
// {"type", "identifier":{"system","value"}}.
inline Json logicalReference(std::string_view type, std::string_view system, std::string_view value) {
  return {{"type", type}, {"identifier", {{"system", system}, {"value", value}}}};
}
// The same with a "display".
inline Json logicalReference(std::string_view type, std::string_view system, std::string_view value,
                             std::string_view display) {
  Json r = logicalReference(type, system, value);
  r["display"] = display;
  return r;
}
// [{"system","value"}].
inline Json identifierList(std::string_view system, std::string_view value) {
  return Json::array({{{"system", system}, {"value", value}}});
}

// The entries of the provide and cancel bundles, each a whole transaction entry.
Json submissionSetEntry(const std::string& fullURL, const std::string& docRefURL, const std::string& identUnique,
                        const std::string& identEntry, const std::string& sourceID, const Options& opts,
                        const std::string& now, const buildFlags& flags);
Json documentReferenceEntry(const std::string& fullURL, const std::string& binaryURL, const std::string& masterID,
                            const std::string& ident, const Options& opts, const std::string& now,
                            const std::string& periodEnd, const buildFlags& flags);
Json binaryEntry(const std::string& fullURL, const std::string& dataB64, const buildFlags& flags);

}  // namespace iti65
