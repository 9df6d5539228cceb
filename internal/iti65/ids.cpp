#include "iti65/ids.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "base/text.h"
#include "logger/logger.h"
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

// The process's lock over the set and the cache files. A job waiting for it (behind a job
// that waits for a file lock held elsewhere) must give up when its own context ends, so it
// is a flag under a mutex whose waiters wake for their deadline or cancellation.
// (std::timed_mutex would do, but ThreadSanitizer does not follow its timed lock.)
class ProcessLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Takes the lock unless `ctx` ends first; its error then.
  std::optional<base::Error> lockWithin(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};
ProcessLock oidCacheMu;
std::optional<UsedSuffixes> usedOIDs;  // absent until the first local OID
std::atomic<std::uint64_t> oidCounter{0};
// How far a cache file has been read into usedOIDs: which file, and up to which byte.
struct ReadMark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
};
ReadMark sharedMark, ownMark;
// The cache file: the temporary folder when the process starts, and kOIDCacheName; tests
// move it under oidCacheMu.
std::string cachePath = (std::filesystem::path(platform::TempDir()) / kOIDCacheName).string();
// The same name in the user's own folder; empty until start-up names that folder.
std::string ownCachePath;
// The files whose refusal has been logged.
std::set<std::string> warned;

// The longest pause between two tries of a lock that is held elsewhere.
constexpr auto kMaxLockPause = std::chrono::milliseconds(100);

bool switchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

// An open file descriptor, closed (and its lock released) when this ends.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Why a file found in the cache file's place is not used, or nothing when it is fine.
std::optional<std::string> refusal(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "simbolička poveznica";
  if (!S_ISREG(st.st_mode)) return "nije obična datoteka";
  if (st.st_uid != ::geteuid()) return fmt::format("vlasnik je drugi korisnik (uid {})", st.st_uid);
  if (st.st_nlink != 1) return fmt::format("ima {} imena (tvrda poveznica)", st.st_nlink);
  return std::nullopt;
}

// A cache file opened, or why it is not used (empty when it is simply missing and `flags`
// do not create it).
struct Opened {
  Fd fd;
  std::string why;
};

// The cache file sits in a folder that other local users can write to: never follow a
// symbolic link there, and use nothing but a regular file (a FIFO must not block a job) of
// our own with no other name (a file planted by another user, or a hard link to one of our
// files, would take our appends elsewhere).
Opened openCache(const std::string& path, int flags) {
  Opened out;
  struct stat st {};
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT && (flags & O_CREAT) == 0) return out;
    std::optional<std::string> why;
    if (::lstat(path.c_str(), &st) == 0) why = refusal(st);
    out.why = why ? *why : std::strerror(err);
    return out;
  }
  if (::fstat(fd.get(), &st) != 0) {
    out.why = std::strerror(errno);
  } else if (auto why = refusal(st)) {
    out.why = *why;
  } else {
    out.fd = std::move(fd);
  }
  return out;
}

// The error of a draw whose context ended while a lock was held elsewhere, as `what` says.
base::Error lockedElsewhere(std::string_view what, const base::Error& cause) {
  return base::Wrapf(cause, "lokalni OID nije dodijeljen: {}: {}", what, cause.Text());
}

std::optional<base::Error> ProcessLock::lockWithin(const base::Context& ctx) {
  // A cancellation wakes the wait; the hook takes the mutex first, so the wake cannot fall
  // between a look at the context and the wait. It is made before the mutex is taken,
  // since it runs at once on a context already cancelled.
  auto wake = ctx.OnCancel([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  const auto deadline = ctx.Deadline();
  std::unique_lock l(mu_);
  while (held_) {
    if (auto err = ctx.Err()) return err;
    if (deadline) {
      cv_.wait_until(l, *deadline);
    } else {
      cv_.wait(l);
    }
  }
  held_ = true;
  return std::nullopt;
}

// Takes the process's lock while `ctx` lives.
base::Result<std::unique_lock<ProcessLock>> lockProcess(const base::Context& ctx) {
  if (auto err = oidCacheMu.lockWithin(ctx)) {
    return base::Fail(lockedElsewhere("OID cache drži drugi posao ovog procesa, koji čeka zaključanu datoteku", *err));
  }
  return std::unique_lock(oidCacheMu, std::adopt_lock);
}

// Takes the file's lock while `ctx` lives. Only another process that holds it makes this wait,
// so the tries are spaced by growing pauses on the context. False when the file cannot be
// locked at all (`why` then tells why).
base::Result<bool> lockFile(const base::Context& ctx, int fd, const std::string& path, std::string& why) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      why = std::strerror(errno);
      return false;
    }
    if (ctx.WaitFor(pause)) {
      return base::Fail(lockedElsewhere(fmt::format("OID cache {} drži zaključanim drugi proces", path), *ctx.Err()));
    }
    pause = std::min(pause * 2, kMaxLockPause);
  }
}

