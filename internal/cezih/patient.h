// Records of the patient registry: the Patient that a lookup by OIB returns, the Coverage
// that CEZIH reports and the condensed coverage result the hub receives.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace cezih {

// A FHIR Patient with the members the bridge keeps; everything else is dropped.
struct Patient {
  std::string ResourceType;
  std::string ID;                         // omitted when empty, as are the members below
  std::vector<nlohmann::json> Identifier;
  std::vector<nlohmann::json> Name;
  std::string BirthDate;
  std::string Gender;
  std::vector<nlohmann::json> Address;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};
base::Result<> fromJSON(const nlohmann::json& v, Patient& out);
// The same, the lists moved out of `v` rather than copied.
base::Result<> fromJSON(nlohmann::json&& v, Patient& out);

// A FHIR Coverage as read from CEZIH; a member of another JSON type fails the reading.
struct Coverage {
  std::string ResourceType;
  std::string ID;
  std::string Status;
  nlohmann::json Subject;      // object or null
  nlohmann::json Beneficiary;  // object or null
  nlohmann::json Period;       // object or null
  std::vector<nlohmann::json> Payor;
  std::vector<nlohmann::json> Class;
  nlohmann::json Type;  // object or null
  std::string Network;
};
base::Result<> fromJSON(const nlohmann::json& v, Coverage& out);

struct CoverageResult {
  bool Active = false;
  std::string Status;
  std::string ValidFrom;
  std::string ValidTo;  // omitted when empty
  std::string Payor;
  std::string PayorCode;
  std::string PlanType;
  std::string Notes;  // omitted when empty
  std::chrono::system_clock::time_point CheckedAt;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

// The test patient of mock mode for `oib`.
Patient MockPatient(const std::string& oib);
// The always-active coverage of mock mode.
CoverageResult MockCoverage();
CoverageResult coverageToResult(const Coverage& c);

// Local time as "2006-01-02T15:04:05.999999999+01:00": trailing zeros of the fraction
// (and an empty fraction with its point) left out, "Z" for a zero offset.
std::string LocalRFC3339Nano(std::chrono::system_clock::time_point t);

// Writes the member `key` as a list of generic JSON values; nothing when `omitEmpty` and
// the list is empty.
void writeList(base::json::Writer& w, std::string_view key, const std::vector<nlohmann::json>& list,
               bool omitEmpty = true);
// Reader of a list of generic JSON objects (a null element stays null).
base::Result<> readObjectList(const nlohmann::json& obj, std::string_view key, std::vector<nlohmann::json>& out);
// The same checks without a copy: the elements as they stand in `obj` (none when the member
// is absent or null), valid while `obj` is. A reply's entries are read through this, since a
// copy of them would double the cost of a large reply.
base::Result<std::span<const nlohmann::json>> objectList(const nlohmann::json& obj, std::string_view key);
// readObjectList with the elements moved out of `obj`.
base::Result<> takeObjectList(nlohmann::json& obj, std::string_view key, std::vector<nlohmann::json>& out);
// Reader of one generic JSON object member (absent or null leaves `out` null).
base::Result<> readObject(const nlohmann::json& obj, std::string_view key, nlohmann::json& out);
// The text member `key` of `obj` when `obj` is an object and the member a text, else "".
std::string textOf(const nlohmann::json& obj, std::string_view key);

}  // namespace cezih
