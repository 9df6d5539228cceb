// CEZIH's identifier and information services: the OID registry, the mCSD directory
// searches and the terminology searches. They differ from the other CEZIH calls in three
// ways: a bearer token of their own (the identifier-service token, one per process), an
// HTTP client of their own (30 s, verified TLS, no proxy, no client certificate, no
// cookies, behind the production guard) and a gateway of their own (the API base with
// its first ":8443" turned into ":9443"). They send Accept "application/json", accept 200
// only, and answer from their mock branch first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cezih/systems.h"

namespace cezih {

// The identifier-service token endpoint unless CEZIH_IS_TOKEN_URL names another.
inline constexpr std::string_view kISTokenURL =
    "https://certsso.cezih.hr/auth/realms/CEZIH/protocol/openid-connect/token";

// The identifier-service token, shared by every client of the process: one request for
// all waiting tasks, reused until 30 s before it expires. The client id and secret come
// from CEZIH_IS_CLIENT_ID and CEZIH_IS_CLIENT_SECRET; without them nothing is sent.
base::Result<std::string> fetchISBearerToken(const base::Context& ctx);
// Forgets the cached identifier-service token (tests start from an empty cache).
void forgetISToken();

// `apiBase` without trailing "/", its first ":8443" replaced by ":9443", and
// "/services-router/gateway".
std::string ISGateway(std::string_view apiBase);

struct McsdOrgInfo {
  std::string ID, Name, Address, City, PostalCode, Phone, Type;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct McsdPractitionerInfo {
  std::string ID, GivenName, FamilyName, FullName, Specialty;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct TerminologyConcept {
  std::string Code, Display;
};

struct TerminologyEntry {
  std::string ID, URL, Name, Title, Status;
  std::string Description;                  // omitted when empty
  std::vector<TerminologyConcept> Concepts;  // omitted when empty
};

struct TerminologyResult {
  std::string ResourceType;
  std::int64_t Total = 0;
  std::vector<TerminologyEntry> Entries;  // written as [] when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

}  // namespace cezih