bool sameFile(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens and locks one cache file; a file that is not used, or that is `other` under a second
// name (which is locked already), comes back without a descriptor.
base::Result<Opened> openLocked(const base::Context& ctx, const std::string& path, int flags, int other = -1) {
  Opened o = openCache(path, flags);
  if (o.fd && other >= 0 && sameFile(o.fd.get(), other)) o.fd.reset();
  if (!o.fd) return o;
  auto locked = lockFile(ctx, o.fd.get(), path, o.why);
  if (!locked) return base::Fail(locked.error());
  if (!*locked) o.fd.reset();
  return o;
}

void warnOnce(const std::string& path, const std::string& why, const std::string& instead) {
  if (!warned.insert(path).second) return;
  if (instead.empty()) {
    logger::Warn("OID cache {} se ne koristi ({}): lokalni OID sufiksi vode se samo u memoriji ovog procesa", path,
                 why);
  } else {
    logger::Warn("OID cache {} se ne koristi ({}): lokalni OID sufiksi vode se u {}", path, why, instead);
  }
}

// The cache files of one draw, open and locked: the shared one in the temporary folder and
// the user's own. The own file is created only when the shared one cannot be used, but read
// whenever it exists. Locks are taken in that order by every process. Runs under oidCacheMu.
struct CacheFiles {
  Fd shared, own;
  // The file that takes the new line.
  int appendTo() const { return shared ? shared.get() : own.get(); }
};

base::Result<CacheFiles> openCacheFiles(const base::Context& ctx) {
  CacheFiles f;
  auto shared = openLocked(ctx, cachePath, O_RDWR | O_APPEND | O_CREAT);
  if (!shared) return base::Fail(shared.error());
  f.shared = std::move(shared->fd);
  std::string ownWhy;
  if (!ownCachePath.empty()) {
    auto own = openLocked(ctx, ownCachePath, O_RDWR | O_APPEND | (f.shared ? 0 : O_CREAT), f.shared.get());
    if (!own) return base::Fail(own.error());
    f.own = std::move(own->fd);
    ownWhy = own->why;
  }
  if (!f.shared) warnOnce(cachePath, shared->why, f.own ? ownCachePath : "");
  if (!f.own && !ownWhy.empty()) warnOnce(ownCachePath, ownWhy, f.shared ? cachePath : "");
  return f;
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

// Adds the whole lines that reached a cache file since it was last read (by this process or
// any other). A file that was replaced or cut short is read again from its start.
void readNewLines(int fd, ReadMark& mark) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (st.st_dev != mark.dev || st.st_ino != mark.ino || st.st_size < mark.offset) {
    mark = ReadMark{.dev = st.st_dev, .ino = st.st_ino, .offset = 0};
  }
  std::string text = readFrom(fd, mark.offset);
  // An unfinished last line (a writer that died mid-line) is taken too, but the mark stays
  // before it, so that it is read again once the next append has ended it.
  eachLine(text, [](std::string piece) {
    if (auto i = UsedSuffixes::index(piece)) usedOIDs->add(*i);
  });
  if (size_t whole = text.rfind('\n'); whole != std::string::npos) mark.offset += static_cast<off_t>(whole + 1);
}

// Appends `suffix` to the cache file in use as one whole line in one write, ending first a
// last line that a process that died mid-write left unfinished, so that the two never run
// together. The files are locked by the draw; a file that cannot be used or written is
// passed over in silence, as the suffix is still held in memory.
void saveOIDToCache(const CacheFiles& files, std::string_view suffix) {
  const int fd = files.appendTo();
  if (fd < 0) return;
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

void SetOwnOIDCacheDir(const std::string& dir) {
  std::lock_guard lock(oidCacheMu);
  ownCachePath = (std::filesystem::path(dir) / kOIDCacheName).string();
}

void resetOIDCacheForTest(const std::string& path, const std::string& ownPath) {
  std::lock_guard lock(oidCacheMu);
  cachePath = path;
  ownCachePath = ownPath;
  usedOIDs.reset();
  sharedMark = {};
  ownMark = {};
  warned.clear();
}

std::set<std::string> loadOIDCache() {
  std::set<std::string> out;
  std::string path;
  {
    std::lock_guard lock(oidCacheMu);
    path = cachePath;
  }
  Opened file = openCache(path, O_RDONLY);
  if (!file.fd) return out;
  std::string text = readFrom(file.fd.get(), 0);
  eachLine(text, [&](std::string piece) { out.insert(std::move(piece)); });
  return out;
}

const base::Error& ErrNoFreeSuffix() {
  static const base::Error err("nema slobodnog lokalnog OID sufiksa: svih 900000 je već iskorišteno");
  return err;
}

base::Result<std::string> newOIDSuffix(const base::Context& ctx) {
  // The mutex keeps this process's jobs apart, the file locks the other processes of the user
  // that share the files: the lines they appended are read, and ours appended, under both.
  auto lock = lockProcess(ctx);
  if (!lock) return base::Fail(lock.error());
  auto files = openCacheFiles(ctx);
  if (!files) return base::Fail(files.error());
  if (!usedOIDs) usedOIDs.emplace();
  if (files->shared) readNewLines(files->shared.get(), sharedMark);
  if (files->own) readNewLines(files->own.get(), ownMark);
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
  saveOIDToCache(*files, suffix);
  return suffix;
}

base::Result<std::string> masterIdentifierValue(const base::Context& ctx, std::string_view variant,
                                                std::string_view serverOID) {
  if (!serverOID.empty()) return fmt::format("urn:oid:{}", serverOID);
  if (variant == "2.25") return "urn:oid:2.25." + uuidAsDecimal();
  if (variant == "uuid") return "urn:uuid:" + newUUID();
  auto suffix = newOIDSuffix(ctx);
  if (!suffix) return base::Fail(suffix.error());
  return localOID(*suffix);
}

base::Result<std::string> innerIdentifierValue(const base::Context& ctx, std::string_view serverOID) {
  if (!serverOID.empty()) return fmt::format("urn:oid:{}", serverOID);
  auto suffix = newOIDSuffix(ctx);
  if (!suffix) return base::Fail(suffix.error());
  return localOID(*suffix);
}

}  // namespace iti65
