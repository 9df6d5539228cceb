// CEZIH's identifier systems of persons: the signer ("who") of a signature element names
// the practitioner by one of them, and the messages and documents name patients and
// practitioners by them.
#pragma once

#include <string_view>

namespace signing {

inline constexpr std::string_view kSystemHZJZ =
    "http://fhir.cezih.hr/specifikacije/identifikatori/HZJZ-broj-zdravstvenog-djelatnika";
inline constexpr std::string_view kSystemMBO = "http://fhir.cezih.hr/specifikacije/identifikatori/MBO";
inline constexpr std::string_view kSystemOIB = "http://fhir.cezih.hr/specifikacije/identifikatori/OIB";

}  // namespace signing
