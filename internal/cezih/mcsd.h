// Registrations in CEZIH's care-services directory (IHE mCSD): an Organization, a
// Practitioner and the PractitionerRole that ties them, each posted as a plain FHIR
// resource with the unconditional service token.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace cezih {

// Inputs; every field is a text, empty when not given.
struct OrgRegistration {
  std::string Name, OIB, Code, Type, Phone, Email, Address, City, PostalCode;
};
struct PractitionerRegistration {
  std::string GivenName, FamilyName, OIB, MBO, Specialty, Phone, Email;
};

// The resources as sent: members in this order, nested objects with sorted keys. The
// registrations never set ID (nor a role's Code) and fill every other member, so each
// element is sent even when the value in it is empty.
struct Organization {
  std::string ResourceType = "Organization";
  std::string ID;  // omitted when empty
  bool Active = true;
  std::string Name;
  std::vector<nlohmann::json> Identifier;
  std::vector<nlohmann::json> Telecom;  // omitted when empty, as are the members below
  std::vector<nlohmann::json> Address;
  std::vector<nlohmann::json> Type;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct Practitioner {
  std::string ResourceType = "Practitioner";
  std::string ID;  // omitted when empty
  bool Active = true;
  std::vector<nlohmann::json> Name;
  std::vector<nlohmann::json> Identifier;
  std::vector<nlohmann::json> Telecom;  // omitted when empty, as is Qualification
  std::vector<nlohmann::json> Qualification;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct PractitionerRole {
  std::string ResourceType = "PractitionerRole";
  std::string ID;  // omitted when empty
  bool Active = true;
  nlohmann::json Practitioner;
  nlohmann::json Organization;
  std::vector<nlohmann::json> Code;  // omitted when empty, as is Specialty
  std::vector<nlohmann::json> Specialty;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

}  // namespace cezih
