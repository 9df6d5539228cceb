// Identifier and code systems of CEZIH that the messages write, all under the CEZIH
// specification base, and the e-health code systems.
#pragma once

#include <string_view>

namespace cezih {

inline constexpr std::string_view kSpecBase = "http://fhir.cezih.hr";
inline constexpr std::string_view kSystemMBO = "http://fhir.cezih.hr/specifikacije/identifikatori/MBO";
inline constexpr std::string_view kSystemHZJZ =
    "http://fhir.cezih.hr/specifikacije/identifikatori/HZJZ-broj-zdravstvenog-djelatnika";
inline constexpr std::string_view kSystemHZZO =
    "http://fhir.cezih.hr/specifikacije/identifikatori/HZZO-sifra-zdravstvene-organizacije";
inline constexpr std::string_view kSystemCase = "http://fhir.cezih.hr/specifikacije/identifikatori/identifikator-slucaja";
inline constexpr std::string_view kSystemLocalCase =
    "http://fhir.cezih.hr/specifikacije/identifikatori/lokalni-identifikator-slucaja";
inline constexpr std::string_view kSystemVisit = "http://fhir.cezih.hr/specifikacije/identifikatori/identifikator-posjete";
// The message events ("2.1", "1.1", ...).
inline constexpr std::string_view kMessageTypes = "http://ent.hr/fhir/CodeSystem/ehe-message-types";

}  // namespace cezih
