// Foreign patients (no Croatian insurance number) in CEZIH's patient registry: the signed
// IHE PMIR patient feed (ITI-93) that registers one, and the search by a foreign identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace cezih {

// The defaults apply to the message only; the caller's record is not changed.
struct ForeignPatientRegistration {
  std::string PractitionerID;  // HZJZ number; required; also the signing practitioner
  std::string OrganizationID;  // HZZO code; empty: "999001463"
  std::string PassportNumber;  // the identifier value; required
  std::string IDSystem;        // last path segment of the identifier system; empty: "putovnica"
  std::string FamilyName;      // required
  std::string GivenName;
  std::string Gender;          // empty: "unknown"
  std::string BirthDate;
  std::string CountryISO;      // empty: "HRV"
};

struct ForeignPatientResult {
  std::string PatientID;
  std::string JedinstveniID;  // omitted when empty
  std::string MBO;            // omitted when empty
  std::string Status;         // "created" or "exists"
  std::string Message;        // omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct ForeignPatientSearchHit {
  std::string PatientID;
  std::string MBO;            // omitted when empty
  std::string JedinstveniID;  // omitted when empty
  std::string FamilyName;
  std::string GivenName;
  std::string Gender;      // omitted when empty, as are the two below
  std::string BirthDate;
  std::string CountryISO;
  std::string IDSystem;
  std::string IDValue;

  void Write(base::json::Writer& w) const;
};

struct ForeignPatientSearchResult {
  std::int64_t Total = 0;
  std::vector<ForeignPatientSearchHit> Hits;  // written as [] when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

// The identifier system URI for a short key ("oib", "ehic", "id", "passport", ...), compared
// trimmed and in lower case; anything unknown is the passport system.
std::string mapIDSystemURL(std::string_view key);

}  // namespace cezih
