#include "iti65/ids.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "base/text.h"
#include "platform/platform.h"

namespace iti65 {

namespace {

constexpr std::uint64_t kFirstSuffix = 100000;
constexpr std::uint64_t kSuffixCount = 900000;

// The taken suffixes as a bitmap over 100000..999999 with its population; lines of the
// cache file that are no suffix can never be handed out and take no room here.
struct UsedSuffixes {
  std::vector<bool> taken = std::vector<bool>(kSuffixCount, false);
  std::uint64_t count = 0;

  static std::optional<std::uint64_t> index(std::string_view s) {
    if (s.size() != 6) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v < kFirstSuffix) return std::nullopt;
    return v - kFirstSuffix;
  }
  bool has(std::uint64_t i) const { return taken[i]; }
  void add(std::uint64_t i) {
    if (!taken[i]) {
      taken[i] = true;
      ++count;
    }
  }
};

std::mutex oidCacheMu;
std::optional<UsedSuffixes> usedOIDs;  // absent until the first local OID
std::atomic<std::uint64_t> oidCounter{0};
// How far the cache file has been read into usedOIDs: which file, and up to which byte.
struct ReadMark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
};
ReadMark readMark;
// The cache file: the temporary folder when the process starts, and kOIDCacheName; tests
// move it under oidCacheMu.
std::string cachePath = (std::filesystem::path(platform::TempDir()) / kOIDCacheName).string();

bool switchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

// The cache file sits in a folder that other local users can write to: never follow a
// symbolic link there, and use nothing but a regular file (a FIFO must not block a job) of
// our own with no other name (a file planted by another user, or a hard link to one of our
// files, would take our appends elsewhere).
int openCache(int flags) {
  int fd = ::open(cachePath.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads `fd` from `from` to its end.
std::string readFrom(int fd, off_t from) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, from + static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Calls `line` with each piece of `text` between line breaks, blanks around it removed and
// blank pieces skipped.
template <typename F>
void eachLine(std::string_view text, F line) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = base::TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) line(std::move(piece));
    start = end + 1;
  }
}

// Adds the whole lines that reached the cache file since it was last read (by this process or
// any other). A file that was replaced or cut short is read again from its start.
void readNewLines(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (st.st_dev != readMark.dev || st.st_ino != readMark.ino || st.st_size < readMark.offset) {
    readMark = ReadMark{.dev = st.st_dev, .ino = st.st_ino, .offset = 0};
  }
  std::string text = readFrom(fd, readMark.offset);
  // An unfinished last line (a writer that died mid-line) is taken too, but the mark stays
  // before it, so that it is read again once the next append has ended it.
  eachLine(text, [](std::string piece) {
    if (auto i = UsedSuffixes::index(piece)) usedOIDs->add(*i);
  });
  if (size_t whole = text.rfind('\n'); whole != std::string::npos) readMark.offset += static_cast<off_t>(whole + 1);
}

