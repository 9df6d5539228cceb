/*
 * Loads, checks and saves the bridge configuration kept as config.json in a folder under the
 * platform's app-data directory. Load opens the file without blocking, accepts only a regular file
 * of at most 1 MiB, and hands the text to Parse. Parse lays each JSON key over Defaults, so a key
 * missing from the file keeps its default. Save turns the settings into text with Marshal, takes a
 * lock on the folder, clears leftover temporary files, then writes a private temporary file and
 * renames it over config.json. Validate and CheckWritable only check; they change nothing.
 */
#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "platform/platform.h"

namespace config {

namespace {

namespace json = base::json;

// Produces text such as "open <path>: <strerror text>", so every OS failure names the step and the
// path.
base::Error osError(const std::string& op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Creates `dir` and its missing parents with mode 0755 (before the umask).
base::Result<> mkdirAll(const std::string& dir) {
  std::filesystem::path p;
  // Builds the path one component at a time. EEXIST is tolerated, so existing parents, including
  // the root of an absolute path, pass through.
  for (const auto& part : std::filesystem::path(dir)) {
    p /= part;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(osError("mkdir", p.string(), errno));
  }
  struct stat st {};
  // EEXIST would also hide a last component that exists as a plain file, so the final stat reports
  // that case as ENOTDIR.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(osError("mkdir", dir, ENOTDIR));
  return {};
}

// No configuration comes near this size; a larger file is no configuration of ours.
constexpr off_t kMaxFileBytes = 1 << 20;

constexpr std::string_view kTempPrefix = ".config.json.";

// A name that mkostemp makes of the template ".config.json.XXXXXX".
bool isOwnTempName(std::string_view name) {
  // The prefix is 13 characters, so only 19-character names qualify. ".config.json.a1B2c3"
  // matches; ".config.json.tmp" is rejected on length.
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 6) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Removes temporary files that an interrupted save left in the folder open at `dirFd`: only
// regular files of the save's own name pattern; a symbolic link is never followed or removed.
void removeStaleTemps(int dirFd) {
  // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate is used.
  // dirFd stays open, and Save's lock, held on the shared open description, is not released.
  int fd = ::dup(dirFd);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (!isOwnTempName(e->d_name)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so a link never counts as a regular file. Failures
    // of fstatat or unlinkat are ignored.
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dirFd, e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace

// Returns the same static object on every call. Load fails with it only when config.json does not
// exist.
const base::Error& ErrNotFound() {
  static const base::Error e("config file not found");
  return e;
}

base::Result<std::string> Dir() {
  auto app = platform::AppDataDir();
  if (!app) return base::Fail(app.error());
  return (std::filesystem::path(*app) / "TamsiloHubBridge").string();
}

base::Result<std::string> Path() {
  auto d = Dir();
  if (!d) return base::Fail(d.error());
  return (std::filesystem::path(*d) / "config.json").string();
}

// Parse starts from these values. APIToken and BridgeName stay empty, so Validate fails until they
// are set.
Config Defaults() {
  Config c;
  c.CloudURL = "wss://app.tamsilo.hr/bridge";
  c.Role = "doctor";
  c.CanHandle = std::vector<std::string>{"cezih.*", "fiscal.*"};
  c.PKCS11ModulePath = R"(C:\Program Files\Certilia\CertiliaMiddleware\pkcs11\CertiliaPkcs11.dll)";
  c.VPNMode = "on_demand";
  c.VPNHost = "vpn.cezih.hr";
  c.VPNPin = "pin-sha256:C8jPeqQUhvSY3Qzqdzl+olvFSgTY8HYqrsJ4S4fJ+jQ=";
  c.VPNGroup = "cezih";
  c.CEZIHTokenURL = "https://certsso.cezih.hr/auth/realms/CEZIH/protocol/openid-connect/token";
  c.CEZIHAPIBase = "https://certws2.cezih.hr:8443";
  c.ExtSignerBaseURL = "https://certpubws.cezih.hr/services-router/gateway/extsigner/api";
  c.MockMode = true;
  c.LogLevel = "info";
  return c;
}

// Writes JSON with two-space indentation and keys in a fixed order. For example, CanHandle
// {"cezih.*"} becomes "can_handle": [ then "cezih.*" on its own line, indented four spaces.
std::string Config::Marshal() const {
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view k) {
    // The first flag keeps a comma from preceding the first key.
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::AppendString(out, k);
    out += ": ";
  };
  auto str = [&](std::string_view k, const std::string& v) {
    key(k);
    json::AppendString(out, v);
  };
  auto boolean = [&](std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  };
  str("cloud_url", CloudURL);
  str("api_token", APIToken);
  str("bridge_name", BridgeName);
  str("role", Role);
  // When no doctor id is set, the key is left out entirely.
  if (DoctorID) {
    key("doctor_id");
    out += std::to_string(*DoctorID);
  }
  key("can_handle");
  // Three forms keep an unset list (null) apart from an empty one ([]).
  if (!CanHandle) {
    out += "null";
  } else if (CanHandle->empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < CanHandle->size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      json::AppendString(out, (*CanHandle)[i]);
    }
    out += "\n  ]";
  }
  // card_pin is written only when one is set.
  if (!CardPIN.empty()) str("card_pin", CardPIN);
  str("pkcs11_module_path", PKCS11ModulePath);
  str("vpn_mode", VPNMode);
  str("vpn_host", VPNHost);
  str("vpn_pin", VPNPin);
  str("vpn_group", VPNGroup);
  str("vpn_ca_path", VPNCAPath);
  str("cezih_client_id", CEZIHClientID);
  str("cezih_client_secret", CEZIHClientSecret);
  str("cezih_token_url", CEZIHTokenURL);
  str("cezih_api_base", CEZIHAPIBase);
  str("cezih_ca_path", CEZIHCAPath);
  boolean("extsigner_enabled", ExtSignerEnabled);
  str("extsigner_base_url", ExtSignerBaseURL);
  str("extsigner_oib", ExtSignerOIB);
  boolean("mock_mode", MockMode);
  str("log_level", LogLevel);
  out += "\n}";
  return out;
}

base::Result<> Config::Save() const {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  if (auto r = mkdirAll(*dir); !r) return r;
  std::string text = Marshal();
  std::string final = (std::filesystem::path(*dir) / "config.json").string();

  // The temporary file holds the API token: a stop signal waits until it is renamed or
  // removed. The folder's lock keeps another process's save from seeing this one's
  // temporary file as stale.
  platform::HoldStopSignals hold;
  int dirFd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return base::Fail(osError("open", *dir, errno));
  // Blocks until no other save holds the folder; the wait is retried when a signal interrupts it.
  while (::flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct CloseDir {
    int fd;
    // Runs on every return below. Closing the last descriptor of the open directory drops the
    // flock.
    ~CloseDir() { ::close(fd); }  // also releases the lock
  } closeDir{dirFd};
  // This runs under the lock, so a temporary file of a save in progress elsewhere is never
  // removed.
  removeStaleTemps(dirFd);

  // A crash or a full disk must never leave a half-written config.json behind:
  // write a private temporary file beside it, then rename it over the old one.
  std::string tmpl = (std::filesystem::path(*dir) / (std::string(kTempPrefix) + "XXXXXX")).string();
  // mkostemp replaces XXXXXX with unique characters and creates the file exclusively. fchmod then
  // limits it to its owner, since it holds the token.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(osError("open", final, errno));
  ::fchmod(fd, 0600);
  std::string_view rest = text;
  // Handles short writes by dropping the bytes already written, and retries EINTR.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is copied first, because close and unlink may overwrite it.
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return base::Fail(osError("write", final, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data is flushed before the rename, so the renamed file is not left empty after a crash.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Fail(osError("write", final, e));
  }
  // The rename stays inside one folder, so readers see either the old file or the new one whole.
  if (::rename(tmpl.c_str(), final.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return base::Fail(osError("rename", final, e));
  }
  return {};
}

// Checks run in order and return the first failure.
base::Result<> Config::Validate() const {
  if (CloudURL.empty()) return base::Fail(base::Error("cloud_url is required"));
  // A line break in the address would become a header of the link's opening request.
  if (std::ranges::any_of(CloudURL, [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    return base::Fail(base::Error("cloud_url must not contain control characters"));
  }
  if (APIToken.empty()) return base::Fail(base::Error("api_token is required"));
  if (BridgeName.empty()) return base::Fail(base::Error("bridge_name is required"));
  // The comparison is exact and case-sensitive, so "Doctor" fails.
  if (Role != "reception" && Role != "doctor" && Role != "shared") {
    return base::Fail(base::Error("role must be reception, doctor, or shared"));
  }
  return {};
}

base::Result<> CheckWritable() {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  if (auto r = mkdirAll(*dir); !r) return r;
  // AT_EACCESS tests with the effective ids. Write and search permission are both needed to
  // create, rename and unlink entries in the folder.
  if (::faccessat(AT_FDCWD, dir->c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return base::Fail(osError("open", (std::filesystem::path(*dir) / "config.json").string(), errno));
  }
  return {};
}

base::Result<Config> Parse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return base::Fail(v.error());
  // Rejects any top-level value that is not an object, for example an array.
  if (auto r = json::RequireObject(*v, "config"); !r) return base::Fail(r.error());
  Config c = Defaults();
  const json::Value& o = *v;
  base::Result<> r;
  // Each read runs only while r holds success. After the first bad field the rest are skipped, and
  // that first error is returned.
  auto s = [&](const char* k, std::string& f) {
    if (r) r = json::ReadString(o, k, f);
  };
  auto b = [&](const char* k, bool& f) {
    if (r) r = json::ReadBool(o, k, f);
  };
  s("cloud_url", c.CloudURL);
  s("api_token", c.APIToken);
  s("bridge_name", c.BridgeName);
  s("role", c.Role);
  if (r) r = json::ReadOptInt(o, "doctor_id", c.DoctorID);
  if (r) r = json::ReadOptStringList(o, "can_handle", c.CanHandle);
  s("card_pin", c.CardPIN);
  s("pkcs11_module_path", c.PKCS11ModulePath);
  s("vpn_mode", c.VPNMode);
  s("vpn_host", c.VPNHost);
  s("vpn_pin", c.VPNPin);
  s("vpn_group", c.VPNGroup);
  s("vpn_ca_path", c.VPNCAPath);
  s("cezih_client_id", c.CEZIHClientID);
  s("cezih_client_secret", c.CEZIHClientSecret);
  s("cezih_token_url", c.CEZIHTokenURL);
  s("cezih_api_base", c.CEZIHAPIBase);
  s("cezih_ca_path", c.CEZIHCAPath);
  b("extsigner_enabled", c.ExtSignerEnabled);
  s("extsigner_base_url", c.ExtSignerBaseURL);
  s("extsigner_oib", c.ExtSignerOIB);
  b("mock_mode", c.MockMode);
  s("log_level", c.LogLevel);
  if (!r) return base::Fail(r.error());
  return c;
}

base::Result<Config> Load() {
  auto p = Path();
  if (!p) return base::Fail(p.error());
  // Not blocking: a FIFO at the path must not hold start-up in open.
  int fd = ::open(p->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A missing file is reported as ErrNotFound, apart from every other open error.
    if (e == ENOENT) return base::Fail(ErrNotFound());
    return base::Fail(osError("open", *p, e));
  }
  struct CloseFile {
    int fd;
    ~CloseFile() { ::close(fd); }
  } closeFile{fd};
  const auto tooLarge = [&] { return base::Errorf("read {}: larger than 1 MiB", *p); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(osError("read", *p, errno));
  // Directories, FIFOs and devices are refused before any read. With O_NONBLOCK, a FIFO without a
  // writer opens at once and is rejected here.
  if (S_ISDIR(st.st_mode)) return base::Fail(osError("read", *p, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("read {}: not a regular file", *p));
  // 1 << 20 is 1,048,576 bytes. A size above that fails before any read.
  if (st.st_size > kMaxFileBytes) return base::Fail(tooLarge());
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(osError("read", *p, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (text.size() > static_cast<size_t>(kMaxFileBytes)) return base::Fail(tooLarge());
  }
  // Parse reports syntax and field type errors; Validate is a separate step.
  return Parse(text);
}

}  // namespace config
