// The OID cache loader on a cache file's bytes: it lists exactly the file's lines without
// their blanks, and the next locally made suffix is none of them.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "base/text.h"
#include "fuzz.h"
#include "iti65/ids.h"

namespace {

// The file lives in the temporary folder (scripts/fuzz points TMPDIR into its build folder).
const std::string& cacheFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz-oid-cache-" + std::to_string(::getpid()) + ".txt")).string();
  return path;
}

void removeCacheFile() { std::remove(cacheFile().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(removeCacheFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  {
    std::FILE* f = std::fopen(cacheFile().c_str(), "wb");
    fuzz::Check(f != nullptr, "cannot write the cache file");
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    fuzz::Check(std::fclose(f) == 0 && written, "cannot write the cache file");
  }
  iti65::resetOIDCacheForTest(cacheFile());

  std::set<std::string> want;
  for (size_t start = 0; start <= text.size();) {
    auto end = std::min(text.find('\n', start), text.size());
    if (auto line = base::TrimSpace(text.substr(start, end - start)); !line.empty()) want.insert(line);
    start = end + 1;
  }
  fuzz::Check(iti65::loadOIDCache() == want, "the cache loader lists other suffixes than the file's lines");

  auto suffix = iti65::newOIDSuffix(base::Context::Background());
  fuzz::Check(suffix.has_value(), "no free suffix although the file lists fewer than all");
  fuzz::Check(suffix->size() == 6 && !want.contains(*suffix), "a new suffix is malformed or one the file lists");
  return 0;
}