// Appends `suffix` as one whole line in one write, ending first a last line that a process
// that died mid-write left unfinished, so that the two never run together.
void appendLine(int fd, std::string_view suffix) {
  std::string line;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  if (last != '\n') line += '\n';
  line.append(suffix);
  line += '\n';
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

// The cache file open for appending and locked against every other process that uses it, for
// as long as this lives; holds no file when the file cannot be used.
class LockedCache {
 public:
  LockedCache() : fd_(openCache(O_RDWR | O_APPEND | O_CREAT)) {
    if (fd_ < 0) return;
    int r;
    do {
      r = ::flock(fd_, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedCache() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  LockedCache(const LockedCache&) = delete;
  LockedCache& operator=(const LockedCache&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string decimalOf(std::string_view bytes) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  if (bn == nullptr) throw std::bad_alloc();
  char* dec = BN_bn2dec(bn);
  BN_free(bn);
  if (dec == nullptr) throw std::bad_alloc();
  std::string out = dec;
  OPENSSL_free(dec);
  return out;
}

std::string localOID(std::string_view suffix) { return fmt::format("urn:oid:{}.{}", kDocumentArc, suffix); }

}  // namespace

buildFlags loadFlags() {
  buildFlags f;
  f.skipResourceProfile = switchOn("SKIP_RESOURCE_PROFILE");
  f.skipDocPeriod = switchOn("SKIP_DOC_PERIOD");
  f.skipBinaryRequest = switchOn("SKIP_BINARY_REQUEST");
  if (const char* v = std::getenv("OID_VARIANT")) f.oidVariant = v;
  return f;
}

std::string newUUID() { return base::NewUUID(); }

std::string uuidAsDecimal() {
  // The 16 bytes of a new UUID, with its version and variant bits, read as one number.
  std::string hex = newUUID();
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); ++i) {
    if (hex[i] == '-') continue;
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    ++i;
  }
  return decimalOf(bytes);
}

std::string suffixFor(std::uint64_t t, std::uint64_t n) {
  return fmt::format("{:06d}", kFirstSuffix + ((t % kSuffixCount) + n) % kSuffixCount);
}

void resetOIDCacheForTest(const std::string& path) {
  std::lock_guard lock(oidCacheMu);
  cachePath = path;
  usedOIDs.reset();
  readMark = {};
}

std::set<std::string> loadOIDCache() {
  std::set<std::string> out;
  int fd = openCache(O_RDONLY);
  if (fd < 0) return out;
  std::string text = readFrom(fd, 0);
  ::close(fd);
  eachLine(text, [&](std::string piece) { out.insert(std::move(piece)); });
  return out;
}

void saveOIDToCache(std::string_view suffix) {
  LockedCache file;
  if (file.fd() >= 0) appendLine(file.fd(), suffix);
}

const base::Error& ErrNoFreeSuffix() {
  static const base::Error err("nema slobodnog lokalnog OID sufiksa: svih 900000 je već iskorišteno");
  return err;
}

base::Result<std::string> newOIDSuffix() {
  // The mutex keeps this process's jobs apart, the file lock the other processes of the user
  // that share the file: the lines they appended are read, and ours appended, under both.
  std::lock_guard lock(oidCacheMu);
  if (!usedOIDs) usedOIDs.emplace();
  LockedCache file;
  if (file.fd() >= 0) readNewLines(file.fd());
  if (usedOIDs->count >= kSuffixCount) {
    return base::Fail(ErrNoFreeSuffix());
  }
  std::uint64_t index = 0;
  for (std::uint64_t attempt = 0;; ++attempt) {
    std::uint64_t n = oidCounter.fetch_add(1) + 1;
    auto t = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    index = *UsedSuffixes::index(suffixFor(static_cast<std::uint64_t>(t.count()), n));
    if (!usedOIDs->has(index)) break;
    // With nearly every suffix taken the clock-and-counter probe could take long to hit a
    // free one: after a full round of misses take the next free suffix in order.
    if (attempt + 1 >= kSuffixCount) {
      while (usedOIDs->has(index)) index = (index + 1) % kSuffixCount;
      break;
    }
  }
  usedOIDs->add(index);
  std::string suffix = fmt::format("{:06d}", kFirstSuffix + index);
  if (file.fd() >= 0) appendLine(file.fd(), suffix);
  return suffix;
}

base::Result<std::string> masterIdentifierValue(std::string_view variant, std::string_view serverOID) {
  if (!serverOID.empty()) return fmt::format("urn:oid:{}", serverOID);
  if (variant == "2.25") return "urn:oid:2.25." + uuidAsDecimal();
  if (variant == "uuid") return "urn:uuid:" + newUUID();
  auto suffix = newOIDSuffix();
  if (!suffix) return base::Fail(suffix.error());
  return localOID(*suffix);
}

base::Result<std::string> innerIdentifierValue(std::string_view serverOID) {
  if (!serverOID.empty()) return fmt::format("urn:oid:{}", serverOID);
  auto suffix = newOIDSuffix();
  if (!suffix) return base::Fail(suffix.error());
  return localOID(*suffix);
}

}  // namespace iti65
