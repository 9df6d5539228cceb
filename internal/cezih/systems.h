// Identifier and code systems of CEZIH that the messages and document bundles write, all
// under CEZIH's FHIR base, and the e-health code systems. The identifier
// systems of persons live with the signature, which names its signer by them.
#pragma once

#include <string>
#include <string_view>

#include "signing/systems.h"

namespace cezih {

// CEZIH's FHIR base: its code systems, identifier systems and profiles lie under it.
inline constexpr std::string_view kFHIRBase = "http://fhir.cezih.hr";
// The base and a path that begins "/specifikacije/".
inline std::string FHIRURL(std::string_view path) { return std::string(kFHIRBase) + std::string(path); }

using signing::kSystemHZJZ;
using signing::kSystemMBO;
inline constexpr std::string_view kSystemHZZO =
    "http://fhir.cezih.hr/specifikacije/identifikatori/HZZO-sifra-zdravstvene-organizacije";
inline constexpr std::string_view kSystemCase = "http://fhir.cezih.hr/specifikacije/identifikatori/identifikator-slucaja";
inline constexpr std::string_view kSystemLocalCase =
    "http://fhir.cezih.hr/specifikacije/identifikatori/lokalni-identifikator-slucaja";
inline constexpr std::string_view kSystemVisit = "http://fhir.cezih.hr/specifikacije/identifikatori/identifikator-posjete";

// OID systems that more than one registry writes: the personal identification number,
// the specialties and ICD-10.
inline constexpr std::string_view kOIDSystemOIB = "urn:oid:2.16.840.1.113883.4.155.1";
inline constexpr std::string_view kOIDSystemSpecialty = "urn:oid:2.16.840.1.113883.4.155.30";
inline constexpr std::string_view kOIDSystemICD10 = "urn:oid:2.16.840.1.113883.6.3";

// The base of CEZIH's e-health code systems ("ehe-oid-types", "ehe-message-types").
inline constexpr std::string_view kEHealthCodeSystemBase = "http://ent.hr/fhir/CodeSystem/";
// The message events ("2.1", "1.1", ...).
inline constexpr std::string_view kMessageTypes = "http://ent.hr/fhir/CodeSystem/ehe-message-types";

}  // namespace cezih
