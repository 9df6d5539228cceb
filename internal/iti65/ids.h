// The identifiers that the document bundles carry, and the switches of their format.
//
// Normally every OID comes from CEZIH's registry and an identifier is "urn:oid:" + that OID.
// Only a build without one makes an OID locally: the document arc and a six-digit suffix
// that is never handed out twice. Taken suffixes are kept in memory and appended, one line
// each, to a cache file in the temporary folder that every agent of the user shares, so that
// later runs and the other agents avoid them too. A mutex guards the set within the process
// and an advisory lock on the file (flock) spans the processes: each new suffix reads the
// lines appended since the last one, chooses, and appends under both. The counter mixed into
// each suffix is atomic.
//
// Anyone can put something in the temporary folder. When the file there cannot be used (a
// link, not a regular file, another user's), a warning names it once and the suffixes go to
// the same file in the user's own folder (SetOwnOIDCacheDir) under the same lock. That own
// file is read and locked by every draw whenever it exists, so agents that use the shared
// file still avoid what the others handed out. Waiting for either lock, or for another job
// of the process that waits for one, ends with the job's context: a process that holds a
// lock and stops fails the draw, it does not stall every document job.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace iti65 {

// The arc of locally made document OIDs.
inline constexpr std::string_view kDocumentArc = "2.16.840.1.113883.2.7.50.2.1";
// The cache file's name inside the temporary folder.
inline constexpr std::string_view kOIDCacheName = "tamsilo-iti65-oids.txt";

// Build switches, read from the environment at every build. A boolean switch is on only
// for the exact value "1"; OID_VARIANT is taken as it is.
struct buildFlags {
  bool skipResourceProfile = false;  // SKIP_RESOURCE_PROFILE: read, changes no output
  bool skipDocPeriod = false;        // SKIP_DOC_PERIOD: no period in the DocumentReference's context
  bool skipBinaryRequest = false;    // SKIP_BINARY_REQUEST: read, changes no output
  std::string oidVariant;            // OID_VARIANT: "2.25" or "uuid" for a local master identifier
};
buildFlags loadFlags();

// A random version-4 UUID, 36 lower-case characters.
std::string newUUID();
// A random version-4 UUID written as one unsigned 128-bit decimal (24 to 39 digits).
std::string uuidAsDecimal();

// A six-digit suffix under the document arc that this process has not handed out and the
// cache files do not list; recorded in memory and appended to the file in use.
// Fails with ErrNoFreeSuffix once every one of the 900000 suffixes is taken, and with the
// context's error behind "lokalni OID nije dodijeljen: ..." when the context ends while
// a lock is held elsewhere.
base::Result<std::string> newOIDSuffix(const base::Context& ctx);
const base::Error& ErrNoFreeSuffix();
// The suffix of one attempt: t the microseconds since the epoch, n the counter's value.
std::string suffixFor(std::uint64_t t, std::uint64_t n);

// "urn:oid:" + serverOID when given; else by variant: "2.25" a decimal UUID under 2.25,
// "uuid" a "urn:uuid:" value, anything else a local OID under the document arc.
base::Result<std::string> masterIdentifierValue(const base::Context& ctx, std::string_view variant,
                                                std::string_view serverOID);
// "urn:oid:" + serverOID when given, else a local OID under the document arc.
base::Result<std::string> innerIdentifierValue(const base::Context& ctx, std::string_view serverOID);

// The suffixes listed in the cache file of the temporary folder, one a line (blanks around
// them and blank lines ignored); empty when it cannot be read or used. (Appending a suffix is
// a step of newOIDSuffix, under the locks it holds.)
std::set<std::string> loadOIDCache();

// The user's own folder (the configuration's), which holds the cache file when the one in
// the temporary folder cannot be used. Set once at start-up; without it such suffixes are
// kept in memory only.
void SetOwnOIDCacheDir(const std::string& dir);

// Tests only: use `path` as the cache file and `ownPath` (empty: none) as the user's own,
// forget the suffixes held in memory and the warnings given, so that the next suffix loads
// the files again.
void resetOIDCacheForTest(const std::string& path, const std::string& ownPath = "");

}  // namespace iti65
